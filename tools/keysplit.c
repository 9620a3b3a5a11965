/* keysplit: reads JWK and JWK Set documents and writes every usable key to
 * a file of its own: RSA, EC and OKP keys as PEM, "oct" keys as raw bytes. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quillon.h>

#include "tool-common.h"

/* With --retry, a taken name is tried again with "-1" to this digit. */
#define LAST_RETRY 9

static const char kUsage[] =
    "Usage: %s [OPTIONS] <FILE> [FILE]...\n"
    "\n"
    "Parse JSON Web Key format and write out individual key files\n"
    "\n"
    "  -h, --help            This help information\n"
    "  -r, --retry           Retry if output file exists\n"
    "  -d, --dir=DIR         Directory to write key files to\n"
    "\n"
    "This program will parse a JSON Web Key or Set and write out the individual\n"
    "files to DIR (by default '.'). Output directory must exist. You should make\n"
    "sure the permissions on the output directory are such that they cannot be\n"
    "accessed by others.\n"
    "\n"
    "JWK files must be listed after any options. A '-' will be interpreted as\n"
    "stdin.\n"
    "\n"
    "All RSA key types will be written as plain RSA keys, including RSASSA-PSS\n"
    "keys, unless it has a PS256, PS384, or PS512 'alg' attribute.\n"
    "\n"
    "All keys are written in PKCS8 PEM format, except key type 'OCT', which is\n"
    "written as a binary file (.bin extension).\n"
    "\n"
    "By default, existing files will not be overwritten. If you use the --retry\n"
    "option, an attempt will be made to add -X to the file name, up to -9, in\n"
    "an attempt to create the file.\n";

static const struct option kLongOptions[] = {
    {"dir", required_argument, NULL, 'd'},
    {"retry", no_argument, NULL, 'r'},
    {NULL, 0, NULL, 0},
};

/* The one set every file is read into, so that every exit can release it. */
static jwks_t *key_set;

/* Options, with their defaults. */
static struct {
    const char *dir;
    int retry;
} opt = {".", 0};

static void release(void) {
    jwks_free(key_set);
}

static const struct tool kTool = {kUsage, "hd:r", kLongOptions, release};

/* How one key is written: its file name's parts and its contents. */
struct key_file {
    const char *type;
    const char *name;
    const char *ext;
    /* The identifier: the "kid", else the thumbprint (then |owned|). */
    const char *id;
    char *owned;
    int is_private;
    const unsigned char *bytes;
    size_t len;
};

static void parse_options(int argc, char **argv) {
    int c;

    while ((c = tool_next_option(argc, argv)) != -1) {
        switch (c) {
        case 'd':
            opt.dir = optarg[0] != '\0' ? optarg : ".";
            break;
        case 'r':
            opt.retry = 1;
            break;
        default:
            usage_fail("Unknown option");
        }
    }
    if (optind >= argc) {
        usage_fail("No files to read");
    }
}

static void check_dir(void) {
    struct stat st;

    if (stat(opt.dir, &st) != 0 || !S_ISDIR(st.st_mode) || access(opt.dir, R_OK | X_OK) != 0) {
        fprintf(stderr, "%s: doesn't exist or no access\n", opt.dir);
    }
}

/* Every file into the one set; a file that fails is reported and skipped. */
static void load_files(int count, char **files) {
    for (int i = 0; i < count; i++) {
        if (strcmp(files[i], "-") == 0) {
            jwks_load_fromfp(key_set, stdin);
        } else {
            jwks_load_fromfile(key_set, files[i]);
        }
        if (jwks_error(key_set)) {
            fprintf(stderr, "Error reading %s: %s\n", files[i], jwks_error_msg(key_set));
            /* So that the next file's trouble is reported in its own words. */
            jwks_error_clear(key_set);
        }
    }
}

/* A name part that cannot lead out of the directory. */
static int is_safe(const char *text) {
    return text != NULL && text[0] != '\0' && strstr(text, "..") == NULL &&
           strchr(text, '/') == NULL && strchr(text, '\\') == NULL;
}

static int is_pss(jwt_alg_t alg) {
    return alg == JWT_ALG_PS256 || alg == JWT_ALG_PS384 || alg == JWT_ALG_PS512;
}

