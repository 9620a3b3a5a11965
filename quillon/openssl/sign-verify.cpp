// sign-verify.cpp: the OpenSSL crypto-operations table and its JWS signing,
// verification and digest slots.
#include "jwt-private.h"

const jwt_crypto_ops_t jwt_openssl_ops = {
    "openssl",            // name
    JWK_PROVIDER_OPENSSL, // provider
    nullptr,              // sign_sha_hmac
    nullptr,              // sign_sha_pem
    nullptr,              // verify_sha_pem
    1,                    // jwk_implemented
    nullptr,              // process_eddsa
    nullptr,              // process_rsa
    nullptr,              // process_ec
    nullptr,              // (unused)
    nullptr,              // process_item_free
    nullptr,              // setforge
    nullptr,              // generate_pem
    nullptr,              // sha
    nullptr,              // pbkdf2
    1,                    // jwe_implemented
    nullptr,              // rng
    nullptr,              // encrypt_aes_gcm
    nullptr,              // decrypt_aes_gcm
    nullptr,              // encrypt_aes_cbc_hmac
    nullptr,              // decrypt_aes_cbc_hmac
    nullptr,              // wrap_aes_kw
    nullptr,              // unwrap_aes_kw
    nullptr,              // wrap_aes_kw_raw
    nullptr,              // unwrap_aes_kw_raw
    nullptr,              // encrypt_cek_rsa
    nullptr,              // decrypt_cek_rsa
    nullptr,              // ecdh_derive
};
