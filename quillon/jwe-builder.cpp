// jwe-builder.cpp: the JWE builder: its recipients, header members, party
// information, AAD and serialization, and generation of one token per call
// in the compact, flattened or general JSON serialization.
#include "jwt-private.h"

#include <climits>
#include <cstring>
#include <iterator>

using namespace quillon;

namespace {

constexpr char kNotDisjoint[] = "JWE header parameters are not disjoint";
constexpr char kDirectAlone[] = "dir/ECDH-ES Direct cannot be combined with other recipients";
constexpr char kNoJson[] = "Error building JWE JSON";
constexpr char kProtectedOnly[] = "JWE \"crit\" and \"zip\" must be in the protected header";
// Lengths handed on as int: plaintext, AAD and party information.
constexpr size_t kMaxLen = INT_MAX;

// Whether generation writes |name| itself ("alg", "enc" and the members of
// key management), so no caller may set it.
bool written_by_generation(const char *name) {
    const char *const *end = std::end(jwt_registered_headers);
    for (const char *const *n = end - kJweWrittenHeaders; n != end; n++) {
        if (std::strcmp(*n, name) == 0) {
            return true;
        }
    }
    return false;
}

int set_by_caller(const char *name, jwt_json_t *, void *) {
    return written_by_generation(name) ? 0 : 1;
}

// Members of a recipient's own header that the caller set (generation
// leaves its own there too).
bool has_caller_members(const jwe_recipient_t *r) {
    return r->header && jwt_json_obj_foreach(r->header, set_by_caller, nullptr) != 0;
}

// Adds a member to one of the builder's header objects, with the builder's
// messages; 0 or 1.
int add_builder_member(jwe_builder_t *b, jwt_json_t **object, const char *name,
                       const char *json_value) {
    switch (add_header_json(object, name, json_value, written_by_generation)) {
    case HeaderAdd::kAdded:
        return 0;
    case HeaderAdd::kNoNameOrValue:
        fail(b, "Header key and value are required");
        break;
    case HeaderAdd::kReserved:
        fail(b, "Header parameter \"%s\" is reserved by the library", name);
        break;
    case HeaderAdd::kPresent:
        fail(b, "Header parameter \"%s\" is already set", name);
        break;
    case HeaderAdd::kNotJson:
        fail(b, "Could not parse header value as JSON");
        break;
    case HeaderAdd::kNoObject:
        fail(b, kNoMemory);
        break;
    case HeaderAdd::kNotStored:
        fail(b, "Could not set header parameter");
        break;
    }
    return 1;
}

void free_aad(jwe_builder_t *b) {
    wipe(b->aad, b->aad_len);
    __jwt_freemem(b->aad);
    __jwt_freemem(b->aad_b64);
    b->aad = nullptr;
    b->aad_len = 0;
    b->aad_b64 = nullptr;
}

// The base64url text of |len| bytes; the empty text for none.
MemPtr<> b64_text(const void *data, size_t len) {
    if (len == 0) {
        return MemPtr<>(jwt_str_dup(""));
    }
    char *text = nullptr;
    bool ok = len <= kMaxLen && jwt_base64uri_encode(&text, data, static_cast<int>(len)) > 0;
    MemPtr<> owned(text);
    return ok ? std::move(owned) : MemPtr<>();
}

// ---------------------------------------------------------------------------
// Generation
// ---------------------------------------------------------------------------

// Whether an unprotected |header| holds what must be integrity protected
// (RFC 7516 sections 4.1.3 and 4.1.13), which a checker refuses there.
bool needs_protection(const jwt_json_t *header) {
    return jwt_json_obj_get(header, "crit") || jwt_json_obj_get(header, "zip");
}

bool any_direct(const jwe_builder_t *b) {
    for (const jwe_recipient_t *r : entries<jwe_recipient_t>(&b->list.recipients)) {
        if (jwe_alg_is_direct(r->alg)) {
            return true;
        }
    }
    return false;
}

// Steps that need nothing made yet: key, plaintext, recipients, the
// serialization's limits and the header rules. 0, or 1 with a message.
int check_request(jwe_builder_t *b, const void *plaintext, size_t len) {
    const jwe_recipient_t *first = jwe_recipient_first(&b->list);
    if (!first || !first->key || first->alg == JWE_ALG_NONE) {
        fail(b, "No key/algorithm set");
        return 1;
    }
    if (!plaintext && len != 0) {
        fail(b, "No plaintext given");
        return 1;
    }
    if (len > kMaxLen) {
        fail(b, "Plaintext too large");
        return 1;
    }
    int count = b->list.recipient_count;
    if (count > 1 && any_direct(b)) {
        fail(b, kDirectAlone);
        return 1;
    }
    if (b->format == JWE_FORMAT_COMPACT) {
        // A recipient's own header is unprotected too: the compact form has
        // no place for it.
        if (b->unprotected_headers || b->aad || has_caller_members(first)) {
            fail(b, "Compact Serialization cannot carry unprotected header or aad");
            return 1;
        }
        if (count >= 2) {
            fail(b, "Compact Serialization supports only one recipient");
            return 1;
        }
        return 0;
    }
    if (b->format == JWE_FORMAT_FLATTENED && count > 1) {
        fail(b, "Flattened JSON Serialization supports only one recipient");
        return 1;
    }
    // "enc" and what key management writes cannot be among the caller's
    // members (they are refused when added), so the caller's objects are
    // compared with one another. Two recipients may share a name.
    jwt_json_t *shared[] = {b->protected_headers, b->unprotected_headers};
    if (shared[1] && jwt_header_params_overlap(shared[0], shared[1])) {
        fail(b, kNotDisjoint);
        return 1;
    }
    if (needs_protection(shared[1])) {
        fail(b, kProtectedOnly);
        return 1;
    }
    for (const jwe_recipient_t *r : entries<jwe_recipient_t>(&b->list.recipients)) {
        for (jwt_json_t *object : shared) {
            if (r->header && object && jwt_header_params_overlap(object, r->header)) {
                fail(b, kNotDisjoint);
                return 1;
            }
        }
        if (needs_protection(r->header)) {
            fail(b, kProtectedOnly);
            return 1;
        }
    }
    return 0;
}

// The header that receives a recipient's key management members: the
// protected one in the compact form, else its own (made when absent), from
// which the members of an earlier generation are dropped first.
jwt_json_t *key_header(jwe_builder_t *b, jwe_recipient_t *r, jwt_json_t *protected_head) {
    if (b->format == JWE_FORMAT_COMPACT) {
        return protected_head;
    }
    if (!r->header) {
        r->header = jwt_json_create();
        return r->header;
    }
    const char *const *end = std::end(jwt_registered_headers);
    for (const char *const *n = end - kJweWrittenHeaders; n != end; n++) {
        jwt_json_obj_del(r->header, *n);
    }
    return r->header;
}

int set_text(jwt_json_t *header, const char *name, const char *text) {
    return text ? jwt_json_obj_set(header, name, jwt_json_create_str(text)) : 0;
}

// One recipient's key management: "alg" and the other members into
// |header|, its encrypted key, and for "dir" and "ECDH-ES" the CEK. 0, or 1
// with a message.
int manage_key(jwe_builder_t *b, jwe_recipient_t *r, jwt_json_t *header, SecretBuf *cek) {
    __jwt_freemem(r->encrypted_key);
    r->encrypted_key = nullptr;
    r->encrypted_key_len = 0;
    bool ecdh = jwe_alg_is_ecdh(r->alg);
    if (!header || set_text(header, "alg", jwe_alg_str(r->alg)) != 0 ||
        (ecdh && (set_text(header, "apu", r->apu) != 0 || set_text(header, "apv", r->apv) != 0))) {
        fail(b, kNoMemory);
        return 1;
    }
    unsigned char *out = nullptr;
    size_t out_len = 0;
    if (ecdh) {
        if (jwe_ecdh_derive(r->alg, b->enc, r->key, 1, header, &out, &out_len) != 0) {
            fail(b, "ECDH-ES key agreement failed");
            return 1;
        }
        SecretBuf derived(out, out_len);
        if (jwe_alg_is_ecdh_direct(r->alg)) {
            *cek = std::move(derived);
            return 0;
        }
        if (jwe_aeskw_wrap_raw(derived.data(), derived.size(), cek->data(), cek->size(),
                               &r->encrypted_key, &r->encrypted_key_len) != 0) {
            fail(b, "ECDH-ES key wrap failed");
            return 1;
        }
        return 0;
    }
    if (r->alg == JWE_ALG_DIR) {
        if (const char *why = jwe_dir_cek(r->key, b->enc, &out, &out_len)) {
            fail(b, "%s", why);
            return 1;
        }
        cek->reset(out, out_len);
        return 0;
    }
    if (jwe_alg_is_gcmkw(r->alg)) {
        if (jwe_gcmkw_wrap(r->alg, r->key, cek->data(), cek->size(), header, &r->encrypted_key,
                           &r->encrypted_key_len) != 0) {
            fail(b, "AES-GCM key wrap failed");
            return 1;
        }
        return 0;
    }
    if (jwe_alg_is_pbes2(r->alg)) {
        if (jwe_pbes2_wrap(r->alg, r->key, cek->data(), cek->size(), b->pbes2_count, header,
                           &r->encrypted_key, &r->encrypted_key_len) != 0) {
            fail(b, "PBES2 key wrap failed");
            return 1;
        }
        return 0;
    }
    if (jwe_encrypt_cek(r->alg, r->key, cek->data(), cek->size(), &r->encrypted_key,
                        &r->encrypted_key_len) != 0) {
        fail(b, "Could not encrypt the CEK");
        return 1;
    }
    return 0;
}

// What encryption made: the protected header's text (base64url) and the
// bytes of the IV, the ciphertext and the tag, which each serialization
// encodes where it writes them.
struct Sealed {
    MemPtr<> protected_b64;
    MemPtr<unsigned char> iv;
    size_t iv_len = 0;
    MemPtr<unsigned char> ciphertext;
    size_t ciphertext_len = 0;
    MemPtr<unsigned char> tag;
    size_t tag_len = 0;
};

// The protected header and the CEK, with every recipient's key management
// run. 0, or 1 with a message.
int prepare_keys(jwe_builder_t *b, JsonPtr *head, SecretBuf *cek) {
    head->reset(jwt_json_create());
    if (!*head) {
        fail(b, kNoMemory);
        return 1;
    }
    const char *enc = jwe_enc_str(b->enc);
    if (jwt_json_obj_merge(head->get(), b->protected_headers) != 0 || !enc ||
        jwt_json_obj_set(head->get(), "enc", jwt_json_create_str(enc)) != 0) {
        fail(b, "Error building JWE header");
        return 1;
    }
    if (!any_direct(b)) {
        unsigned char *fresh = nullptr;
        size_t fresh_len = 0;
        if (jwe_generate_cek(b->enc, &fresh, &fresh_len) != 0) {
            fail(b, "Could not generate CEK");
            return 1;
        }
        cek->reset(fresh, fresh_len);
    }
    for (jwe_recipient_t *r : entries<jwe_recipient_t>(&b->list.recipients)) {
        if (manage_key(b, r, key_header(b, r, head->get()), cek) != 0) {
            return 1;
        }
    }
    return 0;
}

// Encrypts the content under |cek| with the protected header (and AAD) as
// additional data. 0, or 1 with a message.
int encrypt(jwe_builder_t *b, const JsonPtr &head, const SecretBuf &cek, const void *plaintext,
            size_t len, Sealed *out) {
    size_t head_len = 0;
    if (b64_json(head.get(), &out->protected_b64, &head_len) != B64Json::kOk) {
        fail(b, kNoMemory);
        return 1;
    }
    size_t iv_len = jwe_enc_iv_len(b->enc);
    out->iv.reset(static_cast<unsigned char *>(jwt_malloc(iv_len)));
    if (!out->iv) {
        fail(b, kNoMemory);
        return 1;
    }
    out->iv_len = iv_len;
    const jwt_crypto_ops_t *ops = jwt_ops;
    if (!ops || !ops->jwe_implemented || !ops->rng || ops->rng(out->iv.get(), iv_len) != 0) {
        fail(b, "JWE not supported by crypto backend");
        return 1;
    }
    unsigned char *aad = nullptr;
    size_t aad_len = 0;
    int owned = 0;
    if (jwe_build_aad(out->protected_b64.get(), b->aad_b64, &aad, &aad_len, &owned) != 0) {
        fail(b, kNoMemory);
        return 1;
    }
    MemPtr<unsigned char> aad_owner(owned ? aad : nullptr);
    unsigned char *ct = nullptr;
    unsigned char *tag = nullptr;
    if (jwe_encrypt_content(b->enc, cek.data(), cek.size(), out->iv.get(), iv_len, aad, aad_len,
                            static_cast<const unsigned char *>(plaintext), len, &ct,
                            &out->ciphertext_len, &tag, &out->tag_len) != 0) {
        fail(b, "Content encryption failed");
        return 1;
    }
    out->ciphertext.reset(ct);
    out->tag.reset(tag);
    if (out->tag_len == 0) {
        fail(b, kNoMemory);
        return 1;
    }
    return 0;
}

// The compact form, written in one buffer of its exact size: each part
// encoded where it goes. Empty content under AES-GCM has an empty
// ciphertext, and direct key agreement no encrypted key: their parts are
// empty (RFC 7516 allows empty plaintexts).
char *write_compact(jwe_builder_t *b, const Sealed &s) {
    const jwe_recipient_t *first = jwe_recipient_first(&b->list);
    const char *head = s.protected_b64.get();
    size_t head_len = std::strlen(head);
    const struct {
        const unsigned char *data;
        size_t len;
    } parts[] = {{first->encrypted_key, first->encrypted_key ? first->encrypted_key_len : 0},
                 {s.iv.get(), s.iv_len},
                 {s.ciphertext.get(), s.ciphertext_len},
                 {s.tag.get(), s.tag_len}};
    size_t total = head_len + 1; // and the NUL
    for (const auto &part : parts) {
        if (part.len > kMaxLen) {
            fail(b, kNoMemory);
            return nullptr;
        }
        total += 1 + jwt_base64uri_len(part.len);
    }
    char *out = static_cast<char *>(jwt_malloc(total));
    if (!out) {
        fail(b, kNoMemory);
        return nullptr;
    }
    std::memcpy(out, head, head_len);
    char *at = out + head_len;
    for (const auto &part : parts) {
        *at++ = '.';
        at += part.len ? jwt_base64uri_encode_to(at, part.data, part.len) : 0;
    }
    *at = '\0';
    return out;
}

// The texts of a JSON token's shared members.
struct TokenTexts {
    const char *protected_b64;
    const char *iv;
    const char *ciphertext;
    const char *tag;
};

// A recipient's "header" and "encrypted_key" on |target|; 0 or 1. The
// document is only written out, so its header objects share their members
// with the builder's.
int put_recipient(jwt_json_t *target, const jwe_recipient_t *r) {
    if (jwt_json_obj_get(r->header, "alg") &&
        jwt_json_obj_set(target, "header", jwt_json_clone_members(r->header)) != 0) {
        return 1;
    }
    if (!r->encrypted_key || r->encrypted_key_len == 0) {
        return 0;
    }
    MemPtr<> ek = b64_text(r->encrypted_key, r->encrypted_key_len);
    return ek ? set_text(target, "encrypted_key", ek.get()) : 1;
}

char *write_json(jwe_builder_t *b, const Sealed &s) {
    MemPtr<> iv = b64_text(s.iv.get(), s.iv_len);
    MemPtr<> ciphertext = b64_text(s.ciphertext.get(), s.ciphertext_len);
    MemPtr<> tag = b64_text(s.tag.get(), s.tag_len);
    if (!iv || !ciphertext || !tag) {
        fail(b, kNoMemory);
        return nullptr;
    }
    const TokenTexts t{s.protected_b64.get(), iv.get(), ciphertext.get(), tag.get()};
    JsonPtr doc(jwt_json_create());
    bool ok = doc && set_text(doc.get(), "protected", t.protected_b64) == 0 &&
              (!b->unprotected_headers ||
               jwt_json_obj_set(doc.get(), "unprotected",
                                jwt_json_clone_members(b->unprotected_headers)) == 0) &&
              set_text(doc.get(), "aad", b->aad_b64) == 0 && set_text(doc.get(), "iv", t.iv) == 0 &&
              set_text(doc.get(), "ciphertext", t.ciphertext) == 0 &&
              set_text(doc.get(), "tag", t.tag) == 0;
    if (ok && b->format == JWE_FORMAT_FLATTENED) {
        ok = put_recipient(doc.get(), jwe_recipient_first(&b->list)) == 0;
    } else if (ok) {
        jwt_json_t *list = jwt_json_create_arr();
        ok = jwt_json_obj_set(doc.get(), "recipients", list) == 0;
        for (const jwe_recipient_t *r : entries<jwe_recipient_t>(&b->list.recipients)) {
            if (!ok) {
                break;
            }
            jwt_json_t *entry = jwt_json_create(); // the array takes it, also on failure
            ok = jwt_json_arr_append(list, entry) == 0 && put_recipient(entry, r) == 0;
        }
    }
    char *out = ok ? jwt_json_serialize(doc.get(), JWT_JSON_COMPACT) : nullptr;
    if (!out) {
        fail(b, kNoJson);
    }
    return out;
}

char *generate(jwe_builder_t *b, const void *plaintext, size_t len) {
    if (check_request(b, plaintext, len) != 0) {
        return nullptr;
    }
    JsonPtr head;
    SecretBuf cek;
    Sealed sealed;
    if (prepare_keys(b, &head, &cek) != 0 || encrypt(b, head, cek, plaintext, len, &sealed) != 0) {
        return nullptr;
    }
    return b->format == JWE_FORMAT_COMPACT ? write_compact(b, sealed) : write_json(b, sealed);
}

} // namespace

