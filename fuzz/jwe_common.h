// jwe_common.h: what the JWE targets share: a checker for each key
// management family, a decryption done with OpenSSL alone (never through the
// library) that says what each checker must answer, and a count of the work
// one decryption costs.
#ifndef QUILLON_FUZZ_JWE_COMMON_H
#define QUILLON_FUZZ_JWE_COMMON_H

#include "fuzz_common.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>

namespace fuzz {

struct JweCheckerDeleter {
    void operator()(jwe_checker_t *p) const { jwe_checker_free(p); }
};
using JweChecker = std::unique_ptr<jwe_checker_t, JweCheckerDeleter>;
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

constexpr char kDecryptFailed[] = "JWE authentication/decryption failed";

// ---------------------------------------------------------------------------
// Keys and checkers
// ---------------------------------------------------------------------------

enum JweKey { kKeyDir, kKeyAesKw, kKeyGcmKw, kKeyPbes2, kKeyRsa, kKeyP256, kKeyX25519, kKeyCount };

inline std::string oct_jwk(const char *secret) {
    return R"({"kty":"oct","k":")" + b64url_encode(secret) + R"("})";
}

// Each key as the library holds it, and as OpenSSL holds it for the
// harness: the secret bytes of "oct" keys, the private key of the others.
struct JweKeys {
    Jwks sets[kKeyCount];
    Pkey pkeys[kKeyCount];
    std::string secrets[kKeyCount];

