// sign-verify.cpp: the OpenSSL backend's JWS signing, verification, digest
// and PBKDF2 slots.
#include "ossl.h"

#include <openssl/rsa.h>

#include <climits>

using namespace quillon;
using namespace quillon::ossl;

namespace {

// Digests and the HMAC templates are fetched once and kept for the life of
// the process: fetching per signature costs a provider lookup each time.
// Function-local statics make the first use thread-safe.
EVP_MD *fetch_md(const char *name) { return EVP_MD_fetch(nullptr, name, nullptr); }

EVP_MAC *hmac_mac() {
    static EVP_MAC *const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// An HMAC context with its digest already set, keyed with a dummy byte (a
// context is only copyable once keyed). Each MAC duplicates it and sets the
// real key, which skips the digest lookup that setting it by name costs.
EVP_MAC_CTX *make_hmac_template(const char *digest) {
    EVP_MAC *mac = hmac_mac();
    if (!mac) {
        return nullptr;
    }
    MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) {
        return nullptr;
    }
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_end()};
    static const unsigned char kDummyKey = 0;
    if (EVP_MAC_init(ctx.get(), &kDummyKey, 1, params) != 1) {
        return nullptr;
    }
    return ctx.release();
}

const EVP_MAC_CTX *hmac_template(int bits) {
    switch (bits) {
    case 256: {
        static EVP_MAC_CTX *const ctx = make_hmac_template("SHA2-256");
        return ctx;
    }
    case 384: {
        static EVP_MAC_CTX *const ctx = make_hmac_template("SHA2-384");
        return ctx;
    }
    case 512: {
        static EVP_MAC_CTX *const ctx = make_hmac_template("SHA2-512");
        return ctx;
    }
    default:
        return nullptr;
    }
}

enum class Family { kRsa, kPss, kEcdsa, kEdDsa };

struct SigAlg {
    Family family;
    int bits; // digest size; 0 for EdDSA, which hashes internally
};

// Indexed by jwt_alg_t from RS256 (4) to EdDSA (14).
constexpr SigAlg kSigAlgs[] = {
    {Family::kRsa, 256},   {Family::kRsa, 384},   {Family::kRsa, 512},   // RS256..RS512
    {Family::kEcdsa, 256}, {Family::kEcdsa, 384}, {Family::kEcdsa, 512}, // ES256..ES512
    {Family::kPss, 256},   {Family::kPss, 384},   {Family::kPss, 512},   // PS256..PS512
    {Family::kEcdsa, 256},                                               // ES256K
    {Family::kEdDsa, 0},                                                 // EdDSA
};

const SigAlg *sig_alg(jwt_alg_t alg) {
    auto v = static_cast<unsigned>(alg);
    if (v < JWT_ALG_RS256 || v > JWT_ALG_EDDSA) {
        return nullptr;
    }
    return &kSigAlgs[v - JWT_ALG_RS256];
}

struct Messages {
    const char *incompatible; // RS and ES keys of another type
    const char *md_ctx;
    const char *md_init;
};
constexpr Messages kSignMessages = {"JWT[OpenSSL]: Incompatible key",
                                    "JWT[OpenSSL]: Error creating MD context",
                                    "JWT[OpenSSL]: Failued to initialize digest"};
constexpr Messages kVerifyMessages = {"JWT[OpenSSL]: Incompatible key for algorithm",
                                      "JWT[OpenSSL]: Error creatign MD context",
                                      "JWT[OpenSSL]: Error initializing mdctx"};

