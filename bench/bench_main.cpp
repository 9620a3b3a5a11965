// bench_main.cpp: the shared keys, the typical builder, allocation counting,
// and the benchmark program's entry point.
#include "harness.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace bench {

// Set outside this file; main returns 1 when it is true, after every benchmark has run.
bool g_failed = false;

namespace {

// Plain counters that are only summed, so relaxed ordering is enough.
std::atomic<long> g_openssl_allocs{0};
std::atomic<long> g_hook_allocs{0};

// Each malloc and each realloc counts as one allocation; frees are not counted.
void *ossl_malloc(size_t n, const char *, int) {
    g_openssl_allocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n);
}
void *ossl_realloc(void *p, size_t n, const char *, int) {
    g_openssl_allocs.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, n);
}
void ossl_free(void *p, const char *, int) {
    std::free(p);
}

// Installed in the library by counting_hooks(true) and counted separately from OpenSSL.
void *hook_malloc(size_t n) {
    g_hook_allocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n);
}
void hook_free(void *p) {
    std::free(p);
}

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "bench: %s\n", what);
    std::abort();
}

jwks_t *load_set(const std::string &text) {
    jwks_t *set = jwks_create_strn(text.data(), text.size());
    if (!set || jwks_error_any(set)) {
        die("loading the benchmark keys");
    }
    return set;
}

// RS256 and PS256 share the RSA key. The die after the switch handles values outside the listed
// cases.
const BenchKey &pick(const Env &e, Alg alg) {
    switch (alg) {
    case Alg::kHS256:
        return e.hmac;
    case Alg::kRS256:
    case Alg::kPS256:
        return e.rsa;
    case Alg::kES256:
        return e.p256;
    case Alg::kES384:
        return e.p384;
    case Alg::kEdDSA:
        return e.ed25519;
    }
    die("algorithm");
}

Env *make_env() {
    auto *e = new Env{make_key(KeyKind::kRsa2048),
                      make_key(KeyKind::kP256),
                      make_key(KeyKind::kP384),
                      make_key(KeyKind::kEd25519),
                      make_key(KeyKind::kHmac256),
                      nullptr,
                      nullptr};
    const Alg algs[] = {Alg::kHS256, Alg::kRS256, Alg::kPS256,
                        Alg::kES256, Alg::kES384, Alg::kEdDSA};
    // Builds two six-entry sets, private first and then public. Each kid and alg is the algorithm
    // name, which is how item() finds keys.
    for (bool priv : {true, false}) {
        std::string text = "{\"keys\":[";
        for (Alg alg : algs) {
            if (alg != algs[0]) {
                text += ',';
            }
            text += jwk_text(pick(*e, alg), alg_name(alg), alg_name(alg), priv);
        }
        text += "]}";
        (priv ? e->private_set : e->public_set) = load_set(text);
    }
    return e;
}

// Returns 0 on success and 1 on failure, so typical_builder can chain calls with || and die on the
// first one that fails.
int set_str(jwt_builder_t *b, const char *name, const char *value) {
    jwt_value_t v{};
    v.type = JWT_VALUE_STR;
    v.name = name;
    v.str_val = value;
    v.replace = 1;
    return jwt_builder_claim_set(b, &v) == JWT_VALUE_ERR_NONE ? 0 : 1;
}

} // namespace

Env &env() {
    // Made on first use; every benchmark after that shares the same keys and sets.
    static Env *e = make_env();
    return *e;
}

const BenchKey &key_for(Alg alg) {
    return pick(env(), alg);
}

jwt_alg_t quillon_alg(Alg alg) {
    return jwt_str_alg(alg_name(alg));
}

jwt_builder_t *typical_builder() {
    jwt_builder_t *b = jwt_builder_new();
    // Four string claims and an exp offset of 3600; any failure aborts.
    if (!b || set_str(b, "sub", "user-7f3a9c21-4b8e-4d2a-9e61-0c5d8b7a3f12") ||
        set_str(b, "iss", "https://auth.example.com/") ||
        set_str(b, "aud", "https://api.example.com") ||
        set_str(b, "scope", "openid profile email read:messages write:messages offline_access") ||
        jwt_builder_time_offset(b, JWT_CLAIM_EXP, 3600)) {
        die("builder");
    }
    return b;
}

void counting_hooks(bool on) {
    if (on) {
        // Off passes null for both functions, so the counting functions are no longer given to the
        // library.
        jwt_set_alloc(hook_malloc, hook_free);
    } else {
        jwt_set_alloc(nullptr, nullptr);
    }
}

long openssl_allocs() {
    return g_openssl_allocs.load(std::memory_order_relaxed);
}
long hook_allocs() {
    return g_hook_allocs.load(std::memory_order_relaxed);
}

void report_allocs(benchmark::State &state, const AllocCounts &quillon,
                   const AllocCounts &baseline) {
    // The library side reports its own hook count and its OpenSSL count; the baseline reports only
    // its OpenSSL count.
    state.counters["allocs"] = static_cast<double>(quillon.hooks);
    state.counters["ossl_allocs"] = static_cast<double>(quillon.openssl);
    state.counters["base_ossl_allocs"] = static_cast<double>(baseline.openssl);
}

void register_jws_benchmarks();
void register_jwks_benchmarks();
void register_jwe_benchmarks();
void register_import_benchmarks();

} // namespace bench

int main(int argc, char **argv) {
    // Before OpenSSL allocates anything, so that its allocations are counted.
    if (CRYPTO_set_mem_functions(bench::ossl_malloc, bench::ossl_realloc, bench::ossl_free) != 1) {
        // CRYPTO_set_mem_functions refuses once OpenSSL has allocated; the run goes on and the
        // OpenSSL counters stay at zero.
        std::fprintf(stderr, "bench: OpenSSL allocations will not be counted\n");
    }
    benchmark::Initialize(&argc, argv);
    // Flags the benchmark library did not consume end the program with 1 before any benchmark
    // runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    bench::register_jws_benchmarks();
    bench::register_jwks_benchmarks();
    bench::register_jwe_benchmarks();
    bench::register_import_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return bench::g_failed ? 1 : 0;
}
