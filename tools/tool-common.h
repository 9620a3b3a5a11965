/* tool-common.h: what the command-line tools share: the option loop with its
 * usage text and exits, quiet and verbose, the algorithm list, reading a key
 * file or a whole input, wiping and creating files for secrets, the
 * encryption tools' options, the colours and the verbose print routine. */
#ifndef QUILLON_TOOLS_TOOL_COMMON_H
#define QUILLON_TOOLS_TOOL_COMMON_H

#include <getopt.h>
#include <stddef.h>
#include <stdio.h>

#include <quillon.h>

#ifdef __cplusplus
extern "C" {
#define TOOL_NORETURN [[noreturn]]
#else
#define TOOL_NORETURN _Noreturn
#endif

/* --- the program and its command line ------------------------------------ */

/* One tool as the shared helpers see it. */
struct tool {
    /* A printf format whose every conversion is the program's name: "%s"
     * once, or "%1$s" as often as the text names it. */
    const char *usage;
    const char *short_options;
    /* The tool's own long options, ended by an entry of zeros (or NULL for
     * none). Those of the shared options its short option string lists are
     * added: "help", "list", "print", "quiet" and "verbose". */
    const struct option *long_options;
    /* Releases what the tool made; runs before every exit. May be NULL. */
    void (*cleanup)(void);
};

/* -q and -v, as tool_next_option read them. */
extern int tool_quiet;
extern int tool_verbose;

/* tool_start: keeps the program's name (argv[0]) and |tool| (not copied)
 * for the helpers below, and makes the tool's table of long options. */
void tool_start(const char *prog, const struct tool *tool);

/* tool_next_option: the next option that is the tool's own (getopt_long's
 * result, with optarg), or -1 when the options end (optind is then the first
 * operand). Shared options are answered here: -h prints the usage text to
 * standard error and exits 0; -l prints the algorithm list and exits 0; -p
 * sets print_cmd; -q and -v set tool_quiet and tool_verbose, and the second
 * of the two is the usage failure "Using -q and -v makes no sense". An option
 * the tool does not know comes back as getopt's '?'. */
int tool_next_option(int argc, char **argv);

/* finish: runs the tool's clean-up and exits with |status|. Output that did
 * not reach standard output is a failure: status 0 then becomes 1, after a
 * message on standard error. */
TOOL_NORETURN void finish(int status);

/* fail_exit: |format| and its arguments (printf) on standard error, then
 * finish(1). */
TOOL_NORETURN void fail_exit(const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* usage_fail: "ERROR: |msg|" and an empty line, then the usage text,
 * on standard error; exits 1. */
TOOL_NORETURN void usage_fail(const char *msg);

/* The number of entries of array |a|. */
#define TOOL_COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* option_value: the position of |text| in |names| (|count| entries), for
 * option values whose position is their meaning; any other text is the
 * usage failure |unknown|. */
int option_value(const char *const *names, size_t count, const char *text, const char *unknown);

/* --- algorithms and keys ------------------------------------------------- */

/* print_algs: the -l listing, on standard output. */
void print_algs(void);
/* alg_name: the name of |alg| for display, never NULL. */
const char *alg_name(jwt_alg_t alg);

/* print_alg_line: the "[ALG]" line on |out|: the algorithm of |key| when it
 * names one, else |alg| from the options, else "none" followed by
 * |none_note|. */
void print_alg_line(FILE *out, const jwk_item_t *key, jwt_alg_t alg, const char *none_note);

/* How one tool words the failures of reading a key file. The texts are
 * printf formats, each given one argument, and go to standard error. */
struct key_texts {
    /* A file that gave no set, or a set in error: the set's message, or
     * |no_set| when no set could be made. Also a first key in error, with
     * the key's message, when |usable| is set. */
    const char *unread;
    const char *no_set;
    /* A set without keys, with the file's name; NULL when that is no
     * failure (the key is then NULL). */
    const char *no_key;
    int usable;
};

/* How tokmint and tokcheck word a JWK file they cannot use. */
extern const struct key_texts token_key_texts;

/* read_first_key: reads the JWK or JWK Set in |file| into *set (the caller
 * frees it, whatever the outcome) and puts its first key in *key. 0 on
 * success; 1 after the message that |texts| gives the failure. */
int read_first_key(const char *file, const struct key_texts *texts, jwks_t **set,
                   const jwk_item_t **key);

/* How jwe-seal and jwe-open word a key file they cannot load. A set without
 * keys is a failure; a key in error is handed on to the library. */
extern const struct key_texts jwe_key_texts;

/* read_all: all of |in|, to its end, in a new buffer (the caller frees it)
 * that is NUL-terminated after its *len bytes; the bytes listed in |drop|
 * (NULL for none) are left out wherever they stand. NULL, with errno set,
 * when memory runs out or a read fails. */
char *read_all(FILE *in, const char *drop, size_t *len);

/* free_wiped: overwrites |len| bytes of |buf| with zeros, then frees it;
 * for plaintexts and key material. NULL is ignored. */
void free_wiped(void *buf, size_t len);

/* create_exclusive: creates |path| for writing, failing when it exists (as
 * fopen's "wx"). A file that will hold private or secret key material
 * (|secret| set) is readable by its owner alone (0600); any other gets the
 * default permissions. NULL, with errno set, on failure. */
FILE *create_exclusive(const char *path, int secret);

/* --- the encryption tools' options ----------------------------------------- */

/* The options jwe-seal and jwe-open share: the key file, the key management
 * and the content encryption algorithm. */
struct jwe_options {
    const char *key_file;
    jwe_alg_t alg;
    jwe_enc_t enc;
};

/* jwe_option: takes option |c| (-k, -a or -e) with |arg| into |opts|; an
 * algorithm name the library does not know is a usage failure. 1 when |c|
 * was one of these, 0 otherwise. */
int jwe_option(struct jwe_options *opts, int c, const char *arg);

/* jwe_options_required: the usage failure for the first of -k, -a and -e
 * that was not given. */
void jwe_options_required(const struct jwe_options *opts);

/* --- colours and the verbose print routine -------------------------------- */

/* The colours of the tools' output. */
enum tool_colour { RESET, RED, GREEN, YELLOW, MAGENTA, CYAN };

/* colour: the escape that switches to |c|, or "" when NO_COLOR is set and
 * not empty, so that the output is otherwise the same. */
const char *colour(enum tool_colour c);

/* The -p command each JSON text is piped through, or NULL to print it. */
extern const char *print_cmd;
/* Where titles and texts go; NULL means standard output. */
extern FILE *json_out;

/* print_json_cb: a claims or verify callback that shows the token's header and
 * payload as indented JSON. Returns the OR of the -p command's exit statuses
 * (0 without -p), so a failing command refuses the token; 1 for a NULL config. */
int print_json_cb(jwt_t *token, jwt_config_t *config);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_TOOLS_TOOL_COMMON_H */
