// jwe.cpp: the OpenSSL backend's JWE slots: random bytes, AES-GCM and
// AES-CBC-HMAC-SHA2 content encryption, AES key wrap, RSA-OAEP and the
// ECDH-ES key agreement with its Concat KDF. They know the JWE names only
// through the algorithm tables, write no messages and return 1 on failure
// with no output.
#include "jwk-members.h"

#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cstring>

using namespace quillon;
using namespace quillon::ossl;

namespace {

// ---------------------------------------------------------------------------
// Ciphers and digests, fetched once for the life of the process
// ---------------------------------------------------------------------------

enum Mode { kGcm, kCbc, kWrap, kModes };

struct AesCiphers {
    EVP_CIPHER *cipher[kModes][3]; // by mode, then 128, 192, 256 bits
};

const AesCiphers &aes_ciphers() {
    static const AesCiphers ciphers = [] {
        static const char *const kNames[kModes][3] = {
            {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"},
            {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
            {"AES-128-WRAP", "AES-192-WRAP", "AES-256-WRAP"},
        };
        AesCiphers all{};
        for (int m = 0; m < kModes; m++) {
            for (int k = 0; k < 3; k++) {
                all.cipher[m][k] = EVP_CIPHER_fetch(nullptr, kNames[m][k], nullptr);
            }
        }
        return all;
    }();
    return ciphers;
}

// The AES cipher of |mode| for a key of |key_len| bytes (16, 24 or 32).
const EVP_CIPHER *aes(Mode mode, size_t key_len) {
    if (key_len != 16 && key_len != 24 && key_len != 32) {
        return nullptr;
    }
    return aes_ciphers().cipher[mode][(key_len - 16) / 8];
}

const EVP_MD *sha1_md() {
    static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

bool fits_int(size_t len) {
    return len <= INT_MAX;
}

// ---------------------------------------------------------------------------
// Content encryption
// ---------------------------------------------------------------------------

// The GCM cipher of |enc|, or null for the CBC values and invalid ones.
const EVP_CIPHER *gcm_cipher(jwe_enc_t enc) {
    const JweEnc *info = jwe_enc_info(enc);
    return info && info->cipher == JweCipher::kGcm ? aes(kGcm, info->cek_len) : nullptr;
}

// The CBC cipher, the HMAC digest size and the half-key length of |enc|;
// false for the GCM values and invalid ones.
bool cbc_params(jwe_enc_t enc, const EVP_CIPHER **cipher, int *bits, size_t *half) {
    const JweEnc *info = jwe_enc_info(enc);
    if (!info || info->cipher != JweCipher::kCbcHmac) {
        return false;
    }
    *half = info->cek_len / 2;
    *bits = static_cast<int>(*half * 16); // 16, 24, 32 bytes: SHA-256, -384, -512
    *cipher = aes(kCbc, *half);
    return *cipher != nullptr;
}

constexpr size_t kGcmDefaultIvLen = 12;

// Sets up |ctx| for AES-GCM with an IV of |iv_len| bytes.
bool gcm_init(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key,
              const unsigned char *iv, size_t iv_len, bool encrypt) {
    // 96 bits, the IV length JWE uses, is GCM's own: one step sets it all.
    if (iv_len == kGcmDefaultIvLen) {
        return EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt ? 1 : 0, nullptr) == 1;
    }
    return EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv_len), nullptr) ==
               1 &&
           EVP_CipherInit_ex2(ctx, nullptr, key, iv, encrypt ? 1 : 0, nullptr) == 1;
}

// The lengths every content slot refuses: what OpenSSL cannot take as int.
bool content_lengths_ok(const unsigned char *key, const unsigned char *iv, size_t iv_len,
                        const unsigned char *aad, size_t aad_len, const unsigned char *in,
                        size_t in_len) {
    return key && iv && iv_len > 0 && fits_int(iv_len) && fits_int(aad_len) && fits_int(in_len) &&
           (aad || aad_len == 0) && (in || in_len == 0);
}

// Runs |in| through |ctx| into |out| and finishes; the bytes written.
bool cipher_all(EVP_CIPHER_CTX *ctx, const unsigned char *in, size_t in_len, unsigned char *out,
                size_t *out_len) {
    int len = 0;
    int last = 0;
    if (in_len > 0 && EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(in_len)) != 1) {
        return false;
    }
    if (EVP_CipherFinal_ex(ctx, out + len, &last) != 1) {
        return false;
    }
    *out_len = static_cast<size_t>(len) + static_cast<size_t>(last);
    return true;
}

