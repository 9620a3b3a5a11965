// jwe_baseline.h: what a JWE implementation cannot avoid doing, written with
// OpenSSL directly and no JSON library: random CEK and IV, the key
// management primitive, the content cipher, base64url of the parts and the
// joins. Every cipher, digest and key context that a fixed key allows is
// prepared once. The JWE benchmarks divide the library's time by these.
#ifndef QUILLON_BENCH_JWE_BASELINE_H
#define QUILLON_BENCH_JWE_BASELINE_H

#include "keys.h"

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace bench {

enum class Enc { kA128GCM, kA256GCM, kA128CBC_HS256 };
enum class KeyAlg { kDir, kA128KW, kRsaOaep256, kEcdhEsA128KW };
const char *enc_name(Enc enc);
const char *key_alg_name(KeyAlg alg);

// The content cipher of one "enc", its contexts made once: each call sets
// the key (unless fixed) and the IV, and runs the cipher (and for CBC the
// HMAC, its context keyed per call with the CEK's first half).
class Content {
  public:
    explicit Content(Enc enc);
    ~Content();
    Content(const Content &) = delete;
    Content &operator=(const Content &) = delete;

    size_t cek_len() const;
    size_t iv_len() const;
    size_t tag_len() const;
    // Keys the contexts once with a CEK that never changes ("dir").
    void fix_key(const unsigned char *cek);
    // |cek| null: the fixed key. |out| has room for |len| + 16 bytes.
    bool encrypt(const unsigned char *cek, const unsigned char *iv, const unsigned char *aad,
                 size_t aad_len, const unsigned char *in, size_t len, unsigned char *out,
                 size_t *out_len, unsigned char *tag);
    bool decrypt(const unsigned char *cek, const unsigned char *iv, const unsigned char *aad,
                 size_t aad_len, const unsigned char *in, size_t len, const unsigned char *tag,
                 unsigned char *out, size_t *out_len);

  private:
    bool cbc_tag(const unsigned char *cek, const unsigned char *iv, const unsigned char *aad,
                 size_t aad_len, const unsigned char *ct, size_t ct_len, unsigned char *tag);
    Enc enc_;
    EVP_CIPHER *cipher_ = nullptr;
    EVP_CIPHER_CTX *enc_ctx_ = nullptr;
    EVP_CIPHER_CTX *dec_ctx_ = nullptr;
    EVP_MAC_CTX *mac_ = nullptr;
    bool fixed_ = false;
};

// The public coordinates of an ephemeral P-256 key as base64url texts.
struct Epk {
    char x[48];
    size_t x_len;
    char y[48];
    size_t y_len;
};

// One recipient's key management with a fixed key, its contexts prepared
// once: AES key wrap keyed once, RSA-OAEP-256 contexts set up once, ECDH-ES
// with a key-generation context for P-256, a derivation context of the
// recipient's private key and a from-data context for the sender's point.
class KeyMgmt {
  public:
    KeyMgmt(KeyAlg alg, const BenchKey &key);
    ~KeyMgmt();
    KeyMgmt(const KeyMgmt &) = delete;
    KeyMgmt &operator=(const KeyMgmt &) = delete;

    KeyAlg alg() const { return alg_; }
    const std::string &secret() const { return secret_; }
    // Sender: the encrypted key of |cek| into |ek| (room for 512 bytes); for
    // ECDH-ES also the ephemeral key's coordinates.
    bool wrap(const unsigned char *cek, size_t cek_len, unsigned char *ek, size_t *ek_len,
              Epk *epk);
    // Recipient: the CEK from the encrypted key and, for ECDH-ES, the
    // sender's raw coordinates (32 bytes each).
    bool unwrap(const unsigned char *ek, size_t ek_len, const unsigned char *x,
                const unsigned char *y, unsigned char *cek, size_t cek_len);

  private:
    bool kdf(const unsigned char *z, size_t z_len, unsigned char *kek);
    KeyAlg alg_;
    std::string secret_;
    EVP_CIPHER *wrap_cipher_ = nullptr;
    EVP_CIPHER_CTX *wrap_ctx_ = nullptr;
    EVP_CIPHER_CTX *unwrap_ctx_ = nullptr;
    EVP_PKEY_CTX *rsa_enc_ = nullptr;
    EVP_PKEY_CTX *rsa_dec_ = nullptr;
    EVP_PKEY *peer_pub_ = nullptr;     // the recipient's public key (sender side)
    EVP_PKEY_CTX *keygen_ = nullptr;   // ephemeral P-256 keys
    EVP_PKEY_CTX *derive_ = nullptr;   // the recipient's private key, derive-initialised
    EVP_PKEY_CTX *fromdata_ = nullptr; // the sender's public point
    EVP_MD *sha256_ = nullptr;
};

// A JWE for a fixed list of recipients, compact or general JSON.
class JweBaseline {
  public:
    struct Recipient {
        KeyAlg alg;
        const BenchKey *key;
    };
    JweBaseline(Enc enc, const std::vector<Recipient> &recipients, size_t max_plaintext);
    ~JweBaseline();

    // The compact serialization (one recipient) or the general JSON one,
    // written into a buffer the baseline keeps.
    bool encrypt_compact(const unsigned char *plaintext, size_t len);
    bool encrypt_general(const unsigned char *plaintext, size_t len);
    std::string token() const { return std::string(buf_.data(), len_); }
    // Splits and decodes a compact token (its header is decoded, as it must
    // be read) and decrypts it with the first recipient's key.
    bool decrypt_compact(const std::string &token);
    // A general token is located once, outside the measurement: the texts of
    // its shared members and of recipient |index|. Each call decodes them
    // and decrypts with that recipient's key.
    bool locate(const std::string &token, size_t index);
    bool decrypt_located();
    const unsigned char *plaintext() const { return plain_.data(); }
    size_t plaintext_len() const { return plain_len_; }

  private:
    struct Part {
        size_t at = 0;
        size_t len = 0;
    };
    struct Sealed {
        unsigned char iv[16];
        unsigned char *ct;
        size_t ct_len;
        unsigned char tag[16];
    };
    char *put_header(char *o, size_t index, const Epk &epk, bool with_enc);
    bool new_cek(unsigned char *cek);
    bool seal(const char *aad, size_t aad_len, const unsigned char *cek,
              const unsigned char *plaintext, size_t len, Sealed *s);
    bool open(const char *ek, size_t ek_len, const char *x, size_t x_len, const char *y,
              size_t y_len, const char *aad, size_t aad_len, const char *iv, size_t iv_len,
              const char *ct, size_t ct_len, const char *tag, size_t tag_len, size_t index);

    Enc enc_;
    Content content_;
    std::vector<std::unique_ptr<KeyMgmt>> keys_;
    std::vector<char> buf_;
    size_t len_ = 0;
    std::vector<unsigned char> scratch_;
    std::vector<unsigned char> plain_;
    size_t plain_len_ = 0;
    const std::string *located_ = nullptr;
    size_t located_index_ = 0;
    Part protected_, iv_, ciphertext_, tag_, ek_, x_, y_;
};

} // namespace bench

#endif
