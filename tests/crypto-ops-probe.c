/* crypto-ops-probe.c: prints the backend the shared library chose at load. */
#include <quillon.h>
#include <stdio.h>

int main(void) {
    fflush(stderr);
    printf("%s\n", jwt_get_crypto_ops());
    return 0;
}
