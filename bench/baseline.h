// baseline.h: what a JWS implementation cannot avoid doing, written with
// OpenSSL directly and no JSON: base64url of the parts, the MAC or signature
// with a key and algorithm context prepared once, and the comparison. The
// benchmarks divide the library's time by these.
#ifndef QUILLON_BENCH_BASELINE_H
#define QUILLON_BENCH_BASELINE_H

#include "keys.h"

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// base64url without padding into |out| (room for 4 * ceil(len / 3));
// returns the length written.
size_t b64url_encode(char *out, const unsigned char *in, size_t len);
// Strict base64url decoding into |out| (room for len * 3 / 4 + 1); returns
// the byte count or -1.
long b64url_decode(unsigned char *out, const char *in, size_t len);
std::string b64url(const std::string &bytes);
std::string b64url_decoded(const std::string &text);

// The public half of |pkey| alone (a new key), as a verifier or a sender
// holds it.
EVP_PKEY *public_only(const EVP_PKEY *pkey);

// An HMAC context with SHA-256 set, not yet keyed.
EVP_MAC_CTX *hmac_sha256();

enum class Alg { kHS256, kRS256, kPS256, kES256, kES384, kEdDSA };
const char *alg_name(Alg alg);

// One algorithm and key, every OpenSSL context prepared once: each sign or
// verify does only the digest, the key operation and (ECDSA) the R||S
// conversion.
class Signer {
  public:
    Signer(Alg alg, const BenchKey &key);
    ~Signer();
    Signer(const Signer &) = delete;
    Signer &operator=(const Signer &) = delete;

    // The JWS signature of |in| into |out| (room for 512 bytes); its length,
    // or 0 on failure.
    size_t sign(const unsigned char *in, size_t len, unsigned char *out);
    bool verify(const unsigned char *in, size_t len, const unsigned char *sig, size_t sig_len);

  private:
    Alg alg_;
    const EVP_MD *md_ = nullptr;
    EVP_MAC_CTX *mac_ = nullptr;       // HMAC, keyed once
    EVP_PKEY_CTX *sign_ctx_ = nullptr; // RSA, PSS, ECDSA over a digest
    EVP_PKEY_CTX *verify_ctx_ = nullptr;
    EVP_MD_CTX *ed_sign_ = nullptr; // EdDSA: initialised templates, copied per call
    EVP_MD_CTX *ed_verify_ = nullptr;
    EVP_MD_CTX *ed_work_ = nullptr;
    size_t ec_width_ = 0;
};

// The compact serialization: header and payload JSON texts in, token out.
class CompactBaseline {
  public:
    CompactBaseline(Alg alg, const BenchKey &key, std::string header_json,
                    std::string payload_json);
    // Writes the token into an internal buffer; false on failure.
    bool generate();
    // The payload of the tokens generated from now on, as an issuing service
    // is handed fresh claims for each token.
    void set_payload(const std::string &payload_json) { payload_json_.assign(payload_json); }
    const std::string &token() const { return out_; }
    // Splits, decodes header and payload (the claims must be read) and the
    // signature, and checks the signature.
    bool verify(const std::string &token);

  private:
    Signer signer_;
    std::string header_json_;
    std::string payload_json_;
    std::string out_;
    std::vector<unsigned char> scratch_;
};

// The general JSON serialization with several signatures over one payload.
struct GeneralEntry {
    Alg alg;
    const BenchKey *key;
    std::string protected_json; // the protected header as the library writes it
};

class GeneralBaseline {
  public:
    GeneralBaseline(const std::vector<GeneralEntry> &entries, std::string payload_json);
    ~GeneralBaseline();
    bool generate();
    const std::string &token() const { return out_; }
    // |token| is located once (no JSON is parsed per verification); each call
    // decodes payload and protected headers and checks every signature.
    bool locate(const std::string &token);
    bool verify();

  private:
    struct Part {
        size_t at;
        size_t len;
    };
    std::vector<Signer *> signers_;
    std::vector<std::string> protected_json_;
    std::string payload_json_;
    std::string out_;
    std::vector<unsigned char> scratch_;
    std::vector<char> input_;
    const std::string *located_ = nullptr;
    Part payload_{};
    std::vector<Part> protected_;
    std::vector<Part> signature_;
};

} // namespace bench

#endif
