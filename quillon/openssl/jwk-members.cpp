// jwk-members.cpp: JWK members to OpenSSL key parameters and back.
#include "jwk-members.h"

#include <openssl/objects.h>

#include <climits>
#include <cstring>

using namespace quillon;
using namespace quillon::ossl;

// Turns JWK members into OpenSSL key parameters and keys, and reads OpenSSL keys back into JWK
// member bytes and public JWKs. Decoded members go through `SecretBuf` and `SecretBnPtr`, which
// the caller keeps alive until the parameter builder's list is used, since the builder only points
// at them. EC groups, one from-data context and one key-generation context per curve are held in
// static slots. A caller takes a slot's context by atomic exchange, so two threads never share
// one, and `publish` hands it back afterwards. `decode_member` itself is the base64url decoding of
// a JSON string value.
SecretBuf quillon::ossl::decode_member(const jwt_json_t *value) {
    return b64url_decode_secret(jwt_json_str_val(value));
}

// On a failed decode `|bn|` is left as it was; otherwise it is replaced before the push, so after
// a failed push it still owns the number.
bool quillon::ossl::push_bn_member(OSSL_PARAM_BLD *bld, const char *name, const jwt_json_t *value,
                                   SecretBnPtr *bn) {
    SecretBuf bytes = decode_member(value);
    if (!bytes) {
        return false;
    }
    bn->reset(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    return *bn && OSSL_PARAM_BLD_push_BN(bld, name, bn->get()) == 1;
}

// Ownership of the decoded bytes passes to `|bytes|` before the push, because the builder keeps
// only a pointer to `bytes->data()`.
bool quillon::ossl::push_octet_member(OSSL_PARAM_BLD *bld, const char *name,
                                      const jwt_json_t *value, SecretBuf *bytes) {
    SecretBuf decoded = decode_member(value);
    size_t len = decoded.size();
    bytes->reset(decoded.release(), len);
    return *bytes && OSSL_PARAM_BLD_push_octet_string(bld, name, bytes->data(), bytes->size()) == 1;
}

// The fast path is an acquire load of the curve's slot; a name that OpenSSL knows but that is not
// an EC curve of the table gets a fresh group in `|owned|` on every call.
const EC_GROUP *quillon::ossl::ec_group(const char *group_name, EcGroupPtr *owned) {
    static EC_GROUP *shared[kCurveCount];
    int nid = group_name ? OBJ_sn2nid(group_name) : NID_undef;
    if (nid == NID_undef) {
        return nullptr;
    }
    const Curve *curve = curve_by_ossl_name(group_name);
    EC_GROUP **slot = curve && curve->kty == JWK_KTY_EC ? &shared[curve_index(*curve)] : nullptr;
    if (EC_GROUP *ready = slot ? __atomic_load_n(slot, __ATOMIC_ACQUIRE) : nullptr) {
        return ready;
    }
    EcGroupPtr fresh(EC_GROUP_new_by_curve_name(nid));
    // Also reached when the group cannot be made: `|owned|` then holds null and null is returned.
    if (!slot || !fresh) {
        *owned = std::move(fresh);
        return owned->get();
    }
    publish(slot, fresh); // when another thread was first, its group is used
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

// `BN_bin2bn` takes an int length, so longer inputs are refused before conversion.
bool quillon::ossl::ec_point_octets(const char *group_name, const unsigned char *x, size_t x_len,
                                    const unsigned char *y, size_t y_len, OsslMemPtr *out,
                                    size_t *out_len) {
    if (x_len > INT_MAX || y_len > INT_MAX) {
        return false;
    }
    BnPtr xbn(BN_bin2bn(x, static_cast<int>(x_len), nullptr));
    BnPtr ybn(BN_bin2bn(y, static_cast<int>(y_len), nullptr));
    EcGroupPtr owned;
    const EC_GROUP *group = ec_group(group_name, &owned);
    if (!xbn || !ybn || !group) {
        return false;
    }
    // Only the field prime is wanted; the curve coefficients a and b are not requested.
    BnPtr prime(BN_new());
    if (!prime || EC_GROUP_get_curve(group, prime.get(), nullptr, nullptr, nullptr) != 1) {
        return false;
    }
    // OpenSSL reduces coordinates modulo the prime: without this check
    // x + p would name the same point as x, one key with two texts.
    if (BN_cmp(xbn.get(), prime.get()) >= 0 || BN_cmp(ybn.get(), prime.get()) >= 0) {
        return false;
    }
    EcPointPtr point(EC_POINT_new(group));
    // Setting the coordinates checks that the point lies on the curve.
    if (!point ||
        EC_POINT_set_affine_coordinates(group, point.get(), xbn.get(), ybn.get(), nullptr) != 1) {
        return false;
    }
    // `|out|` takes the buffer even when encoding fails. For a 32-byte curve the encoding is 1 + 2
    // * 32 = 65 bytes.
    unsigned char *buf = nullptr;
    size_t len =
        EC_POINT_point2buf(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, &buf, nullptr);
    out->reset(buf);
    *out_len = len;
    return len > 0 && buf;
}

// `|failed|` becomes `kNone` only on success, so it is always written before returning.
PkeyCtxPtr quillon::ossl::fromdata_ctx(const char *type, FromDataStep *failed) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!ctx) {
        *failed = FromDataStep::kContext;
        return nullptr;
    }
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1) {
        *failed = FromDataStep::kInit;
        return nullptr;
    }
    *failed = FromDataStep::kNone;
    return ctx;
}