// Feeds the AAD of an AEAD operation.
bool aead_aad(EVP_CIPHER_CTX *ctx, const unsigned char *aad, size_t aad_len) {
    int len = 0;
    return aad_len == 0 ||
           EVP_CipherUpdate(ctx, nullptr, &len, aad, static_cast<int>(aad_len)) == 1;
}

// The CBC-HMAC tag (RFC 7518 section 5.2.2.1): the first |half| bytes of the
// HMAC under the MAC key (the first half of |key|) of AAD, IV, ciphertext
// and the AAD length in bits as 64-bit big-endian number.
bool cbc_hmac_tag(int bits, const unsigned char *key, size_t half, const unsigned char *iv,
                  const unsigned char *aad, size_t aad_len, const unsigned char *ciphertext,
                  size_t ciphertext_len, unsigned char *tag) {
    unsigned char al[8];
    uint64_t aad_bits = static_cast<uint64_t>(aad_len) * 8;
    for (int i = 7; i >= 0; i--) {
        al[i] = static_cast<unsigned char>(aad_bits);
        aad_bits >>= 8;
    }
    MacCtxPtr mac = hmac_keyed(bits, key, half);
    unsigned char full[EVP_MAX_MD_SIZE];
    size_t full_len = 0;
    bool ok = mac && (aad_len == 0 || EVP_MAC_update(mac.get(), aad, aad_len) == 1) &&
              EVP_MAC_update(mac.get(), iv, 16) == 1 &&
              (ciphertext_len == 0 || EVP_MAC_update(mac.get(), ciphertext, ciphertext_len) == 1) &&
              EVP_MAC_update(mac.get(), al, sizeof(al)) == 1 &&
              EVP_MAC_final(mac.get(), full, &full_len, sizeof(full)) == 1 && full_len >= half;
    if (ok) {
        std::memcpy(tag, full, half);
    }
    wipe(full, sizeof(full));
    return ok;
}

// ---------------------------------------------------------------------------
// Key wrapping and transport
// ---------------------------------------------------------------------------

// The inputs key wrap refuses: at least two 64-bit blocks to wrap, and one
// more to unwrap.
bool kw_input_ok(bool wrap, const unsigned char *in, size_t in_len) {
    size_t min_len = wrap ? 16 : 24;
    return in && in_len >= min_len && in_len % 8 == 0 && fits_int(in_len + 8);
}

// A context set up for key wrap (|wrap|) or unwrap under |kek|.
CipherCtxPtr kw_ctx(bool wrap, const unsigned char *kek, size_t kek_len) {
    const EVP_CIPHER *cipher = aes(kWrap, kek_len);
    CipherCtxPtr ctx(cipher && kek ? EVP_CIPHER_CTX_new() : nullptr);
    if (!ctx) {
        return nullptr;
    }
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex2(ctx.get(), cipher, kek, nullptr, wrap ? 1 : 0, nullptr) != 1) {
        return nullptr;
    }
    return ctx;
}

// RFC 3394 key wrap or unwrap on a keyed context, in one update call with
// the default IV.
int kw_run(EVP_CIPHER_CTX *ctx, bool wrap, const unsigned char *in, size_t in_len,
           unsigned char **out, size_t *out_len) {
    size_t expect = wrap ? in_len + 8 : in_len - 8;
    // The unwrapped key is secret; the wrapped one is not, but one owner
    // serves both.
    SecretBuf buf = SecretBuf::alloc(wrap ? in_len + 8 : in_len);
    int len = 0;
    // Unwrapping fails here when the integrity check of RFC 3394 fails.
    if (!buf || EVP_CipherUpdate(ctx, buf.data(), &len, in, static_cast<int>(in_len)) != 1 ||
        static_cast<size_t>(len) != expect) {
        return ossl_fail();
    }
    *out_len = expect;
    *out = buf.release();
    return 0;
}

