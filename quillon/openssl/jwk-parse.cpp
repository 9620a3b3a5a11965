// jwk-parse.cpp: the members of RSA, EC and OKP JWKs turned into OpenSSL key
// objects (with their PEM text, size and curve), their release, and new key
// pairs as PEM.
#include "jwk-members.h"

#include <openssl/objects.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdio>
#include <cstring>

using namespace quillon;
using namespace quillon::ossl;

namespace {

// The smallest RSA modulus accepted, the minimum the tools announce.
constexpr int kMinRsaBits = 1024;
// Sizes of generated RSA keys: new keys are held to today's minimum, and the
// largest size OpenSSL works with bounds the time a request can take.
constexpr long kMinGeneratedRsaBits = 2048;
constexpr long kMaxGeneratedRsaBits = 16384;

// Builds the key from |params| into the item. Its PEM text is written when
// it is first asked for (openssl_item_pem): writing it costs more than
// building the key, and keys loaded to verify are seldom written out.
void item_key_from_params(EVP_PKEY_CTX *ctx, OSSL_PARAM *params, jwk_item_t *item) {
    PkeyPtr key = key_from_params(ctx, EVP_PKEY_KEYPAIR, params);
    if (!key) {
        ossl_fail(item, "Unable to create PEM from pkey");
        return;
    }
    EVP_PKEY *raw = key.release();
    item->provider_data = raw;
    item->provider = JWK_PROVIDER_OPENSSL;
    item->prepared = prepared_new();
    int bits = EVP_PKEY_get_bits(raw);
    item->bits = bits > 0 ? static_cast<size_t>(bits) : 0;
}

// Our own refusal of RSA keys that make signatures meaningless: with e = 1
// anyone can produce a "signature" that verifies, an even e gives no valid
// RSA key, and a modulus below the minimum can be factored.
const char *rsa_weakness(const BIGNUM *n, const BIGNUM *e) {
    if (BN_is_one(e) || !BN_is_odd(e)) {
        return "Unsafe RSA key: public exponent must be odd and greater than 1";
    }
    if (BN_num_bits(n) < kMinRsaBits) {
        return "Unsafe RSA key: modulus below 1024 bits";
    }
    return nullptr;
}

// The OpenSSL group name of an EC "crv": the JOSE names of the curve table
// are mapped, any other text is taken as OpenSSL's own curve name.
const char *ec_group_name(const char *crv) {
    const Curve *c = curve_by_crv(crv);
    return c && c->kty == JWK_KTY_EC ? c->ossl_name : crv;
}

// The uncompressed encoding of the point of the JWK members "x" and "y".
bool ec_member_point(const char *group_name, const jwt_json_t *x, const jwt_json_t *y,
                     OsslMemPtr *out, size_t *out_len) {
    SecretBuf xbytes = decode_member(x);
    SecretBuf ybytes = decode_member(y);
    return xbytes && ybytes &&
           ec_point_octets(group_name, xbytes.data(), xbytes.size(), ybytes.data(), ybytes.size(),
                           out, out_len);
}

// True when the private scalar |d| lies in [1, n - 1] for the order n of the
// named curve. OpenSSL builds a key from any number, but one outside that
// range can neither sign nor be written out.
bool ec_scalar_in_range(const char *group_name, const BIGNUM *d) {
    EcGroupPtr owned;
    const EC_GROUP *group = ec_group(group_name, &owned);
    const BIGNUM *order = group ? EC_GROUP_get0_order(group) : nullptr;
    return order && !BN_is_zero(d) && BN_cmp(d, order) < 0;
}

// The OpenSSL key type of an OKP "crv" (matched exactly), or null.
const char *okp_key_type(const char *crv) {
    const Curve *c = curve_by_crv(crv);
    return c && c->kty == JWK_KTY_OKP ? c->ossl_name : nullptr;
}

void set_curve(jwk_item_t *item, const char *crv) {
    std::snprintf(item->curve, sizeof(item->curve), "%s", crv);
}

// A key context for |type| ready for the from-data operation; null with the
// item flagged otherwise.
PkeyCtxPtr item_fromdata_ctx(jwk_item_t *item, const char *type, const char *init_msg) {
    FromDataStep failed;
    PkeyCtxPtr ctx = fromdata_ctx(type, &failed);
    if (failed == FromDataStep::kContext) {
        ossl_fail(item, "Error creating pkey context");
    } else if (failed == FromDataStep::kInit) {
        ossl_fail(item, "%s", init_msg);
    }
    return ctx;
}

} // namespace

