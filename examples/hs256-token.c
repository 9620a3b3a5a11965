/* hs256-token.c: mints an HS256 JWT with claims and an expiry, verifies it,
 * reads the claims that passed verification, and shows an expired token
 * refused with the claim that failed.
 * Builds with: cc -std=c11 hs256-token.c $(pkg-config --cflags --libs quillon) */
#include <quillon.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define ISSUER "https://issuer.example"

/* A signed compact token for "alice" with the claims of |builder| plus
 * "exp" at |exp|; NULL on failure. */
static char *mint(jwt_builder_t *builder, long long exp) {
    jwt_value_t v;
    memset(&v, 0, sizeof v); /* every jwt_value_t starts zeroed */
    v.type = JWT_VALUE_INT;
    v.name = "exp";
    v.int_val = exp;
    v.replace = 1; /* the second call overwrites the first "exp" */
    if (jwt_builder_claim_set(builder, &v) != JWT_VALUE_ERR_NONE) {
        return NULL;
    }
    return jwt_builder_generate(builder);
}

int main(void) {
    int rc = 1;
    jwt_builder_t *builder = NULL;
    jwt_checker_t *checker = NULL;
    char *token = NULL, *expired = NULL, *claims = NULL;

    /* A fresh 256-bit HMAC key; a service would load its own with
     * jwks_create_fromfile("hs256.jwk") and keep it secret. */
    jwks_t *keys = jwks_create_generate(JWK_KTY_OCT, NULL, JWT_ALG_HS256, 0);
    const jwk_item_t *key = jwks_item_get(keys, 0);
    if (jwks_error(keys) || key == NULL || jwks_item_error(key)) {
        fprintf(stderr, "key generation failed: %s\n",
                keys ? jwks_error_msg(keys) : "out of memory");
        goto out;
    }
    printf("made an HS256 key of %zu bits\n", jwks_item_key_bits(key));

    /* Minting: algorithm and key, then the claims. "iat" is added by default. */
    builder = jwt_builder_new();
    if (builder == NULL) {
        fprintf(stderr, "out of memory\n");
        goto out;
    }
    if (jwt_builder_setkey(builder, JWT_ALG_HS256, key) != 0) {
        fprintf(stderr, "builder: %s\n", jwt_builder_error_msg(builder));
        goto out;
    }
    const char *names[] = {"iss", "sub", "scope"};
    const char *values[] = {ISSUER, "alice", "read:messages"};
    for (int i = 0; i < 3; i++) {
        jwt_value_t v;
        memset(&v, 0, sizeof v);
        v.type = JWT_VALUE_STR;
        v.name = names[i];
        v.str_val = values[i];
        if (jwt_builder_claim_set(builder, &v) != JWT_VALUE_ERR_NONE) {
            fprintf(stderr, "cannot set claim %s\n", names[i]);
            goto out;
        }
    }
    /* Valid for ten minutes. jwt_builder_time_offset(builder, JWT_CLAIM_EXP,
     * 600) does the same at every generate; "exp" is set by hand here so
     * that the second token below can be one that has already expired. */
    token = mint(builder, (long long)time(NULL) + 600);
    if (token == NULL) {
        fprintf(stderr, "minting failed: %s\n", jwt_builder_error_msg(builder));
        goto out;
    }
    printf("minted: %s\n", token);

    /* Verifying: the key and the one algorithm accepted, the issuer expected.
     * "exp" and "nbf" are checked whenever the token has them. */
    checker = jwt_checker_new();
    if (checker == NULL) {
        fprintf(stderr, "out of memory\n");
        goto out;
    }
    if (jwt_checker_setkey(checker, JWT_ALG_HS256, key) != 0 ||
        jwt_checker_claim_set(checker, JWT_CLAIM_ISS, ISSUER) != 0) {
        fprintf(stderr, "checker: %s\n", jwt_checker_error_msg(checker));
        goto out;
    }
    if (jwt_checker_verify(checker, token) != 0) {
        fprintf(stderr, "verification failed: %s\n", jwt_checker_error_msg(checker));
        goto out;
    }
    printf("verified\n");

    /* What passed verification: one claim typed, then all of them as JSON. */
    jwt_value_t sub;
    memset(&sub, 0, sizeof sub);
    sub.type = JWT_VALUE_STR;
    sub.name = "sub";
    if (jwt_checker_verified_claim_get(checker, &sub) != JWT_VALUE_ERR_NONE) {
        fprintf(stderr, "no verified \"sub\"\n");
        goto out;
    }
    printf("verified sub: %s\n", sub.str_val); /* borrowed from the checker */
    claims = jwt_checker_verified_claims(checker);
    if (claims == NULL) {
        fprintf(stderr, "no verified claims\n");
        goto out;
    }
    printf("verified claims: %s\n", claims);

    /* A token that expired a minute ago is refused, and the checker says
     * which claim check failed. */
    expired = mint(builder, (long long)time(NULL) - 60);
    if (expired == NULL) {
        fprintf(stderr, "minting failed: %s\n", jwt_builder_error_msg(builder));
        goto out;
    }
    if (jwt_checker_verify(checker, expired) == 0 ||
        !(jwt_checker_failed_claims(checker) & JWT_CLAIM_EXP)) {
        fprintf(stderr, "an expired token was not refused for its \"exp\"\n");
        goto out;
    }
    printf("expired token refused: %s (the \"exp\" check failed)\n",
           jwt_checker_error_msg(checker));
    rc = 0;

out:
    __jwt_freemem(claims);
    __jwt_freemem(expired);
    __jwt_freemem(token);
    jwt_checker_free(checker);
    jwt_builder_free(builder);
    jwks_free(keys); /* after the builder and checker that borrowed its key */
    return rc;
}
