// keys.cpp: makes the benchmarks' keys with OpenSSL and writes them as JWKs.
#include "keys.h"

#include "baseline.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

namespace {

// Reports which OpenSSL step failed and aborts, so no caller ever gets a partial key or JWK.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "bench: %s\n", what);
    std::abort();
}

// Reads the named integer parameter, writes it big-endian and encodes it as base64url. A nonzero
// |width| left-pads the bytes to that fixed length. For example, a P-256 "x" whose top byte is
// zero has 31 significant bytes; with width 32 it gets a leading zero byte and encodes to 43
// characters.
std::string bn_member(const EVP_PKEY *pkey, const char *param, size_t width = 0) {
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, param, &bn) != 1) {
        die(param);
    }
    // A |width| of 0 keeps the minimal length, which suits the RSA members.
    size_t len = width ? width : static_cast<size_t>(BN_num_bytes(bn));
    std::string bytes(len, '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(len));
    // BN_clear_free wipes the value before freeing it, since private members such as "d" pass
    // through here too.
    BN_clear_free(bn);
    return b64url(bytes);
}

// Uses OpenSSL's two-call pattern: the first call, with a null buffer, only reports the length;
// the second fills a buffer of that size.
std::string raw_member(const EVP_PKEY *pkey, bool priv) {
    size_t len = 0;
    int ok = priv ? EVP_PKEY_get_raw_private_key(pkey, nullptr, &len)
                  : EVP_PKEY_get_raw_public_key(pkey, nullptr, &len);
    std::string bytes(len, '\0');
    auto *p = reinterpret_cast<unsigned char *>(bytes.data());
    // The && skips the second call when the first failed, so either failure aborts.
    ok = ok && (priv ? EVP_PKEY_get_raw_private_key(pkey, p, &len)
                     : EVP_PKEY_get_raw_public_key(pkey, p, &len));
    if (!ok) {
        die("raw key");
    }
    return b64url(bytes);
}

// Appends ,"name":"value" with a leading comma, so |out| must already hold the opening brace and
// one member.
void add(std::string *out, const char *name, const std::string &value) {
    *out += ",\"";
    *out += name;
    *out += "\":\"";
    *out += value;
    *out += '"';
}

} // namespace

BenchKey make_key(KeyKind kind) {
    BenchKey key{kind, nullptr, {}};
    switch (kind) {
    case KeyKind::kRsa2048:
        key.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
        break;
    case KeyKind::kP256:
        key.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        break;
    case KeyKind::kP384:
        key.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
        break;
    case KeyKind::kEd25519:
        key.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        break;
    case KeyKind::kHmac256:
        // A 32-byte (256-bit) random secret; the function returns here because |pkey| stays null
        // for HMAC.
        key.secret.assign(32, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char *>(key.secret.data()), 32) != 1) {
            die("RAND_bytes");
        }
        return key;
    }
    // EVP_PKEY_Q_keygen returns null on failure, which covers all four asymmetric kinds.
    if (!key.pkey) {
        die("key generation");
    }
    return key;
}

std::string jwk_text(const BenchKey &key, const std::string &kid, const char *alg,
                     bool with_private) {
    const EVP_PKEY *p = key.pkey.get();
    std::string out = "{\"kid\":\"" + kid + "\"";
    if (alg) {
        add(&out, "alg", alg);
    }
    switch (key.kind) {
    case KeyKind::kRsa2048:
        add(&out, "kty", "RSA");
        add(&out, "n", bn_member(p, OSSL_PKEY_PARAM_RSA_N));
        add(&out, "e", bn_member(p, OSSL_PKEY_PARAM_RSA_E));
        if (with_private) {
            add(&out, "d", bn_member(p, OSSL_PKEY_PARAM_RSA_D));
            add(&out, "p", bn_member(p, OSSL_PKEY_PARAM_RSA_FACTOR1));
            add(&out, "q", bn_member(p, OSSL_PKEY_PARAM_RSA_FACTOR2));
            add(&out, "dp", bn_member(p, OSSL_PKEY_PARAM_RSA_EXPONENT1));
            add(&out, "dq", bn_member(p, OSSL_PKEY_PARAM_RSA_EXPONENT2));
            add(&out, "qi", bn_member(p, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
        }
        break;
    case KeyKind::kP256:
    case KeyKind::kP384: {
        // Coordinates and the private scalar are padded to the curve's field size: 32 bytes for
        // P-256, 48 for P-384.
        size_t width = key.kind == KeyKind::kP256 ? 32 : 48;
        add(&out, "kty", "EC");
        add(&out, "crv", key.kind == KeyKind::kP256 ? "P-256" : "P-384");
        add(&out, "x", bn_member(p, OSSL_PKEY_PARAM_EC_PUB_X, width));
        add(&out, "y", bn_member(p, OSSL_PKEY_PARAM_EC_PUB_Y, width));
        if (with_private) {
            add(&out, "d", bn_member(p, OSSL_PKEY_PARAM_PRIV_KEY, width));
        }
        break;
    }
    case KeyKind::kEd25519:
        add(&out, "kty", "OKP");
        add(&out, "crv", "Ed25519");
        add(&out, "x", raw_member(p, false));
        if (with_private) {
            add(&out, "d", raw_member(p, true));
        }
        break;
    case KeyKind::kHmac256:
        add(&out, "kty", "oct");
        // The secret is written whatever |with_private| says, since an "oct" key has no public
        // half.
        add(&out, "k", b64url(key.secret));
        break;
    }
    out += '}';
    return out;
}

} // namespace bench
