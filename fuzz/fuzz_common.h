// fuzz_common.h: what the fuzz targets share: the fixed keys and clock, an
// invariant check that libFuzzer reports, base64url and signature checks done
// with OpenSSL directly (never through the library), and a mutator that also
// mutates the bytes behind base64url texts.
#ifndef QUILLON_FUZZ_COMMON_H
#define QUILLON_FUZZ_COMMON_H

#include "fuzz_keys.h"
#include "jwt-private.h"

#include <jansson.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

// A broken invariant is a finding: abort so that libFuzzer saves the input.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond);    \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace fuzz {

// The clock every target reads; the seeds' "exp" and "nbf" are set around it.
constexpr int64_t kNow = 1700000000;

inline void fix_clock() {
    quillon::now_source = [](time_t *t) -> time_t {
        if (t) {
            *t = static_cast<time_t>(kNow);
        }
        return static_cast<time_t>(kNow);
    };
}

// A token input: the checkers read C strings, so it ends at the first NUL.
inline std::string token_of(const uint8_t *data, size_t size) {
    const char *text = size ? reinterpret_cast<const char *>(data) : "";
    return std::string(text, strnlen(text, size));
}

// Owning pointers for what the harnesses make.
struct JwksDeleter {
    void operator()(jwks_t *p) const { jwks_free(p); }
};
using Jwks = std::unique_ptr<jwks_t, JwksDeleter>;
struct CheckerDeleter {
    void operator()(jwt_checker_t *p) const { jwt_checker_free(p); }
};
using Checker = std::unique_ptr<jwt_checker_t, CheckerDeleter>;
struct TextDeleter {
    void operator()(char *p) const { __jwt_freemem(p); }
};
using Text = std::unique_ptr<char, TextDeleter>;
struct JanssonDeleter {
    void operator()(json_t *p) const { json_decref(p); }
};
using JsonDoc = std::unique_ptr<json_t, JanssonDeleter>;
struct PkeyDeleter {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A key set that must load without any error (the fixed keys).
inline Jwks load_keys(const char *text) {
    Jwks set(jwks_create(text));
    FUZZ_CHECK(set && jwks_error_any(set.get()) == 0);
    return set;
}

inline Pkey load_pem(const char *pem) {
    BIO *bio = BIO_new_mem_buf(pem, -1);
    Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    FUZZ_CHECK(key);
    return key;
}

// ---------------------------------------------------------------------------
// base64url, written apart from the library's coder
// ---------------------------------------------------------------------------

inline int b64url_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '-' ? 62 : c == '_' ? 63 : -1;
}

inline bool is_b64url_char(unsigned char c) {
    return b64url_value(c) >= 0;
}

// Decodes unpadded base64url; the unused low bits of the last character are
// dropped. Nothing for a character outside the alphabet or a length of 4n+1.
inline std::optional<std::string> b64url_decode(const std::string &text) {
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        int v = b64url_value(c);
        if (v < 0) {
            return std::nullopt;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// True when |text| is the one canonical unpadded base64url text of some bytes:
// alphabet only, no length of 4n+1, and no bits set in the unused part.
inline bool b64url_canonical(const std::string &text) {
    if (text.size() % 4 == 1) {
        return false;
    }
    for (unsigned char c : text) {
        if (!is_b64url_char(c)) {
            return false;
        }
    }
    if (text.empty()) {
        return true;
    }
    int last = b64url_value(static_cast<unsigned char>(text.back()));
    size_t rest = text.size() % 4;
    return rest == 0 || (rest == 2 && (last & 0x0F) == 0) || (rest == 3 && (last & 0x03) == 0);
}

inline std::string b64url_encode(const std::string &bytes) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kChars[(acc >> bits) & 0x3F]);
        }
    }
    if (bits > 0) {
        out.push_back(kChars[(acc << (6 - bits)) & 0x3F]);
    }
    return out;
}

// The JSON of a base64url part, parsed by jansson itself; null when either
// step fails.
inline JsonDoc decode_json_part(const std::string &part) {
    auto bytes = b64url_decode(part);
    if (!bytes) {
        return nullptr;
    }
    return JsonDoc(json_loadb(bytes->data(), bytes->size(), JSON_DECODE_ANY, nullptr));
}

inline std::string str_member(const json_t *obj, const char *name) {
    const char *s = json_string_value(json_object_get(obj, name));
    return s ? s : "";
}

// ---------------------------------------------------------------------------
// Signatures, checked with OpenSSL alone
// ---------------------------------------------------------------------------

inline const char *digest_of(const std::string &alg) {
    if (alg == "HS256" || alg == "ES256" || alg == "ES256K" || alg == "RS256" || alg == "PS256") {
        return "SHA256";
    }
    if (alg == "HS384" || alg == "ES384" || alg == "RS384" || alg == "PS384") {
        return "SHA384";
    }
    if (alg == "HS512" || alg == "ES512" || alg == "RS512" || alg == "PS512") {
        return "SHA512";
    }
    return nullptr;
}

