// jwt-verify.cpp: reading JWS tokens (compact, detached and JSON-serialized),
// the header rules every verification applies, and the claim checks.
#include "jwt-private.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <strings.h>

using namespace quillon;

namespace {

constexpr char kClaimsFailed[] = "Failed one or more claims";
constexpr char kNulPayload[] = "An unencoded (b64=false) payload must not contain a NUL byte";
constexpr char kAppPrefix[] = "application/";
constexpr size_t kAppPrefixLen = sizeof(kAppPrefix) - 1; // 12

// A JSON token's cost is its signature entries times the keys tried on each.
// No real token carries this many signatures; a hostile one is refused
// before any is verified.
constexpr size_t kMaxSignatures = 100;
// Entries without "kid" against a key ring are each tried with every fitting
// key; so many entries of one token get that walk, later ones stay
// unverified. A token signed by more keys of a ring than this must name them
// by "kid".
constexpr int kMaxRingWalks = 8;

bool is_space(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

// Every header and payload part is JSON with duplicate member names refused:
// a duplicate would let two readers of one token see different values.
constexpr int kParseFlags = JWT_JSON_REJECT_DUPLICATES;

// The header's "b64" is the boolean false (an unencoded payload).
bool says_b64_false(jwt_json_t *headers) {
    jwt_json_t *b64 = jwt_json_obj_get(headers, "b64");
    return jwt_json_is_bool(b64) && !jwt_json_is_true(b64);
}

const char *without_app_prefix(const char *typ) {
    return strncasecmp(typ, kAppPrefix, kAppPrefixLen) == 0 ? typ + kAppPrefixLen : typ;
}

// value <= now - leeway, decided without wrapping: when now - leeway falls
// outside the 64-bit range, every value is on one side of it.
bool at_or_before(int64_t value, int64_t now, int64_t leeway) {
    int64_t bound;
    if (__builtin_sub_overflow(now, leeway, &bound)) {
        return leeway < 0;
    }
    return value <= bound;
}

// value > now + leeway, decided without wrapping.
bool after(int64_t value, int64_t now, int64_t leeway) {
    int64_t bound;
    if (__builtin_add_overflow(now, leeway, &bound)) {
        return leeway < 0;
    }
    return value > bound;
}

// 1 when the time claim |name| is present but not an integer or |late| says
// its value fails; an absent claim passes.
template <class Late> int time_claim_fails(jwt_t *jwt, const char *name, Late late) {
    JsonMember m = token_member(jwt, true, name);
    if (m.kind == JsonKind::kNone) {
        return 0;
    }
    return m.kind != JsonKind::kInteger || late(m.integer);
}

// True when |array| is an array with the string |text| among its elements
// (elements of other types are skipped).
bool array_holds_string(jwt_json_t *array, const char *text) {
    size_t n = jwt_json_arr_size(array);
    for (size_t i = 0; i < n; i++) {
        const char *entry = jwt_json_str_val(jwt_json_arr_get(array, i));
        if (entry && std::strcmp(entry, text) == 0) {
            return true;
        }
    }
    return false;
}

// The algorithm agreement of a signed compact token; 0 or 1 with a message.
int algs_agree(jwt_t *jwt, const jwt_config_t *config) {
    jwt_alg_t key_alg = config->key->alg;
    if (config->alg == JWT_ALG_NONE) {
        if (jwt->alg != key_alg) {
            fail(jwt, "Key alg does not match JWT");
            return 1;
        }
        return 0;
    }
    if (key_alg != JWT_ALG_NONE && key_alg != config->alg) {
        fail(jwt, "Config and key alg does not match");
        return 1;
    }
    if (jwt->alg != config->alg) {
        fail(jwt, "Config alg does not match JWT");
        return 1;
    }
    return 0;
}

// Keeps the claim checks that failed in the token's checker, for
// jwt_checker_failed_claims; |bits| back.
int note_failed_claims(jwt_t *jwt, int bits) {
    if (jwt->checker) {
        jwt->checker->failed_claims |= bits;
    }
    return bits;
}

// Registered and required claims; a payload that is no JSON object has none,
// so any expectation fails it.
int claims_pass(jwt_t *jwt) {
    if (note_failed_claims(jwt, __verify_claims(jwt)) != 0) {
        fail(jwt, kClaimsFailed);
        return 1;
    }
    return __verify_required(jwt);
}

// Signing-input lengths travel as unsigned int and the base64url decoder stops
// below INT_MAX: longer texts are refused whole, never verified in part.
bool too_long(size_t len) {
    return len >= static_cast<size_t>(INT_MAX);
}

struct StrClaim {
    int bit;
    const char *name;
};
constexpr StrClaim kStrClaims[] = {
    {JWT_CLAIM_ISS, "iss"}, {JWT_CLAIM_SUB, "sub"}, {JWT_CLAIM_AUD, "aud"}};

} // namespace

bool quillon::starts_json(const char *text) {
    while (is_space(*text)) {
        text++;
    }
    return *text == '{';
}

// ---------------------------------------------------------------------------
// Parsing and header rules
// ---------------------------------------------------------------------------

const char *json_str(jwt_json_t *obj, const char *name) {
    return jwt_json_str_val(jwt_json_obj_get(obj, name));
}

namespace {

// The JSON value of the |len| base64url characters of one part; null when
// they do not decode to at least one byte of JSON.
jwt_json_t *part_to_json(const char *text, size_t len) {
    DecodedPart bytes;
    if (!bytes.decode(text, len) || bytes.size() == 0) {
        return nullptr;
    }
    // Parsing the exact byte count refuses anything after a NUL byte, which a
    // text-based parse would silently ignore.
    return jwt_json_parse_buf(reinterpret_cast<const char *>(bytes.data()), bytes.size(),
                              kParseFlags, nullptr);
}

// The claims of an unencoded payload of |len| bytes. One that opens as a JSON
// object must be one, read as strictly as an encoded payload (else the
// token fails with "Error parsing payload"); any other payload has no
// claims, and an empty object stands for them. 0, or 1 with the token
// flagged.
int read_unencoded_claims(jwt_t *jwt, const char *text, size_t len) {
    jwt_json_releasep(&jwt->claims);
    jwt->claims_stand_in = 0;
    size_t at = 0;
    while (at < len && is_space(text[at])) {
        at++;
    }
    if (at < len && text[at] == '{') {
        jwt->claims = jwt_json_parse_buf(text, len, kParseFlags, nullptr);
        if (!jwt_json_is_object(jwt->claims)) {
            fail(jwt, "Error parsing payload");
            return 1;
        }
        return 0;
    }
    jwt->claims = jwt_json_create();
    if (!jwt->claims) {
        fail(jwt, kNoMemory);
        return 1;
    }
    jwt->claims_stand_in = 1;
    return 0;
}

} // namespace

jwt_json_t *quillon::token_json(jwt_t *jwt, bool claims) {
    jwt_json_t **tree = claims ? &jwt->claims : &jwt->headers;
    const JsonView *view = claims ? jwt->claims_view : jwt->header_view;
    if (!*tree && view) {
        // The view read the text: this parse builds what jwt_parse would have.
        *tree = jwt_json_parse_buf(view->text(), view->size(), kParseFlags, nullptr);
    }
    return *tree;
}

JsonMember quillon::token_member(jwt_t *jwt, bool claims, const char *name) {
    jwt_json_t *tree = claims ? jwt->claims : jwt->headers;
    const JsonView *view = claims ? jwt->claims_view : jwt->header_view;
    return tree || !view ? json_member(tree, name) : view->find(name);
}

bool quillon::jwt_parse_views(jwt_t *jwt, const char *token, CompactText *text, unsigned int *input_len) {
    size_t len = std::strlen(token);
    const char *dot = static_cast<const char *>(std::memchr(token, '.', len));
    if (too_long(len) || !dot) {
        return false;
    }
    size_t head_len = static_cast<size_t>(dot - token);
    if (!text->header.decode(token, head_len) || text->header.size() == 0 ||
        !text->header_view.read(reinterpret_cast<const char *>(text->header.data()),
                                text->header.size())) {
        return false;
    }
    // "b64" (and with it an unencoded payload) is left to jwt_parse.
    JsonMember alg = text->header_view.find("alg");
    if (alg.kind != JsonKind::kString || text->header_view.find("b64").kind != JsonKind::kNone) {
        return false;
    }
    jwt_alg_t value = jwt_str_alg(alg.str);
    const char *rest = dot + 1;
    const char *sig_dot =
        static_cast<const char *>(std::memchr(rest, '.', len - head_len - 1));
    if (static_cast<unsigned>(value) >= JWT_ALG_INVAL || !sig_dot) {
        return false;
    }
    if (!text->claims.decode(rest, static_cast<size_t>(sig_dot - rest)) ||
        text->claims.size() == 0 ||
        !text->claims_view.read(reinterpret_cast<const char *>(text->claims.data()),
                                text->claims.size())) {
        return false;
    }
    jwt->alg = value;
    jwt->b64 = 1;
    jwt->header_view = &text->header_view;
    jwt->claims_view = &text->claims_view;
    *input_len = static_cast<unsigned int>(sig_dot - token);
    return true;
}

jwt_json_t *jwt_base64uri_decode_to_json(const char *text) {
    return text ? part_to_json(text, std::strlen(text)) : nullptr;
}

int jwt_parse(jwt_t *jwt, const char *token, unsigned int *input_len) {
    // The parts are read where they are. A text too long to verify is
    // refused as it was when a copy of it was made first.
    size_t len = std::strlen(token);
    if (too_long(len)) {
        fail(jwt, kNoMemory);
        return 1;
    }
    const char *dot = static_cast<const char *>(std::memchr(token, '.', len));
    if (!dot) {
        fail(jwt, "No dot found looking for end of header");
        return 1;
    }
    jwt_json_releasep(&jwt->headers);
    jwt->headers = part_to_json(token, static_cast<size_t>(dot - token));
    if (!jwt->headers) {
        fail(jwt, "Error parsing header");
        return 1;
    }

    jwt->alg = JWT_ALG_NONE;
    const char *alg_text = json_str(jwt->headers, "alg");
    if (!alg_text) {
        fail(jwt, "Missing or invalid \"alg\" header");
        return 1;
    }
    jwt_alg_t alg = jwt_str_alg(alg_text);
    if (static_cast<unsigned>(alg) >= JWT_ALG_INVAL) {
        fail(jwt, "Invalid ALG: [%s]", alg_text);
        return 1;
    }
    jwt->alg = alg;

    int b64 = 1;
    if (jwt_payload_b64(jwt, &b64) != 0) {
        return 1;
    }
    jwt->b64 = b64;

    const char *rest = dot + 1;
    size_t rest_len = len - static_cast<size_t>(rest - token);
    const char *sig_dot;
    if (!b64) {
        // An unencoded payload may hold dots: the signature follows the last.
        sig_dot = static_cast<const char *>(rest_len ? memrchr(rest, '.', rest_len) : nullptr);
        if (!sig_dot) {
            fail(jwt, "No dot found looking for signature");
            return 1;
        }
        if (read_unencoded_claims(jwt, rest, static_cast<size_t>(sig_dot - rest)) != 0) {
            return 1;
        }
    } else {
        sig_dot = static_cast<const char *>(std::memchr(rest, '.', rest_len));
        if (!sig_dot) {
            fail(jwt, "No dot found looking for end of payload");
            return 1;
        }
        jwt_json_releasep(&jwt->claims);
        jwt->claims = part_to_json(rest, static_cast<size_t>(sig_dot - rest));
        if (!jwt->claims) {
            fail(jwt, "Error parsing payload");
            return 1;
        }
    }
    *input_len = static_cast<unsigned int>(sig_dot - token);
    return 0;
}

int jwt_payload_b64(jwt_t *jwt, int *b64) {
    return jwt_header_b64(jwt, jwt->headers, b64);
}

int jwt_header_b64(jwt_t *jwt, const jwt_json_t *headers, int *b64) {
    *b64 = 1;
    jwt_json_t *value = jwt_json_obj_get(headers, "b64");
    if (!value) {
        return 0;
    }
    if (!jwt_json_is_bool(value)) {
        fail(jwt, "\"b64\" header must be a boolean");
        return 1;
    }
    if (jwt_json_is_true(value)) {
        return 0;
    }
    *b64 = 0;
    if (!array_holds_string(jwt_json_obj_get(headers, "crit"), "b64")) {
        fail(jwt, "\"b64\":false requires \"b64\" in \"crit\" (RFC 7797)");
        return 1;
    }
    return 0;
}

int jwt_check_crit(jwt_t *jwt, const char **understood) {
    if (token_member(jwt, false, "crit").kind == JsonKind::kNone) {
        return 0;
    }
    jwt_json_t *headers = token_json(jwt, false);
    if (!headers) {
        fail(jwt, kNoMemory);
        return 1;
    }
    jwt_json_t *crit = jwt_json_obj_get(headers, "crit");
    return for_each_crit_name(jwt, crit, [&](const char *name, size_t) {
        if (!jwt_json_obj_get(headers, name)) {
            fail(jwt, "\"crit\" lists \"%s\" which is not in the header", name);
            return false;
        }
        if (std::strcmp(name, "b64") == 0) {
            return true;
        }
        for (const char **u = understood; u && *u; u++) {
            if (std::strcmp(*u, name) == 0) {
                return true;
            }
        }
        fail(jwt, "Unsupported critical header: \"%s\"", name);
        return false;
    });
}

int jwt_typ_alg_ok(jwt_t *jwt) {
    const jwt_checker_t *c = jwt->checker;
    if (!c) {
        return 1;
    }
    if (c->expect_typ) {
        const char *typ = token_member(jwt, false, "typ").str;
        if (!typ || strcasecmp(without_app_prefix(c->expect_typ), without_app_prefix(typ)) != 0) {
            return 0;
        }
    }
    if (c->alg_count == 0) {
        return 1;
    }
    for (size_t i = 0; i < c->alg_count; i++) {
        if (c->algs[i] == jwt->alg) {
            return 1;
        }
    }
    return 0;
}

jwks_t *jwt_embedded_jwk_key(jwt_checker_t *checker, jwt_json_t *headers, const jwk_item_t **key) {
    *key = nullptr;
    if (!checker || !checker->embedded_jwk || !headers) {
        return nullptr;
    }
    jwt_json_t *jwk = jwt_json_obj_get(headers, "jwk");
    if (!jwt_json_is_object(jwk)) {
        return nullptr;
    }
    MemPtr<> text(jwt_json_serialize(jwk, JWT_JSON_COMPACT));
    if (!text) {
        return nullptr;
    }
    JwksPtr set(jwks_create(text.get()));
    if (!set || jwks_error(set.get())) {
        return nullptr;
    }
    const jwk_item_t *first = jwks_item_get(set.get(), 0);
    if (!first) {
        return nullptr;
    }
    MemPtr<> thumbprint(jwks_item_thumbprint(first, checker->thumbprint_hash));
    if (!thumbprint) {
        return nullptr;
    }
    bool trusted = checker->pinned_thumbprint
                       ? std::strcmp(thumbprint.get(), checker->pinned_thumbprint) == 0
                       : checker->allowlist &&
                             jwks_find_bythumbprint(checker->allowlist, checker->thumbprint_hash,
                                                    thumbprint.get());
    if (!trusted) {
        return nullptr;
    }
    *key = first;
    return set.release();
}

namespace {

// Whether |key| may verify with the token's "alg" and verifies |sig| over
// |input|. A key that did not fit is no failure of the token: its error
// state is left clear.
bool verifies_with(jwt_t *token, const jwk_item_t *key, const char *input, unsigned int input_len,
                   const char *sig) {
    if (!key_may_verify(key, token->alg)) {
        return false;
    }
    token->key = key;
    clear_error(token);
    jwt_verify_sig(token, input, input_len, sig);
    bool verified = !token->error;
    clear_error(token);
    return verified;
}

// The first key of |ring|, in set order, that may verify with the token's
// "alg" and verifies |sig| over |input|; null when none does.
const jwk_item_t *ring_verifier(jwt_t *token, const jwks_t *ring, const char *input,
                                unsigned int input_len, const char *sig) {
    for (const jwk_item_t *key : entries<jwk_item_t>(&ring->link)) {
        if (verifies_with(token, key, input, input_len, sig)) {
            return key;
        }
    }
    return nullptr;
}

// A signed compact token for which no key was chosen: a checker's key ring
// serves it. A "kid" in the header named no usable key of the ring (the
// checker looked it up); without one the ring's keys are tried in set
// order, once. 0 with the key in the token and |config|, or 1 with the
// token flagged.
int verify_by_ring(jwt_t *jwt, jwt_config_t *config, const char *token, unsigned int input_len,
                   const char *sig) {
    const jwks_t *ring = jwt->checker ? jwt->checker->keyring : nullptr;
    if (!ring) {
        fail(jwt, "JWT has signature, but no key was given");
        return 1;
    }
    if (token_member(jwt, false, "kid").kind == JsonKind::kString) {
        fail(jwt, "No usable key in the keyring has the JWT's \"kid\"");
        return 1;
    }
    const jwk_item_t *key = ring_verifier(jwt, ring, token, input_len, sig);
    if (!key) {
        fail(jwt, "No key in the keyring verifies the JWT");
        return 1;
    }
    jwt->key = key;
    config->key = key;
    return 0;
}

} // namespace

jwt_t *jwt_verify_complete(jwt_t *jwt, jwt_config_t *config, const char *token,
                           unsigned int input_len) {
    if (!jwt_typ_alg_ok(jwt)) {
        fail(jwt, "Token rejected by \"typ\" or algorithm policy");
        return jwt;
    }
    // Claims are judged before the signature: a stale token costs no
    // public-key operation.
    if (claims_pass(jwt) != 0) {
        return jwt;
    }
    const char *sig = token + input_len + 1;
    if (sig[0] == '\0') {
        // A checker given a key ring expects signatures: an unsecured token is
        // refused there as it is where a key is set.
        bool expects_signature = jwt->checker && jwt->checker->keyring;
        if (config->key || config->alg != JWT_ALG_NONE || jwt->alg != JWT_ALG_NONE ||
            expects_signature) {
            fail(jwt, "Expected a signature, but JWT has none");
            return jwt;
        }
    } else {
        if (jwt->alg == JWT_ALG_NONE) {
            fail(jwt, "JWT has signature block, but no alg set");
            return jwt;
        }
        if (!config->key) {
            if (verify_by_ring(jwt, config, token, input_len, sig) != 0) {
                return jwt;
            }
        } else {
            if (algs_agree(jwt, config) != 0) {
                return jwt;
            }
            if (!alg_fits_key(jwt->alg, config->key)) {
                fail(jwt, "Key type does not match JWT alg");
                return jwt;
            }
            jwt->key = config->key;
            jwt = jwt_verify_sig(jwt, token, input_len, sig);
            if (jwt->error) {
                return jwt;
            }
        }
    }
    if (note_failed_claims(jwt, __verify_jti(jwt)) != 0) {
        fail(jwt, kClaimsFailed);
    }
    return jwt;
}

// ---------------------------------------------------------------------------
// Detached payloads
// ---------------------------------------------------------------------------

int detached_b64(const char *protected_b64) {
    if (!protected_b64) {
        return 1;
    }
    JsonPtr header(jwt_base64uri_decode_to_json(protected_b64));
    return says_b64_false(header.get()) ? 0 : 1;
}

char *detached_payload_part(int b64, const unsigned char *payload, size_t len) {
    if (b64) {
        if (len > static_cast<size_t>(INT_MAX)) {
            return nullptr;
        }
        if (len == 0) {
            return jwt_str_dup("");
        }
        char *out = nullptr;
        return jwt_base64uri_encode(&out, payload, static_cast<int>(len)) > 0 ? out : nullptr;
    }
    // The text ends at its first NUL: a payload holding one would be verified
    // only up to it, so it is refused.
    if (len && std::memchr(payload, '\0', len)) {
        return nullptr;
    }
    SecretBuf text = SecretBuf::alloc(len);
    if (!text) {
        return nullptr;
    }
    if (len) {
        std::memcpy(text.data(), payload, len);
    }
    return reinterpret_cast<char *>(text.release());
}

namespace {

// The payload text of a detached verification, wiped when released; empty
// after a failure, whose reason is in the checker.
SecretBuf payload_text(jwt_checker_t *c, int b64, const unsigned char *payload, size_t len) {
    if (!b64 && len && std::memchr(payload, '\0', len)) {
        fail(c, kNulPayload);
        return {};
    }
    char *text = detached_payload_part(b64, payload, len);
    if (!text) {
        fail(c, kNoMemory);
        return {};
    }
    return {reinterpret_cast<unsigned char *>(text), std::strlen(text)};
}

int verify_detached_compact(jwt_checker_t *c, const char *token, const unsigned char *payload,
                            size_t len) {
    const char *first = std::strchr(token, '.');
    const char *last = std::strrchr(token, '.');
    if (!first || first == last) {
        fail(c, "Not a detached Compact Serialization");
        return 1;
    }
    size_t head_len = static_cast<size_t>(first - token);
    MemPtr<> head(static_cast<char *>(jwt_malloc(head_len + 1)));
    if (!head) {
        fail(c, kNoMemory);
        return 1;
    }
    std::memcpy(head.get(), token, head_len);
    head.get()[head_len] = '\0';
    SecretBuf part = payload_text(c, detached_b64(head.get()), payload, len);
    if (!part) {
        return 1;
    }
    size_t sig_len = std::strlen(last + 1);
    SecretBuf whole = SecretBuf::alloc(head_len + part.size() + sig_len + 2);
    if (!whole) {
        fail(c, kNoMemory);
        return 1;
    }
    char *out = reinterpret_cast<char *>(whole.data());
    std::memcpy(out, token, head_len + 1); // header part and its dot
    out += head_len + 1;
    std::memcpy(out, part.data(), part.size());
    out += part.size();
    std::memcpy(out, last, sig_len + 1); // the dot, the signature and the NUL
    return jwt_checker_verify(c, reinterpret_cast<char *>(whole.data()));
}

int verify_detached_json(jwt_checker_t *c, const char *token, const unsigned char *payload,
                         size_t len) {
    JsonPtr doc(jwt_json_parse(token, kParseFlags, nullptr));
    if (!jwt_json_is_object(doc.get())) {
        fail(c, "Invalid JWS JSON Serialization");
        return 1;
    }
    jwt_json_t *sigs = jwt_json_obj_get(doc.get(), "signatures");
    jwt_json_t *first = jwt_json_arr_size(sigs) ? jwt_json_arr_get(sigs, 0) : doc.get();
    SecretBuf part = payload_text(c, detached_b64(json_str(first, "protected")), payload, len);
    if (!part) {
        return 1;
    }
    // An unencoded payload that is not UTF-8 cannot become a JSON string.
    jwt_json_t *member = jwt_json_create_str(reinterpret_cast<const char *>(part.data()));
    if (!member || jwt_json_obj_set(doc.get(), "payload", member) != 0) {
        fail(c, "Error setting the detached payload");
        return 1;
    }
    char *text = jwt_json_serialize(doc.get(), JWT_JSON_COMPACT);
    if (!text) {
        fail(c, kNoMemory);
        return 1;
    }
    SecretBuf whole(reinterpret_cast<unsigned char *>(text), std::strlen(text));
    return jwt_checker_verify(c, text);
}

} // namespace

int jwt_checker_verify_detached(jwt_checker_t *checker, const char *token,
                                const unsigned char *payload, size_t payload_len) {
    if (!checker) {
        return 1;
    }
    clear_error(checker);
    __checker_reset(checker);
    if (!token || token[0] == '\0') {
        fail(checker, "Must pass a token");
        return 1;
    }
    if (!payload && payload_len) {
        fail(checker, "Must pass a payload");
        return 1;
    }
    if (starts_json(token)) {
        return verify_detached_json(checker, token, payload, payload_len);
    }
    return verify_detached_compact(checker, token, payload, payload_len);
}

// ---------------------------------------------------------------------------
// Claims
// ---------------------------------------------------------------------------

int __verify_claims(jwt_t *jwt) {
    const jwt_checker_t *c = jwt->checker;
    if (!c) {
        return 0;
    }
    int64_t now = now_seconds();
    int failed = 0;
    if ((c->flags & JWT_CLAIM_EXP) && time_claim_fails(jwt, "exp", [&](int64_t v) {
            return at_or_before(v, now, c->exp_leeway);
        })) {
        failed |= JWT_CLAIM_EXP;
    }
    if ((c->flags & JWT_CLAIM_NBF) &&
        time_claim_fails(jwt, "nbf", [&](int64_t v) { return after(v, now, c->nbf_leeway); })) {
        failed |= JWT_CLAIM_NBF;
    }
    for (const StrClaim &claim : kStrClaims) {
        if (__check_str_claim(jwt, claim.bit, claim.name)) {
            failed |= claim.bit;
        }
    }
    return failed;
}

int __check_str_claim(jwt_t *jwt, int claim, const char *name) {
    jwt_checker_t *c = jwt->checker;
    if (!c || !(c->flags & claim)) {
        return 0;
    }
    const char *expected = jwt_checker_claim_get(c, static_cast<jwt_claims_t>(claim));
    if (!expected) {
        return 1;
    }
    JsonMember m = token_member(jwt, true, name);
    if (m.kind == JsonKind::kString) {
        return std::strcmp(m.str, expected) == 0 ? 0 : 1;
    }
    if (claim == JWT_CLAIM_AUD && m.kind == JsonKind::kArray) {
        // Its elements are read from the JSON values, built for this.
        return array_holds_string(jwt_json_obj_get(token_json(jwt, true), name), expected) ? 0
                                                                                           : 1;
    }
    return 1;
}

int __verify_required(jwt_t *jwt) {
    const jwt_checker_t *c = jwt->checker;
    if (!c) {
        return 0;
    }
    for (size_t i = 0; i < c->required_count; i++) {
        if (token_member(jwt, true, c->required[i]).kind == JsonKind::kNone) {
            fail(jwt, "Required claim \"%s\" is missing", c->required[i]);
            return 1;
        }
    }
    return 0;
}

int __verify_jti(jwt_t *jwt) {
    const jwt_checker_t *c = jwt->checker;
    if (!c || !c->jti_check_cb) {
        return 0;
    }
    JsonMember jti = token_member(jwt, true, "jti");
    if (jti.kind != JsonKind::kString) {
        return JWT_CLAIM_JTI;
    }
    jwt_config_t config{nullptr, JWT_ALG_NONE, c->jti_ctx};
    return c->jti_check_cb(jwt, &config, jti.str) != 0 ? JWT_CLAIM_JTI : 0;
}

// ---------------------------------------------------------------------------
// JSON serializations
// ---------------------------------------------------------------------------

int build_sig_entry(jwt_checker_t *c, jwt_json_t *entry) {
    const char *protected_b64 = json_str(entry, "protected");
    const char *signature_b64 = json_str(entry, "signature");
    if (!protected_b64 || !signature_b64) {
        fail(c, "JWS signature entry missing \"protected\"/\"signature\"");
        return 1;
    }
    JsonPtr protected_(jwt_base64uri_decode_to_json(protected_b64));
    if (!jwt_json_is_object(protected_.get())) {
        fail(c, "JWS protected header is not valid JSON");
        return 1;
    }
    jwt_alg_t alg = jwt_str_alg(json_str(protected_.get(), "alg"));
    if (alg == JWT_ALG_NONE || static_cast<unsigned>(alg) >= JWT_ALG_INVAL) {
        fail(c, "JWS signature has an invalid \"alg\"");
        return 1;
    }
    jwt_json_t *header = jwt_json_obj_get(entry, "header");
    if (header &&
        (!jwt_json_is_object(header) || jwt_header_params_overlap(protected_.get(), header) ||
         holds_protected_only(header))) {
        fail(c, "JWS unprotected header is invalid or overlaps");
        return 1;
    }
    JsonPtr unprotected(header ? jwt_json_clone(header) : nullptr);
    MemPtr<> protected_copy(jwt_str_dup(protected_b64));
    MemPtr<> signature_copy(jwt_str_dup(signature_b64));
    if ((header && !unprotected) || !protected_copy || !signature_copy) {
        fail(c, kNoMemory);
        return 1;
    }
    jwt_signature_t *sig = jwt_signature_append(c);
    if (!sig) {
        fail(c, kNoMemory);
        return 1;
    }
    sig->alg = alg;
    sig->protected_ = protected_.release();
    sig->unprotected = unprotected.release();
    sig->protected_b64 = protected_copy.release();
    sig->signature_b64 = signature_copy.release();
    return 0;
}

void try_candidate(jwt_t *token, jwt_signature_t *sig, const jwk_item_t *key, const char *input,
                   unsigned int input_len) {
    if (sig->verified) {
        return;
    }
    token->alg = sig->alg;
    if (verifies_with(token, key, input, input_len, sig->signature_b64)) {
        sig->verified = 1;
        sig->key = key;
    }
}

namespace {

// Lends one entry's protected header to the token for the time of its checks;
// the token must not release it.
class LentHeader {
  public:
    LentHeader(jwt_t *token, jwt_json_t *header) : token_(token) { token_->headers = header; }
    LentHeader(const LentHeader &) = delete;
    LentHeader &operator=(const LentHeader &) = delete;
    ~LentHeader() { token_->headers = nullptr; }

