// jwks_load.cpp: JWK and JWK Set loading, then every accessor, lookup and
// thumbprint on every item. Thumbprints must be stable, agree with one
// computed apart with jansson and OpenSSL, and survive reloading the item's
// JWK; lookups must find the first matching item.
#include "fuzz_common.h"

#include <openssl/sha.h>

namespace {

constexpr char kUriPrefix[] = "urn:ietf:params:oauth:jwk-thumbprint:";

struct Hash {
    jwk_thumbprint_hash_t id;
    const char *name;
    const char *digest;
    size_t text_len; // unpadded base64url of the digest
};
constexpr Hash kHashes[] = {{JWK_THUMBPRINT_SHA256, "sha-256", "SHA256", 43},
                            {JWK_THUMBPRINT_SHA384, "sha-384", "SHA384", 64},
                            {JWK_THUMBPRINT_SHA512, "sha-512", "SHA512", 86}};

// RFC 7638 computed without the library: the required members in a new
// object, dumped compact and sorted by jansson, hashed by OpenSSL.
std::optional<std::string> own_thumbprint(const json_t *jwk, jwk_kty_t kty, const Hash &h) {
    static const char *const kMembers[][4] = {
        {nullptr}, {"crv", "kty", "x", "y"}, {"e", "kty", "n"}, {"crv", "kty", "x"}, {"k", "kty"}};
    if (kty < JWK_KTY_EC || kty > JWK_KTY_OCT) {
        return std::nullopt;
    }
    fuzz::JsonDoc canonical(json_object());
    for (const char *name : kMembers[kty]) {
        if (!name) {
            break;
        }
        json_t *value = json_object_get(jwk, name);
        if (!json_is_string(value)) {
            return std::nullopt;
        }
        json_object_set(canonical.get(), name, value);
    }
    char *text = json_dumps(canonical.get(), JSON_COMPACT | JSON_SORT_KEYS);
    FUZZ_CHECK(text);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    FUZZ_CHECK(EVP_Digest(text, std::strlen(text), md, &md_len, EVP_get_digestbyname(h.digest),
                          nullptr) == 1);
    free(text);
    return fuzz::b64url_encode(std::string(reinterpret_cast<char *>(md), md_len));
}

size_t index_of(const jwks_t *set, const jwk_item_t *item) {
    size_t n = jwks_item_count(set);
    for (size_t i = 0; i < n; i++) {
        if (jwks_item_get(set, i) == item) {
            return i;
        }
    }
    FUZZ_CHECK(false && "item in its set");
    return n;
}

// What an item read from one JWK says about itself; equal for equal JWKs.
struct Summary {
    int error;
    std::string msg;
    jwk_kty_t kty;
    jwt_alg_t alg;
    jwk_use_t use;
    unsigned int key_ops;
    std::string kid;
    size_t bits;
    int is_private;
    size_t x5c_count;
    std::string thumbprints[3];

