/* tool-common.c: what the command-line tools share: the option loop, usage
 * and exits, the algorithm list, reading key files and whole inputs, wiping
 * and exclusive file creation, the encryption tools' options, and the
 * verbose print routine that shows a token's header and payload, optionally
 * piped through a shell command (-p). */
#define _POSIX_C_SOURCE 200809L

#include "tool-common.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* A whole input is read into a buffer of this size, doubled as it fills. */
#define READ_START 4096
/* Room for the long options of any tool, the shared ones and the end. */
#define MAX_LONG_OPTIONS 32

int tool_quiet = 0;
int tool_verbose = 0;
const char *print_cmd = NULL;
FILE *json_out = NULL;

/* The options whose meaning is the same in every tool that takes them. */
static const struct option kSharedOptions[] = {
    {"help", no_argument, NULL, 'h'},        {"list", no_argument, NULL, 'l'},
    {"print", required_argument, NULL, 'p'}, {"quiet", no_argument, NULL, 'q'},
    {"verbose", no_argument, NULL, 'v'},
};

static const char *prog_name = "";
static const struct tool *this_tool = NULL;
/* The tool's long options and the shared ones it takes, ended by zeros. */
static struct option long_options[MAX_LONG_OPTIONS];

static void add_long_option(size_t *count, const struct option *entry) {
    /* A table that does not fit is a fault of the program, not of its use. */
    if (*count == MAX_LONG_OPTIONS - 1) {
        abort();
    }
    long_options[(*count)++] = *entry;
}

void tool_start(const char *prog, const struct tool *tool) {
    size_t count = 0;

    prog_name = prog;
    this_tool = tool;
    for (const struct option *o = tool->long_options; o != NULL && o->name != NULL; o++) {
        add_long_option(&count, o);
    }
    for (size_t i = 0; i < sizeof(kSharedOptions) / sizeof(kSharedOptions[0]); i++) {
        if (strchr(tool->short_options, kSharedOptions[i].val) != NULL) {
            add_long_option(&count, &kSharedOptions[i]);
        }
    }
    memset(&long_options[count], 0, sizeof(long_options[count]));
}

TOOL_NORETURN void finish(int status) {
    if (this_tool->cleanup != NULL) {
        this_tool->cleanup();
    }
    /* A token or plaintext lost on a full disk must not read as success. */
    if ((fflush(stdout) != 0 || ferror(stdout)) && status == 0) {
        perror("Error writing output");
        status = 1;
    }
    exit(status);
}

TOOL_NORETURN void fail_exit(const char *format, ...) {
    va_list args;

    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    finish(1);
}

static void print_usage(void) {
    fprintf(stderr, this_tool->usage, prog_name);
}

TOOL_NORETURN void usage_fail(const char *msg) {
    fprintf(stderr, "ERROR: %s\n\n", msg);
    print_usage();
    finish(1);
}

/* -q and -v exclude each other, in either order. */
static void set_mode(int *mode, int other) {
    if (other) {
        usage_fail("Using -q and -v makes no sense");
    }
    *mode = 1;
}

int tool_next_option(int argc, char **argv) {
    int c;

    while ((c = getopt_long(argc, argv, this_tool->short_options, long_options, NULL)) != -1) {
        switch (c) {
        case 'h':
            print_usage();
            finish(0);
        case 'l':
            print_algs();
            finish(0);
        case 'p':
            print_cmd = optarg;
            break;
        case 'q':
            set_mode(&tool_quiet, tool_verbose);
            break;
        case 'v':
            set_mode(&tool_verbose, tool_quiet);
            break;
        default:
            return c;
        }
    }
    return -1;
}

int option_value(const char *const *names, size_t count, const char *text, const char *unknown) {
    for (size_t i = 0; i < count; i++) {
        if (strcmp(names[i], text) == 0) {
            return (int)i;
        }
    }
    usage_fail(unknown);
}

void print_algs(void) {
    printf("Algorithms supported:\n");
    for (int alg = JWT_ALG_NONE; alg < JWT_ALG_INVAL; alg++) {
        const char *name = jwt_alg_str((jwt_alg_t)alg);
        if (name != NULL) {
            printf("    %s\n", name);
        }
    }
}