/* The file name parts and contents of |item|; 0 when it has none to write. */
static int describe(const jwk_item_t *item, struct key_file *kf, char *bits, size_t bits_size) {
    snprintf(bits, bits_size, "%d", (int)jwks_item_key_bits(item));
    switch (jwks_item_kty(item)) {
    case JWK_KTY_RSA:
        kf->type = is_pss(jwks_item_alg(item)) ? "rsa_pss" : "rsa";
        kf->name = bits;
        break;
    case JWK_KTY_EC:
        kf->type = "ec";
        kf->name = jwks_item_curve(item);
        break;
    case JWK_KTY_OKP:
        kf->type = "eddsa";
        kf->name = "ED25519";
        break;
    case JWK_KTY_OCT:
        kf->type = "oct";
        kf->name = bits;
        kf->ext = ".bin";
        return jwks_item_key_oct(item, &kf->bytes, &kf->len) == 0;
    default:
        return 0;
    }
    kf->ext = ".pem";
    kf->bytes = (const unsigned char *)jwks_item_pem(item);
    kf->len = kf->bytes != NULL ? strlen((const char *)kf->bytes) : 0;
    return 1;
}

/* A new text made by vsnprintf (the caller frees it), or the end of the
 * program when memory runs out. */
static char *format_new(const char *format, ...) {
    va_list args;
    int len;
    char *text;

    va_start(args, format);
    len = vsnprintf(NULL, 0, format, args);
    va_end(args);
    text = len >= 0 ? malloc((size_t)len + 1) : NULL;
    if (text == NULL) {
        finish(1);
    }
    va_start(args, format);
    vsnprintf(text, (size_t)len + 1, format, args);
    va_end(args);
    return text;
}

/* DIR/TYPE_NAME[_ID][_pub][-N]EXT, where N is the retry (0 for none, at
 * most LAST_RETRY, one digit). */
static char *key_path(const struct key_file *kf, int retry) {
    char suffix[3] = {'-', (char)('0' + retry), '\0'};

    if (retry == 0) {
        suffix[0] = '\0';
    }
    return format_new("%s/%s_%s%s%s%s%s%s", opt.dir, kf->type, kf->name, kf->id ? "_" : "",
                      kf->id ? kf->id : "", kf->is_private ? "" : "_pub", suffix, kf->ext);
}

/* Creates the key's file, trying the retry names when asked; NULL after the
 * system's message for the last name tried. */
static FILE *create_key_file(const struct key_file *kf, char **path) {
    /* Private keys and secrets are for their owner's eyes alone. */
    int secret = kf->is_private || strcmp(kf->type, "oct") == 0;

    for (int retry = 0;; retry++) {
        FILE *f;

        *path = key_path(kf, retry);
        f = create_exclusive(*path, secret);
        if (f != NULL) {
            return f;
        }
        if (!opt.retry || errno != EEXIST || retry == LAST_RETRY) {
            perror(*path);
            return NULL;
        }
        free(*path);
    }
}

static void write_key(const struct key_file *kf) {
    char *path = NULL;
    FILE *f = create_key_file(kf, &path);
    int failed;

    if (f == NULL) {
        free(path);
        return;
    }
    failed = fwrite(kf->bytes, 1, kf->len, f) != kf->len;
    failed |= fclose(f) != 0;
    if (failed) {
        /* No half-written key stays behind. */
        perror(path);
        unlink(path);
    }
    free(path);
}

static void split_item(const jwk_item_t *item) {
    struct key_file kf;
    char bits[24];

    memset(&kf, 0, sizeof(kf));
    if (!describe(item, &kf, bits, sizeof(bits))) {
        return;
    }
    if (!is_safe(kf.name)) {
        fprintf(stderr, "Skipping key with unsafe name: %s\n", kf.name ? kf.name : "(null)");
        return;
    }
    kf.id = jwks_item_kid(item);
    if (kf.id == NULL) {
        kf.id = kf.owned = jwks_item_thumbprint(item, JWK_THUMBPRINT_SHA256);
    }
    if (kf.id != NULL && !is_safe(kf.id)) {
        fprintf(stderr, "Skipping key with unsafe id: %s\n", kf.id);
    } else if (kf.bytes == NULL) {
        /* A key without PEM text has nothing to write. */
        fprintf(stderr, "Skipping key without PEM text: %s\n", kf.id ? kf.id : kf.name);
    } else {
        kf.is_private = jwks_item_is_private(item);
        write_key(&kf);
    }
    free(kf.owned);
}

int main(int argc, char **argv) {
    const jwk_item_t *item;

    tool_start(argv[0], &kTool);
    parse_options(argc, argv);
    check_dir();

    key_set = jwks_create(NULL);
    if (key_set == NULL) {
        perror("Failed to create JWKS");
        finish(1);
    }
    load_files(argc - optind, argv + optind);
    for (size_t i = 0; (item = jwks_item_get(key_set, i)) != NULL; i++) {
        if (!jwks_item_error(item)) {
            split_item(item);
        }
    }
    finish(0);
}