int openssl_process_rsa(jwt_json_t *jwk, jwk_item_t *item) {
    static const char *const kPrivMembers[6] = {"d", "p", "q", "dp", "dq", "qi"};
    static const char *const kPrivParams[6] = {
        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

    const jwt_json_t *n = jwt_json_obj_get(jwk, "n");
    const jwt_json_t *e = jwt_json_obj_get(jwk, "e");
    if (!n || !e) {
        return ossl_fail(item, "Missing required RSA component: n or e");
    }
    const char *alg = jwt_json_str_val(jwt_json_obj_get(jwk, "alg"));
    const char *type = alg && alg[0] == 'P' ? "RSA-PSS" : "RSA";

    const jwt_json_t *priv[6];
    int present = 0;
    for (int i = 0; i < 6; i++) {
        priv[i] = jwt_json_obj_get(jwk, kPrivMembers[i]);
        present += priv[i] ? 1 : 0;
    }
    if (present != 0 && present != 6) {
        return ossl_fail(item, "Some priv key components exist, but some are missing");
    }
    bool is_private = present == 6;
    item->is_private = is_private ? 1 : 0;

    PkeyCtxPtr ctx = item_fromdata_ctx(item, type, "Error preparing context for data");
    if (!ctx) {
        return 1;
    }
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) {
        return ossl_fail(item, "Error creating param build");
    }
    SecretBnPtr nbn;
    SecretBnPtr ebn;
    if (!push_bn_member(bld.get(), OSSL_PKEY_PARAM_RSA_N, n, &nbn) ||
        !push_bn_member(bld.get(), OSSL_PKEY_PARAM_RSA_E, e, &ebn)) {
        return ossl_fail(item, "Error decoding pub components");
    }
    if (const char *why = rsa_weakness(nbn.get(), ebn.get())) {
        return ossl_fail(item, "%s", why);
    }
    SecretBnPtr privbn[6];
    for (int i = 0; is_private && i < 6; i++) {
        if (!push_bn_member(bld.get(), kPrivParams[i], priv[i], &privbn[i])) {
            return ossl_fail(item, "Error decoding priv components");
        }
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) {
        return ossl_fail(item, "Error building params");
    }
    item_key_from_params(ctx.get(), params.get(), item);
    return item->error;
}

int openssl_process_ec(jwt_json_t *jwk, jwk_item_t *item) {
    const jwt_json_t *crv = jwt_json_obj_get(jwk, "crv");
    const jwt_json_t *x = jwt_json_obj_get(jwk, "x");
    const jwt_json_t *y = jwt_json_obj_get(jwk, "y");
    const jwt_json_t *d = jwt_json_obj_get(jwk, "d");
    if (!jwt_json_is_string(crv) || !jwt_json_is_string(x) || !jwt_json_is_string(y)) {
        return ossl_fail(item, "Missing or invalid type for one of crv, x, or y for pub key");
    }
    const char *crv_text = jwt_json_str_val(crv);
    set_curve(item, crv_text);
    bool is_private = d != nullptr;
    if (is_private) {
        item->is_private = 1;
    }

    PkeyCtxPtr ctx = item_fromdata_ctx(item, "EC", "Error preparing context for data");
    if (!ctx) {
        return 1;
    }
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) {
        return ossl_fail(item, "Error allocating param build");
    }
    const char *group = ec_group_name(crv_text);
    OsslMemPtr pub;
    size_t pub_len = 0;
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        !ec_member_point(group, x, y, &pub, &pub_len) ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.get(), pub_len) !=
            1) {
        return ossl_fail(item, "Error generating pub key from components");
    }
    SecretBnPtr dbn;
    if (is_private && (!push_bn_member(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d, &dbn) ||
                       !ec_scalar_in_range(group, dbn.get()))) {
        return ossl_fail(item, "Error parsing component d");
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) {
        return ossl_fail(item, "Error build params");
    }
    item_key_from_params(ctx.get(), params.get(), item);
    return item->error;
}

int openssl_process_eddsa(jwt_json_t *jwk, jwk_item_t *item) {
    const jwt_json_t *x = jwt_json_obj_get(jwk, "x");
    const jwt_json_t *d = jwt_json_obj_get(jwk, "d");
    const jwt_json_t *crv = jwt_json_obj_get(jwk, "crv");
    if (!x && !d) {
        return ossl_fail(item, "Need an 'x' or 'd' component and found neither");
    }
    if (!jwt_json_is_string(crv)) {
        return ossl_fail(item, "No curve component found for EdDSA key");
    }
    // A private key is built from "d" alone; OpenSSL derives the public half.
    bool is_private = d != nullptr;
    if (is_private) {
        item->is_private = 1;
    }
    const char *crv_text = jwt_json_str_val(crv);
    const char *type = okp_key_type(crv_text);
    if (!type) {
        return ossl_fail(item, "Unknown curve [%s] (note, curves are case sensitive)", crv_text);
    }
    set_curve(item, crv_text);

    PkeyCtxPtr ctx = item_fromdata_ctx(item, type, "Error starting pkey init from data");
    if (!ctx) {
        return 1;
    }
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) {
        return ossl_fail(item, "Error allocating params build");
    }
    SecretBuf octets;
    if (is_private && !push_octet_member(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d, &octets)) {
        return ossl_fail(item, "Error parsing private key");
    }
    if (!is_private && !push_octet_member(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, x, &octets)) {
        return ossl_fail(item, "Error parsing pub key");
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) {
        return ossl_fail(item, "Error creating build params");
    }
    item_key_from_params(ctx.get(), params.get(), item);
    return item->error;
}

