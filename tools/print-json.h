/* print-json.h: the verbose print routine and the small helpers that tokmint
 * and tokcheck share. */
#ifndef QUILLON_TOOLS_PRINT_JSON_H
#define QUILLON_TOOLS_PRINT_JSON_H

#include <stdio.h>

#include <quillon.h>

/* The -p command each JSON text is piped through, or NULL to print it. */
extern const char *print_cmd;
/* Where titles and texts go; NULL means standard output. */
extern FILE *json_out;

/* The colours of the tools' output. */
enum tool_colour { RESET, RED, GREEN, YELLOW, MAGENTA, CYAN };

/* colour: the escape that switches to |c|, or "" when NO_COLOR is set and
 * not empty, so that the output is otherwise the same. */
const char *colour(enum tool_colour c);

/* print_json_cb: a claims or verify callback that shows the token's header and
 * payload as indented JSON. Returns the OR of the -p command's exit statuses
 * (0 without -p), so a failing command refuses the token; 1 for a NULL config. */
int print_json_cb(jwt_t *token, jwt_config_t *config);

/* print_algs: the -l listing of both tools, on standard output. */
void print_algs(void);
/* alg_name: the name of |alg| for display, never NULL. */
const char *alg_name(jwt_alg_t alg);

/* print_alg_line: the "[ALG]" line on |out|: the algorithm of |key| when it
 * names one, else |alg| from the options, else "none" followed by
 * |none_note|. */
void print_alg_line(FILE *out, const jwk_item_t *key, jwt_alg_t alg, const char *none_note);

/* read_first_key: reads the JWK or JWK Set in |file| into *set (the caller
 * frees it, whatever the outcome) and gives its first key. NULL, after an
 * "ERR: Could not read |what|: ..." message, when the file holds no key or
 * the set is in error, and with |usable| also when that key is. */
const jwk_item_t *read_first_key(const char *file, const char *what, int usable, jwks_t **set);

#endif /* QUILLON_TOOLS_PRINT_JSON_H */
