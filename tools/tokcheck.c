/* tokcheck: decodes and verifies JSON Web Tokens given on the command line or
 * read from standard input; the exit status is the number that failed. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <quillon.h>

#include "tool-common.h"

/* Tokens are shown whole up to this length, else by their two ends. */
#define SHOW_WHOLE_MAX 60
#define SHOW_END_LEN 28
/* The largest exit status a process can report. */
#define MAX_STATUS 255

static const char kUsage[] =
    "Usage: %1$s [OPTIONS] <token> [token(s)]\n"
    "       %1$s [OPTIONS] -\n"
    "\n"
    "Decode and (optionally) verify the signature for a JSON Web Token\n"
    "\n"
    "  -h, --help            This help information\n"
    "  -l, --list            List supported algorithms and exit\n"
    "  -a, --algorithm=ALG   JWT algorithm to use (e.g. ES256). Only needed if the key\n"
    "                        provided with -k does not have an \"alg\" attribute\n"
    "  -p, --print=CMD       When printing JSON, pipe through CMD\n"
    "  -k, --key=FILE        Filename containing a JSON Web Key\n"
    "  -r, --keyring=FILE    Filename containing a JWKS to verify a multi-signature\n"
    "                        JWS JSON Serialization against (RFC 7515). Exclusive\n"
    "                        with --key\n"
    "  -P, --policy=POLICY   Multi-signature policy: any (default, accept if one\n"
    "                        signature verifies) or all (every signature must)\n"
    "  -q, --quiet           No output. Exit value is number of errors\n"
    "  -v, --verbose         Show decoded header and payload while verifying\n"
    "\n"
    "This program will decode and validate each token on the command line.\n"
    "If - is given as the only argument to token, then tokens will be read\n"
    "from stdin, one per line.\n"
    "\n"
    "For the --print option, output will be piped to the command's stdin. This\n"
    "is useful if you wanted to use something like `jq -C` to colorize it or\n"
    "another program to validate it. The program will be called twice; once\n"
    "for the HEAD, and once for the PAYLOAD. A non-0 exit status will cause\n"
    "the verification to fail.\n"
    "\n"
    "If you need to convert a key to JWK (e.g. from PEM or DER format) see\n"
    "setforge(1).\n";

static const struct option kLongOptions[] = {
    {"key", required_argument, NULL, 'k'},
    {"keyring", required_argument, NULL, 'r'},
    {"policy", required_argument, NULL, 'P'},
    {"algorithm", required_argument, NULL, 'a'},
    {NULL, 0, NULL, 0},
};

/* Everything the program made, so that every exit can release it. */
static struct {
    jwt_checker_t *checker;
    jwks_t *set;
} g;

/* Options, with their defaults. */
static struct {
    jwt_alg_t alg;
    const char *key_file;
    const char *keyring_file;
    jwt_sig_policy_t policy;
} opt = {JWT_ALG_NONE, NULL, NULL, JWT_SIG_POLICY_ANY};

/* The algorithm the token lines show: the key's own when it has one. */
static jwt_alg_t display_alg = JWT_ALG_NONE;

static void release(void) {
    jwt_checker_free(g.checker);
    jwks_free(g.set);
}

static const struct tool kTool = {kUsage, "hk:r:P:a:lvqp:", kLongOptions, release};

/* -P, in the order of jwt_sig_policy_t. */
static const char *const kPolicies[] = {"any", "all"};

static void parse_options(int argc, char **argv) {
    int c;

    while ((c = tool_next_option(argc, argv)) != -1) {
        switch (c) {
        case 'a':
            opt.alg = jwt_str_alg(optarg);
            if ((unsigned int)opt.alg >= JWT_ALG_INVAL) {
                fprintf(stderr,
                        "Unknown algorithm [%s]\n"
                        "Use -l to see a list of supported algorithms)\n",
                        optarg);
                finish(1);
            }
            break;
        case 'k':
            opt.key_file = optarg;
            break;
        case 'r':
            opt.keyring_file = optarg;
            break;
        case 'P':
            opt.policy = (jwt_sig_policy_t)option_value(kPolicies, TOOL_COUNT(kPolicies), optarg,
                                                        "Unknown --policy (any|all)");
            break;
        default:
            usage_fail("Unknown option");
        }
    }
}

/* How a key set given with -r is refused: its keys need not all be usable. */
static const struct key_texts kKeyringTexts = {
    "ERR: Could not read keyring: %s\n",
    "Error allocating memory",
    "ERR: Could not read keyring: No key found in %s\n",
    0,
};

/* The first key of |file|, read into g.set, or the end of the program with
 * the message that |texts| gives. */
static const jwk_item_t *read_set(const char *file, const struct key_texts *texts) {
    const jwk_item_t *key;

    if (read_first_key(file, texts, &g.set, &key) != 0) {
        finish(1);
    }
    return key;
}

static void set_verbose_callback(void) {
    if (tool_verbose && jwt_checker_setcb(g.checker, print_json_cb, NULL) != 0) {
        fprintf(stderr, "ERR setting callback: %s\n", jwt_checker_error_msg(g.checker));
        finish(1);
    }
}

static void show_alg(const jwk_item_t *key) {
    print_alg_line(stdout, key, opt.alg, " (from options)");
}