const char *alg_name(jwt_alg_t alg) {
    const char *name = jwt_alg_str(alg);
    return name != NULL ? name : "(unknown)";
}

void print_alg_line(FILE *out, const jwk_item_t *key, jwt_alg_t alg, const char *none_note) {
    if (key != NULL && jwks_item_alg(key) != JWT_ALG_NONE) {
        fprintf(out, "%s[ALG]%s %s (from key)", colour(GREEN), colour(RESET),
                alg_name(jwks_item_alg(key)));
    } else if (alg != JWT_ALG_NONE) {
        fprintf(out, "%s[ALG]%s %s (from options)", colour(GREEN), colour(RESET), alg_name(alg));
    } else {
        fprintf(out, "%s[ALG]%s %s%s", colour(RED), colour(RESET), alg_name(JWT_ALG_NONE),
                none_note);
    }
    fprintf(out, "\n");
}

const struct key_texts token_key_texts = {
    "ERR: Could not read JWK: %s\n",
    "Error allocating memory",
    "ERR: Could not read JWK: No key found in %s\n",
    1,
};

int read_first_key(const char *file, const struct key_texts *texts, jwks_t **set,
                   const jwk_item_t **key) {
    *set = jwks_create_fromfile(file);
    *key = NULL;
    if (*set == NULL || jwks_error(*set)) {
        fprintf(stderr, texts->unread, *set ? jwks_error_msg(*set) : texts->no_set);
        return 1;
    }
    *key = jwks_item_get(*set, 0);
    if (*key == NULL && texts->no_key != NULL) {
        fprintf(stderr, texts->no_key, file);
        return 1;
    }
    if (*key != NULL && texts->usable && jwks_item_error(*key)) {
        fprintf(stderr, texts->unread, jwks_item_error_msg(*key));
        *key = NULL;
        return 1;
    }
    return 0;
}

char *read_all(FILE *in, const char *drop, size_t *len) {
    size_t drop_len = drop != NULL ? strlen(drop) : 0;
    size_t cap = READ_START;
    size_t used = 0;
    char *buf = malloc(cap);

    if (buf == NULL) {
        return NULL;
    }
    for (;;) {
        size_t want;
        size_t got;
        size_t kept;

        /* One byte always stays free for the terminating NUL. */
        if (used == cap - 1) {
            char *bigger = cap <= SIZE_MAX / 2 ? realloc(buf, cap * 2) : NULL;
            if (bigger == NULL) {
                free(buf);
                errno = ENOMEM;
                return NULL;
            }
            buf = bigger;
            cap *= 2;
        }
        want = cap - 1 - used;
        got = fread(buf + used, 1, want, in);
        /* Leave the dropped bytes out of what this read added. */
        kept = 0;
        for (size_t i = 0; i < got; i++) {
            char byte = buf[used + i];
            if (drop_len == 0 || memchr(drop, byte, drop_len) == NULL) {
                buf[used + kept++] = byte;
            }
        }
        used += kept;
        if (got < want) {
            break;
        }
    }
    if (ferror(in)) {
        int saved = errno;
        free(buf);
        errno = saved;
        return NULL;
    }
    buf[used] = '\0';
    *len = used;
    return buf;
}

const struct key_texts jwe_key_texts = {
    "ERROR: Could not load key: %s\n",
    "(unknown)",
    "ERROR: No key found in file\n",
    0,
};

void free_wiped(void *buf, size_t len) {
    if (buf == NULL) {
        return;
    }
    /* Through a volatile pointer, so that the stores before free stay. */
    for (volatile unsigned char *p = buf; len > 0; len--) {
        *p++ = 0;
    }
    free(buf);
}

FILE *create_exclusive(const char *path, int secret) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0666);
    FILE *f;

    if (fd < 0) {
        return NULL;
    }
    f = fdopen(fd, "w");
    if (f == NULL) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

int jwe_option(struct jwe_options *opts, int c, const char *arg) {
    switch (c) {
    case 'k':
        opts->key_file = arg;
        return 1;
    case 'a':
        opts->alg = jwe_str_alg(arg);
        if (opts->alg == JWE_ALG_INVAL) {
            usage_fail("Unknown key management algorithm");
        }
        return 1;
    case 'e':
        opts->enc = jwe_str_enc(arg);
        if (opts->enc == JWE_ENC_INVAL) {
            usage_fail("Unknown content encryption algorithm");
        }
        return 1;
    default:
        return 0;
    }
}