  private:
    jwt_t *token_;
};

constexpr const char *kFlatSignatureMembers[] = {"protected", "signature", "header", nullptr};
constexpr JsonEntries kSignatureEntries = {
    "signatures",
    kFlatSignatureMembers,
    "JWS JSON mixes General and Flattened members",
    "\"signatures\" must be an array",
    "\"signatures\" must not be empty",
    kMaxSignatures,
    "JWS JSON Serialization has more than %zu signatures",
};

// Reads the entries of a general or flattened document into the checker's
// signature list; 0 or 1 with a message.
int read_entries(jwt_checker_t *c, jwt_json_t *doc) {
    return for_each_json_entry(c, doc, kSignatureEntries,
                               [c](jwt_json_t *entry) { return build_sig_entry(c, entry); });
}

// Tries the keys that may verify one entry: the callback's choice, the key of
// its "kid", the checker's key, or every fitting key of the key ring while
// |ring_walks| lasts.
void verify_entry(jwt_checker_t *c, jwt_t *token, jwt_signature_t *sig, const char *input,
                  unsigned int input_len, int *ring_walks) {
    const char *kid = json_str(sig->protected_, "kid");
    const jwk_item_t *candidate = c->key;
    if (c->keyring) {
        candidate = kid ? jwks_find_bykid_for(c->keyring, kid, sig->alg) : nullptr;
    }
    jwt_config_t config{candidate, sig->alg, c->cb_ctx};
    if (c->cb && c->cb(token, &config) != 0) {
        return;
    }
    if (config.key) {
        try_candidate(token, sig, config.key, input, input_len);
        return;
    }
    if (!c->keyring || kid || *ring_walks == 0) {
        return;
    }
    --*ring_walks;
    if (const jwk_item_t *key =
            ring_verifier(token, c->keyring, input, input_len, sig->signature_b64)) {
        sig->verified = 1;
        sig->key = key;
    }
}

// The signing inputs of all entries share one buffer: the payload text is
// copied once, at its end, and each entry's protected text is written just
// before it in turn.
class SigningInputs {
  public:
    // False when the longest input cannot be had.
    bool init(const jwt_list *sigs, const char *payload) {
        size_t max_head = 0;
        for (const jwt_signature_t *sig : entries<jwt_signature_t>(sigs)) {
            max_head = std::max(max_head, std::strlen(sig->protected_b64));
        }
        payload_len_ = std::strlen(payload);
        if (too_long(max_head + 1 + payload_len_)) {
            return false;
        }
        buf_.reset(static_cast<char *>(jwt_malloc(max_head + 2 + payload_len_)));
        if (!buf_) {
            return false;
        }
        payload_at_ = buf_.get() + max_head + 1;
        std::memcpy(payload_at_, payload, payload_len_ + 1);
        payload_at_[-1] = '.';
        return true;
    }
    const char *input(const jwt_signature_t *sig, unsigned int *len) const {
        size_t head_len = std::strlen(sig->protected_b64);
        char *start = payload_at_ - 1 - head_len;
        std::memcpy(start, sig->protected_b64, head_len);
        *len = static_cast<unsigned int>(head_len + 1 + payload_len_);
        return start;
    }