int kw_raw(bool wrap, const unsigned char *kek, size_t kek_len, const unsigned char *in,
           size_t in_len, unsigned char **out, size_t *out_len) {
    CipherCtxPtr ctx = kw_input_ok(wrap, in, in_len) ? kw_ctx(wrap, kek, kek_len) : nullptr;
    return ctx ? kw_run(ctx.get(), wrap, in, in_len, out, out_len) : ossl_fail();
}

// The item forms: the KEK is the item's raw "oct" bytes, and the context
// keyed with them is kept in the item between calls (restarting it costs
// less than keying a new one); a call that finds it in use keys its own.
int kw_item(bool wrap, const jwk_item_t *key, const unsigned char *in, size_t in_len,
            unsigned char **out, size_t *out_len) {
    const unsigned char *kek = nullptr;
    size_t kek_len = 0;
    if (!oct_key_bytes(key, &kek, &kek_len) || !aes(kWrap, kek_len) ||
        !kw_input_ok(wrap, in, in_len)) {
        return ossl_fail();
    }
    EVP_CIPHER_CTX **slot = prepared_kw(key, wrap);
    CipherCtxPtr ctx(slot ? __atomic_exchange_n(slot, nullptr, __ATOMIC_ACQ_REL) : nullptr);
    if (ctx &&
        EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, nullptr, wrap ? 1 : 0, nullptr) != 1) {
        ctx.reset();
    }
    if (!ctx) {
        ctx = kw_ctx(wrap, kek, kek_len);
    }
    if (!ctx || kw_run(ctx.get(), wrap, in, in_len, out, out_len) != 0) {
        return ossl_fail();
    }
    if (slot) {
        publish(slot, ctx); // freed when another was put back first
    }
    return 0;
}

// The digest of RSA-OAEP |alg| (OAEP and MGF1 alike), or null.
const EVP_MD *oaep_md(jwe_alg_t alg) {
    const JweAlg *info = jwe_alg_info(alg);
    if (!info || info->kind != JweKeyMgmt::kRsaOaep) {
        return nullptr;
    }
    return info->hash_bits == 160 ? sha1_md() : sha_md(info->hash_bits);
}

// Sets the OAEP padding with |alg|'s digest on a context set up for
// encryption or decryption.
bool oaep_set_md(EVP_PKEY_CTX *ctx, jwe_alg_t alg) {
    const EVP_MD *md = oaep_md(alg);
    return md && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0;
}

