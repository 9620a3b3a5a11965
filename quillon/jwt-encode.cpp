// jwt-encode.cpp: the JWS compact and JSON serializations as this library
// writes them, the signature list of builders and checkers, and "crit".
#include "jwt-private.h"

#include <climits>
#include <cstring>

using namespace quillon;

// The JWE builder's own members come last (kJweWrittenHeaders).
const char *const jwt_registered_headers[20] = {
    "jku", "jwk", "kid", "x5u", "x5c", "x5t", "x5t#S256", "typ", "cty", "crit",
    "zip", "alg", "enc", "epk", "apu", "apv", "iv",       "tag", "p2s", "p2c",
};

namespace {

// Headers and payloads that are base64url-encoded: compact, members sorted.
constexpr int kEncodeFlags = JWT_JSON_COMPACT | JWT_JSON_SORT_KEYS;

// A failure that has no message of its own still marks the token, so that
// whoever takes the token's outcome sees a failure.
int fail_quietly(jwt_t *token) {
    token->error = 1;
    return 1;
}

// Text that carries payload bytes (or their encoding); wiped before it is
// freed, as every copy of a payload is.
class PayloadText {
  public:
    void reset(char *text = nullptr, size_t len = 0) {
        buf_.reset(reinterpret_cast<unsigned char *>(text), len);
    }
    // A new buffer of |len| bytes and a NUL, for the caller to fill (not
    // zeroed first: a token's buffer is written whole); false when memory
    // runs out.
    bool alloc(size_t len) {
        char *fresh = len < SIZE_MAX ? static_cast<char *>(jwt_malloc(len + 1)) : nullptr;
        if (fresh) {
            fresh[len] = '\0';
        }
        reset(fresh, fresh ? len : 0);
        return fresh != nullptr;
    }
    char *get() const { return reinterpret_cast<char *>(buf_.data()); }
    size_t size() const { return buf_.size(); }
    explicit operator bool() const { return static_cast<bool>(buf_); }
    // Hands the text out (it is no longer wiped).
    char *release() { return reinterpret_cast<char *>(buf_.release()); }

  private:
    SecretBuf buf_;
};

// The JSON text of a header or of claims (with extra members written over
// them), in room of its own when it fits: a typical token's texts then cost
// no allocation. Wiped when it goes, as claims are payload.
class JsonText {
  public:
    JsonText() = default;
    JsonText(const JsonText &) = delete;
    JsonText &operator=(const JsonText &) = delete;
    ~JsonText() { wipe(text_, len_); }
    bool write(const jwt_json_t *object, jwt_json_members_t extra) {
        text_ = jwt_json_serialize_into(object, extra, kEncodeFlags, room_, sizeof(room_));
        if (text_ != room_) {
            heap_.reset(text_);
        }
        len_ = text_ ? std::strlen(text_) : 0;
        return text_ != nullptr;
    }
    const char *get() const { return text_; }
    size_t size() const { return len_; }

  private:
    char room_[512];
    char *text_ = nullptr;
    size_t len_ = 0;
    MemPtr<> heap_;
};

// The signing inputs H "." P of one token share a buffer: the payload part
// sits at its end, copied once, and each protected header is written right
// before its ".", so further signatures cost their header, not the payload.
class SigningInput {
  public:
    // |spare|: whether to leave room for longer headers of later signatures.
    SigningInput(const char *payload, size_t payload_len, bool spare)
        : payload_(payload), payload_len_(payload_len), spare_(spare) {}

    // The signing input for |head|, its length in |len|; null when memory
    // runs out.
    const char *place(const char *head, size_t head_len, size_t *len) {
        if (!buf_ || head_len > room_) {
            size_t room = spare_ ? head_len + head_len / 2 : head_len;
            if (room < head_len || payload_len_ > SIZE_MAX - 2 - room) {
                return nullptr;
            }
            size_t size = room + payload_len_ + 2;
            char *buf = static_cast<char *>(jwt_malloc(size));
            if (!buf) {
                return nullptr;
            }
            buf[room] = '.';
            std::memcpy(buf + room + 1, payload_, payload_len_);
            buf[size - 1] = '\0';
            buf_.reset(buf, size);
            room_ = room;
        }
        char *start = buf_.get() + (room_ - head_len);
        std::memcpy(start, head, head_len);
        *len = head_len + 1 + payload_len_;
        return start;
    }
    void release() { buf_.reset(); }