    bool operator==(const Summary &o) const {
        return error == o.error && msg == o.msg && kty == o.kty && alg == o.alg && use == o.use &&
               key_ops == o.key_ops && kid == o.kid && bits == o.bits &&
               is_private == o.is_private && x5c_count == o.x5c_count &&
               thumbprints[0] == o.thumbprints[0] && thumbprints[1] == o.thumbprints[1] &&
               thumbprints[2] == o.thumbprints[2];
    }
};

std::string text_or_empty(const char *s) {
    return s ? s : "";
}

// Checks one item in its set and returns its summary.
Summary check_item(const jwks_t *set, size_t index, const jwk_item_t *item) {
    Summary s{};
    s.error = jwks_item_error(item);
    s.msg = text_or_empty(jwks_item_error_msg(item));
    s.kty = jwks_item_kty(item);
    s.alg = jwks_item_alg(item);
    s.use = jwks_item_use(item);
    s.key_ops = jwks_item_key_ops(item);
    s.kid = text_or_empty(jwks_item_kid(item));
    s.bits = jwks_item_key_bits(item);
    s.is_private = jwks_item_is_private(item);
    s.x5c_count = jwks_item_x5c_count(item);

    // Every error has its message, and only errors have one.
    FUZZ_CHECK((s.error == 1) == !s.msg.empty());
    FUZZ_CHECK(s.kty >= JWK_KTY_NONE && s.kty <= JWK_KTY_OCT);
    FUZZ_CHECK(s.use >= JWK_USE_NONE && s.use <= JWK_USE_ENC);
    FUZZ_CHECK(s.key_ops <= 0xFF);
    FUZZ_CHECK(s.is_private == 0 || s.is_private == 1);
    const json_t *jwk = item->json;

    // "kid": never empty, and the lookup finds the first item holding it.
    if (const char *kid = jwks_item_kid(item)) {
        FUZZ_CHECK(kid[0] != '\0' && s.kid == fuzz::str_member(jwk, "kid"));
        const jwk_item_t *found = jwks_find_bykid(set, kid);
        FUZZ_CHECK(found && index_of(set, found) <= index);
        FUZZ_CHECK(std::strcmp(jwks_item_kid(found), kid) == 0);
    }

    // Raw key bytes: only an "oct" key has them, and its "k" is exactly their
    // base64url text (the decoder takes one text per byte string).
    const unsigned char *bytes = nullptr;
    size_t len = 0;
    if (jwks_item_key_oct(item, &bytes, &len) == 0) {
        FUZZ_CHECK(s.kty == JWK_KTY_OCT && bytes && len > 0 && s.bits == 8 * len);
        std::string raw(reinterpret_cast<const char *>(bytes), len);
        FUZZ_CHECK(fuzz::b64url_encode(raw) == fuzz::str_member(jwk, "k"));
    }

    // A good asymmetric key holds a key object, its size and its PEM text.
    const char *pem = jwks_item_pem(item);
    if (!s.error && (s.kty == JWK_KTY_EC || s.kty == JWK_KTY_RSA || s.kty == JWK_KTY_OKP)) {
        FUZZ_CHECK(item->provider == JWK_PROVIDER_OPENSSL && item->provider_data);
        FUZZ_CHECK(s.bits > 0 && pem && std::strncmp(pem, "-----BEGIN ", 11) == 0);
        FUZZ_CHECK((std::strstr(pem, "PRIVATE KEY") != nullptr) == (s.is_private == 1));
    }
    if (const char *curve = jwks_item_curve(item)) {
        FUZZ_CHECK(s.kty == JWK_KTY_EC || s.kty == JWK_KTY_OKP);
        FUZZ_CHECK(std::strncmp(curve, fuzz::str_member(jwk, "crv").c_str(), 255) == 0);
    }

    // Certificates: exactly x5c_count of them; an empty one (a text that
    // did not decode) only in an item flagged for it.
    for (size_t i = 0; i < s.x5c_count; i++) {
        size_t der_len = 0;
        FUZZ_CHECK(jwks_item_x5c(item, i, &der_len));
        FUZZ_CHECK(der_len > 0 || s.error);
    }
    FUZZ_CHECK(jwks_item_x5c(item, s.x5c_count, nullptr) == nullptr);
    FUZZ_CHECK(text_or_empty(jwks_item_x5t(item)) == fuzz::str_member(jwk, "x5t"));
    FUZZ_CHECK(text_or_empty(jwks_item_x5t_s256(item)) == fuzz::str_member(jwk, "x5t#S256"));

    // Thumbprints.
    for (const Hash &h : kHashes) {
        fuzz::Text tp(jwks_item_thumbprint(item, h.id));
        fuzz::Text again(jwks_item_thumbprint(item, h.id));
        std::optional<std::string> own = s.error ? std::nullopt : own_thumbprint(jwk, s.kty, h);
        FUZZ_CHECK(own.has_value() == (tp != nullptr));
        if (!tp) {
            FUZZ_CHECK(!again && !jwks_item_thumbprint_uri(item, h.id));
            continue;
        }
        FUZZ_CHECK(again && std::strcmp(tp.get(), again.get()) == 0);
        FUZZ_CHECK(*own == tp.get() && own->size() == h.text_len);
        s.thumbprints[h.id] = tp.get();

        fuzz::Text uri(jwks_item_thumbprint_uri(item, h.id));
        FUZZ_CHECK(uri);
        FUZZ_CHECK(std::string(uri.get()) == std::string(kUriPrefix) + h.name + ":" + tp.get());
        const jwk_item_t *found = jwks_find_bythumbprint(set, h.id, tp.get());
        FUZZ_CHECK(found && index_of(set, found) <= index);
        fuzz::Text found_tp(jwks_item_thumbprint(found, h.id));
        FUZZ_CHECK(found_tp && std::strcmp(found_tp.get(), tp.get()) == 0);
        FUZZ_CHECK(jwks_find_bythumbprint_uri(set, uri.get()) == found);
    }
    FUZZ_CHECK(jwks_item_thumbprint(item, static_cast<jwk_thumbprint_hash_t>(3)) == nullptr);
    return s;
}

// The item's JWK, written out and loaded alone, makes the same item.
void check_reload(const jwk_item_t *item, const Summary &s) {
    fuzz::Text text(jwt_json_serialize(item->json, JWT_JSON_COMPACT));
    if (!text) {
        // Only objects and arrays are written; a JWK that is neither is
        // refused before anything is read from it.
        FUZZ_CHECK(!json_is_object(item->json) && !json_is_array(item->json));
        return;
    }
    fuzz::Jwks alone(jwks_create(text.get()));
    FUZZ_CHECK(alone && !jwks_error(alone.get()));
    if (json_object_get(item->json, "keys")) {
        // A JWK with a "keys" member reads as a set when it stands alone.
        return;
    }
    FUZZ_CHECK(jwks_item_count(alone.get()) == 1);
    const jwk_item_t *copy = jwks_item_get(alone.get(), 0);
    FUZZ_CHECK(check_item(alone.get(), 0, copy) == s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // libFuzzer may hand over no buffer at all for the empty input.
    const char *text = size ? reinterpret_cast<const char *>(data) : "";
    fuzz::Jwks set(jwks_create_strn(text, size));
    FUZZ_CHECK(set);
    size_t count = jwks_item_count(set.get());
    FUZZ_CHECK(jwks_item_get(set.get(), count) == nullptr);
    if (jwks_error(set.get())) {
        // A document that does not parse yields no item, only the message.
        FUZZ_CHECK(count == 0 && jwks_error_msg(set.get())[0] != '\0');
    }
    int bad = 0;
    for (size_t i = 0; i < count; i++) {
        const jwk_item_t *item = jwks_item_get(set.get(), i);
        FUZZ_CHECK(item);
        Summary s = check_item(set.get(), i, item);
        bad += s.error;
        check_reload(item, s);
    }
    FUZZ_CHECK(jwks_error_any(set.get()) == jwks_error(set.get()) + bad);

    // Lookups with texts taken from the input itself.
    std::string input(text, strnlen(text, size));
    jwks_find_bykid(set.get(), input.c_str());
    jwks_find_bythumbprint_uri(set.get(), input.c_str());

    FUZZ_CHECK(jwks_item_free_bad(set.get()) == bad);
    size_t left = count - static_cast<size_t>(bad);
    FUZZ_CHECK(jwks_item_count(set.get()) == left);
    FUZZ_CHECK(jwks_error_any(set.get()) == jwks_error(set.get()));
    if (left > 0) {
        // Freeing the first item moves the second to its place.
        const jwk_item_t *second = jwks_item_get(set.get(), 1);
        FUZZ_CHECK(jwks_item_free(set.get(), 0) == 1);
        FUZZ_CHECK(jwks_item_get(set.get(), 0) == second);
        left--;
    }
    FUZZ_CHECK(jwks_item_free(set.get(), left) == 0);
    FUZZ_CHECK(jwks_item_free_all(set.get()) == static_cast<int>(left));
    FUZZ_CHECK(jwks_item_count(set.get()) == 0);
    return 0;
}
