/* print-json.c: shows a token's header and payload, optionally piped through
 * a shell command (the -p option of tokmint and tokcheck). */
#define _POSIX_C_SOURCE 200809L

#include "print-json.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

const char *print_cmd = NULL;
FILE *json_out = NULL;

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

const jwk_item_t *read_first_key(const char *file, const char *what, int usable, jwks_t **set) {
    const jwk_item_t *key;

    *set = jwks_create_fromfile(file);
    if (*set == NULL || jwks_error(*set)) {
        fprintf(stderr, "ERR: Could not read %s: %s\n", what,
                *set ? jwks_error_msg(*set) : "Error allocating memory");
        return NULL;
    }
    key = jwks_item_get(*set, 0);
    if (key == NULL) {
        fprintf(stderr, "ERR: Could not read %s: No key found in %s\n", what, file);
        return NULL;
    }
    if (usable && jwks_item_error(key)) {
        fprintf(stderr, "ERR: Could not read %s: %s\n", what, jwks_item_error_msg(key));
        return NULL;
    }
    return key;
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
