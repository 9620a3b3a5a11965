// key_import.cpp: key files (PEM, DER or raw bytes) imported with and
// without the HMAC fallback. An import gives one key or refuses the bytes;
// only bytes that are no key file become an HMAC key, and only when asked;
// a key's "kid" is its thumbprint; its export, with or without private
// members, loads again to the same thumbprint.
#include "fuzz_common.h"

namespace {

std::string thumbprint(const jwk_item_t *item) {
    fuzz::Text tp(jwks_item_thumbprint(item, JWK_THUMBPRINT_SHA256));
    return tp ? tp.get() : "";
}

// The item exported and loaded alone again.
fuzz::Jwks reload(const jwk_item_t *item, int with_private) {
    fuzz::Text text(jwks_item_export(item, with_private));
    FUZZ_CHECK(text);
    fuzz::Jwks again(jwks_create(text.get()));
    FUZZ_CHECK(again && !jwks_error(again.get()) && jwks_item_count(again.get()) == 1);
    return again;
}

void check_key(const jwk_item_t *item, bool hmac) {
    FUZZ_CHECK(jwks_item_kty(item) != JWK_KTY_NONE);
    FUZZ_CHECK((jwks_item_kty(item) == JWK_KTY_OCT) == hmac);
    if (jwks_item_error(item)) {
        return; // refused by JWK parsing (an RSA key below the minimum)
    }
    std::string tp = thumbprint(item);
    FUZZ_CHECK(!tp.empty() && tp == jwks_item_kid(item));
    for (int with_private : {0, 1}) {
        fuzz::Jwks again = reload(item, with_private);
        const jwk_item_t *copy = jwks_item_get(again.get(), 0);
        if (hmac && !with_private) {
            FUZZ_CHECK(jwks_item_error(copy)); // no "k", no key
            continue;
        }
        FUZZ_CHECK(!jwks_item_error(copy) && thumbprint(copy) == tp);
        FUZZ_CHECK(jwks_item_is_private(copy) == (with_private ? jwks_item_is_private(item) : 0));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        FUZZ_CHECK(!jwks_create_fromkey(data, size, JWK_IMPORT_HMAC));
        return 0;
    }
    fuzz::Jwks plain(jwks_create_fromkey(data, size, JWK_IMPORT_KID));
    fuzz::Jwks hmac(jwks_create_fromkey(data, size, JWK_IMPORT_KID | JWK_IMPORT_HMAC));
    FUZZ_CHECK(plain && hmac);
    for (const jwks_t *set : {plain.get(), hmac.get()}) {
        // One key, or no key and the set's message.
        FUZZ_CHECK(jwks_item_count(set) == (jwks_error(set) ? 0u : 1u));
    }
    if (!jwks_error(plain.get())) {
        // A key file is the same key with the fallback allowed.
        check_key(jwks_item_get(plain.get(), 0), false);
        FUZZ_CHECK(!jwks_error(hmac.get()));
        FUZZ_CHECK(thumbprint(jwks_item_get(hmac.get(), 0)) ==
                   thumbprint(jwks_item_get(plain.get(), 0)));
        return 0;
    }
    if (jwks_error(hmac.get())) {
        return 0; // key data that cannot be imported: never a secret
    }
    // The bytes themselves, as an HMAC key, and never text with PEM armour.
    const jwk_item_t *item = jwks_item_get(hmac.get(), 0);
    check_key(item, true);
    const unsigned char *bytes = nullptr;
    size_t len = 0;
    FUZZ_CHECK(jwks_item_key_oct(item, &bytes, &len) == 0 && len == size &&
               std::memcmp(bytes, data, size) == 0);
    FUZZ_CHECK(!memmem(data, size, "-----BEGIN ", 11));
    return 0;
}