char *openssl_item_pem(const jwk_item_t *item) {
    if (item->provider != JWK_PROVIDER_OPENSSL || !item->provider_data) {
        return nullptr;
    }
    auto *key = static_cast<EVP_PKEY *>(item->provider_data);
    // A memory BIO clears its buffer when it grows and when it is freed. A
    // key that cannot be written as PEM is still usable: no error is set.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        ossl_fail();
        return nullptr;
    }
    int ok = item->is_private
                 ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_PUBKEY(bio.get(), key);
    char *data = nullptr;
    long len = ok == 1 ? BIO_get_mem_data(bio.get(), &data) : 0;
    if (len <= 0 || !data) {
        ossl_fail();
        return nullptr;
    }
    SecretBuf pem = SecretBuf::alloc_unfilled(static_cast<size_t>(len));
    if (!pem) {
        return nullptr;
    }
    std::memcpy(pem.data(), data, static_cast<size_t>(len));
    return reinterpret_cast<char *>(pem.release());
}

void openssl_process_item_free(jwk_item_t *item) {
    if (!item) {
        return;
    }
    // The prepared contexts hold references to the key: released first. An
    // "oct" item has them too (keyed HMAC contexts); its bytes are its own.
    prepared_free(item->prepared);
    item->prepared = nullptr;
    if (item->provider != JWK_PROVIDER_OPENSSL) {
        return;
    }
    EVP_PKEY_free(static_cast<EVP_PKEY *>(item->provider_data));
    if (item->pem) {
        SecretBuf(reinterpret_cast<unsigned char *>(item->pem), std::strlen(item->pem)).reset();
    }
    item->pem = nullptr;
    item->provider_data = nullptr;
    item->provider = JWK_PROVIDER_NONE;
}

namespace {

// The decimal number at the start of |text| (text after it is ignored), or
// 0 when there is none; values past |cap| give |cap| + 1.
long leading_number(const char *text, long cap) {
    long value = 0;
    for (const char *p = text; std::isdigit(static_cast<unsigned char>(*p)); p++) {
        value = value * 10 + (*p - '0');
        if (value > cap) {
            return cap + 1;
        }
    }
    return value;
}

PkeyPtr generate_rsa(const char *param, jwt_alg_t alg) {
    long bits = param && param[0] ? leading_number(param, kMaxGeneratedRsaBits) : 2048;
    if (bits < kMinGeneratedRsaBits || bits > kMaxGeneratedRsaBits) {
        return nullptr;
    }
    bool pss = alg >= JWT_ALG_PS256 && alg <= JWT_ALG_PS512;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, pss ? "RSA-PSS" : "RSA", nullptr));
    EVP_PKEY *raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1) {
        EVP_PKEY_free(raw);
        return nullptr;
    }
    return PkeyPtr(raw);
}

// The curve a new EC or OKP key is made on: its JOSE name, P-256 and
// Ed25519 by default.
const Curve *generated_curve(jwk_kty_t kty, const char *param) {
    const Curve *curve = curve_by_crv(param && param[0]   ? param
                                      : kty == JWK_KTY_EC ? "P-256"
                                                          : "Ed25519");
    return curve && curve->kty == kty ? curve : nullptr;
}

} // namespace

int openssl_generate_pem(jwk_kty_t kty, const char *param, jwt_alg_t alg, char **pem,
                         size_t *pem_len) {
    PkeyPtr key;
    if (kty == JWK_KTY_RSA) {
        key = generate_rsa(param, alg);
    } else if (kty == JWK_KTY_EC || kty == JWK_KTY_OKP) {
        const Curve *curve = generated_curve(kty, param);
        key = curve ? generate_curve_key(*curve) : nullptr;
    }
    if (!key) {
        return ossl_fail();
    }
    // A memory BIO clears its buffer when it grows and when it is freed.
    BioPtr bio(BIO_new(BIO_s_mem()));
    char *data = nullptr;
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                              nullptr) != 1) {
        return ossl_fail();
    }
    long len = BIO_get_mem_data(bio.get(), &data);
    SecretBuf text = len > 0 && data ? SecretBuf::alloc(static_cast<size_t>(len)) : SecretBuf();
    if (!text) {
        return ossl_fail();
    }
    std::memcpy(text.data(), data, text.size()); // alloc left a NUL after it
    *pem_len = text.size();
    *pem = reinterpret_cast<char *>(text.release());
    return 0;
}