// Why |pkey| cannot serve the algorithm family, or null when it can. A
// missing key object (an "oct" item, a key that failed to load) never fits.
const char *key_mismatch(Family family, const EVP_PKEY *pkey, const Messages &msgs) {
    int id = pkey ? EVP_PKEY_get_id(pkey) : EVP_PKEY_NONE;
    switch (family) {
    case Family::kRsa:
        return id == EVP_PKEY_RSA ? nullptr : msgs.incompatible;
    case Family::kEcdsa:
        return id == EVP_PKEY_EC ? nullptr : msgs.incompatible;
    case Family::kPss:
        return id == EVP_PKEY_RSA_PSS || id == EVP_PKEY_RSA
                   ? nullptr
                   : "JWT[OpenSSL]: Incompatible key for RSASSA-PSS";
    case Family::kEdDsa:
        return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448
                   ? nullptr
                   : "JWT[OpenSSL]: Unknown EdDSA curve";
    }
    return msgs.incompatible;
}

// A digest context set up to sign or verify with |pkey|; null (and the
// token flagged) on failure.
MdCtxPtr start_digest(jwt_t *token, const SigAlg &alg, EVP_PKEY *pkey, bool verify) {
    const Messages &msgs = verify ? kVerifyMessages : kSignMessages;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) {
        ossl_fail(token, "%s", msgs.md_ctx);
        return nullptr;
    }
    // Each context makes one signature: without this flag OpenSSL copies the
    // whole key context at every final step so that it could be reused.
    EVP_MD_CTX_set_flags(ctx.get(), EVP_MD_CTX_FLAG_FINALISE);
    // Never let OpenSSL pick a default digest: a missing one is a failure.
    const EVP_MD *md = nullptr;
    if (alg.family != Family::kEdDsa && !(md = sha_md(alg.bits))) {
        ossl_fail(token, "%s", msgs.md_init);
        return nullptr;
    }
    EVP_PKEY_CTX *pctx = nullptr;
    int ok = verify ? EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, pkey)
                    : EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, pkey);
    if (ok != 1) {
        ossl_fail(token, "%s", msgs.md_init);
        return nullptr;
    }
    if (alg.family != Family::kPss) {
        return ctx;
    }
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0) {
        ossl_fail(token, "JWT[OpenSSL]: Error setting RSASSA-PSS padding");
        return nullptr;
    }
    // Signing uses a salt as long as the digest; verifying accepts any.
    int salt = verify ? RSA_PSS_SALTLEN_AUTO : RSA_PSS_SALTLEN_DIGEST;
    if (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) <= 0) {
        ossl_fail(token, "JWT[OpenSSL]: Error setting RSASSA-PSS salt length");
        return nullptr;
    }
    return ctx;
}

// Setting up a signing context costs a provider lookup and a new key context
// (microseconds); copying a prepared one costs a fraction of that. A key
// loaded from a JWK keeps one context per algorithm and direction, made the
// first time it is needed; keys without the store are set up each time.
//
// Keying an HMAC context costs two digest blocks and a copy of the key, and
// copying a keyed one costs as much; restarting a keyed one costs neither.
// An "oct" key keeps a few keyed contexts per digest size between MACs: a
// MAC takes one (or keys a new one while other threads hold them all) and
// puts it back when done. Its store is made on first use (the key set reads
// "oct" keys without the backend).
constexpr size_t kPreparedSlots = 2 * (JWT_ALG_EDDSA - JWT_ALG_RS256 + 1);
constexpr size_t kMacSizes = JWT_ALG_HS512 - JWT_ALG_HS256 + 1;
constexpr size_t kIdleMacs = 4;
// An RSA key also keeps its RSA-OAEP contexts (setting the padding and the
// digests up costs a quarter of an encryption), one per digest and
// direction, and an "oct" key an idle AES key-wrap context per direction,
// keyed (a key wrap costs little more than keying its context).
struct Prepared {
    EVP_MD_CTX *slot[kPreparedSlots];
    EVP_MAC_CTX *idle_mac[kMacSizes][kIdleMacs];
    EVP_PKEY_CTX *oaep[2][2];
    EVP_CIPHER_CTX *idle_kw[2];
};

using PreparedPtr = std::unique_ptr<void, FnDeleter<prepared_free>>;

