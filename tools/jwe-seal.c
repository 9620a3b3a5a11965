/* jwe-seal: encrypts a plaintext, given as an option or read from standard
 * input, into a JSON Web Encryption token for one or more recipients. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quillon.h>

#include "tool-common.h"

#define MAX_RECIPIENTS 16

static const char kUsage[] =
    "Usage: %s [OPTIONS]\n"
    "\n"
    "Encrypt content into a JSON Web Encryption (JWE) token\n"
    "\n"
    "  -h, --help            This help information\n"
    "  -k, --key=FILE        Filename containing a JSON Web Key (required)\n"
    "  -a, --algorithm=ALG   JWE key management algorithm (e.g. RSA-OAEP-256)\n"
    "  -e, --enc=ENC         JWE content encryption algorithm (e.g. A256GCM)\n"
    "  -f, --format=FORMAT   Serialization: compact (default), json-flat,\n"
    "                        or json-general\n"
    "  -r, --recipient=ALG:FILE  Add another recipient with key management\n"
    "                        algorithm ALG and the JWK in FILE. May be repeated;\n"
    "                        implies --format=json-general.\n"
    "  -A, --aad=FILE        File whose contents become the JWE AAD (JSON forms)\n"
    "  -j, --json=STRING     The plaintext to encrypt. If omitted, read from stdin.\n"
    "\n"
    "Supported key management (--algorithm, --recipient):\n"
    "  dir, A128KW, A192KW, A256KW, RSA-OAEP, RSA-OAEP-256,\n"
    "  ECDH-ES, ECDH-ES+A128KW, ECDH-ES+A192KW, ECDH-ES+A256KW\n"
    "\n"
    "Supported content encryption (--enc):\n"
    "  A128GCM, A192GCM, A256GCM,\n"
    "  A128CBC-HS256, A192CBC-HS384, A256CBC-HS512\n"
    "\n"
    "The token is written to stdout. See setforge(1) to convert a PEM/DER key\n"
    "to JWK format.\n";

static const struct option kLongOptions[] = {
    {"key", required_argument, NULL, 'k'},       {"algorithm", required_argument, NULL, 'a'},
    {"enc", required_argument, NULL, 'e'},       {"format", required_argument, NULL, 'f'},
    {"recipient", required_argument, NULL, 'r'}, {"aad", required_argument, NULL, 'A'},
    {"json", required_argument, NULL, 'j'},      {NULL, 0, NULL, 0},
};

/* Everything the program made, so that every exit can release it. */
static struct {
    jwks_t *key_set;
    jwks_t *recipient_sets[MAX_RECIPIENTS];
    int recipient_set_count;
    jwe_builder_t *builder;
    /* The plaintext when it was read from standard input. */
    char *input;
    size_t input_len;
} g;

/* Options, with their defaults. */
static struct {
    struct jwe_options jwe;
    int format_given;
    jwe_format_t format;
    char *recipients[MAX_RECIPIENTS];
    int recipient_count;
    const char *aad_file;
    const char *plaintext;
} opt;

static void release(void) {
    jwe_builder_free(g.builder);
    free_wiped(g.input, g.input_len);
    jwks_free(g.key_set);
    for (int i = 0; i < g.recipient_set_count; i++) {
        jwks_free(g.recipient_sets[i]);
    }
}

static const struct tool kTool = {kUsage, "hk:a:e:f:r:A:j:", kLongOptions, release};

/* A failure of the builder, in its own words. */
TOOL_NORETURN static void builder_fail(void) {
    fail_exit("ERROR: %s\n", jwe_builder_error_msg(g.builder));
}

/* -f, in the order of jwe_format_t. */
static const char *const kFormats[] = {"compact", "json-flat", "json-general"};

