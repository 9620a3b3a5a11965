// jwk-export.cpp: the bytes of a key file (PEM or DER, public or private)
// read into the raw values of its JWK members.
#include "jwk-members.h"

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>

using namespace quillon;
using namespace quillon::ossl;

namespace {

// No key is ever decrypted: a protected key is refused rather than
// prompted for on the terminal, which OpenSSL does without a callback.
int no_pass_phrase(char *, int, int, void *) {
    return -1;
}

bool has_pem_armour(const void *data, size_t len) {
    static constexpr char kBegin[] = "-----BEGIN ";
    return memmem(data, len, kBegin, sizeof(kBegin) - 1) != nullptr;
}

bool ends_with(const char *text, const char *tail) {
    size_t len = std::strlen(text);
    size_t tail_len = std::strlen(tail);
    return len >= tail_len && std::strcmp(text + len - tail_len, tail) == 0;
}

// The complete PEM blocks other than parameters ("EC PARAMETERS" comes
// before the key in some tools' output): their count, and whether the last
// one is a public key. Block contents are wiped.
int pem_blocks(const void *data, size_t len, bool *is_public) {
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(len)));
    int count = 0;
    while (bio) {
        char *name = nullptr;
        char *header = nullptr;
        unsigned char *body = nullptr;
        long body_len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &body, &body_len) != 1) {
            break;
        }
        if (!ends_with(name, " PARAMETERS")) {
            count++;
            *is_public = std::strcmp(name, PEM_STRING_PUBLIC) == 0;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(body, static_cast<size_t>(body_len));
    }
    ERR_clear_error(); // the walk ends on "no start line"
    return count;
}

// A PEM text holding exactly one key: a public key, else a private one.
PkeyPtr read_pem(const void *data, size_t len, bool *is_private) {
    // Several keys, or a key beside a certificate: which one is meant is a
    // guess, and the readers below would silently take one of them.
    bool is_public = false;
    if (pem_blocks(data, len, &is_public) != 1) {
        return nullptr;
    }
    // The public key reader takes only a "PUBLIC KEY" block; trying it on
    // any other costs as much as reading a key (OpenSSL sets up its
    // decoders either way), so it is tried only where it can succeed.
    BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(len)));
    PkeyPtr key(bio && is_public ? PEM_read_bio_PUBKEY(bio.get(), nullptr, no_pass_phrase, nullptr)
                                 : nullptr);
    *is_private = false;
    if (key) {
        return key;
    }
    bio.reset(BIO_new_mem_buf(data, static_cast<int>(len)));
    *is_private = true;
    return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr)
                       : nullptr);
}

// A DER key, public (SubjectPublicKeyInfo) or private, that takes the whole
// input; |*is_der| says whether the bytes are DER at all (a key with bytes
// after it, a certificate, an encrypted key, a key OpenSSL cannot read).
PkeyPtr read_der(const void *data, size_t len, bool *is_private, bool *is_der) {
    const auto *start = static_cast<const unsigned char *>(data);
    const long slen = static_cast<long>(len);
    const unsigned char *p = start;
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, slen));
    *is_private = false;
    if (!key) {
        p = start;
        key.reset(d2i_AutoPrivateKey(nullptr, &p, slen));
        *is_private = true;
    }
    if (key) {
        *is_der = true;
        return p == start + len ? std::move(key) : nullptr;
    }
    // One SEQUENCE spanning every byte: DER, whatever it holds. Random
    // bytes or a text secret have this shape only by rare chance.
    p = start;
    long body_len = 0;
    int tag = 0;
    int cls = 0;
    int ret = ASN1_get_object(&p, &body_len, &tag, &cls, slen);
    *is_der = !(ret & 0x80) && (ret & V_ASN1_CONSTRUCTED) && tag == V_ASN1_SEQUENCE &&
              cls == V_ASN1_UNIVERSAL && p + body_len == start + len;
    return nullptr;
}

// Appends one member value; a value that finds the table full is wiped.
bool add_entry(jwk_key_params_t *params, const char *name, SecretBuf value) {
    if (!value || params->param_count >= 8) {
        return false;
    }
    jwk_key_param_t &entry = params->params[params->param_count++];
    entry.name = name;
    entry.len = value.size();
    entry.data = value.release();
    return true;
}

// A big-number parameter as unsigned big-endian bytes of minimal length.
bool add_bn(jwk_key_params_t *params, const EVP_PKEY *key, const char *ossl_name,
            const char *name) {
    SecretBuf value;
    return bn_param_bytes(key, ossl_name, 0, &value) && add_entry(params, name, std::move(value));
}