// The store of |key|: made at load for the keys the backend built, on first
// use for "oct" keys; null without one (memory ran out).
Prepared *prepared_of(const jwk_item_t *key) {
    if (!key) {
        return nullptr;
    }
    // The store is a cache: filling it leaves the key as it was.
    void **at = const_cast<void **>(&key->prepared);
    if (!__atomic_load_n(at, __ATOMIC_ACQUIRE) && key->provider == JWK_PROVIDER_RAW) {
        PreparedPtr fresh(prepared_new());
        publish(at, fresh);
    }
    return static_cast<Prepared *>(__atomic_load_n(at, __ATOMIC_ACQUIRE));
}

EVP_MD_CTX **prepared_slot(const jwk_item_t *key, jwt_alg_t alg, bool verify) {
    Prepared *prepared = prepared_of(key);
    if (!prepared || !sig_alg(alg)) {
        return nullptr;
    }
    return &prepared->slot[(alg - JWT_ALG_RS256) * 2 + (verify ? 1 : 0)];
}

} // namespace

EVP_PKEY_CTX **quillon::ossl::prepared_oaep(const jwk_item_t *key, int hash_index, bool decrypt) {
    Prepared *prepared = prepared_of(key);
    if (!prepared || hash_index < 0 || hash_index > 1) {
        return nullptr;
    }
    return &prepared->oaep[hash_index][decrypt ? 1 : 0];
}

EVP_CIPHER_CTX **quillon::ossl::prepared_kw(const jwk_item_t *key, bool wrap) {
    Prepared *prepared = prepared_of(key);
    return prepared ? &prepared->idle_kw[wrap ? 0 : 1] : nullptr;
}