jwe_builder_t *jwe_builder_new(void) {
    auto *b = static_cast<jwe_builder_t *>(jwt_malloc(sizeof(jwe_builder_t)));
    if (!b) {
        return nullptr;
    }
    std::memset(b, 0, sizeof(*b));
    list_init(&b->list.recipients);
    b->format = JWE_FORMAT_COMPACT;
    b->protected_headers = jwt_json_create();
    if (!b->protected_headers) {
        jwe_builder_free(b);
        return nullptr;
    }
    return b;
}

void jwe_builder_free(jwe_builder_t *b) {
    if (!b) {
        return;
    }
    jwt_json_release(b->protected_headers);
    jwt_json_release(b->unprotected_headers);
    jwe_recipient_free_all(&b->list);
    free_aad(b);
    wipe(b, sizeof(*b));
    __jwt_freemem(b);
}

int jwe_builder_error(const jwe_builder_t *b) {
    return jwe_error_of(b);
}

const char *jwe_builder_error_msg(const jwe_builder_t *b) {
    return jwe_error_msg_of(b);
}

void jwe_builder_error_clear(jwe_builder_t *b) {
    if (b) {
        clear_error(b);
    }
}

int jwe_builder_setkey(jwe_builder_t *b, jwe_alg_t alg, jwe_enc_t enc, const jwk_item_t *key) {
    return b ? jwe_set_first_key(b, alg, enc, key, 1) : 1;
}