    JweKeys() {
        const char *secret[] = {kDirSecret, kAesKwSecret, kGcmKwSecret, kPbes2Password};
        for (int i = kKeyDir; i <= kKeyPbes2; i++) {
            secrets[i] = secret[i];
            sets[i] = load_keys(oct_jwk(secret[i]).c_str());
        }
        const std::pair<const char *, const char *> pairs[] = {
            {kRsaPrivateJwk, kRsaPrivatePem},
            {kEcPrivateJwk, kEcPrivatePem},
            {kX25519PrivateJwk, kX25519PrivatePem}};
        for (int i = kKeyRsa; i < kKeyCount; i++) {
            sets[i] = load_keys(pairs[i - kKeyRsa].first);
            BIO *bio = BIO_new_mem_buf(pairs[i - kKeyRsa].second, -1);
            pkeys[i].reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
            BIO_free(bio);
            FUZZ_CHECK(pkeys[i]);
        }
    }
    const jwk_item_t *item(int key) const { return jwks_item_get(sets[key].get(), 0); }
};

inline const JweKeys &jwe_keys() {
    static const JweKeys keys;
    return keys;
}

enum class Km { kDir, kAesKw, kGcmKw, kRsaOaep256, kEcdhEs, kEcdhEsKw, kPbes2 };

// One checker under test. The header texts are written out here rather than
// asked of the library.
struct JweCase {
    const char *name;
    Km km;
    const char *alg;
    const char *enc;
    jwe_alg_t alg_id;
    jwe_enc_t enc_id;
    JweKey key;
};

constexpr JweCase kJweCases[] = {
    {"dir", Km::kDir, "dir", "A128GCM", JWE_ALG_DIR, JWE_ENC_A128GCM, kKeyDir},
    {"a128kw", Km::kAesKw, "A128KW", "A128CBC-HS256", JWE_ALG_A128KW, JWE_ENC_A128CBC_HS256,
     kKeyAesKw},
    {"a128gcmkw", Km::kGcmKw, "A128GCMKW", "A192GCM", JWE_ALG_A128GCMKW, JWE_ENC_A192GCM,
     kKeyGcmKw},
    {"rsa-oaep-256", Km::kRsaOaep256, "RSA-OAEP-256", "A256GCM", JWE_ALG_RSA_OAEP_256,
     JWE_ENC_A256GCM, kKeyRsa},
    {"ecdh-es-p256", Km::kEcdhEs, "ECDH-ES", "A128GCM", JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, kKeyP256},
    {"ecdh-es-x25519", Km::kEcdhEs, "ECDH-ES", "A256CBC-HS512", JWE_ALG_ECDH_ES,
     JWE_ENC_A256CBC_HS512, kKeyX25519},
    {"ecdh-es-a128kw-p256", Km::kEcdhEsKw, "ECDH-ES+A128KW", "A192CBC-HS384",
     JWE_ALG_ECDH_ES_A128KW, JWE_ENC_A192CBC_HS384, kKeyP256},
    {"ecdh-es-a128kw-x25519", Km::kEcdhEsKw, "ECDH-ES+A128KW", "A128GCM", JWE_ALG_ECDH_ES_A128KW,
     JWE_ENC_A128GCM, kKeyX25519},
    {"pbes2", Km::kPbes2, "PBES2-HS256+A128KW", "A128CBC-HS256", JWE_ALG_PBES2_HS256_A128KW,
     JWE_ENC_A128CBC_HS256, kKeyPbes2},
};

inline JweChecker new_checker(const JweCase &c) {
    JweChecker checker(jwe_checker_new());
    FUZZ_CHECK(checker);
    FUZZ_CHECK(jwe_checker_setkey(checker.get(), c.alg_id, c.enc_id, jwe_keys().item(c.key)) == 0);
    return checker;
}

// ---------------------------------------------------------------------------
// Work: the library's PBKDF2 and content decryption, counted
// ---------------------------------------------------------------------------

// The most PBES2 iterations a token may ask for, and the most that the
// targets run: a count between the two is judged (it must stay within the
// cap) but answered as a failed derivation, which with a count that no seed
// was made with is what the real one ends in too.
constexpr int64_t kPbes2MaxCount = 100000;
constexpr int64_t kPbes2RunCount = 1000;

struct Work {
    int pbkdf2_calls = 0;
    int decrypt_calls = 0;
    size_t decrypt_bytes = 0;
};

inline Work &work() {
    static Work w;
    return w;
}

inline int counted_pbkdf2(int bits, const char *password, size_t password_len,
                          const unsigned char *salt, size_t salt_len, int iterations,
                          unsigned char *out, size_t out_len) {
    work().pbkdf2_calls++;
    FUZZ_CHECK(iterations >= 1 && iterations <= kPbes2MaxCount);
    if (iterations > kPbes2RunCount) {
        return 1;
    }
    return jwt_openssl_ops.pbkdf2(bits, password, password_len, salt, salt_len, iterations, out,
                                  out_len);
}

// A content decryption slot (AES-GCM or AES-CBC-HMAC-SHA2), counted.
template <decltype(&jwt_crypto_ops_t::decrypt_aes_gcm) Slot>
int counted_decrypt(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                    const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                    size_t aad_len, const unsigned char *ct, size_t ct_len,
                    const unsigned char *tag, size_t tag_len, unsigned char **out,
                    size_t *out_len) {
    work().decrypt_calls++;
    work().decrypt_bytes += ct_len;
    return (jwt_openssl_ops.*Slot)(enc, key, key_len, iv, iv_len, aad, aad_len, ct, ct_len, tag,
                                   tag_len, out, out_len);
}

// While it lives, the library runs on the OpenSSL table with those three
// slots counted (they serve every "oct" key and all content decryption).
class CountedOps {
  public:
    CountedOps() : saved_(jwt_ops) {
        static const jwt_crypto_ops_t counted = [] {
            jwt_crypto_ops_t ops = jwt_openssl_ops;
            ops.pbkdf2 = counted_pbkdf2;
            ops.decrypt_aes_gcm = counted_decrypt<&jwt_crypto_ops_t::decrypt_aes_gcm>;
            ops.decrypt_aes_cbc_hmac = counted_decrypt<&jwt_crypto_ops_t::decrypt_aes_cbc_hmac>;
            return ops;
        }();
        jwt_ops = &counted;
    }
    ~CountedOps() { jwt_ops = saved_; }
    CountedOps(const CountedOps &) = delete;
    CountedOps &operator=(const CountedOps &) = delete;

