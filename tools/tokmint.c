/* tokmint: builds and (optionally) signs one JSON Web Token from the command
 * line and writes it to standard output. */
#define _POSIX_C_SOURCE 200809L

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quillon.h>

#include "tool-common.h"

/* Bounds both opt.key_files and g.sets; parse_options refuses a seventeenth -k, so read_key never
   indexes g.sets past its end. */
#define MAX_KEYS 16

static const char kUsage[] =
    "Usage: %s [OPTIONS]\n"
    "\n"
    "Generate and (optionally) sign a JSON Web Token\n"
    "\n"
    "  -h, --help            This help information\n"
    "  -l, --list            List supported algorithms and exit\n"
    "  -a, --algorithm=ALG   JWT algorithm to use (e.g. ES256). Only needed if the key\n"
    "                        provided with -k does not have an \"alg\" attribute\n"
    "  -p, --print=CMD       When printing JSON, pipe through CMD (with -v)\n"
    "  -n, --no-iat          Do not add the \"iat\" (issued at) claim\n"
    "  -k, --key=FILE        Filename containing a JSON Web Key; give it up to 16\n"
    "                        times to sign with several keys (general JSON form)\n"
    "  -F, --format=FORMAT   Serialization: compact (default), flat or general\n"
    "  -c, --claim=t:k=v     Add a claim to the JWT\n"
    "                          t - Type of the claim: i (integer), s (string) or\n"
    "                              b (boolean)\n"
    "                          k - Key (name) of the claim\n"
    "                          v - Value of the claim; it ends at a second \"=\"\n"
    "  -j, --json=STRING     JSON object to use as the body of the token; claims\n"
    "                        given with -c keep their values\n"
    "  -q, --quiet           Print only the token\n"
    "  -v, --verbose         Show key, algorithm, header and payload while\n"
    "                        generating\n"
    "\n"
    "This program will encode and sign a token in JWT format.\n"
    "\n"
    "For the --print option, output will be piped to the command's stdin. This\n"
    "is useful if you wanted to use something like `jq -C` to colorize it or\n"
    "another program to validate it. A non-0 exit status will stop the token\n"
    "from being generated.\n"
    "\n"
    "The header shown with --verbose does not hold the \"typ\" and \"alg\"\n"
    "attributes: they are added only just before the token is signed.\n"
    "\n"
    "If you need to convert a key to JWK (e.g. from PEM or DER format) see\n"
    "setforge(1).\n";

static const struct option kLongOptions[] = {
    {"algorithm", required_argument, NULL, 'a'},
    {"claim", required_argument, NULL, 'c'},
    {"format", required_argument, NULL, 'F'},
    {"json", required_argument, NULL, 'j'},
    {"key", required_argument, NULL, 'k'},
    {"no-iat", no_argument, NULL, 'n'},
    {NULL, 0, NULL, 0},
};

/* Everything the program made, so that every exit can release it. */
static struct {
    jwt_builder_t *builder;
    /* One set per key file, in -k order; set_count counts every slot read_key has filled,
       including one whose read failed, so release frees that set too. */
    jwks_t *sets[MAX_KEYS];
    int set_count;
} g;

/* Options, with their defaults. */
static struct {
    int iat;
    /* An index into kFormats, which is in the order of jwt_format_t, so option_value's result can
       be handed to jwt_builder_set_format unchanged. */
    int format;
    jwt_alg_t alg;
    char *json;
    const char *key_files[MAX_KEYS];
    int key_count;
} opt = {1, JWT_FORMAT_COMPACT, JWT_ALG_NONE, NULL, {NULL}, 0};

/* The cleanup of kTool: finish calls it on every exit, so the builder and each loaded set are
   freed after a failure as well as after success. */
static void release(void) {
    jwt_builder_free(g.builder);
    for (int i = 0; i < g.set_count; i++) {
        jwks_free(g.sets[i]);
    }
}

static const struct tool kTool = {kUsage, "a:c:b:F:hj:k:lnp:qv", kLongOptions, release};

/* Prints |arg| as it stands when called; add_claim puts the separators back before calling it only
   for a bad integer, earlier failures come before any split. */
_Noreturn static void claim_format_fail(const char *arg) {
    fprintf(stderr, "Invalid claim format [%s]\n", arg);
    finish(1);
}

/* Reads all of |text| as an integer in the forms of strtoll base 0 (decimal,
 * 0x hexadecimal, leading-0 octal, with an optional sign); 0 when it is one
 * that fits, so that a typo is refused rather than minted as 0. */