jwe_recipient_t *jwe_builder_add_recipient(jwe_builder_t *b, jwe_alg_t alg, const jwk_item_t *key) {
    if (!b || jwe_key_choice_check(b, alg, key, 1) != 0) {
        return nullptr;
    }
    const jwe_recipient_t *first = jwe_recipient_first(&b->list);
    if ((jwe_alg_is_direct(alg) && b->list.recipient_count > 0) ||
        (first && jwe_alg_is_direct(first->alg))) {
        fail(b, kDirectAlone);
        return nullptr;
    }
    jwe_recipient_t *r = jwe_recipient_append(&b->list);
    if (!r) {
        fail(b, kNoMemory);
        return nullptr;
    }
    r->alg = alg;
    r->key = key;
    if (b->list.recipient_count > 1) {
        b->format = JWE_FORMAT_GENERAL;
    }
    return r;
}

int jwe_recipient_set_partyinfo(jwe_recipient_t *r, const void *apu, size_t apu_len,
                                const void *apv, size_t apv_len) {
    if (!r || apu_len > kMaxLen || apv_len > kMaxLen) {
        return 1;
    }
    MemPtr<> texts[2];
    const struct {
        const void *data;
        size_t len;
    } given[2] = {{apu, apu_len}, {apv, apv_len}};
    for (size_t i = 0; i < 2; i++) {
        if (given[i].data && given[i].len) {
            texts[i] = b64_text(given[i].data, given[i].len);
            if (!texts[i]) {
                return 1;
            }
        }
    }
    __jwt_freemem(r->apu);
    __jwt_freemem(r->apv);
    r->apu = texts[0].release();
    r->apv = texts[1].release();
    return 0;
}