  private:
    const jwt_crypto_ops_t *saved_;
};

// ---------------------------------------------------------------------------
// One decryption through the library
// ---------------------------------------------------------------------------

struct Opened {
    bool ok = false;
    std::string plaintext;
    std::string message;
    bool has_aad = false;
    std::string aad;
    bool operator==(const Opened &o) const {
        return ok == o.ok && plaintext == o.plaintext && message == o.message &&
               has_aad == o.has_aad && aad == o.aad;
    }
};

// Decrypts |token| with a new checker of |c| (compact reader or
// jwe_checker_decrypt_all) and checks what holds for every outcome: error
// state and result agree, the plaintext is NUL-terminated, the AAD is kept
// only by a success, and the work stays within the token's length (one
// PBKDF2 at most, within the cap; content and AES-GCM key decryption over no
// more bytes than the token has).
inline Opened decrypt(const JweCase &c, const std::string &token, bool all) {
    JweChecker checker = new_checker(c);
    work() = Work();
    size_t len = SIZE_MAX;
    char *out = all ? jwe_checker_decrypt_all(checker.get(), token.c_str(), &len)
                    : jwe_checker_decrypt(checker.get(), token.c_str(), &len);
    FUZZ_CHECK(work().pbkdf2_calls <= 1 && work().decrypt_calls <= 2);
    FUZZ_CHECK(work().decrypt_bytes <= token.size());
    Opened r;
    r.ok = out != nullptr;
    FUZZ_CHECK(jwe_checker_error(checker.get()) == (r.ok ? 0 : 1));
    const char *msg = jwe_checker_error_msg(checker.get());
    FUZZ_CHECK(msg && (msg[0] == '\0') == r.ok);
    r.message = msg;
    size_t aad_len = SIZE_MAX;
    const unsigned char *aad = jwe_checker_get_aad(checker.get(), &aad_len);
    if (!r.ok) {
        FUZZ_CHECK(len == SIZE_MAX);
        FUZZ_CHECK(!aad && aad_len == 0);
        return r;
    }
    FUZZ_CHECK(len != SIZE_MAX && out[len] == '\0');
    r.plaintext.assign(out, len);
    __jwt_freemem(out);
    r.has_aad = aad != nullptr;
    if (aad) {
        r.aad.assign(reinterpret_cast<const char *>(aad), aad_len);
    }
    return r;
}

// ---------------------------------------------------------------------------
// Decryption with OpenSSL alone
// ---------------------------------------------------------------------------

// What a checker must answer: the plaintext; the one message that tells a
// wrong key from a damaged ciphertext no more than from a wrong tag; or a
// refusal, whatever its message.
enum class Verdict { kOpened, kAuthFailed, kRefused };

struct Outcome {
    Verdict verdict;
    std::string plaintext;
};

inline void expect(const Outcome &o, const Opened &r) {
    switch (o.verdict) {
    case Verdict::kOpened:
        FUZZ_CHECK(r.ok && r.plaintext == o.plaintext);
        break;
    case Verdict::kAuthFailed:
        FUZZ_CHECK(!r.ok && r.message == kDecryptFailed);
        break;
    case Verdict::kRefused:
        FUZZ_CHECK(!r.ok);
        break;
    }
}

struct EncParams {
    const char *name;
    bool gcm;
    size_t cek_len;
    size_t iv_len;
    size_t tag_len;
    const char *hmac; // CBC: the digest of the MAC
};

constexpr EncParams kEncs[] = {
    {"A128GCM", true, 16, 12, 16, nullptr},         {"A192GCM", true, 24, 12, 16, nullptr},
    {"A256GCM", true, 32, 12, 16, nullptr},         {"A128CBC-HS256", false, 32, 16, 16, "SHA256"},
    {"A192CBC-HS384", false, 48, 16, 24, "SHA384"}, {"A256CBC-HS512", false, 64, 16, 32, "SHA512"},
};

inline const EncParams &enc_params(const char *name) {
    for (const EncParams &p : kEncs) {
        if (std::strcmp(p.name, name) == 0) {
            return p;
        }
    }
    std::abort();
}

// The bytes of a strict (canonical, unpadded) base64url text.
inline std::optional<std::string> strict_decode(const std::string &text) {
    return b64url_canonical(text) ? b64url_decode(text) : std::nullopt;
}

inline const unsigned char *u8(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

inline const EVP_CIPHER *aes_cipher(size_t key_len, const char *mode) {
    std::string name = "AES-" + std::to_string(key_len * 8) + "-" + mode;
    return EVP_get_cipherbyname(name.c_str());
}

// RFC 3394 key unwrap.
inline std::optional<std::string> aes_unwrap(const std::string &kek, const std::string &in) {
    const EVP_CIPHER *cipher = aes_cipher(kek.size(), "WRAP");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::string out(in.size() + 16, '\0');
    int n = 0;
    int m = 0;
    if (!cipher || !ctx) {
        return std::nullopt;
    }
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, u8(kek), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(&out[0]), &n, u8(in),
                          static_cast<int>(in.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(&out[n]), &m) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(n + m));
    return out;
}

inline std::optional<std::string> gcm_decrypt(const std::string &key, const std::string &iv,
                                              const std::string &aad, const std::string &ct,
                                              const std::string &tag) {
    const EVP_CIPHER *cipher = aes_cipher(key.size(), "GCM");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::string out(ct.size() + 16, '\0');
    int n = 0;
    int m = 0;
    int ignored = 0;
    if (!cipher || !ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                            nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(iv)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &ignored, u8(aad), static_cast<int>(aad.size())) !=
            1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(&out[0]), &n, u8(ct),
                          static_cast<int>(ct.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            const_cast<char *>(tag.data())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(&out[n]), &m) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// RFC 7518 section 5.2: MAC key, then encryption key; the tag is the first
// half of HMAC(AAD || IV || ciphertext || AAD length in bits).
inline std::optional<std::string> cbc_hmac_decrypt(const EncParams &p, const std::string &key,
                                                   const std::string &iv, const std::string &aad,
                                                   const std::string &ct, const std::string &tag) {
    size_t half = key.size() / 2;
    std::string mac_input = aad + iv + ct;
    uint64_t al = static_cast<uint64_t>(aad.size()) * 8;
    for (int shift = 56; shift >= 0; shift -= 8) {
        mac_input.push_back(static_cast<char>((al >> shift) & 0xFF));
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t mac_len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, p.hmac, nullptr, key.data(), half, u8(mac_input),
                   mac_input.size(), mac, sizeof(mac), &mac_len) ||
        tag.size() != half || CRYPTO_memcmp(mac, tag.data(), half) != 0) {
        return std::nullopt;
    }
    const EVP_CIPHER *cipher = aes_cipher(half, "CBC");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::string out(ct.size() + 16, '\0');
    int n = 0;
    int m = 0;
    if (!cipher || !ctx ||
        EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, u8(key) + half, u8(iv)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(&out[0]), &n, u8(ct),
                          static_cast<int>(ct.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(&out[n]), &m) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(n + m));
    return out;
}

inline std::optional<std::string> rsa_oaep256_decrypt(EVP_PKEY *key, const std::string &in) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, u8(in), in.size()) != 1) {
        return std::nullopt;
    }
    std::string out(len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(&out[0]), &len, u8(in),
                         in.size()) != 1) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// The public key of an "epk" for a recipient key on P-256 or X25519, as
