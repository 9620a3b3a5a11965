// jws_fixtures.h: what the builder and encoder tests share: a fixed clock, the
// test keys, and base64url, HMAC and signature checks done with OpenSSL
// directly, so that what the library writes is judged by other code.
#ifndef QUILLON_TEST_JWS_FIXTURES_H
#define QUILLON_TEST_JWS_FIXTURES_H

#include "helpers.h"
#include "jwt-private.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

namespace jwstest {

constexpr int64_t kNow = 1700000000;

// Makes the library's clock read kNow for one scope.
class FixedClock : public qtest::ScopedNow {
  public:
    FixedClock() : ScopedNow(static_cast<time_t>(kNow)) {}
};

inline std::string b64url(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                            reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    for (char &c : out) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

inline std::string unb64url(std::string text) {
    for (char &c : text) {
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    size_t pad = (4 - text.size() % 4) % 4;
    text.append(pad, '=');
    std::string out(text.size() / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                            reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) {
        return "<invalid base64url>";
    }
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// The HMAC key of RFC 7515 A.1, which keys.json holds as "oct".
inline std::string rfc7515_hmac_key() {
    return unb64url(
        "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1"
        "Z9CAow");
}

inline const EVP_MD *alg_md(jwt_alg_t alg) {
    switch (alg) {
    case JWT_ALG_HS256:
    case JWT_ALG_RS256:
    case JWT_ALG_PS256:
    case JWT_ALG_ES256:
    case JWT_ALG_ES256K:
        return EVP_sha256();
    case JWT_ALG_HS384:
    case JWT_ALG_RS384:
    case JWT_ALG_PS384:
    case JWT_ALG_ES384:
        return EVP_sha384();
    case JWT_ALG_HS512:
    case JWT_ALG_RS512:
    case JWT_ALG_PS512:
    case JWT_ALG_ES512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

inline std::string hmac(jwt_alg_t alg, const std::string &key, const std::string &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(alg_md(alg), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char *>(out), len);
}

// JWS form R||S of fixed width to the DER form OpenSSL verifies; empty when
// the width is not the one of the key's curve.
inline std::string ecdsa_der(EVP_PKEY *pkey, const std::string &sig) {
    size_t width = static_cast<size_t>(EVP_PKEY_get_bits(pkey) + 7) / 8;
    if (sig.size() != 2 * width) {
        return "";
    }
    const auto *raw = reinterpret_cast<const unsigned char *>(sig.data());
    ECDSA_SIG *ecsig = ECDSA_SIG_new();
    ECDSA_SIG_set0(ecsig, BN_bin2bn(raw, static_cast<int>(width), nullptr),
                   BN_bin2bn(raw + width, static_cast<int>(width), nullptr));
    unsigned char *der = nullptr;
    int len = i2d_ECDSA_SIG(ecsig, &der);
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(ecsig);
    return out;
}

// Verifies the raw JWS signature |sig| over |input| with the public key in
// tests/data/jws/|pem|, with OpenSSL's EVP interface.
inline bool verify_sig(jwt_alg_t alg, const std::string &pem, const std::string &input,
                       const std::string &sig) {
    std::string text = qtest::read_file(qtest::data_path("jws/" + pem));
    BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY *pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!pkey) {
        ADD_FAILURE() << "cannot read " << pem;
        return false;
    }
    bool ecdsa = (alg >= JWT_ALG_ES256 && alg <= JWT_ALG_ES512) || alg == JWT_ALG_ES256K;
    bool pss = alg >= JWT_ALG_PS256 && alg <= JWT_ALG_PS512;
    std::string der = ecdsa ? ecdsa_der(pkey, sig) : sig;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    int ok = EVP_DigestVerifyInit(ctx, &pctx, alg_md(alg), nullptr, pkey);
    if (ok == 1 && pss) {
        // RFC 7518: PSS with MGF1 of the same digest and a salt of its length.
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    }
    if (ok == 1) {
        ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(der.data()), der.size(),
                              reinterpret_cast<const unsigned char *>(input.data()), input.size());
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok == 1 && !der.empty();
}

// The three parts of a compact token.
struct Compact {
    std::string head, payload, sig;
    bool ok = false;
};

inline Compact split(const std::string &token) {
    Compact c;
    size_t first = token.find('.');
    size_t last = token.rfind('.');
    if (first == std::string::npos || first == last) {
        return c;
    }
    c.head = token.substr(0, first);
    c.payload = token.substr(first + 1, last - first - 1);
    c.sig = token.substr(last + 1);
    c.ok = true;
    return c;
}

// Compact sorted serialization of a JSON text, to compare JSON written in
// any member order.
inline std::string canonical(const std::string &json) {
    qtest::Json value(jwt_json_parse(json.c_str(), JWT_JSON_DECODE_ANY, nullptr));
    return value ? qtest::serialize(value.get(), JWT_JSON_COMPACT | JWT_JSON_SORT_KEYS)
                 : "<not JSON: " + json + ">";
}

// The member names of a JSON object in document order.
inline std::vector<std::string> member_names(jwt_json_t *obj) {
    std::vector<std::string> names;
    jwt_json_obj_foreach(
        obj,
        [](const char *name, jwt_json_t *, void *ctx) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(name);
            return 0;
        },
        &names);
    return names;
}

inline std::string str_member(jwt_json_t *obj, const char *name) {
    const char *s = jwt_json_str_val(jwt_json_obj_get(obj, name));
    return s ? s : "<none>";
}

using qtest::Builder;

// Runs jwt_builder_generate; the text, or "" when it failed.
inline std::string generate(jwt_builder_t *b) {
    qtest::Text out(jwt_builder_generate(b));
    return out ? std::string(out.get()) : std::string();
}

inline void set_claims(jwt_builder_t *b, const char *json) {
    jwt_value_t v{};
    v.type = JWT_VALUE_JSON;
    v.json_val = const_cast<char *>(json);
    v.replace = 1;
    ASSERT_EQ(jwt_builder_claim_set(b, &v), JWT_VALUE_ERR_NONE) << json;
}

inline void set_headers(jwt_builder_t *b, const char *json) {
    jwt_value_t v{};
    v.type = JWT_VALUE_JSON;
    v.json_val = const_cast<char *>(json);
    v.replace = 1;
    ASSERT_EQ(jwt_builder_header_set(b, &v), JWT_VALUE_ERR_NONE) << json;
}

// The keys of tests/data/jws/keys.json, found by "kid".
class Keys {
  public:
    Keys() : set_(jwks_create_fromfile(qtest::data_path("jws/keys.json").c_str())) {}
    const jwk_item_t *operator[](const char *kid) const {
        const jwk_item_t *item = set_ ? jwks_find_bykid(set_.get(), kid) : nullptr;
        if (!item || jwks_item_error(item)) {
            ADD_FAILURE() << "no usable test key " << kid;
        }
        return item;
    }

  private:
    qtest::Jwks set_;
};

// A key item for checks that read only its type, privacy and "alg".
inline jwk_item_t hand_key(jwk_kty_t kty, int is_private, jwt_alg_t alg = JWT_ALG_NONE) {
    jwk_item_t item;
    std::memset(&item, 0, sizeof(item));
    item.kty = kty;
    item.is_private = is_private;
    item.alg = alg;
    return item;
}

} // namespace jwstest

#endif
