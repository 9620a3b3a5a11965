/* setforge: reads PEM and DER key files (and raw HMAC secrets) and writes
 * one JWK Set holding all of them. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <quillon.h>

#include "tool-common.h"

/* The namespace of the members this program adds to the set it writes. */
#define MEMBER_PREFIX "quillon"
/* gethostname's longest name, and its end. */
#define HOST_NAME_ROOM 256

static const char kUsage[] =
    "Usage: %s [OPTIONS] <FILE> [FILE]...\n"
    "\n"
    "Parse PEM/DER file(s) into JSON Web Key format.\n"
    "\n"
    "  -h, --help            This help information\n"
    "  -q, --quiet           No output other than JWKS file\n"
    "  -l, --list            List supported algorithms and exit\n"
    "  -k, --disable-kid     Disable generating \"kid\" attribute\n"
    "  -m, --disable-hmac    Disable fallback to HMAC\n"
    "  -o, --output=FILE     File to write JWKS to\n"
    "\n"
    "This program will parse PEM/DER key files (public and private) into JSON Web\n"
    "Keys and output a JWK Set. Note that HMAC keys are \"guessed\" based on them\n"
    "not being parsed as a PEM/DER key. This may cause some issues. You can disable\n"
    "this with the -m option.\n"
    "\n"
    "You can use '-' as the argument to the -o option to write to stdout.\n"
    "\n"
    "RSA keys will not have an algorithm set as they are valid for RS256, RS384,\n"
    "and RS512. RSA keys must be at least 1024 bits.\n"
    "\n"
    "RSA-PSS keys will be set to PS256, otherwise they will look no different\n"
    "than an RSA key.\n"
    "\n"
    "All keys will get a generated \"kid\" attribute (the RFC 7638 JWK SHA-256\n"
    "thumbprint, which is deterministic) unless you use the -k option.\n";

static const struct option kLongOptions[] = {
    {"output", required_argument, NULL, 'o'},
    {"disable-kid", no_argument, NULL, 'k'},
    {"disable-hmac", no_argument, NULL, 'm'},
    {NULL, 0, NULL, 0},
};

/* Everything the program made, so that every exit can release it. */
static struct {
    jwks_t *set;
    char *text;
    size_t text_len;
    /* The -o file, while open; NULL for standard output or none. */
    FILE *out_file;
    const char *out_name;
} g;

/* Options, with their defaults. */
static struct {
    int flags;
    /* Where the set goes: standard output, the -o file, or NULL for none. */
    FILE *out;
} opt = {JWK_IMPORT_KID | JWK_IMPORT_HMAC, NULL};

static void release(void) {
    free_wiped(g.text, g.text_len);
    if (g.out_file != NULL) {
        fclose(g.out_file);
    }
    jwks_free(g.set);
}

static const struct tool kTool = {kUsage, "hlqo:km", kLongOptions, release};

/* -o FILE: "-..." is standard output; a file is created exclusively, and
 * one that cannot be counts as no -o at all. */
static void set_output(const char *name) {
    if (g.out_file != NULL) {
        fclose(g.out_file);
        g.out_file = NULL;
    }
    opt.out = NULL;
    if (name[0] == '-') {
        opt.out = stdout;
        return;
    }
    /* Owner-only until the set is known to hold no private key. */
    g.out_file = create_exclusive(name, 1);
    if (g.out_file == NULL) {
        perror(name);
        return;
    }
    g.out_name = name;
    opt.out = g.out_file;
}

static void parse_options(int argc, char **argv) {
    int c;

    while ((c = tool_next_option(argc, argv)) != -1) {
        switch (c) {
        case 'o':
            set_output(optarg);
            break;
        case 'k':
            opt.flags &= ~JWK_IMPORT_KID;
            break;
        case 'm':
            opt.flags &= ~JWK_IMPORT_HMAC;
            break;
        default:
            usage_fail("Unknown option");
        }
    }
    if (optind >= argc) {
        usage_fail("No key(s) given");
    }
    if (opt.out == NULL) {
        usage_fail("The --output argument is required");
    }
}