  private:
    MemPtr<> buf_;
    char *payload_at_ = nullptr;
    size_t payload_len_ = 0;
};

// One entry: header rules, policy, then its keys. 1 ends the whole
// verification (message in the checker); an entry that does not verify is 0.
int check_entry(jwt_checker_t *c, jwt_t *token, jwt_signature_t *sig, const SigningInputs &inputs,
                int *ring_walks) {
    LentHeader lent(token, sig->protected_);
    token->alg = sig->alg;
    int b64 = 1;
    if (jwt_check_crit(token, const_cast<const char **>(c->crit)) != 0 ||
        jwt_payload_b64(token, &b64) != 0) {
        take_outcome(c, token);
        return 1;
    }
    // Every signature must read the payload the same way; otherwise one
    // entry could switch the claim checks off for another.
    if (b64 != token->b64) {
        fail(c, "\"b64\" must be the same for every signature");
        return 1;
    }
    // The application's algorithm binds every entry, as it binds a compact
    // token; an entry that differs is left unverified like one the allow-list
    // refuses.
    bool alg_chosen = c->alg == JWT_ALG_NONE || c->alg == sig->alg;
    if (alg_chosen && jwt_typ_alg_ok(token)) {
        unsigned int input_len = 0;
        const char *input = inputs.input(sig, &input_len);
        verify_entry(c, token, sig, input, input_len, ring_walks);
    }
    return 0;
}

} // namespace

int jwt_verify_json(jwt_checker_t *c, const char *text) {
    clear_error(c);
    c->token_sig_count = 0;
    JsonPtr doc(jwt_json_parse(text, kParseFlags, nullptr));
    if (!jwt_json_is_object(doc.get())) {
        fail(c, "Invalid JWS JSON Serialization");
        return 1;
    }
    const char *payload = json_str(doc.get(), "payload");
    if (!payload) {
        fail(c, "JWS JSON Serialization missing a \"payload\"");
        return 1;
    }
    if (read_entries(c, doc.get()) != 0) {
        return 1;
    }
    c->token_sig_count = c->sig_count;
    if (!c->key && !c->keyring) {
        fail(c, "No key or keyring set");
        return 1;
    }
    TokenPtr token(jwt_new());
    if (!token) {
        fail(c, kNoMemory);
        return 1;
    }
    token->checker = c;
    jwt_json_releasep(&token->headers);
    token->b64 = says_b64_false(jwt_signature_first(c)->protected_) ? 0 : 1;
    if (token->b64) {
        jwt_json_releasep(&token->claims);
        token->claims = jwt_base64uri_decode_to_json(payload);
        if (!token->claims) {
            fail(c, "Error parsing payload");
            return 1;
        }
    } else if (read_unencoded_claims(token.get(), payload, std::strlen(payload)) != 0) {
        take_outcome(c, token.get());
        return 1;
    }

    SigningInputs inputs;
    if (!inputs.init(&c->sigs, payload)) {
        fail(c, kNoMemory);
        return 1;
    }
    int verified = 0;
    int ring_walks = kMaxRingWalks;
    for (jwt_signature_t *sig : entries<jwt_signature_t>(&c->sigs)) {
        if (check_entry(c, token.get(), sig, inputs, &ring_walks) != 0) {
            return 1;
        }
        verified += sig->verified;
    }
    size_t total = static_cast<size_t>(c->sig_count);
    bool met =
        c->policy == JWT_SIG_POLICY_ALL ? static_cast<size_t>(verified) == total : verified > 0;
    if (!met) {
        fail(c, "Signature policy not met (%d of %zu verified)", verified, total);
        return 1;
    }
    if (note_failed_claims(token.get(), __verify_claims(token.get())) != 0) {
        fail(c, kClaimsFailed);
        return 1;
    }
    if (__verify_required(token.get()) != 0) {
        take_outcome(c, token.get());
        return 1;
    }
    if (note_failed_claims(token.get(), __verify_jti(token.get())) != 0) {
        fail(c, kClaimsFailed);
        return 1;
    }
    return __checker_keep_claims(c, token.get());
}