static void use_keyring(void) {
    read_set(opt.keyring_file, &kKeyringTexts);
    if (jwt_checker_setkeyring(g.checker, g.set, opt.policy) != 0) {
        fprintf(stderr, "ERR setting keyring: %s\n", jwt_checker_error_msg(g.checker));
        finish(1);
    }
    if (!tool_quiet) {
        printf("🔑 %s[RING]%s %s (policy=%s)\n", colour(GREEN), colour(RESET), opt.keyring_file,
               opt.policy == JWT_SIG_POLICY_ALL ? "all" : "any");
    }
    set_verbose_callback();
    if (!tool_quiet) {
        printf("📃 ");
        show_alg(NULL);
    }
}

static void use_key(void) {
    const jwk_item_t *key = read_set(opt.key_file, &token_key_texts);

    if (jwks_item_alg(key) == JWT_ALG_NONE && opt.alg == JWT_ALG_NONE) {
        usage_fail("Key does not contain an \"alg\" attribute and no --alg given");
    }
    if (jwt_checker_setkey(g.checker, opt.alg, key) != 0) {
        fprintf(stderr, "ERR Loading key: %s\n", jwt_checker_error_msg(g.checker));
        finish(1);
    }
    set_verbose_callback();
    if (!tool_quiet) {
        printf("🔑 %s[KEY]%s %s\n", colour(GREEN), colour(RESET), opt.key_file);
        printf("📃 ");
        show_alg(key);
    }
    if (jwks_item_alg(key) != JWT_ALG_NONE) {
        display_alg = jwks_item_alg(key);
    }
}

/* The claim checks a checker reports as failed, named in bit order. */
static const struct {
    int bit;
    const char *name;
} kClaimNames[] = {
    {JWT_CLAIM_ISS, "iss"}, {JWT_CLAIM_SUB, "sub"}, {JWT_CLAIM_AUD, "aud"},
    {JWT_CLAIM_EXP, "exp"}, {JWT_CLAIM_NBF, "nbf"}, {JWT_CLAIM_JTI, "jti"},
};

/* "Failed one or more claims" says nothing of which: a line under it names
 * them. */
static void print_failed_claims(int bits) {
    const char *sep = "   Failed claims: ";

    if (bits == 0) {
        return;
    }
    for (size_t i = 0; i < sizeof(kClaimNames) / sizeof(kClaimNames[0]); i++) {
        if (bits & kClaimNames[i].bit) {
            printf("%s%s", sep, kClaimNames[i].name);
            sep = ", ";
        }
    }
    printf("\n");
}

/* Verifies one token; 1 when it failed. */
static int check_token(const char *token) {
    size_t len = strlen(token);
    int failed;

    /* Each token's message is its own, not one left by the token before. */
    jwt_checker_error_clear(g.checker);
    if (tool_quiet) {
        return jwt_checker_verify(g.checker, token) != 0;
    }
    if (display_alg != JWT_ALG_NONE) {
        printf("\n%s %s[TOK]%s ", "🔐", colour(GREEN), colour(RESET));
    } else {
        printf("\n%s %s[TOK]%s ", "🔓", colour(YELLOW), colour(RESET));
    }
    if (len <= SHOW_WHOLE_MAX) {
        printf("%s\n", token);
    } else {
        printf("%.*s...%.*s\n", SHOW_END_LEN, token, SHOW_END_LEN, token + len - SHOW_END_LEN);
    }
    failed = jwt_checker_verify(g.checker, token) != 0;
    if (failed) {
        printf("👎 %s[BAD]%s %s\n", colour(RED), colour(RESET), jwt_checker_error_msg(g.checker));
        print_failed_claims(jwt_checker_failed_claims(g.checker));
    } else {
        printf("👍 %s[YES]%s Verified\n", colour(GREEN), colour(RESET));
    }
    return failed;
}

/* One token per line, each line read whole whatever its length. */
static int check_stdin(void) {
    char *line = NULL;
    size_t cap = 0;
    ssize_t n;
    int failures = 0;

    while ((n = getline(&line, &cap, stdin)) != -1) {
        char *end = memchr(line, '\n', (size_t)n);
        if (end != NULL) {
            *end = '\0';
        }
        failures += check_token(line);
    }
    free(line);
    return failures;
}

int main(int argc, char **argv) {
    int failures = 0;

    tool_start(argv[0], &kTool);
    g.checker = jwt_checker_new();
    if (g.checker == NULL) {
        fprintf(stderr, "Could not allocate checker context\n");
        exit(1);
    }
    parse_options(argc, argv);

    if (optind >= argc) {
        usage_fail("No token(s) given");
    }
    if (opt.alg != JWT_ALG_NONE && opt.key_file == NULL) {
        usage_fail("An algorithm other than 'none' requires a key");
    }
    if (opt.key_file != NULL && opt.keyring_file != NULL) {
        usage_fail("--key and --keyring are mutually exclusive");
    }
    display_alg = opt.alg;
    if (opt.keyring_file != NULL) {
        use_keyring();
    } else if (opt.key_file != NULL) {
        use_key();
    } else {
        set_verbose_callback();
        if (!tool_quiet) {
            printf("📃 ");
            show_alg(NULL);
        }
    }

    if (strcmp(argv[optind], "-") == 0) {
        failures = check_stdin();
    } else {
        for (int i = optind; i < argc; i++) {
            failures += check_token(argv[i]);
        }
    }
    /* A count past 255 would wrap to a status that reads as success. */
    finish(failures > MAX_STATUS ? MAX_STATUS : failures);
}