namespace {

// Keeps a copy of a context that was just set up.
void keep_prepared(EVP_MD_CTX **slot, const EVP_MD_CTX *ctx) {
    MdCtxPtr copy(EVP_MD_CTX_new());
    if (copy && EVP_MD_CTX_copy_ex(copy.get(), ctx) == 1) {
        publish(slot, copy);
    }
}

// A context to sign or verify with the token's key and algorithm: a copy of
// the key's prepared one, or one set up now (and kept for next time).
MdCtxPtr digest_ctx(jwt_t *token, const SigAlg &alg, EVP_PKEY *pkey, bool verify) {
    EVP_MD_CTX **slot = prepared_slot(token->key, token->alg, verify);
    EVP_MD_CTX *ready = slot ? __atomic_load_n(slot, __ATOMIC_ACQUIRE) : nullptr;
    if (ready) {
        MdCtxPtr ctx(EVP_MD_CTX_new());
        if (ctx && EVP_MD_CTX_copy_ex(ctx.get(), ready) == 1) {
            return ctx;
        }
    }
    MdCtxPtr ctx = start_digest(token, alg, pkey, verify);
    if (ctx && slot && !ready) {
        keep_prepared(slot, ctx.get());
    }
    return ctx;
}

// Width in bytes of R and of S in a JWS ECDSA signature.
size_t ecdsa_width(const EVP_PKEY *pkey) {
    int bits = EVP_PKEY_get_bits(pkey);
    return bits > 0 ? (static_cast<size_t>(bits) + 7) / 8 : 0;
}

// DER ECDSA-Sig-Value to fixed-width R||S.
int ecdsa_der_to_jws(jwt_t *token, const EVP_PKEY *pkey, const unsigned char *der, size_t der_len,
                     char **sig, unsigned int *sig_len) {
    const char *kMsg = "JWT[OpenSSL]: ECDSA failed d2i";
    const unsigned char *p = der;
    EcdsaSigPtr ecsig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    if (!ecsig) {
        return ossl_fail(token, "%s", kMsg);
    }
    const BIGNUM *r = nullptr;
    const BIGNUM *s = nullptr;
    ECDSA_SIG_get0(ecsig.get(), &r, &s);
    size_t w = ecdsa_width(pkey);
    if (w == 0 || static_cast<size_t>(BN_num_bytes(r)) > w ||
        static_cast<size_t>(BN_num_bytes(s)) > w) {
        return ossl_fail(token, "%s", kMsg);
    }
    MemPtr<unsigned char> out(static_cast<unsigned char *>(jwt_malloc(2 * w)));
    int iw = static_cast<int>(w);
    if (!out || BN_bn2binpad(r, out.get(), iw) != iw || BN_bn2binpad(s, out.get() + w, iw) != iw) {
        return ossl_fail(token, "%s", kMsg);
    }
    *sig = reinterpret_cast<char *>(out.release());
    *sig_len = static_cast<unsigned int>(2 * w);
    return 0;
}

// Fixed-width R||S to a DER ECDSA-Sig-Value in a new buffer; false with the
// token flagged on failure.
bool ecdsa_jws_to_der(jwt_t *token, const EVP_PKEY *pkey, const unsigned char *sig, int sig_len,
                      MemPtr<unsigned char> *der, size_t *der_len) {
    EcdsaSigPtr ecsig(ECDSA_SIG_new());
    if (!ecsig) {
        ossl_fail(token, "JWT[OpenSSL]: Failed to allocate ECDSA sig");
        return false;
    }
    size_t w = ecdsa_width(pkey);
    if (w == 0 || sig_len < 0 || static_cast<size_t>(sig_len) != 2 * w) {
        ossl_fail(token, "JWT[OpenSSL]: ECDSA micmatch with sig len");
        return false;
    }
    int iw = static_cast<int>(w);
    BnPtr r(BN_bin2bn(sig, iw, nullptr));
    BnPtr s(BN_bin2bn(sig + w, iw, nullptr));
    if (!r || !s || ECDSA_SIG_set0(ecsig.get(), r.get(), s.get()) != 1) {
        ossl_fail(token, "JWT[OpenSSL]: Error allocating R/S params");
        return false;
    }
    r.release(); // owned by ecsig now
    s.release();
    int len = i2d_ECDSA_SIG(ecsig.get(), nullptr);
    if (len <= 0) {
        ossl_fail(token, "JWT[OpenSSL]: Error calculating ECDSA sig");
        return false;
    }
    der->reset(static_cast<unsigned char *>(jwt_malloc(static_cast<size_t>(len))));
    if (!*der) {
        ossl_fail(token, "JWT[OpenSSL]: Out of memory");
        return false;
    }
    unsigned char *p = der->get();
    if (i2d_ECDSA_SIG(ecsig.get(), &p) != len) {
        ossl_fail(token, "JWT[OpenSSL]: Error calculating ECDSA sig");
        return false;
    }
    *der_len = static_cast<size_t>(len);
    return true;
}

int hmac_bits(jwt_alg_t alg) {
    switch (alg) {
    case JWT_ALG_HS256:
        return 256;
    case JWT_ALG_HS384:
        return 384;
    case JWT_ALG_HS512:
        return 512;
    default:
        return 0;
    }
}

// The idle keyed contexts of an "oct" key for an HMAC |alg|, or null.
EVP_MAC_CTX **idle_macs(const jwk_item_t *key, jwt_alg_t alg) {
    Prepared *prepared = prepared_of(key);
    return prepared ? prepared->idle_mac[alg - JWT_ALG_HS256] : nullptr;
}

// A context keyed with the secret of |key|, ready for one MAC with |alg|.
MacCtxPtr take_hmac(const jwk_item_t *key, jwt_alg_t alg) {
    EVP_MAC_CTX **idle = idle_macs(key, alg);
    for (size_t i = 0; idle && i < kIdleMacs; i++) {
        MacCtxPtr ctx(__atomic_exchange_n(&idle[i], nullptr, __ATOMIC_ACQ_REL));
        // Restarting keeps the key and drops what the last MAC left.
        if (ctx && EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) == 1) {
            return ctx;
        }
    }
    return hmac_keyed(hmac_bits(alg), static_cast<const unsigned char *>(key->provider_data),
                      key->provider_data_len);
}

