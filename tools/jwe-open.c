/* jwe-open: decrypts and authenticates one JSON Web Encryption token, given
 * as the last argument or read from standard input, and writes its
 * plaintext to standard output. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quillon.h>

#include "tool-common.h"

static const char kUsage[] =
    "Usage: %s [OPTIONS] [TOKEN]\n"
    "\n"
    "Decrypt and authenticate a JSON Web Encryption (JWE) token\n"
    "\n"
    "  -h, --help            This help information\n"
    "  -k, --key=FILE        Filename containing a JSON Web Key (required)\n"
    "  -a, --algorithm=ALG   Expected JWE key management algorithm\n"
    "  -e, --enc=ENC         Expected JWE content encryption algorithm\n"
    "\n"
    "The serialization (Compact or JSON, Flattened or General) is detected\n"
    "automatically. For a General JSON token the recipient matching the given\n"
    "key and --algorithm is selected. The token may be given as the final\n"
    "argument or, if omitted, read from stdin. The configured --algorithm and\n"
    "--enc act as an allow-list: a token whose header does not match is\n"
    "rejected. On success the decrypted plaintext is written to stdout.\n";

static const struct option kLongOptions[] = {
    {"key", required_argument, NULL, 'k'},
    {"algorithm", required_argument, NULL, 'a'},
    {"enc", required_argument, NULL, 'e'},
    {NULL, 0, NULL, 0},
};

/* Everything the program made, so that every exit can release it. */
static struct {
    jwks_t *key_set;
    jwe_checker_t *checker;
    /* The token when it was read from standard input. */
    char *input;
    char *plaintext;
    size_t plaintext_len;
} g;

static struct jwe_options opt;

static void release(void) {
    free_wiped(g.plaintext, g.plaintext_len + 1);
    jwe_checker_free(g.checker);
    jwks_free(g.key_set);
    free(g.input);
}

static const struct tool kTool = {kUsage, "hk:a:e:", kLongOptions, release};

static void parse_options(int argc, char **argv) {
    int c;

    while ((c = tool_next_option(argc, argv)) != -1) {
        if (!jwe_option(&opt, c, optarg)) {
            usage_fail("Unknown argument");
        }
    }
    jwe_options_required(&opt);
}

/* All of standard input, with its line ends dropped wherever they stand,
 * so that a JSON token written over several lines becomes one. */
static const char *read_token(void) {
    size_t len;

    g.input = read_all(stdin, "\r\n", &len);
    if (g.input == NULL) {
        if (errno != ENOMEM) {
            perror("ERROR: Could not read the token");
        }
        finish(1);
    }
    return g.input;
}

int main(int argc, char **argv) {
    const jwk_item_t *key;
    const char *token;

    tool_start(argv[0], &kTool);
    parse_options(argc, argv);

    token = optind < argc ? argv[optind] : read_token();
    if (read_first_key(opt.key_file, &jwe_key_texts, &g.key_set, &key)) {
        finish(1);
    }
    g.checker = jwe_checker_new();
    if (g.checker == NULL) {
        finish(1);
    }
    if (jwe_checker_setkey(g.checker, opt.alg, opt.enc, key) != 0) {
        fail_exit("ERROR: %s\n", jwe_checker_error_msg(g.checker));
    }
    g.plaintext = jwe_checker_decrypt_all(g.checker, token, &g.plaintext_len);
    if (g.plaintext == NULL) {
        fail_exit("ERROR: %s\n", jwe_checker_error_msg(g.checker));
    }
    /* Written by length: a plaintext may hold NUL bytes. */
    fwrite(g.plaintext, 1, g.plaintext_len, stdout);
    putchar('\n');
    finish(0);
}