int jwe_builder_set_partyinfo(jwe_builder_t *b, const void *apu, size_t apu_len, const void *apv,
                              size_t apv_len) {
    if (!b) {
        return 1;
    }
    jwe_recipient_t *first = jwe_recipient_first_or_add(&b->list);
    if (!first) {
        fail(b, kNoMemory);
        return 1;
    }
    if (jwe_recipient_set_partyinfo(first, apu, apu_len, apv, apv_len) != 0) {
        fail(b, "Error encoding apu/apv");
        return 1;
    }
    return 0;
}

int jwe_recipient_add_header_json(jwe_recipient_t *r, const char *name, const char *json_value) {
    return r && add_header_json(&r->header, name, json_value, written_by_generation) ==
                       HeaderAdd::kAdded
               ? 0
               : 1;
}

int jwe_builder_add_protected_json(jwe_builder_t *b, const char *name, const char *json_value) {
    return b ? add_builder_member(b, &b->protected_headers, name, json_value) : 1;
}

int jwe_builder_add_unprotected_json(jwe_builder_t *b, const char *name, const char *json_value) {
    return b ? add_builder_member(b, &b->unprotected_headers, name, json_value) : 1;
}

int jwe_builder_set_format(jwe_builder_t *b, jwe_format_t format) {
    if (!b) {
        return 1;
    }
    if (static_cast<unsigned>(format) > JWE_FORMAT_GENERAL) {
        fail(b, "Invalid JWE serialization format");
        return 1;
    }
    b->format = format;
    return 0;
}

int jwe_builder_set_aad(jwe_builder_t *b, const void *aad, size_t len) {
    if (!b) {
        return 1;
    }
    if (!aad || len == 0) {
        free_aad(b);
        return 0;
    }
    SecretBuf copy = len <= kMaxLen ? SecretBuf::alloc(len) : SecretBuf();
    if (copy) {
        std::memcpy(copy.data(), aad, len);
    }
    MemPtr<> text = copy ? b64_text(copy.data(), len) : MemPtr<>();
    if (!text) {
        fail(b, "Error storing JWE AAD");
        return 1;
    }
    free_aad(b);
    b->aad = copy.release();
    b->aad_len = len;
    b->aad_b64 = text.release();
    return 0;
}

int jwe_builder_setpbes2(jwe_builder_t *b, int count) {
    if (!b) {
        return 1;
    }
    b->pbes2_count = count;
    return 0;
}

char *jwe_builder_generate(jwe_builder_t *b, const void *plaintext, size_t len) {
    return b ? generate(b, plaintext, len) : nullptr;
}