// True when |sig| is the HMAC of |input| under |key| with the digest that the
// HS algorithm |alg| names.
inline bool hmac_ok(const std::string &alg, const std::string &key, const std::string &input,
                    const std::string &sig) {
    const char *md = alg.rfind("HS", 0) == 0 ? digest_of(alg) : nullptr;
    if (!md) {
        return false;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t mac_len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, md, nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char *>(input.data()), input.size(), mac,
                   sizeof(mac), &mac_len)) {
        return false;
    }
    return mac_len == sig.size() && std::memcmp(mac, sig.data(), mac_len) == 0;
}

// True when |sig| (JWS form: R||S for ECDSA) is a signature of |input| by
// |key| under the algorithm |alg| (ES*, EdDSA).
inline bool pkey_sig_ok(EVP_PKEY *key, const std::string &alg, const std::string &input,
                        const std::string &sig) {
    std::string checked = sig;
    const EVP_MD *md = nullptr;
    if (alg != "EdDSA") {
        const char *name = alg.rfind("ES", 0) == 0 ? digest_of(alg) : nullptr;
        if (!name || !(md = EVP_get_digestbyname(name))) {
            return false;
        }
        size_t width = (static_cast<size_t>(EVP_PKEY_get_bits(key)) + 7) / 8;
        if (sig.size() != 2 * width) {
            return false;
        }
        const auto *raw = reinterpret_cast<const unsigned char *>(sig.data());
        ECDSA_SIG *ecsig = ECDSA_SIG_new();
        BIGNUM *r = BN_bin2bn(raw, static_cast<int>(width), nullptr);
        BIGNUM *s = BN_bin2bn(raw + width, static_cast<int>(width), nullptr);
        ECDSA_SIG_set0(ecsig, r, s);
        unsigned char *der = nullptr;
        int der_len = i2d_ECDSA_SIG(ecsig, &der);
        ECDSA_SIG_free(ecsig);
        if (der_len <= 0) {
            return false;
        }
        checked.assign(reinterpret_cast<char *>(der), static_cast<size_t>(der_len));
        OPENSSL_free(der);
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(
                  ctx, reinterpret_cast<const unsigned char *>(checked.data()), checked.size(),
                  reinterpret_cast<const unsigned char *>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The "exp" and "nbf" of claims the checker accepted must hold at kNow, with
// the leeway given: an expired or premature token must never pass.
inline void check_times(const json_t *claims, int64_t exp_leeway) {
    const json_t *exp = json_object_get(claims, "exp");
    if (exp) {
        FUZZ_CHECK(json_is_integer(exp));
        FUZZ_CHECK(json_integer_value(exp) > kNow - exp_leeway);
    }
    const json_t *nbf = json_object_get(claims, "nbf");
    if (nbf) {
        FUZZ_CHECK(json_is_integer(nbf));
        FUZZ_CHECK(json_integer_value(nbf) <= kNow);
    }
}

// ---------------------------------------------------------------------------
// Mutation through base64url
// ---------------------------------------------------------------------------

// Half of the time libFuzzer's own mutation of the whole input; otherwise one
// run of base64url characters (a token part, a "protected" or "payload" text)
// is decoded, its bytes mutated and the run encoded again, so that mutations
// reach the JSON inside the encoding.
inline size_t mutate_through_b64url(uint8_t *data, size_t size, size_t max_size,
                                    unsigned int seed) {
    std::minstd_rand rng(seed);
    if (rng() % 2 == 0) {
        return LLVMFuzzerMutate(data, size, max_size);
    }
    std::vector<std::pair<size_t, size_t>> runs; // start, length
    for (size_t i = 0; i < size;) {
        size_t j = i;
        while (j < size && is_b64url_char(data[j])) {
            j++;
        }
        if (j - i >= 4) {
            runs.emplace_back(i, j - i);
        }
        i = j + 1;
    }
    if (runs.empty()) {
        return LLVMFuzzerMutate(data, size, max_size);
    }
    auto [start, len] = runs[rng() % runs.size()];
    if (len % 4 == 1) {
        len--; // a lone last character holds no byte; leave it as it is
    }
    auto decoded = b64url_decode(std::string(reinterpret_cast<char *>(data) + start, len));
    if (!decoded) {
        return LLVMFuzzerMutate(data, size, max_size);
    }
    std::string bytes = *decoded;
    size_t room = bytes.size() * 2 + 64;
    bytes.resize(room);
    size_t n = LLVMFuzzerMutate(reinterpret_cast<uint8_t *>(&bytes[0]), decoded->size(), room);
    bytes.resize(n);
    std::string encoded = b64url_encode(bytes);
    size_t new_size = size - len + encoded.size();
    if (new_size > max_size) {
        return LLVMFuzzerMutate(data, size, max_size);
    }
    std::memmove(data + start + encoded.size(), data + start + len, size - start - len);
    std::memcpy(data + start, encoded.data(), encoded.size());
    return new_size;
}

} // namespace fuzz

// Targets whose input holds base64url texts use the mutator above. The unit
// tests replay the corpora through the targets without libFuzzer, and so
// without the mutator (QUILLON_FUZZ_REPLAY).
#ifdef QUILLON_FUZZ_REPLAY
#define FUZZ_MUTATE_THROUGH_B64URL
#else
#define FUZZ_MUTATE_THROUGH_B64URL                                                                 \
    extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,         \
                                              unsigned int seed) {                                 \
        return fuzz::mutate_through_b64url(data, size, max_size, seed);                            \
    }
#endif

#endif
