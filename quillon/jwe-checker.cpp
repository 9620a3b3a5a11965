// jwe-checker.cpp: the JWE checker: its key and expected algorithms, the
// compact reader, the flattened and general JSON readers, the "crit" rule,
// and key recovery with content decryption, which every reader ends in.
#include "jwt-private.h"

#include <cstring>
#include <string_view>

using namespace quillon;

namespace {

constexpr char kDecryptFailed[] = "JWE authentication/decryption failed";
constexpr char kZip[] = "JWE \"zip\" is not supported";
// Every JSON text of a token is read with duplicate member names refused:
// two readers of one header would otherwise see different values.
constexpr int kParseFlags = JWT_JSON_REJECT_DUPLICATES;

void drop_aad(jwe_checker_t *c) {
    wipe(c->aad, c->aad_len);
    __jwt_freemem(c->aad);
    c->aad = nullptr;
    c->aad_len = 0;
}

// The first recipient, which holds the key and the expected "alg", once the
// opening checks of a decryption passed; null with a message otherwise.
const jwe_recipient_t *opening_checks(jwe_checker_t *c, const char *token) {
    if (!token || token[0] == '\0') {
        fail(c, "Must pass a token");
        return nullptr;
    }
    const jwe_recipient_t *first = jwe_recipient_first(&c->list);
    if (!first || !first->key || first->alg == JWE_ALG_NONE) {
        fail(c, "No key/algorithm set");
        return nullptr;
    }
    drop_aad(c);
    return first;
}

// The JSON of a base64url header text; null with |undecodable| when the text
// gives no bytes, with |unparsable| when they are no JSON.
jwt_json_t *read_header(jwe_checker_t *c, std::string_view text, const char *undecodable,
                        const char *unparsable) {
    DecodedPart bytes;
    if (!bytes.decode(text.data(), text.size()) || bytes.size() == 0) {
        fail(c, undecodable);
        return nullptr;
    }
    // The exact byte count: nothing after a NUL byte is ignored.
    jwt_json_t *header = jwt_json_parse_buf(reinterpret_cast<const char *>(bytes.data()),
                                            bytes.size(), kParseFlags, nullptr);
    if (!header) {
        fail(c, unparsable);
    }
    return header;
}

// The "crit" rule. This library understands no critical header parameter,
// so a "crit" always fails: for its shape, or naming its first entry.
int check_crit(jwe_checker_t *c, const jwt_json_t *header) {
    const jwt_json_t *crit = jwt_json_obj_get(header, "crit");
    if (!crit) {
        return 0;
    }
    return for_each_crit_name(
        c, crit,
        [c](const char *name, size_t) {
            fail(c, "Unsupported critical JWE header: \"%s\"", name);
            return false;
        },
        "JWE ");
}

// The texts of a token's parts that key recovery and decryption read: views
// into the token (compact) or into the document's strings (JSON).
struct Parts {
    std::string_view protected_b64;
    const char *aad_b64;            // or null; only JSON tokens have one
    std::string_view encrypted_key; // empty when absent
    std::string_view iv;
    std::string_view ciphertext;
    std::string_view tag;
};

// The view of a NUL-terminated text; a null one for null.
std::string_view view(const char *text) {
    return text ? std::string_view(text) : std::string_view();
}

// A CEK unwrapped from |ek| by |unwrap|, or |fallback| when the encrypted
// key does not decode, does not unwrap or gives a CEK of another length
// than |expect|. The fallback, a random CEK, was made before anything was
// tried, so that a wrong or damaged encrypted key costs the same work as a
// good one and ends in the same authentication failure as a damaged
// ciphertext (RFC 7516 section 11.5).
template <class Unwrap>
SecretBuf unwrap_or_fallback(std::string_view ek, size_t expect, SecretBuf fallback,
                             Unwrap unwrap) {
    DecodedPart bytes;
    unsigned char *out = nullptr;
    size_t out_len = 0;
    if (!bytes.decode(ek.data(), ek.size()) || bytes.size() == 0 ||
        unwrap(bytes.data(), bytes.size(), &out, &out_len) != 0) {
        return fallback;
    }
    SecretBuf cek(out, out_len);
    return out_len == expect ? std::move(cek) : std::move(fallback);
}

// Recovers the CEK of |alg| with |key| and |header|; 0, or 1 with a message.
int recover_cek(jwe_checker_t *c, const jwk_item_t *key, jwt_json_t *header, jwe_alg_t alg,
                jwe_enc_t enc, std::string_view ek, SecretBuf *cek) {
    bool has_ek = !ek.empty();
    size_t expect = jwe_enc_cek_len(enc);
    unsigned char *out = nullptr;
    size_t out_len = 0;
    if (jwe_alg_is_ecdh_direct(alg) || alg == JWE_ALG_DIR) {
        bool ecdh = jwe_alg_is_ecdh(alg);
        if (has_ek) {
            fail(c, ecdh ? "ECDH-ES (Direct) must have an empty Encrypted Key"
                         : "dir must have an empty Encrypted Key");
            return 1;
        }
        if (!ecdh) {
            const char *why = jwe_dir_cek(key, enc, &out, &out_len);
            cek->reset(out, out_len);
            if (why) {
                fail(c, "%s", why);
            }
            return why ? 1 : 0;
        }
        if (jwe_ecdh_derive(alg, enc, key, 0, header, &out, &out_len) != 0) {
            fail(c, "ECDH-ES key agreement failed");
            return 1;
        }
        cek->reset(out, out_len);
        if (out_len != expect) {
            fail(c, "Derived CEK length wrong");
            return 1;
        }
        return 0;
    }
    if (!has_ek) {
        fail(c, jwe_alg_is_ecdh(alg)    ? "ECDH-ES+A*KW requires an Encrypted Key"
                : jwe_alg_is_gcmkw(alg) ? "AES-GCM key wrap requires an Encrypted Key"
                : jwe_alg_is_pbes2(alg) ? "PBES2 requires an Encrypted Key"
                                        : "Key management requires an Encrypted Key");
        return 1;
    }
    SecretBuf kek;
    if (jwe_alg_is_ecdh(alg)) {
        if (jwe_ecdh_derive(alg, enc, key, 0, header, &out, &out_len) != 0) {
            fail(c, "ECDH-ES key agreement failed");
            return 1;
        }
        kek.reset(out, out_len);
    }
    SecretBuf fallback;
    if (jwe_generate_cek(enc, &out, &out_len) != 0) {
        fail(c, kNoMemory);
        return 1;
    }
    fallback.reset(out, out_len);
    *cek = unwrap_or_fallback(
        ek, expect, std::move(fallback),
        [&](const unsigned char *in, size_t in_len, unsigned char **cek_out, size_t *cek_len) {
            if (kek) {
                return jwe_aeskw_unwrap_raw(kek.data(), kek.size(), in, in_len, cek_out, cek_len);
            }
            if (jwe_alg_is_gcmkw(alg)) {
                return jwe_gcmkw_unwrap(alg, key, header, in, in_len, cek_out, cek_len);
            }
            if (jwe_alg_is_pbes2(alg)) {
                return jwe_pbes2_unwrap(alg, key, header, in, in_len, cek_out, cek_len);
            }
            return jwe_decrypt_cek(alg, key, in, in_len, cek_out, cek_len);
        });
    return 0;
}

// Key recovery and content decryption, where every serialization ends: the
// plaintext and a NUL in a new buffer, or null with a message.
char *open_content(jwe_checker_t *c, const jwk_item_t *key, jwt_json_t *header, jwe_alg_t alg,
                   jwe_enc_t enc, const Parts &p, size_t *len) {
    SecretBuf cek;
    if (recover_cek(c, key, header, alg, enc, p.encrypted_key, &cek) != 0) {
        return nullptr;
    }
    DecodedPart iv;
    DecodedPart ciphertext;
    DecodedPart tag;
    bool decoded = iv.decode(p.iv.data(), p.iv.size());
    decoded = ciphertext.decode(p.ciphertext.data(), p.ciphertext.size()) && decoded;
    decoded = tag.decode(p.tag.data(), p.tag.size()) && decoded;
    if (!decoded || iv.size() == 0 || tag.size() == 0) {
        fail(c, "Error decoding JWE components");
        return nullptr;
    }
    // Without an "aad" member the AAD is the protected text itself, read
    // where it lies; with one (JSON tokens, whose texts end in a NUL) the
    // two are joined.
    auto *aad = reinterpret_cast<const unsigned char *>(p.protected_b64.data());
    size_t aad_len = p.protected_b64.size();
    unsigned char *joined = nullptr;
    int owned = 0;
    if (p.aad_b64 &&
        jwe_build_aad(p.protected_b64.data(), p.aad_b64, &joined, &aad_len, &owned) != 0) {
        fail(c, kNoMemory);
        return nullptr;
    }
    MemPtr<unsigned char> aad_owner(owned ? joined : nullptr);
    aad = joined ? joined : aad;
    unsigned char *out = nullptr;
    size_t out_len = 0;
    if (jwe_decrypt_content(enc, cek.data(), cek.size(), iv.data(), iv.size(), aad, aad_len,
                            ciphertext.data(), ciphertext.size(), tag.data(), tag.size(), &out,
                            &out_len) != 0) {
        fail(c, kDecryptFailed);
        return nullptr;
    }
    // The slot left room for the NUL (see the decrypt slots).
    out[out_len] = '\0';
    if (len) {
        *len = out_len;
    }
    return reinterpret_cast<char *>(out);
}

// ---------------------------------------------------------------------------
// Compact serialization
// ---------------------------------------------------------------------------

// Whether a compact token's protected header passes the checks below ("alg"
// and "enc" strings naming what the checker expects, no "zip", no "crit")
// as read from a view, with no JSON values built: only for key management
// that reads no other header member ("dir", AES key wrap, RSA-OAEP), and
// only where the view vouches for the text. Every other header, and every
// one that fails a check, takes the general path, which gives the message.
bool header_checks_pass_in_view(const jwe_checker_t *c, jwe_alg_t alg, std::string_view b64) {
    if (jwe_alg_is_ecdh(alg) || jwe_alg_is_gcmkw(alg) || jwe_alg_is_pbes2(alg)) {
        return false;
    }
    DecodedPart bytes;
    JsonView view;
    if (!bytes.decode(b64.data(), b64.size()) || bytes.size() == 0 ||
        !view.read(reinterpret_cast<const char *>(bytes.data()), bytes.size())) {
        return false;
    }
    JsonMember alg_member = view.find("alg");
    JsonMember enc_member = view.find("enc");
    return alg_member.kind == JsonKind::kString && enc_member.kind == JsonKind::kString &&
           view.find("zip").kind == JsonKind::kNone && view.find("crit").kind == JsonKind::kNone &&
           jwe_str_alg(alg_member.str) == alg && jwe_str_enc(enc_member.str) == c->enc;
}

char *decrypt_compact(jwe_checker_t *c, const jwe_recipient_t *first, const char *token,
                      size_t *len) {
    // The parts are read where they lie in the token: five views split at
    // its dots, the last running to the end.
    std::string_view rest(token);
    std::string_view part[5];
    size_t dots = 0;
    for (size_t at = rest.find('.'); at != std::string_view::npos && dots < 5;
         at = rest.find('.')) {
        part[dots++] = rest.substr(0, at);
        rest.remove_prefix(at + 1);
    }
    if (dots != 4) {
        fail(c, "JWE must have exactly 5 parts (4 dots)");
        return nullptr;
    }
    part[4] = rest;
    Parts parts{part[0], nullptr, part[1], part[2], part[3], part[4]};
    if (header_checks_pass_in_view(c, first->alg, part[0])) {
        return open_content(c, first->key, nullptr, first->alg, c->enc, parts, len);
    }
    JsonPtr header(
        read_header(c, part[0], "Error decoding JWE header", "Error parsing JWE header"));
    if (!header) {
        return nullptr;
    }
    const char *alg = json_str(header.get(), "alg");
    const char *enc = json_str(header.get(), "enc");
    if (!alg || !enc) {
        fail(c, "Not a JWE: missing alg/enc header");
        return nullptr;
    }
    if (jwt_json_obj_get(header.get(), "zip")) {
        fail(c, kZip);
        return nullptr;
    }
    if (check_crit(c, header.get()) != 0) {
        return nullptr;
    }
    if (jwe_str_alg(alg) != first->alg || jwe_str_enc(enc) != c->enc) {
        fail(c, "JWE alg/enc does not match expected");
        return nullptr;
    }
    return open_content(c, first->key, header.get(), first->alg, c->enc, parts, len);
}

// ---------------------------------------------------------------------------
// JSON serializations
// ---------------------------------------------------------------------------

constexpr const char *kFlatRecipientMembers[] = {"header", "encrypted_key", nullptr};
constexpr JsonEntries kRecipientEntries = {
    "recipients",
    kFlatRecipientMembers,
    "JWE JSON has both General and Flattened members",
    "JWE JSON \"recipients\" must be a non-empty array",
    "JWE JSON \"recipients\" must be a non-empty array",
    0,
    nullptr,
};

// Reads the string member |name| of |object| into |*text|. A member of
// another type fails; an absent one fails when |required|, else leaves
// |*text| null. 0, or 1 with a message.
int jwe_checker_json_str_member(jwe_checker_t *c, const jwt_json_t *object, const char *name,
                                bool required, const char **text) {
    const jwt_json_t *member = jwt_json_obj_get(object, name);
    *text = jwt_json_str_val(member);
    if (member && !*text) {
        fail(c, "JWE JSON \"%s\" is not a string", name);
        return 1;
    }
    if (!member && required) {
        fail(c, "JWE JSON missing \"%s\"", name);
        return 1;
    }
    return 0;
}

// One recipient's JOSE header is the union of three objects, which must be
// disjoint: the protected header, the shared unprotected header and its own.
// They are judged by looking names up, and only the chosen recipient's union
// is made, so a token's cost grows with its length alone.
struct JoseHeader {
    jwt_json_t *parts[3];
    // The member |name| of the union, or null.
    jwt_json_t *get(const char *name) const {
        for (jwt_json_t *part : parts) {
            if (jwt_json_t *value = jwt_json_obj_get(part, name)) {
                return value;
            }
        }
        return nullptr;
    }
    // The union as one object, its members shared with the parts.
    jwt_json_t *merge() const {
        JsonPtr merged(jwt_json_create());
        for (jwt_json_t *part : parts) {
            if (!merged || (part && jwt_json_obj_merge(merged.get(), part) != 0)) {
                return nullptr;
            }
        }
        return merged.release();
    }
};

// What the JSON reader knows of a token while it walks the recipients.
struct JsonToken {
    jwt_json_t *protected_head;
    jwt_json_t *unprotected; // or null
    jwe_alg_t alg;           // expected
    size_t index = 0;        // of the recipient in hand
    jwt_json_t *chosen = nullptr;
    jwt_json_t *chosen_header = nullptr; // its own header, or null
};

// Whether a header outside the protected one holds what must be integrity
// protected; 0, or 1 with a message. "zip" would hand out content still
// compressed, "crit" names what its reader must understand.
int protected_only(jwe_checker_t *c, const jwt_json_t *header) {
    if (jwt_json_obj_get(header, "zip")) {
        fail(c, kZip);
        return 1;
    }
    if (jwt_json_obj_get(header, "crit")) {
        fail(c, "JWE \"crit\" header must be integrity protected");
        return 1;
    }
    return 0;
}

// One recipient: its header's shape, the disjointness of its JOSE header,
// and whether its "alg" is the expected one (the first such is chosen).
int walk_recipient(jwe_checker_t *c, JsonToken *t, jwt_json_t *recipient) {
    // Anything else would be a recipient without members, which a "dir"
    // token in the shared headers would accept.
    if (!jwt_json_is_object(recipient)) {
        fail(c, "JWE JSON recipient is not an object");
        return 1;
    }
    jwt_json_t *own = jwt_json_obj_get(recipient, "header");
    if (own && !jwt_json_is_object(own)) {
        fail(c, "JWE JSON recipient \"header\" is not an object");
        return 1;
    }
    // The shared headers are the same for every recipient: their overlap is
    // judged once.
    bool shared_overlap = t->index++ == 0 && t->unprotected &&
                          jwt_header_params_overlap(t->protected_head, t->unprotected);
    if (shared_overlap ||
        (own && (jwt_header_params_overlap(t->protected_head, own) ||
                 (t->unprotected && jwt_header_params_overlap(t->unprotected, own))))) {
        fail(c, "JWE header parameters are not disjoint");
        return 1;
    }
    if (protected_only(c, t->unprotected) != 0 || protected_only(c, own) != 0) {
        return 1;
    }
    JoseHeader jose{{t->protected_head, t->unprotected, own}};
    if (!t->chosen && jwe_str_alg(jwt_json_str_val(jose.get("alg"))) == t->alg) {
        t->chosen = recipient;
        t->chosen_header = own;
    }
    return 0;
}

char *decrypt_json(jwe_checker_t *c, const jwe_recipient_t *first, const char *token, size_t *len) {
    JsonPtr doc(jwt_json_parse(token, kParseFlags, nullptr));
    if (!jwt_json_is_object(doc.get())) {
        fail(c, "Error parsing JWE JSON");
        return nullptr;
    }
    const char *protected_b64 = nullptr;
    if (jwe_checker_json_str_member(c, doc.get(), "protected", true, &protected_b64) != 0) {
        return nullptr;
    }
    JsonPtr head(read_header(c, view(protected_b64), "Error decoding JWE protected header",
                             "Error parsing JWE protected header"));
    if (!head) {
        return nullptr;
    }
    const char *enc = json_str(head.get(), "enc");
    if (!enc) {
        fail(c, "Not a JWE: missing enc header");
        return nullptr;
    }
    if (jwt_json_obj_get(head.get(), "zip")) {
        fail(c, kZip);
        return nullptr;
    }
    if (check_crit(c, head.get()) != 0) {
        return nullptr;
    }
    if (jwe_str_enc(enc) != c->enc) {
        fail(c, "JWE enc does not match expected");
        return nullptr;
    }
    jwt_json_t *unprotected = jwt_json_obj_get(doc.get(), "unprotected");
    if (unprotected && !jwt_json_is_object(unprotected)) {
        fail(c, "JWE JSON \"unprotected\" is not an object");
        return nullptr;
    }
    JsonToken t{head.get(), unprotected, first->alg};
    if (for_each_json_entry(c, doc.get(), kRecipientEntries, [&](jwt_json_t *recipient) {
            return walk_recipient(c, &t, recipient);
        }) != 0) {
        return nullptr;
    }
    const char *iv = nullptr;
    const char *ciphertext = nullptr;
    const char *tag = nullptr;
    const char *aad_b64 = nullptr;
    int missing = jwe_checker_json_str_member(c, doc.get(), "iv", true, &iv);
    missing |= jwe_checker_json_str_member(c, doc.get(), "ciphertext", true, &ciphertext);
    missing |= jwe_checker_json_str_member(c, doc.get(), "tag", true, &tag);
    if (missing || jwe_checker_json_str_member(c, doc.get(), "aad", false, &aad_b64) != 0) {
        return nullptr;
    }
    Parts parts{view(protected_b64), aad_b64, {}, view(iv), view(ciphertext), view(tag)};
    SecretBuf aad;
    if (aad_b64) {
        int aad_len = 0;
        auto *raw = static_cast<unsigned char *>(jwt_base64uri_decode(aad_b64, &aad_len));
        if (!raw || aad_len < 0) {
            fail(c, "Error decoding JWE aad");
            return nullptr;
        }
        aad.reset(raw, static_cast<size_t>(aad_len));
    }
    if (!t.chosen) {
        fail(c, kDecryptFailed);
        return nullptr;
    }
    const char *encrypted_key = nullptr;
    if (jwe_checker_json_str_member(c, t.chosen, "encrypted_key", false, &encrypted_key) != 0) {
        return nullptr;
    }
    parts.encrypted_key = view(encrypted_key);
    JsonPtr merged(JoseHeader{{head.get(), unprotected, t.chosen_header}}.merge());
    if (!merged) {
        fail(c, kNoMemory);
        return nullptr;
    }
    char *plaintext = open_content(c, first->key, merged.get(), first->alg, c->enc, parts, len);
    if (plaintext && aad) {
        c->aad_len = aad.size();
        c->aad = aad.release();
    }
    return plaintext;
}

} // namespace