static void load_keys(int count, char **files, FILE *progress) {
    if (progress != NULL) {
        fprintf(progress, "Parsing %d files (", count);
    }
    for (int i = 0; i < count; i++) {
        jwks_t *set = jwks_load_fromkey_file(g.set, files[i], opt.flags);
        if (set == NULL) {
            fail_exit("Error parsing key file: %s\n", files[i]);
        }
        g.set = set;
        if (jwks_error(g.set)) {
            fail_exit("%s: %s\n", files[i], jwks_error_msg(g.set));
        }
        if (progress != NULL) {
            fputc('.', progress);
            fflush(progress);
        }
    }
    if (progress != NULL) {
        fprintf(progress, ") done\nGenerating JWKS...\n");
    }
}

/* 1 when some key of the set is private or secret, or in error (and so
 * of unknown contents). */
static int holds_secret(void) {
    const jwk_item_t *item;

    for (size_t i = 0; (item = jwks_item_get(g.set, i)) != NULL; i++) {
        if (jwks_item_error(item) || jwks_item_is_private(item) ||
            jwks_item_kty(item) == JWK_KTY_OCT) {
            return 1;
        }
    }
    return 0;
}

/* |text| as the inside of a JSON string: quotes, backslashes and control
 * characters escaped; bytes that are no UTF-8 become U+FFFD. */
static void write_json_chars(FILE *out, const char *text) {
    jwt_json_t *as_string = jwt_json_create_str(text);
    int utf8 = as_string != NULL;

    jwt_json_release(as_string);
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
        if (*p == '"' || *p == '\\') {
            fprintf(out, "\\%c", *p);
        } else if (*p < 0x20 || *p == 0x7f) {
            fprintf(out, "\\u%04x", *p);
        } else if (*p >= 0x80 && !utf8) {
            fputs("\\ufffd", out);
        } else {
            fputc(*p, out);
        }
    }
}

static void write_member(FILE *out, const char *suffix, const char *value) {
    fprintf(out, "  \"" MEMBER_PREFIX "%s\": \"", suffix);
    write_json_chars(out, value);
    fputs("\",\n", out);
}

/* The export text with the program's three members at the top of the set,
 * when the text opens as "{" and a line feed; else the text as it is. */
static void write_document(FILE *out, const char *text) {
    const char *brace = strchr(text, '{');
    char host[HOST_NAME_ROOM] = "";
    time_t now = time(NULL);
    const char *date = ctime(&now);
    char when[64] = "";

    if (brace == NULL || brace[1] != '\n') {
        fprintf(out, "%s\n", text);
        return;
    }
    if (date != NULL) {
        /* Without ctime's line feed. */
        snprintf(when, sizeof(when), "%.*s", (int)strcspn(date, "\n"), date);
    }
    if (gethostname(host, sizeof(host) - 1) != 0) {
        host[0] = '\0';
    }
    fputs("{\n", out);
    write_member(out, ":comment", "Generated by Quillon");
    write_member(out, ":date", when);
    write_member(out, ":hostname", host);
    fprintf(out, "%s\n", brace + 2);
}

/* Gives a file that holds only public keys the default permissions. */
static void widen_if_public(void) {
    mode_t mask;

    if (holds_secret()) {
        return;
    }
    mask = umask(0);
    umask(mask);
    fchmod(fileno(g.out_file), 0666 & ~mask);
}

int main(int argc, char **argv) {
    FILE *progress;

    tool_start(argv[0], &kTool);
    parse_options(argc, argv);

    progress = tool_quiet ? NULL : opt.out == stdout ? stderr : stdout;
    load_keys(argc - optind, argv + optind, progress);

    g.text = jwks_export(g.set, 1);
    if (g.text == NULL) {
        fail_exit("Error generating JWKS output\n");
    }
    g.text_len = strlen(g.text);
    if (g.out_file == NULL) {
        write_document(stdout, g.text);
        finish(0);
    }
    widen_if_public();
    write_document(g.out_file, g.text);
    if ((ferror(g.out_file) | fclose(g.out_file)) != 0) {
        /* A set cut short on a full disk is no set: it goes. */
        g.out_file = NULL;
        perror(g.out_name);
        unlink(g.out_name);
        finish(1);
    }
    g.out_file = NULL;
    finish(0);
}
