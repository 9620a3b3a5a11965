// harness.h: what every benchmark shares: the keys and key sets, the typical
// claims, allocation counting, and the interleaved timing of the library
// against its baseline.
#ifndef QUILLON_BENCH_HARNESS_H
#define QUILLON_BENCH_HARNESS_H

#include "baseline.h"
#include "keys.h"

#include <quillon.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace bench {

// The keys, made once per process (an RSA key takes a while).
struct Env {
    BenchKey rsa;
    BenchKey p256;
    BenchKey p384;
    BenchKey ed25519;
    BenchKey hmac;
    jwks_t *private_set = nullptr; // one item per algorithm, kid = algorithm name
    jwks_t *public_set = nullptr;  // the same keys, public members only (HMAC: the secret)
};
Env &env();

const BenchKey &key_for(Alg alg);
jwt_alg_t quillon_alg(Alg alg);

// A builder with the typical claims ("sub", "iss", "aud", "scope", and "iat"
// and "exp" added at generation), about 200 bytes of JSON.
jwt_builder_t *typical_builder();

// Allocations of one call of |op|: through the library's hooks (library and
// JSON layer) and through OpenSSL's allocator.
struct AllocCounts {
    long hooks = 0;
    long openssl = 0;
};
void counting_hooks(bool on);
long openssl_allocs();
long hook_allocs();
template <class Op> AllocCounts count_allocs(Op op) {
    counting_hooks(true);
    long h0 = hook_allocs();
    long o0 = openssl_allocs();
    op();
    AllocCounts c{hook_allocs() - h0, openssl_allocs() - o0};
    counting_hooks(false);
    return c;
}

// Set when a benchmark stopped with an error: the program then fails.
extern bool g_failed;
inline void stop_with_error(benchmark::State &state, const char *what) {
    g_failed = true;
    state.SkipWithError(what);
}

// The median of |v| (which it reorders).
inline double median(std::vector<double> &v) {
    if (v.empty()) {
        return 0;
    }
    size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
    return v[mid];
}

// Runs |quillon| and |baseline| in turn, each in batches of the same number
// of calls, alternating which goes first, so that whatever else the machine
// does falls on both alike. The iteration time is the library's batch; the
// counters say the library's and the baseline's median time per call, and
// "ratio", the library's throughput over the baseline's (the ratio of the
// medians: a batch that another process interrupted does not move it). Each
// callable returns false on failure, which stops the benchmark with an error.
template <class Q, class B> void run_paired(benchmark::State &state, Q quillon, B baseline) {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    // A batch long enough (about 50 us) that reading the clock costs nothing.
    auto t0 = Clock::now();
    if (!quillon() || !baseline()) {
        stop_with_error(state, "operation failed");
        return;
    }
    double once = seconds(t0, Clock::now());
    int batch = static_cast<int>(std::clamp(std::ceil(50e-6 / std::max(once, 1e-9)), 1.0, 256.0));
    auto run = [&](auto &op, double *total) {
        auto start = Clock::now();
        for (int i = 0; i < batch; i++) {
            if (!op()) {
                return false;
            }
        }
        double s = seconds(start, Clock::now());
        *total += s;
        return true;
    };
    std::vector<double> tq;
    std::vector<double> tb;
    bool quillon_first = true;
    for (auto _ : state) {
        double q = 0;
        double b = 0;
        bool ok = quillon_first ? run(quillon, &q) && run(baseline, &b)
                                : run(baseline, &b) && run(quillon, &q);
        if (!ok) {
            stop_with_error(state, "operation failed");
            return;
        }
        quillon_first = !quillon_first;
        tq.push_back(q);
        tb.push_back(b);
        state.SetIterationTime(q);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    double mq = median(tq);
    double mb = median(tb);
    state.counters["ratio"] = mq > 0 ? mb / mq : 0;
    state.counters["quillon_us"] = mq / batch * 1e6;
    state.counters["baseline_us"] = mb / batch * 1e6;
    state.counters["batch"] = batch;
}

void report_allocs(benchmark::State &state, const AllocCounts &quillon,
                   const AllocCounts &baseline);

} // namespace bench

#endif