static int parse_int(const char *text, int64_t *out) {
    char *end;
    long long v;

    /* strtoll would skip leading white space, which is no part of a number. */
    if (!(isdigit((unsigned char)text[0]) || text[0] == '-' || text[0] == '+')) {
        return 1;
    }
    /* strtoll sets errno only on overflow, so it must start at 0 for the ERANGE test to mean this
       call. "12a" fails on *end, and a value past the long long range fails on ERANGE. */
    errno = 0;
    v = strtoll(text, &end, 0);
    if (*end != '\0' || errno == ERANGE) {
        return 1;
    }
    *out = v;
    return 0;
}

/* -c t:k=v: split in place; the value ends at a second "=". */
static void add_claim(char *arg) {
    char *colon = strchr(arg, ':');
    char *name;
    char *value;
    char *eq;
    char *eq2;
    jwt_value_t claim;

    if (colon == NULL) {
        claim_format_fail(arg);
    }
    *colon = '\0';
    name = colon + 1;
    eq = strchr(name, '=');
    /* An empty name, as in "s:=v", is refused here. */
    if (eq == NULL || eq == name) {
        claim_format_fail(arg);
    }
    *eq = '\0';
    value = eq + 1;
    eq2 = strchr(value, '=');
    if (eq2 != NULL) {
        *eq2 = '\0';
    }

    /* Zeroed so that the value fields this claim's type does not use hold nothing for the builder
       to read. */
    memset(&claim, 0, sizeof(claim));
    claim.name = name;
    switch (arg[0]) {
    case 'i':
        claim.type = JWT_VALUE_INT;
        if (parse_int(value, &claim.int_val) != 0) {
            /* The argument as it was given, not its pieces. */
            *colon = ':';
            *eq = '=';
            if (eq2 != NULL) {
                *eq2 = '=';
            }
            claim_format_fail(arg);
        }
        break;
    case 's':
        claim.type = JWT_VALUE_STR;
        claim.str_val = value;
        break;
    case 'b':
        claim.type = JWT_VALUE_BOOL;
        /* Only a value starting with f, F or 0 is false: "b:x=no" and an empty value both give
           true. */
        claim.bool_val = !(value[0] == 'f' || value[0] == 'F' || value[0] == '0');
        break;
    default:
        usage_fail("Invalid --claim format");
    }
    /* Runs during option parsing, so every -c claim is already set before load_keys and
       set_json_body run. */
    if (jwt_builder_claim_set(g.builder, &claim) != JWT_VALUE_ERR_NONE) {
        fprintf(stderr, "Error setting %s:%s=%s\n", arg, name, value);
        finish(1);
    }
}

/* -F, in the order of jwt_format_t. */
static const char *const kFormats[] = {"compact", "flat", "general"};

static void parse_options(int argc, char **argv) {
    int c;

    while ((c = tool_next_option(argc, argv)) != -1) {
        switch (c) {
        case 'a':
            opt.alg = jwt_str_alg(optarg);
            if ((unsigned int)opt.alg > 17) {
                usage_fail("Unknown algorithm (use -l to see a list of supported algorithms)\n");
            }
            break;
        case 'c':
            add_claim(optarg);
            break;
        case 'F':
            opt.format = option_value(kFormats, TOOL_COUNT(kFormats), optarg,
                                      "Unknown --format (compact|flat|general)");
            break;
        case 'j':
            opt.json = optarg;
            break;
        case 'k':
            /* Checked before storing, so key_count never exceeds MAX_KEYS. */
            if (opt.key_count == MAX_KEYS) {
                usage_fail("Too many --key options");
            }
            opt.key_files[opt.key_count++] = optarg;
            break;
        case 'n':
            opt.iat = 0;
            break;
        default:
            usage_fail("Unknown argument");
        }
    }
    if (optind < argc) {
        usage_fail("Unknown extra arguments");
    }
    /* A key without -a is allowed here; load_keys decides whether the key's own "alg" is enough. */
    if (opt.key_count == 0 && opt.alg != JWT_ALG_NONE) {
        usage_fail("An algorithm other than 'none' requires a key");
    }
}

/* The first key of |file|, or the end of the program with a message. */
static const jwk_item_t *read_key(const char *file) {
    const jwk_item_t *key;
    /* The set pointer is written into g.sets even on failure, which is why set_count grows before
       the failure is acted on. */
    int failed = read_first_key(file, &token_key_texts, &g.sets[g.set_count], &key);

    g.set_count++;
    if (failed) {
        finish(1);
    }
    return key;
}

