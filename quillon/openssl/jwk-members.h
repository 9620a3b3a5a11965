// jwk-members.h: JWK members to OpenSSL key parameters and back, shared by
// JWK parsing, the "epk" of key agreement and key export. Only
// quillon/openssl/ includes this header.
#ifndef QUILLON_OPENSSL_JWK_MEMBERS_H
#define QUILLON_OPENSSL_JWK_MEMBERS_H

#include "ossl.h"

namespace quillon::ossl {

// --- JWK members to OpenSSL ---------------------------------------------

// A base64url member (a JSON string) decoded to at least one byte; empty on
// failure. The bytes may be private key material, hence the wiping buffer.
SecretBuf decode_member(const jwt_json_t *value);

// Decodes one member into a big number and pushes it as parameter |name|.
// The builder only points at the number, so |bn| must outlive the
// parameter list made from it.
bool push_bn_member(OSSL_PARAM_BLD *bld, const char *name, const jwt_json_t *value,
                    SecretBnPtr *bn);

// Decodes one member into an octet-string parameter; |bytes| must outlive
// the parameter list made from it.
bool push_octet_member(OSSL_PARAM_BLD *bld, const char *name, const jwt_json_t *value,
                       SecretBuf *bytes);

// The EC group OpenSSL calls |group_name|: for a curve of the curve table,
// one made once and shared for the life of the process (a group is only
// read while points are computed on it; making one takes longer than
// checking a point), else a new one held by |owned|. Null for an unknown
// name.
const EC_GROUP *ec_group(const char *group_name, EcGroupPtr *owned);

// The uncompressed encoding of the point (x, y) on the EC group OpenSSL
// calls |group_name|, in a buffer from OpenSSL's allocator; false for an
// unknown group or a point that is not on the curve (coordinates not below
// the field prime included).
bool ec_point_octets(const char *group_name, const unsigned char *x, size_t x_len,
                     const unsigned char *y, size_t y_len, OsslMemPtr *out, size_t *out_len);

// Why building a key context for EVP_PKEY_fromdata failed.
enum class FromDataStep { kNone, kContext, kInit };

// A key context for the OpenSSL key type |type| ready for EVP_PKEY_fromdata;
// null on failure, with the step that failed in |failed|.
PkeyCtxPtr fromdata_ctx(const char *type, FromDataStep *failed);

// The key that |params| describe (|selection|: EVP_PKEY_PUBLIC_KEY or
// EVP_PKEY_KEYPAIR); null on failure.
PkeyPtr key_from_params(EVP_PKEY_CTX *ctx, int selection, OSSL_PARAM *params);

// The public key of a named curve from its JWK coordinates: "x" and "y" of
// exactly |curve.size| bytes each on an EC curve (the point must lie on
// it), the raw key "x" on an OKP curve (|y| unused). Null on failure.
PkeyPtr public_key_from_coordinates(const Curve &curve, const unsigned char *x, size_t x_len,
                                    const unsigned char *y, size_t y_len);

// --- OpenSSL keys to JWK members --------------------------------------------

// The big-number parameter |name| of |pkey|, big-endian, left-padded with
// zeros to |width| bytes (0: as few bytes as it takes); false when the key
// has no such parameter or it does not fit.
bool bn_param_bytes(const EVP_PKEY *pkey, const char *name, size_t width, SecretBuf *out);

// The octet-string parameter |name| of |pkey| (a raw OKP key).
bool octet_param_bytes(const EVP_PKEY *pkey, const char *name, SecretBuf *out);

// The public coordinates of a key on the EC |curve|, each |curve.size|
// bytes, big-endian.
bool ec_public_coordinates(const EVP_PKEY *pkey, const Curve &curve, SecretBuf *x, SecretBuf *y);

// The public JWK of a key on |curve|: "kty", "crv", "x" and, on EC curves,
// "y", the coordinates widened to the curve's size. Null on failure.
JsonPtr public_jwk(const EVP_PKEY *pkey, const Curve &curve);

// A new key pair on |curve|; null on failure. The key-generation context
// of each curve is kept between calls (setting one up costs as much as
// making a P-256 key); a call that finds it in use sets up its own.
PkeyPtr generate_curve_key(const Curve &curve);

} // namespace quillon::ossl

#endif // QUILLON_OPENSSL_JWK_MEMBERS_H
