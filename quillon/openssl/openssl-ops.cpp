// openssl-ops.cpp: the OpenSSL crypto-operations table. Slots are filled by
// position, so each line names the slot it fills.
#include "jwt-private.h"

const jwt_crypto_ops_t jwt_openssl_ops = {
    "openssl",                 // name
    JWK_PROVIDER_OPENSSL,      // provider
    openssl_sign_sha_hmac,     // sign_sha_hmac
    openssl_sign_sha_pem,      // sign_sha_pem
    openssl_verify_sha_pem,    // verify_sha_pem
    1,                         // jwk_implemented
    openssl_process_eddsa,     // process_eddsa
    openssl_process_rsa,       // process_rsa
    openssl_process_ec,        // process_ec
    nullptr,                   // (unused)
    openssl_process_item_free, // process_item_free
    nullptr,                   // setforge
    nullptr,                   // generate_pem
    openssl_sha,               // sha
    openssl_pbkdf2,            // pbkdf2
    0,                         // jwe_implemented (no JWE slots yet)
    nullptr,                   // rng
    nullptr,                   // encrypt_aes_gcm
    nullptr,                   // decrypt_aes_gcm
    nullptr,                   // encrypt_aes_cbc_hmac
    nullptr,                   // decrypt_aes_cbc_hmac
    nullptr,                   // wrap_aes_kw
    nullptr,                   // unwrap_aes_kw
    nullptr,                   // wrap_aes_kw_raw
    nullptr,                   // unwrap_aes_kw_raw
    nullptr,                   // encrypt_cek_rsa
    nullptr,                   // decrypt_cek_rsa
    nullptr,                   // ecdh_derive
};