void jwe_options_required(const struct jwe_options *opts) {
    if (opts->key_file == NULL) {
        usage_fail("A key file is required (-k)");
    }
    if (opts->alg == JWE_ALG_NONE) {
        usage_fail("A key management algorithm is required (-a)");
    }
    if (opts->enc == JWE_ENC_NONE) {
        usage_fail("A content encryption algorithm is required (-e)");
    }
}

const char *colour(enum tool_colour c) {
    static const char *const kEscapes[] = {
        [RESET] = "\x1b[0m",     [RED] = "\x1b[0;91m",     [GREEN] = "\x1b[0;92m",
        [YELLOW] = "\x1b[0;93m", [MAGENTA] = "\x1b[0;95m", [CYAN] = "\x1b[0;96m",
    };
    const char *no_color = getenv("NO_COLOR");

    return no_color != NULL && no_color[0] != '\0' ? "" : kEscapes[c];
}

static FILE *out_stream(void) {
    return json_out ? json_out : stdout;
}

/* Runs in the forked child: the JSON arrives on standard input. */
static void exec_command(int fds[2]) {
    char *argv[] = {"/bin/sh", "-c", (char *)print_cmd, NULL};

    close(fds[1]);
    /* The command's output joins the stream the titles went to. */
    if (json_out == stderr) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    execvp(argv[0], argv);
    perror("execvp");
    /* _exit: the parent's stdio buffers and exit handlers are not ours. */
    _exit(1);
}

/* Writes all of |text| to |fd|. A command that stops reading early (EPIPE)
 * is not a write error: its exit status decides. Returns 0 or -1. */
static int write_all(int fd, const char *text) {
    size_t left = strlen(text);
    struct sigaction ignore;
    struct sigaction saved;
    int rc = 0;

    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            rc = errno == EPIPE ? 0 : -1;
            break;
        }
        text += n;
        left -= (size_t)n;
    }
    sigaction(SIGPIPE, &saved, NULL);
    return rc;
}

/* The command's exit status; a command killed by a signal counts as failed
 * (128 + signal, as the shell reports it) rather than as success. */
static int child_result(pid_t pid) {
    int status = 0;

    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

static int pipe_json(const char *text) {
    int fds[2];
    pid_t pid;

    if (print_cmd == NULL) {
        fprintf(out_stream(), "%s%s%s\n", colour(CYAN), text, colour(RESET));
        return 0;
    }
    if (pipe(fds) != 0) {
        perror(print_cmd);
        exit(1);
    }
    /* The title must reach the terminal before the command's output. */
    fflush(stdout);
    fflush(stderr);
    pid = fork();
    if (pid < 0) {
        perror(print_cmd);
        exit(1);
    }
    if (pid == 0) {
        exec_command(fds);
    }
    close(fds[0]);
    if (write_all(fds[1], text) != 0) {
        perror(print_cmd);
        exit(1);
    }
    close(fds[1]);
    return child_result(pid);
}

typedef jwt_value_error_t (*json_getter_t)(jwt_t *, jwt_value_t *);

/* One titled block; a part that cannot be read is skipped. */
static int print_part(jwt_t *token, json_getter_t get, const char *title) {
    jwt_value_t value;
    int rc;

    memset(&value, 0, sizeof(value));
    value.type = JWT_VALUE_JSON;
    value.pretty = 1;
    if (get(token, &value) != JWT_VALUE_ERR_NONE || value.json_val == NULL) {
        return 0;
    }
    fprintf(out_stream(), "%s[%s]%s\n", colour(MAGENTA), title, colour(RESET));
    rc = pipe_json(value.json_val);
    free(value.json_val);
    return rc;
}

int print_json_cb(jwt_t *token, jwt_config_t *config) {
    int rc = 0;

    if (config == NULL) {
        return 1;
    }
    rc |= print_part(token, jwt_header_get, "HEADER");
    rc |= print_part(token, jwt_claim_get, "PAYLOAD");
    return rc;
}