// OpenSSL reads it from a SubjectPublicKeyInfo put together here; null when
// the "epk" names no such key.
inline Pkey epk_peer(const json_t *epk, bool x25519) {
    std::string kty = str_member(epk, "kty");
    std::string crv = str_member(epk, "crv");
    const json_t *x = json_object_get(epk, "x");
    const json_t *y = json_object_get(epk, "y");
    if (!json_is_object(epk) || !json_is_string(json_object_get(epk, "kty")) ||
        !json_is_string(json_object_get(epk, "crv")) || !json_is_string(x) ||
        (!x25519 && !json_is_string(y)) || kty != (x25519 ? "OKP" : "EC") ||
        crv != (x25519 ? "X25519" : "P-256")) {
        return nullptr;
    }
    auto xb = strict_decode(json_string_value(x));
    auto yb = x25519 ? std::optional<std::string>("") : strict_decode(json_string_value(y));
    if (!xb || !yb || xb->size() != 32 || (!x25519 && yb->size() != 32)) {
        return nullptr;
    }
    // SubjectPublicKeyInfo headers of an X25519 key and of an uncompressed
    // P-256 point.
    static const unsigned char kX25519Spki[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                0x2b, 0x65, 0x6e, 0x03, 0x21, 0x00};
    static const unsigned char kP256Spki[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
    std::string der =
        x25519 ? std::string(reinterpret_cast<const char *>(kX25519Spki), sizeof(kX25519Spki))
               : std::string(reinterpret_cast<const char *>(kP256Spki), sizeof(kP256Spki));
    der += *xb + *yb;
    const unsigned char *p = u8(der);
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// The shared secret of |own| and |peer|; nothing for an all-zero one, which
// an X25519 peer of small order gives and anyone can compute.
inline std::optional<std::string> ecdh_secret(EVP_PKEY *own, EVP_PKEY *peer) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
        return std::nullopt;
    }
    std::string z(len, '\0');
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char *>(&z[0]), &len) != 1) {
        return std::nullopt;
    }
    z.resize(len);
    if (z.find_first_not_of('\0') == std::string::npos) {
        return std::nullopt;
    }
    return z;
}