PkeyPtr quillon::ossl::key_from_params(EVP_PKEY_CTX *ctx, int selection, OSSL_PARAM *params) {
    EVP_PKEY *raw = nullptr;
    // On failure any partly made key is freed here rather than returned.
    if (EVP_PKEY_fromdata(ctx, &raw, selection, params) != 1) {
        EVP_PKEY_free(raw);
        return nullptr;
    }
    return PkeyPtr(raw);
}

PkeyPtr quillon::ossl::public_key_from_coordinates(const Curve &curve, const unsigned char *x,
                                                   size_t x_len, const unsigned char *y,
                                                   size_t y_len) {
    if (curve.kty == JWK_KTY_OKP) {
        // OpenSSL checks the length of a raw key against its type.
        return PkeyPtr(EVP_PKEY_new_raw_public_key_ex(nullptr, curve.ossl_name, nullptr, x, x_len));
    }
    // 66 bytes is the largest coordinate size this buffer allows; the `curve.size` check below
    // keeps the copies inside it.
    unsigned char point[1 + 2 * 66];
    // Example: a 32-byte curve needs `x_len` and `y_len` of 32, and the point passed is 65 bytes.
    if (curve.kty != JWK_KTY_EC || x_len != curve.size || y_len != curve.size ||
        curve.size > 66) {
        return nullptr;
    }
    // Coordinates of the curve's exact size go to OpenSSL as an encoded
    // point, whose decoding refuses a coordinate not below the field prime
    // and a point off the curve: the checks of ec_point_octets, without
    // making the point twice.
    point[0] = POINT_CONVERSION_UNCOMPRESSED;
    std::memcpy(point + 1, x, x_len);
    std::memcpy(point + 1 + x_len, y, y_len);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char *>(curve.ossl_name), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, 1 + x_len + y_len),
        OSSL_PARAM_construct_end()};
    // One idle from-data context for every call, taken out while in use.
    static EVP_PKEY_CTX *idle = nullptr;
    // The exchange empties the slot, so a concurrent call finds null and builds its own context
    // instead of sharing this one.
    PkeyCtxPtr ctx(__atomic_exchange_n(&idle, nullptr, __ATOMIC_ACQ_REL));
    FromDataStep failed;
    if (!ctx) {
        ctx = fromdata_ctx("EC", &failed);
    }
    PkeyPtr key = ctx ? key_from_params(ctx.get(), EVP_PKEY_PUBLIC_KEY, params) : nullptr;
    // A context is returned to the slot only after a successful call; after a refusal `ctx` goes
    // out of scope and is freed.
    if (key) {
        publish(&idle, ctx); // after a refusal it is freed, whatever state it is in
    }
    return key;
}

// With `width` 0 the length is the number's minimal byte count: e = 65537 gives 3 bytes, 01 00 01.
// A zero value has length 0 and is refused.
bool quillon::ossl::bn_param_bytes(const EVP_PKEY *pkey, const char *name, size_t width,
                                   SecretBuf *out) {
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1 || !raw) {
        return false;
    }
    SecretBnPtr bn(raw);
    size_t len = width ? width : static_cast<size_t>(BN_num_bytes(bn.get()));
    if (len == 0 || len > INT_MAX) {
        return false;
    }
    SecretBuf bytes = SecretBuf::alloc(len);
    // `BN_bn2binpad` returns -1 when the number needs more than `len` bytes, so a too-narrow
    // `width` fails here.
    if (!bytes || BN_bn2binpad(bn.get(), bytes.data(), static_cast<int>(len)) < 0) {
        return false;
    }
    *out = std::move(bytes);
    return true;
}

