/* list-algs.c: prints the JWS algorithms the library supports and the active
 * crypto backend. Builds with: cc list-algs.c $(pkg-config --cflags --libs quillon) */
#include <quillon.h>
#include <stdio.h>

int main(void) {
    printf("Crypto backend: %s\n", jwt_get_crypto_ops());
    printf("Algorithms supported:\n");
    for (int alg = JWT_ALG_NONE; alg < JWT_ALG_INVAL; alg++) {
        const char *name = jwt_alg_str((jwt_alg_t)alg);
        if (name) {
            printf("    %s\n", name);
        }
    }
    return 0;
}
