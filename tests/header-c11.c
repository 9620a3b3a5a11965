/* header-c11.c: the public header compiles as strict C11. */
#include <quillon.h>

int quillon_header_c11_check(void) {
    jwt_value_t v = {0};
    v.type = JWT_VALUE_INT;
    v.int_val = 1;
    jwt_config_t c = {0};
    return (int)v.int_val + (c.key == NULL);
}