// The first call only asks for the size; the second fills a buffer of that size and must report
// the same length.
bool quillon::ossl::octet_param_bytes(const EVP_PKEY *pkey, const char *name, SecretBuf *out) {
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, name, nullptr, 0, &len) != 1 || len == 0) {
        return false;
    }
    SecretBuf bytes = SecretBuf::alloc(len);
    if (!bytes || EVP_PKEY_get_octet_string_param(pkey, name, bytes.data(), len, &len) != 1 ||
        len != bytes.size()) {
        return false;
    }
    *out = std::move(bytes);
    return true;
}

bool quillon::ossl::ec_public_coordinates(const EVP_PKEY *pkey, const Curve &curve, SecretBuf *x,
                                          SecretBuf *y) {
    // The encoded point is read in one piece; OpenSSL writes each big-number
    // parameter through a buffer of two kilobytes, byte by byte.
    unsigned char point[1 + 2 * 66];
    size_t len = 0;
    // For a 32-byte curve an uncompressed point is 65 bytes starting with the uncompressed tag;
    // any other shape falls through to the per-coordinate path below.
    if (curve.size <= 66 &&
        EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                        sizeof(point), &len) == 1 &&
        len == 1 + 2 * curve.size && point[0] == POINT_CONVERSION_UNCOMPRESSED) {
        *x = SecretBuf::alloc(curve.size);
        *y = SecretBuf::alloc(curve.size);
        if (!*x || !*y) {
            return false;
        }
        std::memcpy(x->data(), point + 1, curve.size);
        std::memcpy(y->data(), point + 1 + curve.size, curve.size);
        return true;
    }
    // A point kept compressed: its coordinates one by one.
    return bn_param_bytes(pkey, OSSL_PKEY_PARAM_EC_PUB_X, curve.size, x) &&
           bn_param_bytes(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, curve.size, y);
}

JsonPtr quillon::ossl::public_jwk(const EVP_PKEY *pkey, const Curve &curve) {
    JsonPtr jwk(jwt_json_create());
    // Any curve that is not EC is written as "OKP" with only "x".
    bool ec = curve.kty == JWK_KTY_EC;
    if (!jwk || jwt_json_obj_set(jwk.get(), "kty", jwt_json_create_str(ec ? "EC" : "OKP")) != 0 ||
        jwt_json_obj_set(jwk.get(), "crv", jwt_json_create_str(curve.crv)) != 0) {
        return nullptr;
    }
    SecretBuf x;
    SecretBuf y;
    bool ok = ec ? ec_public_coordinates(pkey, curve, &x, &y) &&
                       set_b64_member(jwk.get(), "x", x.data(), x.size()) &&
                       set_b64_member(jwk.get(), "y", y.data(), y.size())
                 : octet_param_bytes(pkey, OSSL_PKEY_PARAM_PUB_KEY, &x) &&
                       set_b64_member(jwk.get(), "x", x.data(), x.size());
    return ok ? std::move(jwk) : nullptr;
}

PkeyPtr quillon::ossl::generate_curve_key(const Curve &curve) {
    // One cached context per curve, indexed like the curve table; an empty slot means none cached
    // or one in use.
    static EVP_PKEY_CTX *idle[kCurveCount];
    EVP_PKEY_CTX **slot = &idle[curve_index(curve)];
    PkeyCtxPtr ctx(__atomic_exchange_n(slot, nullptr, __ATOMIC_ACQ_REL));
    bool ec = curve.kty == JWK_KTY_EC;
    if (!ctx) {
        // EC keys use the generic "EC" type and get their curve from the group-name parameter; OKP
        // types are named directly.
        ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, ec ? "EC" : curve.ossl_name, nullptr));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) {
            return nullptr;
        }
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                                                const_cast<char *>(curve.ossl_name),
                                                                0),
                               OSSL_PARAM_construct_end()};
        // Only EC contexts take the group name; OKP types fix their curve by type.
        if (ec && EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) {
            return nullptr;
        }
    }
    EVP_PKEY *raw = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &raw) != 1) {
        EVP_PKEY_free(raw);
        return nullptr;
    }
    // The context goes back only after a successful generation; on failure it is freed with `ctx`.
    publish(slot, ctx); // for the next key; freed when another is kept first
    return PkeyPtr(raw);
}