// Keeps a context that made a MAC for the next one; when every place is
// taken, it is freed.
void give_back(const jwk_item_t *key, jwt_alg_t alg, MacCtxPtr ctx) {
    EVP_MAC_CTX **idle = idle_macs(key, alg);
    for (size_t i = 0; idle && i < kIdleMacs; i++) {
        if (publish(&idle[i], ctx)) {
            return;
        }
    }
}

} // namespace

const EVP_MD *quillon::ossl::sha_md(int bits) {
    switch (bits) {
    case 256: {
        static EVP_MD *const md = fetch_md("SHA2-256");
        return md;
    }
    case 384: {
        static EVP_MD *const md = fetch_md("SHA2-384");
        return md;
    }
    case 512: {
        static EVP_MD *const md = fetch_md("SHA2-512");
        return md;
    }
    default:
        return nullptr;
    }
}

MacCtxPtr quillon::ossl::hmac_keyed(int bits, const unsigned char *key, size_t key_len) {
    const EVP_MAC_CTX *tmpl = hmac_template(bits);
    MacCtxPtr ctx(tmpl ? EVP_MAC_CTX_dup(tmpl) : nullptr);
    if (!ctx || EVP_MAC_init(ctx.get(), key, key_len, nullptr) != 1) {
        return nullptr;
    }
    return ctx;
}

void *quillon::ossl::prepared_new() {
    return OPENSSL_zalloc(sizeof(Prepared));
}

void quillon::ossl::prepared_free(void *prepared) {
    auto *p = static_cast<Prepared *>(prepared);
    if (!p) {
        return;
    }
    for (EVP_MD_CTX *ctx : p->slot) {
        EVP_MD_CTX_free(ctx);
    }
    for (auto &pair : p->oaep) {
        for (EVP_PKEY_CTX *ctx : pair) {
            EVP_PKEY_CTX_free(ctx);
        }
    }
    for (EVP_CIPHER_CTX *ctx : p->idle_kw) {
        EVP_CIPHER_CTX_free(ctx); // clears the key schedule
    }
    // Freeing a keyed context clears the key material OpenSSL holds in it.
    for (auto &idle : p->idle_mac) {
        for (EVP_MAC_CTX *ctx : idle) {
            EVP_MAC_CTX_free(ctx);
        }
    }
    OPENSSL_free(p);
}

int openssl_sign_sha_hmac(jwt_t *token, char **sig, unsigned int *sig_len, const char *input,
                          unsigned int input_len) {
    *sig = nullptr;
    const jwk_item_t *key = token->key;
    const unsigned char *secret = nullptr;
    size_t secret_len = 0;
    if (!hmac_bits(token->alg) || !oct_key_bytes(key, &secret, &secret_len)) {
        return 1;
    }
    MacCtxPtr ctx = take_hmac(key, token->alg);
    MemPtr<unsigned char> out(static_cast<unsigned char *>(jwt_malloc(EVP_MAX_MD_SIZE)));
    size_t len = 0;
    if (!ctx || !out ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char *>(input), input_len) != 1 ||
        EVP_MAC_final(ctx.get(), out.get(), &len, EVP_MAX_MD_SIZE) != 1) {
        return ossl_fail();
    }
    give_back(key, token->alg, std::move(ctx));
    *sig = reinterpret_cast<char *>(out.release());
    *sig_len = static_cast<unsigned int>(len);
    return 0;
}