jwe_checker_t *jwe_checker_new(void) {
    auto *c = static_cast<jwe_checker_t *>(jwt_malloc(sizeof(jwe_checker_t)));
    if (!c) {
        return nullptr;
    }
    std::memset(c, 0, sizeof(*c));
    list_init(&c->list.recipients);
    return c;
}

void jwe_checker_free(jwe_checker_t *c) {
    if (!c) {
        return;
    }
    jwe_recipient_free_all(&c->list);
    drop_aad(c);
    wipe(c, sizeof(*c));
    __jwt_freemem(c);
}

int jwe_checker_error(const jwe_checker_t *c) {
    return jwe_error_of(c);
}

const char *jwe_checker_error_msg(const jwe_checker_t *c) {
    return jwe_error_msg_of(c);
}

void jwe_checker_error_clear(jwe_checker_t *c) {
    if (c) {
        clear_error(c);
    }
}

int jwe_checker_setkey(jwe_checker_t *c, jwe_alg_t alg, jwe_enc_t enc, const jwk_item_t *key) {
    return c ? jwe_set_first_key(c, alg, enc, key, 0) : 1;
}

char *jwe_checker_decrypt(jwe_checker_t *c, const char *token, size_t *len) {
    if (!c) {
        return nullptr;
    }
    const jwe_recipient_t *first = opening_checks(c, token);
    return first ? decrypt_compact(c, first, token, len) : nullptr;
}

char *jwe_checker_decrypt_all(jwe_checker_t *c, const char *token, size_t *len) {
    if (!c) {
        return nullptr;
    }
    const jwe_recipient_t *first = opening_checks(c, token);
    if (!first) {
        return nullptr;
    }
    return starts_json(token) ? decrypt_json(c, first, token, len)
                              : decrypt_compact(c, first, token, len);
}

const unsigned char *jwe_checker_get_aad(const jwe_checker_t *c, size_t *len) {
    if (!c) {
        return nullptr;
    }
    if (len) {
        *len = c->aad_len;
    }
    return c->aad;
}