// A context of |key| set up for RSA-OAEP |alg| in one direction: a copy of
// the one the key keeps, or one set up now (and a copy kept for next time).
PkeyCtxPtr oaep_ctx(bool encrypt, jwe_alg_t alg, const jwk_item_t *key, EVP_PKEY *pkey) {
    const EVP_MD *md = oaep_md(alg);
    EVP_PKEY_CTX **slot = md ? prepared_oaep(key, md == sha1_md() ? 0 : 1, !encrypt) : nullptr;
    EVP_PKEY_CTX *ready = slot ? __atomic_load_n(slot, __ATOMIC_ACQUIRE) : nullptr;
    if (ready) {
        PkeyCtxPtr copy(EVP_PKEY_CTX_dup(ready));
        if (copy) {
            return copy;
        }
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx ||
        (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
        !oaep_set_md(ctx.get(), alg)) {
        return nullptr;
    }
    if (slot && !ready) {
        PkeyCtxPtr keep(EVP_PKEY_CTX_dup(ctx.get()));
        publish(slot, keep);
    }
    return ctx;
}

int rsa_oaep(bool encrypt, jwe_alg_t alg, const jwk_item_t *key, const unsigned char *in,
             size_t in_len, unsigned char **out, size_t *out_len) {
    EVP_PKEY *pkey = item_pkey(key);
    if (!pkey || EVP_PKEY_get_id(pkey) != EVP_PKEY_RSA || !in || in_len == 0) {
        return ossl_fail();
    }
    // A ciphertext is exactly as long as the modulus (RFC 8017 section
    // 7.1.2); OpenSSL would take a shorter one as the same number.
    if (!encrypt && in_len != static_cast<size_t>(EVP_PKEY_get_size(pkey))) {
        return ossl_fail();
    }
    PkeyCtxPtr ctx = oaep_ctx(encrypt, alg, key, pkey);
    auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    size_t len = 0;
    if (!ctx || run(ctx.get(), nullptr, &len, in, in_len) != 1 || len == 0) {
        return ossl_fail();
    }
    SecretBuf buf = SecretBuf::alloc(len);
    if (!buf || run(ctx.get(), buf.data(), &len, in, in_len) != 1 || len == 0) {
        return ossl_fail();
    }
    *out_len = len;
    *out = buf.release();
    return 0;
}

// ---------------------------------------------------------------------------
// ECDH-ES
// ---------------------------------------------------------------------------

// The longest key the Concat KDF derives: the largest CEK (A256CBC-HS512).
constexpr size_t kMaxKdfLen = 64;

// Appends |len| as 32-bit big-endian number at |pos| of |buf|.
void concat_put_len(unsigned char *buf, size_t *pos, size_t len) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        buf[(*pos)++] = static_cast<unsigned char>(len >> shift);
    }
}

// Appends a length-prefixed datum (RFC 7518 section 4.6.2).
void concat_put_data(unsigned char *buf, size_t *pos, const unsigned char *data, size_t len) {
    concat_put_len(buf, pos, len);
    if (len) {
        std::memcpy(buf + *pos, data, len);
        *pos += len;
    }
}

// The PartyUInfo or PartyVInfo of a header: the decoded member, or nothing
// when it is absent, not a string or not base64url.
void party_info(const jwt_json_t *header, const char *name, DecodedPart *info) {
    const char *text = jwt_json_str_val(jwt_json_obj_get(header, name));
    if (text) {
        info->decode(text, std::strlen(text));
    }
}

// The Concat KDF of RFC 7518 section 4.6.2 with SHA-256: the first |key_len|
// bytes of SHA-256(1 || Z || OtherInfo) || SHA-256(2 || Z || OtherInfo) ...,
// as many rounds as the key needs (two for the 48- and 64-byte CEKs of
// A192CBC-HS384 and A256CBC-HS512 used directly).
bool concat_kdf(const SecretBuf &z, const char *algorithm_id, const jwt_json_t *header,
                size_t key_len, SecretBuf *out) {
    DecodedPart apu;
    DecodedPart apv;
    party_info(header, "apu", &apu);
    party_info(header, "apv", &apv);
    size_t id_len = std::strlen(algorithm_id);
    size_t total = 20 + z.size() + id_len + apu.size() + apv.size();
    SecretBuf input = SecretBuf::alloc(total);
    SecretBuf key = SecretBuf::alloc(key_len);
    if (!input || !key || key_len == 0 || key_len > kMaxKdfLen) {
        return false;
    }
    size_t pos = 4; // the round counter goes first
    std::memcpy(input.data() + pos, z.data(), z.size());
    pos += z.size();
    concat_put_data(input.data(), &pos, reinterpret_cast<const unsigned char *>(algorithm_id),
                    id_len);
    concat_put_data(input.data(), &pos, apu.data(), apu.size());
    concat_put_data(input.data(), &pos, apv.data(), apv.size());
    concat_put_len(input.data(), &pos, key_len * 8); // SuppPubInfo; SuppPrivInfo is empty
    unsigned char digest[32];
    bool ok = true;
    for (size_t done = 0, round = 1; ok && done < key_len; done += sizeof(digest), round++) {
        size_t at = 0;
        concat_put_len(input.data(), &at, round);
        unsigned int digest_len = 0;
        ok = EVP_Digest(input.data(), total, digest, &digest_len, sha_md(256), nullptr) == 1 &&
             digest_len == sizeof(digest);
        if (ok) {
            std::memcpy(key.data() + done, digest, std::min(sizeof(digest), key_len - done));
        }
    }
    wipe(digest, sizeof(digest));
    if (ok) {
        *out = std::move(key);
    }
    return ok;
}