int openssl_sign_sha_pem(jwt_t *token, char **sig, unsigned int *sig_len, const char *input,
                         unsigned int input_len) {
    *sig = nullptr;
    *sig_len = 0;
    const SigAlg *alg = sig_alg(token->alg);
    if (!alg) {
        return 1;
    }
    EVP_PKEY *pkey = item_pkey(token->key);
    if (const char *why = key_mismatch(alg->family, pkey, kSignMessages)) {
        return ossl_fail(token, "%s", why);
    }
    MdCtxPtr ctx = digest_ctx(token, *alg, pkey, false);
    if (!ctx) {
        return 1;
    }
    const auto *tbs = reinterpret_cast<const unsigned char *>(input);
    size_t len = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &len, tbs, input_len) != 1 || len == 0) {
        return ossl_fail(token, "JWT[OpenSSL]: Error checking sig size");
    }
    MemPtr<unsigned char> out(static_cast<unsigned char *>(jwt_malloc(len)));
    if (!out) {
        return ossl_fail(token, "JWT[OpenSSL]: Out of memory");
    }
    if (EVP_DigestSign(ctx.get(), out.get(), &len, tbs, input_len) != 1) {
        return ossl_fail(token, "JWT[OpenSSL]: Error singing token");
    }
    if (alg->family == Family::kEcdsa) {
        return ecdsa_der_to_jws(token, pkey, out.get(), len, sig, sig_len);
    }
    *sig = reinterpret_cast<char *>(out.release());
    *sig_len = static_cast<unsigned int>(len);
    return 0;
}

int openssl_verify_sha_pem(jwt_t *token, const char *input, unsigned int input_len,
                           const unsigned char *sig, int sig_len) {
    const SigAlg *alg = sig_alg(token->alg);
    if (!alg) {
        ossl_fail(token, "JWT[OpenSSL]: Unknown algorithm");
        return token->error;
    }
    EVP_PKEY *pkey = item_pkey(token->key);
    if (const char *why = key_mismatch(alg->family, pkey, kVerifyMessages)) {
        ossl_fail(token, "%s", why);
        return token->error;
    }
    MemPtr<unsigned char> der;
    const unsigned char *check = sig;
    size_t check_len = sig_len > 0 ? static_cast<size_t>(sig_len) : 0;
    // An RSA signature is exactly as long as the modulus (RFC 8017 section
    // 8.1.2, 8.2.2): OpenSSL would also take a PSS one with its leading zero
    // bytes left out, giving one signature two texts.
    if ((alg->family == Family::kRsa || alg->family == Family::kPss) &&
        check_len != static_cast<size_t>(EVP_PKEY_get_size(pkey))) {
        fail(token, "JWT[OpenSSL]: Failed to verify signature");
        return token->error;
    }
    if (alg->family == Family::kEcdsa) {
        if (!ecdsa_jws_to_der(token, pkey, sig, sig_len, &der, &check_len)) {
            return token->error;
        }
        check = der.get();
    }
    MdCtxPtr ctx = digest_ctx(token, *alg, pkey, true);
    if (!ctx) {
        return token->error;
    }
    if (!check || check_len == 0 ||
        EVP_DigestVerify(ctx.get(), check, check_len,
                         reinterpret_cast<const unsigned char *>(input), input_len) != 1) {
        ossl_fail(token, "JWT[OpenSSL]: Failed to verify signature");
    }
    return token->error;
}

int openssl_sha(int bits, const void *data, size_t len, unsigned char *out, unsigned int *out_len) {
    const EVP_MD *md = sha_md(bits);
    if (!md || !out || !out_len) {
        return 1;
    }
    return EVP_Digest(data, len, out, out_len, md, nullptr) == 1 ? 0 : ossl_fail();
}

int openssl_pbkdf2(int bits, const char *password, size_t password_len, const unsigned char *salt,
                   size_t salt_len, int iterations, unsigned char *out, size_t out_len) {
    const EVP_MD *md = sha_md(bits);
    // OpenSSL takes the lengths as int: refuse what would not fit rather
    // than derive from a truncated length.
    if (!md || password_len > INT_MAX || salt_len > INT_MAX || out_len > INT_MAX ||
        iterations < 1 || !out) {
        return 1;
    }
    int ok = PKCS5_PBKDF2_HMAC(password, static_cast<int>(password_len), salt,
                               static_cast<int>(salt_len), iterations, md,
                               static_cast<int>(out_len), out);
    return ok == 1 ? 0 : ossl_fail();
}
