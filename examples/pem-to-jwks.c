/* pem-to-jwks.c: reads PEM or DER key files (public or private RSA, EC,
 * Ed25519, ...) into one JWK Set and writes its public half to standard
 * output, each key with its RFC 7638 thumbprint as "kid": what a service
 * publishes for the verifiers of its tokens. What it read goes to standard
 * error.
 * Builds with: cc -std=c11 pem-to-jwks.c $(pkg-config --cflags --libs quillon)
 * Runs as:     ./pem-to-jwks key.pem [more.pem ...] > keys.jwks */
#include <quillon.h>
#include <stdio.h>

/* Key type names, indexed by jwk_kty_t. */
static const char *const kKtyNames[] = {"unknown", "EC", "RSA", "OKP", "oct"};

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s KEYFILE...\n", argv[0]);
        return 1;
    }
    int rc = 1;
    jwks_t *set = NULL;
    char *text = NULL;
    for (int i = 1; i < argc; i++) {
        size_t before = set ? jwks_item_count(set) : 0;
        /* Appends the file's key to |set| (a new set the first time).
         * NULL only when the file cannot be read or memory runs out; a file
         * that holds no key sets the set's error. */
        jwks_t *grown = jwks_load_fromkey_file(set, argv[i], JWK_IMPORT_KID);
        if (grown == NULL) {
            fprintf(stderr, "%s: cannot read the file\n", argv[i]);
            goto out;
        }
        set = grown;
        if (jwks_error(set)) {
            fprintf(stderr, "%s: %s\n", argv[i], jwks_error_msg(set));
            goto out;
        }
        /* A key that was read but cannot be used carries its own error. */
        for (size_t n = before; n < jwks_item_count(set); n++) {
            const jwk_item_t *item = jwks_item_get(set, n);
            if (jwks_item_error(item)) {
                fprintf(stderr, "%s: %s\n", argv[i], jwks_item_error_msg(item));
                goto out;
            }
            const char *curve = jwks_item_curve(item);
            const char *kid = jwks_item_kid(item);
            fprintf(stderr, "%s: %s %s key of %zu bits%s%s, kid %s\n", argv[i],
                    jwks_item_is_private(item) ? "private" : "public",
                    kKtyNames[jwks_item_kty(item)], jwks_item_key_bits(item), curve ? " on " : "",
                    curve ? curve : "", kid ? kid : "(none)");
        }
    }

    /* 0: without private members; 1 would keep them (a private JWK Set, for
     * a signer's own use). */
    text = jwks_export(set, 0);
    if (text == NULL) {
        fprintf(stderr, "export failed\n");
        goto out;
    }
    printf("%s\n", text);
    fprintf(stderr, "wrote a JWK Set of %zu public keys\n", jwks_item_count(set));
    rc = 0;

out:
    __jwt_freemem(text);
    jwks_free(set);
    return rc;
}