inline void put_be32(std::string *s, size_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        s->push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

// The decoded "apu" or "apv" of a header; empty when absent, not a string or
// not base64url.
inline std::string party_info(const json_t *header, const char *name) {
    const char *text = json_string_value(json_object_get(header, name));
    auto bytes = text ? strict_decode(text) : std::nullopt;
    return bytes ? *bytes : "";
}

// The Concat KDF of RFC 7518 section 4.6.2 with SHA-256, as many rounds as
// |len| needs.
inline std::string concat_kdf(const std::string &z, const std::string &algorithm_id,
                              const std::string &apu, const std::string &apv, size_t len) {
    std::string other;
    put_be32(&other, algorithm_id.size());
    other += algorithm_id;
    put_be32(&other, apu.size());
    other += apu;
    put_be32(&other, apv.size());
    other += apv;
    put_be32(&other, len * 8);
    std::string key;
    for (size_t round = 1; key.size() < len; round++) {
        std::string input;
        put_be32(&input, round);
        input += z + other;
        unsigned char md[32];
        unsigned int md_len = 0;
        FUZZ_CHECK(EVP_Digest(input.data(), input.size(), md, &md_len, EVP_sha256(), nullptr));
        key.append(reinterpret_cast<char *>(md), md_len);
    }
    key.resize(len);
    return key;
}

// The key ECDH-ES derives for |key| from |header| ("epk", "apu", "apv").
inline std::optional<std::string> ecdh_derive(JweKey key, const json_t *header,
                                              const std::string &algorithm_id, size_t len) {
    Pkey peer = epk_peer(json_object_get(header, "epk"), key == kKeyX25519);
    auto z = peer ? ecdh_secret(jwe_keys().pkeys[key].get(), peer.get()) : std::nullopt;
    if (!z) {
        return std::nullopt;
    }
    return concat_kdf(*z, algorithm_id, party_info(header, "apu"), party_info(header, "apv"), len);
}

inline std::optional<std::string> pbes2_unwrap(const JweCase &c, const json_t *header,
                                               const std::string &ek) {
    const json_t *p2c = json_object_get(header, "p2c");
    const char *p2s = json_string_value(json_object_get(header, "p2s"));
    auto salt = p2s ? strict_decode(p2s) : std::nullopt;
    if (!json_is_integer(p2c) || json_integer_value(p2c) < 1 ||
        json_integer_value(p2c) > kPbes2MaxCount || !salt || salt->size() < 8 ||
        json_integer_value(p2c) > kPbes2RunCount) {
        return std::nullopt;
    }
    std::string full = std::string(c.alg) + '\0' + *salt;
    const std::string &password = jwe_keys().secrets[c.key];
    unsigned char kek[16];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), u8(full),
                          static_cast<int>(full.size()), static_cast<int>(json_integer_value(p2c)),
                          EVP_sha256(), sizeof(kek), kek) != 1) {
        return std::nullopt;
    }
    return aes_unwrap(std::string(reinterpret_cast<char *>(kek), sizeof(kek)), ek);
}

inline std::optional<std::string> gcmkw_unwrap(const JweCase &c, const json_t *header,
                                               const std::string &ek) {
    const char *iv = json_string_value(json_object_get(header, "iv"));
    const char *tag = json_string_value(json_object_get(header, "tag"));
    auto ivb = iv ? strict_decode(iv) : std::nullopt;
    auto tagb = tag ? strict_decode(tag) : std::nullopt;
    if (!ivb || !tagb || ivb->size() != 12 || tagb->size() != 16) {
        return std::nullopt;
    }
    return gcm_decrypt(jwe_keys().secrets[c.key], *ivb, "", ek, *tagb);
}

// One recipient's share of a token, as the harness read it.
struct Sealed {
    const json_t *header = nullptr; // its JOSE header
    std::string protected_b64;
    std::optional<std::string> aad_b64;
    std::string encrypted_key;
    std::string iv;
    std::string ciphertext;
    std::string tag;
};