// The curve of an item that can serve ECDH-ES, or null.
const Curve *ecdh_curve(const jwk_item_t *key) {
    const Curve *curve = key ? curve_by_crv(key->curve) : nullptr;
    EVP_PKEY *pkey = item_pkey(key);
    if (!curve || !curve->ecdh || !pkey ||
        !EVP_PKEY_is_a(pkey, curve->kty == JWK_KTY_EC ? "EC" : curve->ossl_name)) {
        return nullptr;
    }
    return curve;
}

// The sender's public key from "epk": a key of |curve|'s family on that very
// curve, its coordinates of the curve's size and its point on the curve.
PkeyPtr read_epk(const jwt_json_t *epk, const Curve &curve) {
    bool ec = curve.kty == JWK_KTY_EC;
    const char *kty = jwt_json_str_val(jwt_json_obj_get(epk, "kty"));
    const char *crv = jwt_json_str_val(jwt_json_obj_get(epk, "crv"));
    const char *x = jwt_json_str_val(jwt_json_obj_get(epk, "x"));
    const char *y = jwt_json_str_val(jwt_json_obj_get(epk, "y"));
    if (!kty || !crv || !x || (ec && !y) || std::strcmp(kty, ec ? "EC" : "OKP") != 0 ||
        std::strcmp(crv, curve.crv) != 0) {
        return nullptr;
    }
    DecodedPart xb;
    DecodedPart yb;
    if (!xb.decode(x, std::strlen(x)) || xb.size() == 0 || (ec && !yb.decode(y, std::strlen(y)))) {
        return nullptr;
    }
    return public_key_from_coordinates(curve, xb.data(), xb.size(), yb.data(), yb.size());
}

} // namespace

bool quillon::ossl::ecdh_z(EVP_PKEY *own, EVP_PKEY *peer, SecretBuf *z, bool check_peer) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    size_t len = 0;
    // Setting the peer checks its public key, unless the caller says it was.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, check_peer ? 1 : 0) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len == 0) {
        return false;
    }
    SecretBuf secret = SecretBuf::alloc(len);
    if (!secret || EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size()) {
        return false;
    }
    // A peer key of small order on X25519 or X448 gives the all-zero secret
    // (RFC 7748 section 6), which anyone can compute.
    unsigned char any = 0;
    for (size_t i = 0; i < len; i++) {
        any |= secret.data()[i];
    }
    if (any == 0) {
        return false;
    }
    *z = std::move(secret);
    return true;
}

int openssl_rng(unsigned char *buf, size_t len) {
    if (!buf || len == 0 || !fits_int(len)) {
        return ossl_fail();
    }
    return RAND_bytes(buf, static_cast<int>(len)) == 1 ? 0 : ossl_fail();
}

int openssl_encrypt_aes_gcm(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                            const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                            size_t aad_len, const unsigned char *plaintext, size_t plaintext_len,
                            unsigned char **ciphertext, size_t *ciphertext_len, unsigned char **tag,
                            size_t *tag_len) {
    const EVP_CIPHER *cipher = gcm_cipher(enc);
    if (!cipher || key_len != jwe_enc_cek_len(enc) ||
        !content_lengths_ok(key, iv, iv_len, aad, aad_len, plaintext, plaintext_len)) {
        return ossl_fail();
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    MemPtr<unsigned char> out(
        static_cast<unsigned char *>(jwt_malloc(plaintext_len ? plaintext_len : 1)));
    MemPtr<unsigned char> mac(static_cast<unsigned char *>(jwt_malloc(16)));
    size_t len = 0;
    if (!ctx || !out || !mac || !gcm_init(ctx.get(), cipher, key, iv, iv_len, true) ||
        !aead_aad(ctx.get(), aad, aad_len) ||
        !cipher_all(ctx.get(), plaintext, plaintext_len, out.get(), &len) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, mac.get()) != 1) {
        return ossl_fail();
    }
    *ciphertext = out.release();
    *ciphertext_len = len;
    *tag = mac.release();
    *tag_len = 16;
    return 0;
}

