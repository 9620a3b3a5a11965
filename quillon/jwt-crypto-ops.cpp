// jwt-crypto-ops.cpp: which crypto-operations table is in use, chosen once at
// load time from JWT_CRYPTO.
#include "jwt-private.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The OpenSSL table is the one table available and the default.
const jwt_crypto_ops_t *jwt_ops = &jwt_openssl_ops;

const char *jwt_get_crypto_ops(void) { return jwt_ops->name; }

int jwt_get_crypto_ops_t(void) { return jwt_ops->provider; }

// Only the OpenSSL table's own name is accepted. Anything else, including null, returns 1 and
// leaves the table unchanged.
int jwt_set_crypto_ops(const char *name) {
    if (!name || std::strcmp(name, jwt_openssl_ops.name) != 0) {
        return 1;
    }
    jwt_ops = &jwt_openssl_ops;
    return 0;
}

int jwt_set_crypto_ops_t(int provider) {
    if (provider != jwt_openssl_ops.provider) {
        return 1;
    }
    jwt_ops = &jwt_openssl_ops;
    return 0;
}

int jwt_crypto_ops_supports_jwk(void) { return jwt_ops->jwk_implemented ? 1 : 0; }

// Items with no provider, or raw ones, use the current table. OpenSSL items always use the OpenSSL
// table, and items from any other provider get null.
const jwt_crypto_ops_t *jwt_item_ops(const jwk_item_t *item) {
    if (!item || item->provider == JWK_PROVIDER_NONE || item->provider == JWK_PROVIDER_RAW) {
        return jwt_ops;
    }
    if (item->provider == jwt_openssl_ops.provider) {
        return &jwt_openssl_ops;
    }
    return nullptr;
}

// The library's load-time constructor.
extern "C" __attribute__((constructor)) void jwt_init(void) {
    // An unset or empty JWT_CRYPTO keeps the default silently. An unknown name is reported on
    // stderr and the default stays.
    const char *name = std::getenv("JWT_CRYPTO");
    jwt_ops = &jwt_openssl_ops;
    if (!name || name[0] == '\0') {
        return;
    }
    if (jwt_set_crypto_ops(name) != 0) {
        std::fprintf(stderr, "Quillon: No such crypto ops [%s], falling back to [%s]\n", name,
                     jwt_ops->name);
    }
}
