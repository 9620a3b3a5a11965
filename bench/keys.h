// keys.h: the benchmarks' keys, made with OpenSSL and kept both as OpenSSL key
// objects (for the baselines) and as JWK texts (for the library).
#ifndef QUILLON_BENCH_KEYS_H
#define QUILLON_BENCH_KEYS_H

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace bench {

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

enum class KeyKind { kRsa2048, kP256, kP384, kEd25519, kHmac256 };

struct BenchKey {
    KeyKind kind;
    Pkey pkey;          // null for an HMAC key
    std::string secret; // the bytes of an HMAC key
};

// A new random key of |kind|.
BenchKey make_key(KeyKind kind);

// The JWK of |key| with "kid" |kid|, "alg" |alg| when not null, and its
// private members when |with_private| (an HMAC key always has its "k").
std::string jwk_text(const BenchKey &key, const std::string &kid, const char *alg,
                     bool with_private);

} // namespace bench

#endif
