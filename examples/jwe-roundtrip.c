/* jwe-roundtrip.c: encrypts a message into a compact JWE for a recipient's
 * public X25519 key (ECDH-ES+A256KW with A256GCM), decrypts it with the
 * private key, and shows a damaged token refused.
 * Builds with: cc -std=c11 jwe-roundtrip.c $(pkg-config --cflags --libs quillon) */
#include <quillon.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    static const char message[] = "The eagle lands at noon.";
    int rc = 1;
    jwks_t *private_set = NULL, *public_set = NULL;
    char *public_text = NULL, *token = NULL, *plaintext = NULL, *damaged_plain = NULL;
    jwe_builder_t *builder = NULL;
    jwe_checker_t *checker = NULL;

    /* The recipient makes an X25519 key pair and hands out its public half
     * (here as JWK text; a file or a JWK Set works the same way). An EC key
     * on P-256, P-384 or P-521 serves the same way. */
    private_set = jwks_create_generate(JWK_KTY_OKP, "X25519", 0, JWK_IMPORT_KID);
    const jwk_item_t *private_key = jwks_item_get(private_set, 0);
    if (jwks_error(private_set) || private_key == NULL || jwks_item_error(private_key)) {
        fprintf(stderr, "key generation failed: %s\n",
                private_set ? jwks_error_msg(private_set) : "out of memory");
        goto out;
    }
    public_text = jwks_item_export(private_key, 0);
    public_set = public_text ? jwks_create(public_text) : NULL;
    const jwk_item_t *public_key = jwks_item_get(public_set, 0);
    if (jwks_error(public_set) || public_key == NULL || jwks_item_error(public_key)) {
        fprintf(stderr, "cannot load the public key\n");
        goto out;
    }
    printf("recipient's public key: %s\n", public_text);

    /* The sender needs only the public key. */
    builder = jwe_builder_new();
    if (builder == NULL) {
        fprintf(stderr, "out of memory\n");
        goto out;
    }
    if (jwe_builder_setkey(builder, JWE_ALG_ECDH_ES_A256KW, JWE_ENC_A256GCM, public_key) != 0) {
        fprintf(stderr, "JWE builder: %s\n", jwe_builder_error_msg(builder));
        goto out;
    }
    token = jwe_builder_generate(builder, message, strlen(message));
    if (token == NULL) {
        fprintf(stderr, "encryption failed: %s\n", jwe_builder_error_msg(builder));
        goto out;
    }
    printf("encrypted: %s\n", token);

    /* The recipient accepts only the algorithms it expects, with its key. */
    checker = jwe_checker_new();
    if (checker == NULL) {
        fprintf(stderr, "out of memory\n");
        goto out;
    }
    if (jwe_checker_setkey(checker, JWE_ALG_ECDH_ES_A256KW, JWE_ENC_A256GCM, private_key) != 0) {
        fprintf(stderr, "JWE checker: %s\n", jwe_checker_error_msg(checker));
        goto out;
    }
    size_t len = 0;
    plaintext = jwe_checker_decrypt(checker, token, &len);
    if (plaintext == NULL) {
        fprintf(stderr, "decryption failed: %s\n", jwe_checker_error_msg(checker));
        goto out;
    }
    if (len != strlen(message) || memcmp(plaintext, message, len) != 0) {
        fprintf(stderr, "decrypted text differs\n");
        goto out;
    }
    printf("decrypted: %.*s\n", (int)len, plaintext);

    /* One changed character of the ciphertext (the fourth of five parts)
     * fails authentication. */
    char *ciphertext = token;
    for (int dots = 0; dots < 3; dots++) {
        ciphertext = strchr(ciphertext, '.') + 1;
    }
    ciphertext[0] = ciphertext[0] == 'A' ? 'B' : 'A';
    damaged_plain = jwe_checker_decrypt(checker, token, NULL);
    if (damaged_plain != NULL) {
        fprintf(stderr, "a damaged token was decrypted\n");
        goto out;
    }
    printf("damaged token refused: %s\n", jwe_checker_error_msg(checker));
    rc = 0;

out:
    __jwt_freemem(damaged_plain);
    __jwt_freemem(plaintext);
    __jwt_freemem(token);
    __jwt_freemem(public_text);
    jwe_checker_free(checker);
    jwe_builder_free(builder);
    jwks_free(public_set); /* after the builder and checker that borrowed */
    jwks_free(private_set);
    return rc;
}