bool add_octets(jwk_key_params_t *params, const EVP_PKEY *key, const char *ossl_name,
                const char *name) {
    SecretBuf value;
    return octet_param_bytes(key, ossl_name, &value) && add_entry(params, name, std::move(value));
}

bool export_rsa(const EVP_PKEY *key, jwk_key_params_t *params) {
    static const struct {
        const char *ossl_name;
        const char *name;
    } kPrivate[] = {
        {OSSL_PKEY_PARAM_RSA_D, "d"},          {OSSL_PKEY_PARAM_RSA_FACTOR1, "p"},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, "q"},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, "dp"},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, "dq"}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, "qi"}};
    params->kty = JWK_KTY_RSA;
    if (EVP_PKEY_is_a(key, "RSA-PSS")) {
        std::snprintf(params->alg, sizeof(params->alg), "%s", "PS256");
    }
    if (!add_bn(params, key, OSSL_PKEY_PARAM_RSA_N, "n") ||
        !add_bn(params, key, OSSL_PKEY_PARAM_RSA_E, "e")) {
        return false;
    }
    if (!params->is_private) {
        return true;
    }
    // A JWK names more primes only in "oth", which nothing here reads: a
    // multi-prime key would lose its private half on the way.
    BIGNUM *third = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR3, &third) == 1) {
        BN_clear_free(third);
        return false;
    }
    for (const auto &member : kPrivate) {
        if (!add_bn(params, key, member.ossl_name, member.name)) {
            return false;
        }
    }
    return true;
}

// EC keys on the curves of the curve table; any other group (or explicit
// parameters) has no JWK "crv".
bool export_ec(const EVP_PKEY *key, jwk_key_params_t *params) {
    char group[64] = "";
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                       nullptr) != 1) {
        return false;
    }
    const Curve *curve = curve_by_ossl_name(group);
    if (!curve || curve->kty != JWK_KTY_EC) {
        return false;
    }
    params->kty = JWK_KTY_EC;
    std::snprintf(params->crv, sizeof(params->crv), "%s", curve->crv);
    std::snprintf(params->alg, sizeof(params->alg), "%s", jwt_alg_str(curve->sign_alg));
    return add_bn(params, key, OSSL_PKEY_PARAM_EC_PUB_X, "x") &&
           add_bn(params, key, OSSL_PKEY_PARAM_EC_PUB_Y, "y") &&
           (!params->is_private || add_bn(params, key, OSSL_PKEY_PARAM_PRIV_KEY, "d"));
}

// Ed25519, Ed448, and the key-agreement curves X25519 and X448 (which have
// no signing algorithm to suggest).
bool export_okp(const EVP_PKEY *key, const Curve &curve, jwk_key_params_t *params) {
    params->kty = JWK_KTY_OKP;
    std::snprintf(params->crv, sizeof(params->crv), "%s", curve.crv);
    if (curve.sign_alg != JWT_ALG_NONE) {
        std::snprintf(params->alg, sizeof(params->alg), "%s", jwt_alg_str(curve.sign_alg));
    }
    return add_octets(params, key, OSSL_PKEY_PARAM_PUB_KEY, "x") &&
           (!params->is_private || add_octets(params, key, OSSL_PKEY_PARAM_PRIV_KEY, "d"));
}

bool export_key(const EVP_PKEY *key, jwk_key_params_t *params) {
    if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS")) {
        return export_rsa(key, params);
    }
    if (EVP_PKEY_is_a(key, "EC")) {
        return export_ec(key, params);
    }
    const Curve *curve = curve_by_ossl_name(EVP_PKEY_get0_type_name(key));
    return curve && curve->kty == JWK_KTY_OKP && export_okp(key, *curve, params);
}

} // namespace

int openssl_setforge_params(const void *key, size_t len, jwk_key_params_t *params) {
    if (!key || len == 0 || len > INT_MAX) {
        return kSetforgeNoKey;
    }
    bool is_private = false;
    PkeyPtr pkey;
    if (has_pem_armour(key, len)) {
        // Text that announces a PEM block is a key file, however broken, and
        // is never taken for a secret.
        pkey = read_pem(key, len, &is_private);
        if (!pkey) {
            ossl_fail();
            return kSetforgeRefused;
        }
    } else {
        bool is_der = false;
        pkey = read_der(key, len, &is_private, &is_der);
        if (!pkey) {
            ossl_fail();
            return is_der ? kSetforgeRefused : kSetforgeNoKey;
        }
    }
    params->is_private = is_private ? 1 : 0;
    if (!export_key(pkey.get(), params)) {
        // What was added is the caller's to wipe; the count says how much.
        ossl_fail();
        return kSetforgeRefused;
    }
    return 0;
}