  private:
    const char *payload_;
    size_t payload_len_;
    bool spare_;
    PayloadText buf_;
    size_t room_ = 0;
};

// The payload part of a token; false with "Error encoding payload".
bool payload_part(jwt_t *token, PayloadText *payload) {
    char *part = nullptr;
    size_t part_len = 0;
    if (jwt_build_payload_part(token, &part, &part_len) != 0) {
        fail(token, "Error encoding payload");
        return false;
    }
    payload->reset(part, part_len);
    return true;
}

} // namespace

B64Json quillon::b64_json(const jwt_json_t *obj, MemPtr<> *out, size_t *out_len) {
    MemPtr<> text(jwt_json_serialize(obj, kEncodeFlags));
    if (!text) {
        return B64Json::kNoText;
    }
    size_t len = std::strlen(text.get());
    char *b64 = nullptr;
    int n = len <= INT_MAX ? jwt_base64uri_encode(&b64, text.get(), static_cast<int>(len)) : -1;
    out->reset(b64);
    if (n <= 0) {
        return B64Json::kNoEncoding;
    }
    *out_len = static_cast<size_t>(n);
    return B64Json::kOk;
}

namespace {

// Signs |input| with the token's key and algorithm into |raw|, a signature
// that base64url can encode. Messages stay in the token.
int sign_raw(jwt_t *token, const char *input, size_t input_len, MemPtr<> *raw,
             unsigned int *raw_len) {
    // The signer takes an unsigned int: a longer input would be signed cut off.
    if (input_len > UINT_MAX) {
        fail(token, "Encoded token too large");
        return 1;
    }
    char *sig = nullptr;
    int ret = jwt_sign(token, &sig, raw_len, input, static_cast<unsigned int>(input_len));
    raw->reset(sig);
    if (ret != 0) {
        return 1;
    }
    if (*raw_len == 0 || *raw_len > INT_MAX) {
        fail(token, "Error encoding signature");
        return 1;
    }
    return 0;
}

// Signs |input| and base64url-encodes the signature into |out|.
int sign_b64(jwt_t *token, const char *input, size_t input_len, MemPtr<> *out, size_t *out_len) {
    MemPtr<> raw;
    unsigned int raw_len = 0;
    if (sign_raw(token, input, input_len, &raw, &raw_len) != 0) {
        return 1;
    }
    char *b64 = nullptr;
    int n = jwt_base64uri_encode(&b64, raw.get(), static_cast<int>(raw_len));
    out->reset(b64);
    if (n <= 0) {
        fail(token, "Error encoding signature");
        return 1;
    }
    *out_len = static_cast<size_t>(n);
    return 0;
}

// What a token's payload part carries: its raw payload, else the text of its
// claims (with |extra| written over them), which |claims| then holds.
bool payload_bytes(const jwt_t *jwt, jwt_json_members_t extra, JsonText *claims,
                   const void **bytes, size_t *len) {
    if (jwt->payload) {
        *bytes = jwt->payload;
        *len = jwt->payload_len;
        return true;
    }
    if (!claims->write(jwt->claims, extra)) {
        return false;
    }
    *bytes = claims->get();
    *len = claims->size();
    return true;
}

// The most bytes a signature with the token's algorithm and key takes: an
// HMAC 64, EdDSA 114 (Ed448), RSA one and ECDSA two numbers of the key's size.
size_t signature_room(const jwt_t *jwt) {
    if (jwt->alg == JWT_ALG_NONE) {
        return 0;
    }
    size_t key_bytes = jwt->key ? (jwt->key->bits + 7) / 8 : 0;
    return key_bytes > 57 ? 2 * key_bytes : 114;
}

// Room for |need| bytes in |text|, whose first |keep| stay.
bool ensure_room(PayloadText *text, size_t keep, size_t need) {
    if (need <= text->size()) {
        return true;
    }
    PayloadText bigger;
    if (!bigger.alloc(need)) {
        return false;
    }
    std::memcpy(bigger.get(), text->get(), keep);
    text->reset(bigger.release(), need);
    return true;
}

bool is_registered(const char *name) {
    for (const char *reg : jwt_registered_headers) {
        if (std::strcmp(reg, name) == 0) {
            return true;
        }
    }
    return false;
}

bool is_alg(const char *name) {
    return std::strcmp(name, "alg") == 0;
}

int member_in(const char *name, jwt_json_t *, void *ctx) {
    return jwt_json_obj_get(static_cast<jwt_json_t *>(ctx), name) ? 1 : 0;
}

// The protected header of one signature: the token's header, the entry's
// own protected members over it, then "alg", and "typ" unless present.
jwt_json_t *protected_header(const jwt_t *token, const jwt_signature_t *sig, jwt_alg_t alg) {
    JsonPtr head(jwt_json_clone(token->headers));
    if (!head || (sig->protected_ && jwt_json_obj_merge(head.get(), sig->protected_) != 0) ||
        jwt_json_obj_set(head.get(), "alg", jwt_json_create_str(jwt_alg_str(alg))) != 0) {
        return nullptr;
    }
    if (!jwt_json_obj_get(head.get(), "typ") &&
        jwt_json_obj_set(head.get(), "typ", jwt_json_create_str("JWT")) != 0) {
        return nullptr;
    }
    return head.release();
}

// Signs one entry and writes "protected", "header" and "signature" on
// |target| (the document itself, or a new element of "signatures").
int encode_entry(jwt_t *token, const jwt_signature_t *sig, jwt_json_t *target,
                 SigningInput *input) {
    jwt_alg_t alg = sig->alg;
    if (alg == JWT_ALG_NONE && sig->key) {
        alg = sig->key->alg;
    }
    if (alg == JWT_ALG_NONE) {
        fail(token, "A JSON-serialized JWS cannot use \"none\"");
        return 1;
    }
    JsonPtr head(protected_header(token, sig, alg));
    if (!head) {
        return fail_quietly(token);
    }
    if (sig->unprotected && jwt_header_params_overlap(head.get(), sig->unprotected)) {
        fail(token, "protected and unprotected headers overlap");
        return 1;
    }
    // What a checker refuses is not written: "crit" and "b64" outside the
    // protected header, a "b64" without its "crit", or one that says
    // otherwise than the payload part is encoded.
    if (sig->unprotected && holds_protected_only(sig->unprotected)) {
        fail(token, "\"crit\" and \"b64\" must be in the protected header");
        return 1;
    }
    int b64 = 1;
    if (jwt_header_b64(token, head.get(), &b64) != 0) {
        return 1;
    }
    if (b64 != token->b64) {
        fail(token, "\"b64\" must be the same for every signature");
        return 1;
    }
    MemPtr<> head_b64;
    size_t head_len = 0;
    if (b64_json(head.get(), &head_b64, &head_len) != B64Json::kOk) {
        fail(token, "Error encoding protected header");
        return 1;
    }
    size_t input_len = 0;
    const char *signing_input = input->place(head_b64.get(), head_len, &input_len);
    if (!signing_input) {
        fail(token, kNoMemory);
        return 1;
    }
    token->alg = alg;
    token->key = sig->key;
    MemPtr<> sig_b64;
    size_t sig_len = 0;
    if (sign_b64(token, signing_input, input_len, &sig_b64, &sig_len) != 0) {
        return 1;
    }
    if (jwt_json_obj_set(target, "protected", jwt_json_create_str(head_b64.get())) != 0 ||
        (sig->unprotected &&
         jwt_json_obj_set(target, "header", jwt_json_clone(sig->unprotected)) != 0) ||
        jwt_json_obj_set(target, "signature", jwt_json_create_str(sig_b64.get())) != 0) {
        return fail_quietly(token);
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Compact serialization
// ---------------------------------------------------------------------------

size_t jwt_head_members(const jwt_t *jwt, jwt_json_member_t *members) {
    size_t n = 0;
    // A "typ" already there (template, callback) is the caller's choice.
    if (jwt->alg != JWT_ALG_NONE && !jwt_json_obj_get(jwt->headers, "typ")) {
        members[n++] = {"typ", "JWT", 0};
    }
    members[n++] = {"alg", jwt_alg_str(jwt->alg), 0};
    return n;
}

int jwt_head_setup(jwt_t *jwt) {
    jwt_json_member_t members[2];
    size_t count = jwt_head_members(jwt, members);
    for (size_t i = 0; i < count; i++) {
        jwt_value_t value{};
        value.type = JWT_VALUE_STR;
        value.name = members[i].name;
        value.str_val = members[i].text;
        value.replace = 1;
        if (jwt_header_set(jwt, &value) != JWT_VALUE_ERR_NONE) {
            fail(jwt, "Error setting \"%s\" in header", members[i].name);
            return 1;
        }
    }
    return 0;
}

int jwt_apply_b64_header(jwt_t *jwt) {
    if (jwt_json_obj_set(jwt->headers, "b64", jwt_json_create_bool(0)) != 0) {
        return fail_quietly(jwt);
    }
    jwt_json_t *crit = jwt_json_obj_get(jwt->headers, "crit");
    if (!crit) {
        crit = jwt_json_create_arr();
        if (jwt_json_obj_set(jwt->headers, "crit", crit) != 0) {
            return fail_quietly(jwt);
        }
    } else if (!jwt_json_is_array(crit)) {
        fail(jwt, "\"crit\" header must be an array");
        return 1;
    }
    for (size_t i = 0;; i++) {
        jwt_json_t *entry = jwt_json_arr_get(crit, i);
        if (!entry) {
            break;
        }
        const char *name = jwt_json_str_val(entry);
        if (name && std::strcmp(name, "b64") == 0) {
            return 0;
        }
    }
    if (jwt_json_arr_append(crit, jwt_json_create_str("b64")) != 0) {
        return fail_quietly(jwt);
    }
    return 0;
}

int jwt_build_payload_part(jwt_t *jwt, char **part, size_t *part_len) {
    *part = nullptr;
    *part_len = 0;
    const void *bytes = nullptr;
    size_t len = 0;
    JsonText claims;
    if (!payload_bytes(jwt, {}, &claims, &bytes, &len)) {
        return 1;
    }
    if (!jwt->b64) {
        SecretBuf copy = SecretBuf::alloc(len);
        if (!copy) {
            return 1;
        }
        std::memcpy(copy.data(), bytes, len);
        *part = reinterpret_cast<char *>(copy.release());
        *part_len = len;
        return 0;
    }
    if (len > INT_MAX) {
        return 1;
    }
    if (len == 0) {
        *part = jwt_str_dup("");
        return *part ? 0 : 1;
    }
    char *b64 = nullptr;
    int n = jwt_base64uri_encode(&b64, bytes, static_cast<int>(len));
    if (n <= 0) {
        __jwt_freemem(b64);
        return 1;
    }
    *part = b64;
    *part_len = static_cast<size_t>(n);
    return 0;
}

namespace {

// The texts a compact token is made of.
struct CompactTexts {
    JsonText head;
    JsonText claims;               // when they are the payload
    const void *payload = nullptr; // what the payload part carries
    size_t payload_len = 0;
};

bool read_texts(jwt_t *jwt, jwt_json_members_t head_extra, jwt_json_members_t claims_extra,
                CompactTexts *t) {
    if (!t->head.write(jwt->headers, head_extra)) {
        fail_quietly(jwt);
        return false;
    }
    if (t->head.size() > INT_MAX) {
        fail(jwt, "Error encoding header");
        return false;
    }
    if (!payload_bytes(jwt, claims_extra, &t->claims, &t->payload, &t->payload_len) ||
        (jwt->b64 && t->payload_len > INT_MAX)) {
        fail(jwt, "Error encoding payload");
        return false;
    }
    return true;
}

// A compact token is written in one buffer: the signing input header "."
// payload first, signed where it lies, then "." and the signature (in place
// of a detached payload). Writes the signing input into |text|, with room
// after it for a signature, and its length into |input_len|.
bool write_signing_input(jwt_t *jwt, const CompactTexts &t, PayloadText *text,
                         size_t *input_len) {
    size_t head_part = jwt_base64uri_len(t.head.size());
    size_t payload_part = jwt->b64 ? jwt_base64uri_len(t.payload_len) : t.payload_len;
    size_t sig_part = jwt_base64uri_len(signature_room(jwt));
    if (payload_part > SIZE_MAX - 3 - head_part - sig_part) {
        fail(jwt, "Encoded token too large");
        return false;
    }
    if (!text->alloc(head_part + payload_part + sig_part + 2)) {
        fail(jwt, kNoMemory);
        return false;
    }
    char *out = text->get();
    jwt_base64uri_encode_to(out, t.head.get(), t.head.size());
    out[head_part] = '.';
    if (jwt->b64) {
        jwt_base64uri_encode_to(out + head_part + 1, t.payload, t.payload_len);
    } else {
        std::memcpy(out + head_part + 1, t.payload, t.payload_len);
    }
    *input_len = head_part + 1 + payload_part;
    return true;
}

// Signs the signing input that |text| starts with and writes "." and the
// signature after it, or after the header's "." when the payload is
// detached (the payload part is then wiped).
bool put_signature(jwt_t *jwt, PayloadText *text, size_t head_part, size_t input_len) {
    MemPtr<> raw;
    unsigned int raw_len = 0;
    if (jwt->alg != JWT_ALG_NONE && sign_raw(jwt, text->get(), input_len, &raw, &raw_len) != 0) {
        return false;
    }
    size_t at = jwt->detached ? head_part + 1 : input_len;
    if (!ensure_room(text, input_len, at + 1 + jwt_base64uri_len(raw_len))) {
        fail(jwt, kNoMemory);
        return false;
    }
    char *out = text->get();
    wipe(out + at, input_len - at);
    out[at] = '.';
    jwt_base64uri_encode_to(out + at + 1, raw.get(), raw_len);
    return true;
}

} // namespace

char *jwt_encode_compact(jwt_t *jwt, jwt_json_members_t head_extra,
                         jwt_json_members_t claims_extra) {
    CompactTexts texts;
    if (!read_texts(jwt, head_extra, claims_extra, &texts)) {
        return nullptr;
    }
    PayloadText text;
    size_t input_len = 0;
    if (!write_signing_input(jwt, texts, &text, &input_len) ||
        !put_signature(jwt, &text, jwt_base64uri_len(texts.head.size()), input_len)) {
        return nullptr;
    }
    return text.release();
}

char *jwt_encode_str(jwt_t *jwt) { return jwt_encode_compact(jwt, {}, {}); }

// ---------------------------------------------------------------------------
// Signature list
// ---------------------------------------------------------------------------

jwt_signature_t *jwt_signature_first(void *owner) {
    auto *common = static_cast<jwt_common *>(owner);
    if (!common || list_empty(&common->sigs)) {
        return nullptr;
    }
    return reinterpret_cast<jwt_signature_t *>(common->sigs.next);
}

jwt_signature_t *jwt_signature_append(void *owner) {
    auto *common = static_cast<jwt_common *>(owner);
    if (!common) {
        return nullptr;
    }
    return list_append_new<jwt_signature_t>(&common->sigs, &common->sig_count);
}

jwt_signature_t *jwt_signature_first_or_add(void *owner) {
    jwt_signature_t *first = jwt_signature_first(owner);
    return first ? first : jwt_signature_append(owner);
}

void jwt_signature_free(jwt_signature_t *sig) {
    if (!sig) {
        return;
    }
    jwt_json_release(sig->protected_);
    jwt_json_release(sig->unprotected);
    __jwt_freemem(sig->protected_b64);
    __jwt_freemem(sig->signature_b64);
    __jwt_freemem(sig);
}

void jwt_signature_free_all(jwt_common *owner) {
    list_free_all(&owner->sigs, &owner->sig_count, jwt_signature_free);
}

int jwt_signature_add_protected_json(jwt_signature_t *sig, const char *name, const char *json) {
    return sig && add_header_json(&sig->protected_, name, json, is_alg) == HeaderAdd::kAdded ? 0
                                                                                             : 1;
}

int jwt_signature_add_header_json(jwt_signature_t *sig, const char *name, const char *json) {
    return sig && add_header_json(&sig->unprotected, name, json, is_alg) == HeaderAdd::kAdded ? 0
                                                                                              : 1;
}

HeaderAdd quillon::add_header_json(jwt_json_t **object, const char *name, const char *json,
                                   bool (*reserved)(const char *name)) {
    if (!name || !json) {
        return HeaderAdd::kNoNameOrValue;
    }
    if (reserved(name)) {
        return HeaderAdd::kReserved;
    }
    if (*object && jwt_json_obj_get(*object, name)) {
        return HeaderAdd::kPresent;
    }
    JsonPtr value(jwt_json_parse(json, JWT_JSON_DECODE_ANY, nullptr));
    if (!value) {
        return HeaderAdd::kNotJson;
    }
    // Made only once the value parsed, so a failed call leaves no empty object.
    JsonPtr fresh(*object ? nullptr : jwt_json_create());
    jwt_json_t *target = *object ? *object : fresh.get();
    if (!target) {
        return HeaderAdd::kNoObject;
    }
    if (jwt_json_obj_set(target, name, value.release()) != 0) {
        return HeaderAdd::kNotStored;
    }
    if (fresh) {
        *object = fresh.release();
    }
    return HeaderAdd::kAdded;
}

int jwt_header_params_overlap(jwt_json_t *a, jwt_json_t *b) {
    return jwt_json_obj_foreach(b, member_in, a) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Critical headers
// ---------------------------------------------------------------------------

int jwt_validate_crit(jwt_t *token, jwt_json_t *crit) {
    return for_each_crit_name(token, crit, [&](const char *name, size_t i) {
        if (is_registered(name)) {
            fail(token, "\"crit\" cannot list registered header \"%s\"", name);
            return false;
        }
        if (!jwt_json_obj_get(token->headers, name)) {
            fail(token, "\"crit\" lists \"%s\" which is not in the header", name);
            return false;
        }
        for (size_t j = 0; j < i; j++) {
            if (std::strcmp(jwt_json_str_val(jwt_json_arr_get(crit, j)), name) == 0) {
                fail(token, "\"crit\" lists \"%s\" more than once", name);
                return false;
            }
        }
        return true;
    });
}

int jwt_write_crit(jwt_t *token, char **names) {
    jwt_json_t *crit = jwt_json_obj_get(token->headers, "crit");
    if (!names || !names[0]) {
        return crit ? jwt_validate_crit(token, crit) : 0;
    }
    if (!crit) {
        crit = jwt_json_create_arr();
        if (!crit) {
            fail(token, "Error allocating \"crit\" array");
            return 1;
        }
        if (jwt_json_obj_set(token->headers, "crit", crit) != 0) {
            fail(token, "Error setting \"crit\" in header");
            return 1;
        }
    }
    // A "crit" of another type is left for the validation to report.
    if (jwt_json_is_array(crit)) {
        for (char **name = names; *name; name++) {
            if (jwt_json_arr_append(crit, jwt_json_create_str(*name)) != 0) {
                fail(token, "Error allocating \"crit\" entry");
                return 1;
            }
        }
    }
    return jwt_validate_crit(token, crit);
}

// ---------------------------------------------------------------------------
// JSON serializations
// ---------------------------------------------------------------------------

char *jwt_encode_json(jwt_t *token, jwt_common *owner) {
    PayloadText payload;
    if (!payload_part(token, &payload)) {
        return nullptr;
    }
    JsonPtr doc(jwt_json_create());
    if (!doc || (!token->detached &&
                 jwt_json_obj_set(doc.get(), "payload", jwt_json_create_str(payload.get())) != 0)) {
        fail_quietly(token);
        return nullptr;
    }
    jwt_json_t *list = nullptr;
    if (owner->format == JWT_FORMAT_GENERAL) {
        list = jwt_json_create_arr();
        if (jwt_json_obj_set(doc.get(), "signatures", list) != 0) {
            fail_quietly(token);
            return nullptr;
        }
    }
    SigningInput input(payload.get(), payload.size(), owner->sig_count > 1);
    for (jwt_signature_t *sig : entries<jwt_signature_t>(&owner->sigs)) {
        jwt_json_t *target = doc.get();
        if (list) {
            target = jwt_json_create();
            if (jwt_json_arr_append(list, target) != 0) {
                fail_quietly(token);
                return nullptr;
            }
        }
        if (encode_entry(token, sig, target, &input) != 0) {
            return nullptr;
        }
    }
    input.release();
    payload.reset();
    char *out = jwt_json_serialize(doc.get(), JWT_JSON_COMPACT);
    if (!out) {
        fail(token, "Error serializing JWS JSON");
    }
    return out;
}