// Key recovery and content decryption for |c|, once the header's "alg" and
// "enc" were found to be the checker's.
inline Outcome open_sealed(const JweCase &c, const Sealed &s) {
    const EncParams &enc = enc_params(c.enc);
    const Outcome refused{Verdict::kRefused, ""};
    const Outcome auth_failed{Verdict::kAuthFailed, ""};
    bool has_ek = !s.encrypted_key.empty();
    std::optional<std::string> cek;
    if (c.km == Km::kDir || c.km == Km::kEcdhEs) {
        if (has_ek) {
            return refused;
        }
        cek = c.km == Km::kDir ? jwe_keys().secrets[c.key]
                               : ecdh_derive(c.key, s.header, c.enc, enc.cek_len);
        if (!cek) {
            return refused; // an "epk" that gives no key is no silent failure
        }
    } else {
        if (!has_ek) {
            return refused;
        }
        std::optional<std::string> kek;
        if (c.km == Km::kEcdhEsKw && !(kek = ecdh_derive(c.key, s.header, c.alg, 16))) {
            return refused;
        }
        auto ek = strict_decode(s.encrypted_key);
        if (ek && !ek->empty()) {
            switch (c.km) {
            case Km::kAesKw:
                cek = aes_unwrap(jwe_keys().secrets[c.key], *ek);
                break;
            case Km::kEcdhEsKw:
                cek = aes_unwrap(*kek, *ek);
                break;
            case Km::kGcmKw:
                cek = gcmkw_unwrap(c, s.header, *ek);
                break;
            case Km::kRsaOaep256:
                cek = rsa_oaep256_decrypt(jwe_keys().pkeys[c.key].get(), *ek);
                break;
            case Km::kPbes2:
                cek = pbes2_unwrap(c, s.header, *ek);
                break;
            default:
                break;
            }
        }
    }
    auto iv = strict_decode(s.iv);
    auto ct = strict_decode(s.ciphertext);
    auto tag = strict_decode(s.tag);
    if (!iv || !ct || !tag || iv->empty() || tag->empty()) {
        return refused;
    }
    if (!cek || cek->size() != enc.cek_len || iv->size() != enc.iv_len ||
        tag->size() != enc.tag_len) {
        return auth_failed;
    }
    std::string aad = s.protected_b64 + (s.aad_b64 ? "." + *s.aad_b64 : "");
    auto pt = enc.gcm ? gcm_decrypt(*cek, *iv, aad, *ct, *tag)
                      : cbc_hmac_decrypt(enc, *cek, *iv, aad, *ct, *tag);
    return pt ? Outcome{Verdict::kOpened, *pt} : auth_failed;
}

// A header's JSON as the checker reads it: strict base64url, at least one
// byte, a JSON object without duplicate names.
inline JsonDoc read_header(const std::string &part) {
    auto bytes = strict_decode(part);
    if (!bytes || bytes->empty()) {
        return nullptr;
    }
    JsonDoc doc(json_loadb(bytes->data(), bytes->size(), JSON_DECODE_ANY | JSON_REJECT_DUPLICATES,
                           nullptr));
    return json_is_object(doc.get()) ? std::move(doc) : nullptr;
}

// Neither "zip" (content handed out still compressed) nor "crit" (no
// critical parameter is understood).
inline bool no_zip_no_crit(const json_t *header) {
    return !json_object_get(header, "zip") && !json_object_get(header, "crit");
}

// The five parts of a compact token, or nothing unless there are exactly
// five.
inline std::optional<std::vector<std::string>> compact_parts(const std::string &token) {
    std::vector<std::string> parts(1);
    for (char ch : token) {
        if (ch == '.') {
            parts.emplace_back();
        } else {
            parts.back().push_back(ch);
        }
    }
    return parts.size() == 5 ? std::optional<std::vector<std::string>>(parts) : std::nullopt;
}

inline Outcome oracle_compact(const JweCase &c, const std::string &token) {
    const Outcome refused{Verdict::kRefused, ""};
    auto parts = compact_parts(token);
    JsonDoc header = parts ? read_header((*parts)[0]) : nullptr;
    if (!header || !no_zip_no_crit(header.get()) ||
        !json_is_string(json_object_get(header.get(), "alg")) ||
        !json_is_string(json_object_get(header.get(), "enc")) ||
        str_member(header.get(), "alg") != c.alg || str_member(header.get(), "enc") != c.enc) {
        return refused;
    }
    const auto &p = *parts;
    Sealed s{header.get(), p[0], std::nullopt, p[1], p[2], p[3], p[4]};
    return open_sealed(c, s);
}

// One input of a token target: the token, when it is of the serializations
// the target takes (JSON or compact), checked against every checker with
// the work counted.
template <class Check>
int check_jwe_input(const uint8_t *data, size_t size, bool json, Check check) {
    std::string token = token_of(data, size);
    if (quillon::starts_json(token.c_str()) != json) {
        return 0; // the other target's
    }
    CountedOps counted;
    for (const JweCase &c : kJweCases) {
        check(c, token);
    }
    return 0;
}

// A JSON document as compact text.
inline std::string dump(const json_t *doc) {
    char *text = json_dumps(doc, JSON_COMPACT);
    FUZZ_CHECK(text);
    std::string s(text);
    free(text);
    return s;
}

} // namespace fuzz

#endif
