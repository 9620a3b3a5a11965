// ossl.h: owning pointers for OpenSSL handles and the small helpers that the
// OpenSSL backend units share. Only quillon/openssl/ includes this header.
#ifndef QUILLON_OPENSSL_OSSL_H
#define QUILLON_OPENSSL_OSSL_H

#include "jwt-private.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace quillon::ossl {

// Parameter lists built from private key members hold secret bytes in their
// own block, which OSSL_PARAM_free does not clear.
inline void param_clear_free(OSSL_PARAM *params) {
    if (!params) {
        return;
    }
    for (OSSL_PARAM *p = params; p->key; p++) {
        if (p->data) {
            OPENSSL_cleanse(p->data, p->data_size);
        }
    }
    OSSL_PARAM_free(params);
}

// Texts and buffers from OpenSSL's allocator (OPENSSL_free is a macro).
inline void openssl_free(void *p) {
    OPENSSL_free(p);
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, FnDeleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FnDeleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FnDeleter<EVP_MD_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, FnDeleter<EVP_MAC_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, FnDeleter<EVP_CIPHER_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, FnDeleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, FnDeleter<BN_free>>;
using SecretBnPtr = std::unique_ptr<BIGNUM, FnDeleter<BN_clear_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, FnDeleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, FnDeleter<param_clear_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, FnDeleter<ECDSA_SIG_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, FnDeleter<EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, FnDeleter<EC_POINT_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, FnDeleter<BN_CTX_free>>;
using OsslMemPtr = std::unique_ptr<unsigned char, FnDeleter<openssl_free>>;

// A slot's failure. OpenSSL leaves the reasons on the thread's error queue,
// where they would pile up and be read by the application as its own
// errors: the queue is emptied. Returns 1, the slots' failure result.
inline int ossl_fail() {
    ERR_clear_error();
    return 1;
}
// The same for a slot that reports into an object (a token, a key item):
// the message is recorded by the first-message rule.
template <class Obj, class... Args> int ossl_fail(Obj *obj, const char *fmt, Args... args) {
    fail(obj, fmt, args...);
    return ossl_fail();
}

// Moves |ctx| into the empty |slot|; false when the slot is taken (another
// thread stored one first), |ctx| then still the caller's. Slots hold
// prepared contexts that are shared (copied, never used in place) or taken
// out whole for one use.
template <class Ptr> bool publish(typename Ptr::pointer *slot, Ptr &ctx) {
    typename Ptr::pointer expected = nullptr;
    if (!ctx || !__atomic_compare_exchange_n(slot, &expected, ctx.get(), false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE)) {
        return false;
    }
    ctx.release();
    return true;
}

// SHA-256, SHA-384 or SHA-512 for |bits| 256/384/512, fetched once for the
// life of the process (the first call of each size fetches it, thread-safe);
// null for any other size.
const EVP_MD *sha_md(int bits);

// An HMAC context keyed with |key|, ready for one MAC with SHA-256, SHA-384
// or SHA-512 (|bits|); null on failure.
MacCtxPtr hmac_keyed(int bits, const unsigned char *key, size_t key_len);

// The contexts a key keeps in its item's "prepared" member: signing and
// verification contexts of a loaded key, keyed HMAC contexts of an "oct"
// key, each made on first use and released with the item (through
// process_item_free, for any item). prepared_new gives null when memory runs
// out (contexts are then set up afresh each time).
void *prepared_new();
void prepared_free(void *prepared);

// The ECDH (or X25519, X448) shared secret Z of a private key and a peer's
// public key; false on failure, also for an all-zero secret. OpenSSL checks
// the peer's key (on EC curves a scalar multiplication) unless |check_peer|
// is false: for the key of an item, whose point was checked at load.
bool ecdh_z(EVP_PKEY *own, EVP_PKEY *peer, SecretBuf *z, bool check_peer = true);

// The RSA-OAEP context of a loaded key, prepared for encryption or
// decryption with the digest of |hash_index| (0 SHA-1, 1 SHA-256), that its
// item keeps; null without the store. Empty until one is kept.
EVP_PKEY_CTX **prepared_oaep(const jwk_item_t *key, int hash_index, bool decrypt);

// The place where an "oct" key keeps an idle AES key-wrap context keyed
// with it, for wrapping or unwrapping; null without the store. A wrap takes
// the context out and puts it back when done.
EVP_CIPHER_CTX **prepared_kw(const jwk_item_t *key, bool wrap);

// The OpenSSL key object of an item, or null when the item holds none.
inline EVP_PKEY *item_pkey(const jwk_item_t *item) {
    if (!item || item->provider != JWK_PROVIDER_OPENSSL) {
        return nullptr;
    }
    return static_cast<EVP_PKEY *>(item->provider_data);
}

} // namespace quillon::ossl

#endif // QUILLON_OPENSSL_OSSL_H
