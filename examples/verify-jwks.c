/* verify-jwks.c: verifies a compact token (an identity provider's ID token,
 * say) against the provider's JWK Set, with the key the token's "kid" names,
 * and reads the claims that passed verification. Prints them and exits 0,
 * or says why the token was refused and exits 1.
 * Builds with: cc -std=c11 verify-jwks.c $(pkg-config --cflags --libs quillon)
 * Runs as:     ./verify-jwks idp.jwks "$(cat id-token.jwt)" */
#include <quillon.h>
#include <stdio.h>
#include <string.h>

#define ISSUER "https://idp.example"
#define AUDIENCE "quillon-examples"

/* Prints claim |name| of the verified claims, if the token has it. */
static void print_claim(jwt_checker_t *checker, const char *name) {
    jwt_value_t v;
    memset(&v, 0, sizeof v);
    v.type = JWT_VALUE_STR;
    v.name = name;
    if (jwt_checker_verified_claim_get(checker, &v) == JWT_VALUE_ERR_NONE) {
        printf("%s: %s\n", name, v.str_val); /* borrowed from the checker */
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s JWKS-FILE TOKEN\n", argv[0]);
        return 1;
    }
    int rc = 1;
    jwt_checker_t *checker = NULL;
    char *claims = NULL;

    /* A key that cannot be read carries its own error and is never used;
     * only a set that could not be read at all fails here. */
    jwks_t *keyring = jwks_create_fromfile(argv[1]);
    if (keyring == NULL || jwks_error(keyring)) {
        fprintf(stderr, "%s: %s\n", argv[1], keyring ? jwks_error_msg(keyring) : "out of memory");
        goto out;
    }
    printf("key set: %zu keys\n", jwks_item_count(keyring));

    /* Only RS256, from this issuer, for this audience. The key ring takes
     * the key whose "kid" the token names; a token without "kid" is tried
     * with every key that fits its algorithm. "exp" and "nbf" are checked
     * whenever the token has them. */
    const jwt_alg_t algs[] = {JWT_ALG_RS256};
    checker = jwt_checker_new();
    if (checker == NULL) {
        fprintf(stderr, "out of memory\n");
        goto out;
    }
    if (jwt_checker_setkeyring(checker, keyring, JWT_SIG_POLICY_ANY) != 0 ||
        jwt_checker_setalgs(checker, algs, 1) != 0 ||
        jwt_checker_claim_set(checker, JWT_CLAIM_ISS, ISSUER) != 0 ||
        jwt_checker_claim_set(checker, JWT_CLAIM_AUD, AUDIENCE) != 0) {
        fprintf(stderr, "checker: %s\n", jwt_checker_error_msg(checker));
        goto out;
    }

    if (jwt_checker_verify(checker, argv[2]) != 0) {
        printf("refused: %s\n", jwt_checker_error_msg(checker));
        /* Which claim checks failed, when that was the reason. */
        static const struct {
            jwt_claims_t bit;
            const char *name;
        } checks[] = {{JWT_CLAIM_ISS, "iss"}, {JWT_CLAIM_SUB, "sub"}, {JWT_CLAIM_AUD, "aud"},
                      {JWT_CLAIM_EXP, "exp"}, {JWT_CLAIM_NBF, "nbf"}, {JWT_CLAIM_JTI, "jti"}};
        int failed = jwt_checker_failed_claims(checker);
        for (size_t i = 0; i < sizeof checks / sizeof checks[0]; i++) {
            if (failed & checks[i].bit) {
                printf("failed claim: %s\n", checks[i].name);
            }
        }
        goto out;
    }
    const char *kid = jwks_item_kid(jwt_checker_sig_key(checker, 0));
    printf("verified with the key of kid %s\n", kid ? kid : "(none)");

    /* Only now are the claims worth reading: they passed every check. */
    print_claim(checker, "sub");
    print_claim(checker, "email");
    claims = jwt_checker_verified_claims(checker);
    if (claims == NULL) {
        fprintf(stderr, "the token has no claims\n");
        goto out;
    }
    printf("claims: %s\n", claims);
    rc = 0;

out:
    __jwt_freemem(claims);
    jwt_checker_free(checker);
    jwks_free(keyring); /* after the checker that borrowed it */
    return rc;
}
