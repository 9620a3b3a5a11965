// helpers.h: small fixtures shared by the unit tests.
#ifndef QUILLON_TEST_HELPERS_H
#define QUILLON_TEST_HELPERS_H

#include <gtest/gtest.h>
#include <quillon.h>

#include "jwt-private.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace qtest {

struct FreeMem {
    void operator()(void *p) const { __jwt_freemem(p); }
};
// A text or buffer returned by the library.
using Text = std::unique_ptr<char, FreeMem>;

struct JsonRelease {
    void operator()(jwt_json_t *p) const { jwt_json_release(p); }
};
using Json = std::unique_ptr<jwt_json_t, JsonRelease>;

struct JwksFree {
    void operator()(jwks_t *p) const { jwks_free(p); }
};
using Jwks = std::unique_ptr<jwks_t, JwksFree>;

struct BuilderFree {
    void operator()(jwt_builder_t *p) const { jwt_builder_free(p); }
};
using Builder = std::unique_ptr<jwt_builder_t, BuilderFree>;

struct CheckerFree {
    void operator()(jwt_checker_t *p) const { jwt_checker_free(p); }
};
using Checker = std::unique_ptr<jwt_checker_t, CheckerFree>;

// Fixes the library's clock (quillon::now_source) for one scope.
class ScopedNow {
  public:
    explicit ScopedNow(time_t now) : saved_(quillon::now_source) {
        fixed() = now;
        quillon::now_source = &fake;
    }
    ScopedNow(const ScopedNow &) = delete;
    ScopedNow &operator=(const ScopedNow &) = delete;
    ~ScopedNow() { quillon::now_source = saved_; }

  private:
    static time_t &fixed() {
        static time_t now = 0;
        return now;
    }
    static time_t fake(time_t *out) {
        if (out) {
            *out = fixed();
        }
        return fixed();
    }
    time_t (*saved_)(time_t *);
};

inline std::string data_path(const std::string &name) {
    return std::string(QUILLON_TEST_DATA) + "/" + name;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A key set loaded from a file in tests/data; the test fails unless every
// key of it loads without error.
inline Jwks load_jwks(const std::string &name) {
    Jwks set(jwks_create_fromfile(data_path(name).c_str()));
    EXPECT_TRUE(set) << name;
    if (set) {
        EXPECT_EQ(jwks_error_any(set.get()), 0) << name << ": " << jwks_error_msg(set.get());
    }
    return set;
}

inline std::string serialize(const jwt_json_t *value, int flags) {
    Text text(jwt_json_serialize(value, flags));
    return text ? std::string(text.get()) : std::string("<null>");
}

// The JWK with "kid" |kid| of the JWK Set file |file| in tests/data, as
// compact text.
inline std::string jwk_by_kid(const std::string &file, const char *kid) {
    Json doc(jwt_json_parse_file(data_path(file).c_str(), 0, nullptr));
    jwt_json_t *keys = jwt_json_obj_get(doc.get(), "keys");
    for (size_t i = 0; i < jwt_json_arr_size(keys); i++) {
        jwt_json_t *k = jwt_json_arr_get(keys, i);
        const char *id = jwt_json_str_val(jwt_json_obj_get(k, "kid"));
        if (id && std::string(id) == kid) {
            return serialize(k, JWT_JSON_COMPACT);
        }
    }
    ADD_FAILURE() << file << " has no key " << kid;
    return "{}";
}

// Allocation hooks that count calls and can make the Nth one fail. Install
// with jwt_set_alloc(CountingAlloc::malloc_hook, CountingAlloc::free_hook).
struct CountingAlloc {
    static inline long calls = 0;
    static inline long fail_at = -1; // 0-based index of the failing call; -1 never
    static void *malloc_hook(size_t size) {
        long n = calls++;
        if (fail_at >= 0 && n == fail_at) {
            return nullptr;
        }
        return std::malloc(size);
    }
    static void free_hook(void *p) { std::free(p); }
};

// Installs the counting hooks for one scope and restores the system's after.
class ScopedCountingAlloc {
  public:
    explicit ScopedCountingAlloc(long fail_at = -1) {
        CountingAlloc::calls = 0;
        CountingAlloc::fail_at = fail_at;
        jwt_set_alloc(CountingAlloc::malloc_hook, CountingAlloc::free_hook);
    }
    ~ScopedCountingAlloc() {
        jwt_set_alloc(nullptr, nullptr);
        CountingAlloc::fail_at = -1;
    }
    long calls() const { return CountingAlloc::calls; }
};

// Runs |op| with the Nth allocation failing, for N = 0, 1, ... until it runs
// with no failure left to inject. |op| returns true when it succeeded; each
// run must clean up after itself (the sanitizer run finds leaks). Returns the
// number of allocations of the successful run.
template <class Op> long allocation_failure_sweep(Op op, long limit = 10000) {
    for (long n = 0; n < limit; n++) {
        bool ok;
        long calls;
        {
            ScopedCountingAlloc alloc(n);
            ok = op();
            calls = alloc.calls();
        }
        if (calls <= n) {
            // No allocation was failed: this run must have succeeded.
            if (!ok) {
                ADD_FAILURE() << "operation failed without an injected failure";
            }
            return calls;
        }
    }
    ADD_FAILURE() << "sweep did not finish";
    return -1;
}

} // namespace qtest

#endif
