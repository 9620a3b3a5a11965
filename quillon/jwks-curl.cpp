// jwks-curl.cpp: the URL entry points of key sets. This library has no URL
// loading, so they load nothing.
#include "jwt-private.h"

jwks_t *jwks_load_fromurl(jwks_t *set, const char *url, int verify) {
    (void)set;
    (void)url;
    (void)verify;
    return nullptr;
}

jwks_t *jwks_create_fromurl(const char *url, int verify) {
    return jwks_load_fromurl(nullptr, url, verify);
}

jwks_t *jwks_load_fromurl_cached(jwks_t *set, const char *url, int verify,
                                 const char *cache_path) {
    (void)set;
    (void)url;
    (void)verify;
    (void)cache_path;
    return nullptr;
}

jwks_t *jwks_refresh_fromurl(jwks_t *set, int force) {
    (void)force;
    return set;
}
