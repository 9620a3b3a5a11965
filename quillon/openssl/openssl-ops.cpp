// openssl-ops.cpp: the OpenSSL crypto-operations table. Slots are filled by
// position, so each line names the slot it fills.
#include "jwt-private.h"

const jwt_crypto_ops_t jwt_openssl_ops = {
    "openssl",                    // name
    JWK_PROVIDER_OPENSSL,         // provider
    openssl_sign_sha_hmac,        // sign_sha_hmac
    openssl_sign_sha_pem,         // sign_sha_pem
    openssl_verify_sha_pem,       // verify_sha_pem
    1,                            // jwk_implemented
    openssl_process_eddsa,        // process_eddsa
    openssl_process_rsa,          // process_rsa
    openssl_process_ec,           // process_ec
    openssl_item_pem,             // item_pem
    openssl_process_item_free,    // process_item_free
    openssl_setforge_params,      // setforge
    openssl_generate_pem,         // generate_pem
    openssl_sha,                  // sha
    openssl_pbkdf2,               // pbkdf2
    1,                            // jwe_implemented
    openssl_rng,                  // rng
    openssl_encrypt_aes_gcm,      // encrypt_aes_gcm
    openssl_decrypt_aes_gcm,      // decrypt_aes_gcm
    openssl_encrypt_aes_cbc_hmac, // encrypt_aes_cbc_hmac
    openssl_decrypt_aes_cbc_hmac, // decrypt_aes_cbc_hmac
    openssl_wrap_aes_kw,          // wrap_aes_kw
    openssl_unwrap_aes_kw,        // unwrap_aes_kw
    openssl_wrap_aes_kw_raw,      // wrap_aes_kw_raw
    openssl_unwrap_aes_kw_raw,    // unwrap_aes_kw_raw
    openssl_encrypt_cek_rsa,      // encrypt_cek_rsa
    openssl_decrypt_cek_rsa,      // decrypt_cek_rsa
    openssl_ecdh_derive,          // ecdh_derive
};