static void parse_options(int argc, char **argv) {
    int c;

    while ((c = tool_next_option(argc, argv)) != -1) {
        if (jwe_option(&opt.jwe, c, optarg)) {
            continue;
        }
        switch (c) {
        case 'f':
            opt.format = (jwe_format_t)option_value(
                kFormats, TOOL_COUNT(kFormats), optarg,
                "Unknown format (use compact, json-flat, or json-general)");
            opt.format_given = 1;
            break;
        case 'r':
            if (opt.recipient_count == MAX_RECIPIENTS) {
                usage_fail("Too many recipients");
            }
            opt.recipients[opt.recipient_count++] = optarg;
            break;
        case 'A':
            opt.aad_file = optarg;
            break;
        case 'j':
            opt.plaintext = optarg;
            break;
        default:
            usage_fail("Unknown argument");
        }
    }
    jwe_options_required(&opt.jwe);
}

/* -r ALG:FILE: one more recipient, with the first key of FILE. */
static void add_recipient(char *arg) {
    static const struct key_texts kTexts = {
        "ERROR: Could not load recipient key: %s\n",
        "(unknown)",
        NULL,
        0,
    };
    char *colon = strchr(arg, ':');
    jwks_t **set = &g.recipient_sets[g.recipient_set_count];
    const jwk_item_t *key;
    jwe_alg_t alg;

    if (colon == NULL) {
        fail_exit("ERROR: --recipient must be ALG:FILE\n");
    }
    *colon = '\0';
    alg = jwe_str_alg(arg);
    if (alg == JWE_ALG_INVAL) {
        fail_exit("ERROR: Unknown recipient algorithm: %s\n", arg);
    }
    if (read_first_key(colon + 1, &kTexts, set, &key)) {
        /* A set in error is released here, not kept to the end. */
        jwks_free(*set);
        *set = NULL;
        finish(1);
    }
    g.recipient_set_count++;
    /* A set without keys gives NULL, which the builder refuses itself. */
    if (jwe_builder_add_recipient(g.builder, alg, key) == NULL) {
        builder_fail();
    }
}

static void set_aad(void) {
    FILE *in = fopen(opt.aad_file, "r");
    size_t len = 0;
    char *aad;
    int failed;

    if (in == NULL) {
        fail_exit("ERROR: Could not open aad file: %s\n", opt.aad_file);
    }
    aad = read_all(in, NULL, &len);
    fclose(in);
    if (aad == NULL) {
        /* Out of memory says nothing; a file that opened but cannot be
         * read (a directory) is one that cannot be used. */
        if (errno == ENOMEM) {
            finish(1);
        }
        fail_exit("ERROR: Could not open aad file: %s\n", opt.aad_file);
    }
    failed = jwe_builder_set_aad(g.builder, aad, len) != 0;
    free(aad);
    if (failed) {
        builder_fail();
    }
}

int main(int argc, char **argv) {
    const jwk_item_t *key;
    const void *plaintext;
    size_t len;
    char *token;

    tool_start(argv[0], &kTool);
    parse_options(argc, argv);

    if (read_first_key(opt.jwe.key_file, &jwe_key_texts, &g.key_set, &key)) {
        finish(1);
    }
    if (opt.plaintext != NULL) {
        plaintext = opt.plaintext;
        len = strlen(opt.plaintext);
    } else {
        g.input = read_all(stdin, NULL, &g.input_len);
        if (g.input == NULL) {
            if (errno != ENOMEM) {
                perror("ERROR: Could not read the plaintext");
            }
            finish(1);
        }
        plaintext = g.input;
        len = g.input_len;
    }

    g.builder = jwe_builder_new();
    if (g.builder == NULL) {
        finish(1);
    }
    if (jwe_builder_setkey(g.builder, opt.jwe.alg, opt.jwe.enc, key) != 0) {
        builder_fail();
    }
    for (int i = 0; i < opt.recipient_count; i++) {
        add_recipient(opt.recipients[i]);
    }
    /* After the recipients, so that an explicit format overrides the switch
     * to the general form that a second recipient makes. */
    if (opt.format_given && jwe_builder_set_format(g.builder, opt.format) != 0) {
        builder_fail();
    }
    if (opt.aad_file != NULL) {
        set_aad();
    }
    token = jwe_builder_generate(g.builder, plaintext, len);
    if (token == NULL) {
        builder_fail();
    }
    printf("%s\n", token);
    free(token);
    finish(0);
}