int openssl_decrypt_aes_gcm(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                            const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                            size_t aad_len, const unsigned char *ciphertext, size_t ciphertext_len,
                            const unsigned char *tag, size_t tag_len, unsigned char **plaintext,
                            size_t *plaintext_len) {
    const EVP_CIPHER *cipher = gcm_cipher(enc);
    if (!cipher || key_len != jwe_enc_cek_len(enc) || !tag || tag_len != 16 ||
        !content_lengths_ok(key, iv, iv_len, aad, aad_len, ciphertext, ciphertext_len)) {
        return ossl_fail();
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    SecretBuf out = SecretBuf::alloc_unfilled(ciphertext_len + 1); // and the checker's NUL
    size_t len = 0;
    // The final step fails unless the tag authenticates.
    if (!ctx || !out || !gcm_init(ctx.get(), cipher, key, iv, iv_len, false) ||
        !aead_aad(ctx.get(), aad, aad_len) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16,
                            const_cast<unsigned char *>(tag)) != 1 ||
        !cipher_all(ctx.get(), ciphertext, ciphertext_len, out.data(), &len)) {
        return ossl_fail();
    }
    *plaintext_len = len;
    *plaintext = out.release();
    return 0;
}

int openssl_encrypt_aes_cbc_hmac(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                                 const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                                 size_t aad_len, const unsigned char *plaintext,
                                 size_t plaintext_len, unsigned char **ciphertext,
                                 size_t *ciphertext_len, unsigned char **tag, size_t *tag_len) {
    const EVP_CIPHER *cipher = nullptr;
    int bits = 0;
    size_t half = 0;
    if (!cbc_params(enc, &cipher, &bits, &half) || key_len != 2 * half || iv_len != 16 ||
        !content_lengths_ok(key, iv, iv_len, aad, aad_len, plaintext, plaintext_len) ||
        !fits_int(plaintext_len + 16)) {
        return ossl_fail();
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    MemPtr<unsigned char> out(static_cast<unsigned char *>(jwt_malloc(plaintext_len + 16)));
    MemPtr<unsigned char> mac(static_cast<unsigned char *>(jwt_malloc(half)));
    size_t len = 0;
    if (!ctx || !out || !mac ||
        EVP_CipherInit_ex2(ctx.get(), cipher, key + half, iv, 1, nullptr) != 1 ||
        !cipher_all(ctx.get(), plaintext, plaintext_len, out.get(), &len) ||
        !cbc_hmac_tag(bits, key, half, iv, aad, aad_len, out.get(), len, mac.get())) {
        return ossl_fail();
    }
    *ciphertext = out.release();
    *ciphertext_len = len;
    *tag = mac.release();
    *tag_len = half;
    return 0;
}

int openssl_decrypt_aes_cbc_hmac(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                                 const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                                 size_t aad_len, const unsigned char *ciphertext,
                                 size_t ciphertext_len, const unsigned char *tag, size_t tag_len,
                                 unsigned char **plaintext, size_t *plaintext_len) {
    const EVP_CIPHER *cipher = nullptr;
    int bits = 0;
    size_t half = 0;
    if (!cbc_params(enc, &cipher, &bits, &half) || key_len != 2 * half || iv_len != 16 || !tag ||
        tag_len != half ||
        !content_lengths_ok(key, iv, iv_len, aad, aad_len, ciphertext, ciphertext_len)) {
        return ossl_fail();
    }
    // Nothing is decrypted before the tag authenticates.
    unsigned char expected[32];
    bool authentic =
        cbc_hmac_tag(bits, key, half, iv, aad, aad_len, ciphertext, ciphertext_len, expected) &&
        const_time_equal(expected, tag, half);
    wipe(expected, sizeof(expected));
    if (!authentic) {
        return ossl_fail();
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    SecretBuf out = SecretBuf::alloc_unfilled(ciphertext_len + 1); // and the checker's NUL
    size_t len = 0;
    if (!ctx || !out || EVP_CipherInit_ex2(ctx.get(), cipher, key + half, iv, 0, nullptr) != 1 ||
        !cipher_all(ctx.get(), ciphertext, ciphertext_len, out.data(), &len)) {
        return ossl_fail();
    }
    *plaintext_len = len;
    *plaintext = out.release();
    return 0;
}

int openssl_wrap_aes_kw(const jwk_item_t *key, const unsigned char *cek, size_t cek_len,
                        unsigned char **out, size_t *out_len) {
    return kw_item(true, key, cek, cek_len, out, out_len);
}

int openssl_unwrap_aes_kw(const jwk_item_t *key, const unsigned char *wrapped, size_t wrapped_len,
                          unsigned char **out, size_t *out_len) {
    return kw_item(false, key, wrapped, wrapped_len, out, out_len);
}

int openssl_wrap_aes_kw_raw(const unsigned char *kek, size_t kek_len, const unsigned char *cek,
                            size_t cek_len, unsigned char **out, size_t *out_len) {
    return kw_raw(true, kek, kek_len, cek, cek_len, out, out_len);
}

int openssl_unwrap_aes_kw_raw(const unsigned char *kek, size_t kek_len,
                              const unsigned char *wrapped, size_t wrapped_len, unsigned char **out,
                              size_t *out_len) {
    return kw_raw(false, kek, kek_len, wrapped, wrapped_len, out, out_len);
}

int openssl_encrypt_cek_rsa(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *cek,
                            size_t cek_len, unsigned char **out, size_t *out_len) {
    return rsa_oaep(true, alg, key, cek, cek_len, out, out_len);
}

int openssl_decrypt_cek_rsa(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *encrypted,
                            size_t encrypted_len, unsigned char **out, size_t *out_len) {
    return rsa_oaep(false, alg, key, encrypted, encrypted_len, out, out_len);
}

int openssl_ecdh_derive(jwe_alg_t alg, jwe_enc_t enc, const jwk_item_t *key, int generate,
                        jwt_json_t *header, unsigned char **key_out, size_t *key_len) {
    // Key data length and AlgorithmID: the CEK of "enc" for direct
    // agreement, the key-encryption key of the algorithm otherwise.
    const JweAlg *info = jwe_alg_info(alg);
    size_t len = 0;
    const char *algorithm_id = nullptr;
    if (info && info->kind == JweKeyMgmt::kEcdhDirect) {
        len = jwe_enc_cek_len(enc);
        algorithm_id = jwe_enc_str(enc);
    } else if (info && info->kind == JweKeyMgmt::kEcdhKw) {
        len = info->kek_len;
        algorithm_id = info->name;
    }
    const Curve *curve = ecdh_curve(key);
    if (!algorithm_id || len == 0 || len > kMaxKdfLen || !curve || !jwt_json_is_object(header)) {
        return ossl_fail();
    }
    EVP_PKEY *own = item_pkey(key);
    SecretBuf z;
    if (generate) {
        PkeyPtr ephemeral = generate_curve_key(*curve);
        JsonPtr epk = ephemeral ? public_jwk(ephemeral.get(), *curve) : nullptr;
        // The recipient's key is an item's: its point was checked at load.
        if (!epk || !ecdh_z(ephemeral.get(), own, &z, false) ||
            jwt_json_obj_set(header, "epk", epk.release()) != 0) {
            return ossl_fail();
        }
    } else {
        PkeyPtr peer = read_epk(jwt_json_obj_get(header, "epk"), *curve);
        if (!peer || !ecdh_z(own, peer.get(), &z)) {
            return ossl_fail();
        }
    }
    SecretBuf derived;
    if (!concat_kdf(z, algorithm_id, header, len, &derived)) {
        return ossl_fail();
    }
    *key_len = derived.size();
    *key_out = derived.release();
    return 0;
}