/* The first key goes to jwt_builder_setkey with -a; every later key becomes an added signature
   using that key's own "alg", so -a does not reach them. Returns NULL when no -k was given. */
static const jwk_item_t *load_keys(void) {
    const jwk_item_t *first = NULL;

    for (int i = 0; i < opt.key_count; i++) {
        const jwk_item_t *key = read_key(opt.key_files[i]);
        if (i == 0) {
            first = key;
            /* The missing-"alg" check applies only to a single key; with several keys the builder
               judges the first. */
            if (opt.key_count == 1 && jwks_item_alg(key) == JWT_ALG_NONE &&
                opt.alg == JWT_ALG_NONE) {
                usage_fail("No \"alg\" attribute in key and --alg not given");
            }
            if (jwt_builder_setkey(g.builder, opt.alg, key) != 0) {
                fprintf(stderr, "ERR Loading key: %s\n", jwt_builder_error_msg(g.builder));
                finish(1);
            }
        } else if (jwt_builder_add_signature(g.builder, jwks_item_alg(key), key) == NULL) {
            fprintf(stderr, "ERR adding signer (key %d): %s\n", i + 1,
                    jwt_builder_error_msg(g.builder));
            finish(1);
        }
    }
    return first;
}

/* Runs after every -c claim is set; the usage text says those claims keep their values over -j. */
static void set_json_body(void) {
    jwt_value_t body;

    memset(&body, 0, sizeof(body));
    body.type = JWT_VALUE_JSON;
    body.json_val = opt.json;
    if (jwt_builder_claim_set(g.builder, &body) != JWT_VALUE_ERR_NONE) {
        /* body.error is the builder's detail for the failure, printed as a number. */
        fprintf(stderr, "Error setting JSON (%d)\n", (int)body.error);
        finish(1);
    }
}

static char *generate(void) {
    char *token = jwt_builder_generate(g.builder);
    if (token == NULL) {
        fprintf(stderr, "ERR Generating Token: %s\n", jwt_builder_error_msg(g.builder));
        finish(1);
    }
    return token;
}

int main(int argc, char **argv) {
    const jwk_item_t *first;
    char *token;

    tool_start(argv[0], &kTool);
    g.builder = jwt_builder_new();
    if (g.builder == NULL) {
        fprintf(stderr, "Could not allocate builder context\n");
        exit(1);
    }
    parse_options(argc, argv);

    jwt_builder_enable_iat(g.builder, opt.iat);
    /* A compact token holds one signature, so two or more keys with the compact default switch to
       the general form; "flat" with several keys goes to the builder as given. */
    if (jwt_builder_set_format(g.builder, opt.key_count >= 2 && opt.format == JWT_FORMAT_COMPACT
                                              ? JWT_FORMAT_GENERAL
                                              : opt.format) != 0) {
        fprintf(stderr, "ERR: %s\n", jwt_builder_error_msg(g.builder));
        finish(1);
    }
    first = load_keys();
    if (opt.json != NULL) {
        set_json_body();
    }
    /* The callback runs inside jwt_builder_generate, so json_out set just below is already in
       force when it prints. */
    if (tool_verbose && jwt_builder_setcb(g.builder, print_json_cb, NULL) != 0) {
        fprintf(stderr, "ERR setting callback: %s\n", jwt_builder_error_msg(g.builder));
        finish(1);
    }
    /* Titles and JSON blocks go to standard error, leaving standard output to the token alone. */
    json_out = stderr;

    if (!tool_quiet) {
        if (first != NULL) {
            fprintf(stderr, "🔑 %s[KEY]%s %s\n", colour(GREEN), colour(RESET), opt.key_files[0]);
        }
        fprintf(stderr, "📃 ");
        print_alg_line(stderr, first, opt.alg, "");
    }
    token = generate();
    if (!tool_quiet) {
        if (first != NULL) {
            fprintf(stderr, "%s %s[TOK]%s \n", "🔐", colour(GREEN), colour(RESET));
        } else {
            fprintf(stderr, "%s %s[TOK]%s \n", "🔓", colour(YELLOW), colour(RESET));
        }
    }
    /* The token is the only line written to standard output; finish turns a failed flush into exit
       status 1. */
    printf("%s\n", token);
    free(token);
    finish(0);
}
