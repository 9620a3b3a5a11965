// jwe_baseline.cpp: the OpenSSL-only baselines of the JWE benchmarks.
#include "jwe_baseline.h"

#include "baseline.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

// Aborts the process with a message. Only setup steps that cannot go on call it; per-message steps
// return false instead.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "bench JWE baseline: %s\n", what);
    std::abort();
}

// Fetches the cipher from the default library context and aborts, naming the cipher, if it is not
// available.
EVP_CIPHER *fetch_cipher(const char *name) {
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!c) {
        die(name);
    }
    return c;
}

// A null |key| leaves the context unkeyed, to be keyed later by a call that passes a null cipher
// and keeps this one. The wrap flag is needed before the AES key-wrap ciphers can be initialised
// through EVP.
EVP_CIPHER_CTX *cipher_ctx(const EVP_CIPHER *cipher, const unsigned char *key, int enc, bool wrap) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) {
        die("cipher context");
    }
    if (wrap) {
        EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    }
    if (EVP_CipherInit_ex2(ctx, cipher, key, nullptr, enc, nullptr) != 1) {
        die("cipher init");
    }
    return ctx;
}

const auto *u8(const char *p) {
    return reinterpret_cast<const unsigned char *>(p);
}

// Copies |text| without its terminating NUL and returns the position after it, so calls chain. The
// caller's buffer must have room.
char *put(char *o, const char *text) {
    size_t n = std::strlen(text);
    std::memcpy(o, text, n);
    return o + n;
}

// b64url_encode returns the number of characters written, so this returns the position after the
// encoded text.
char *put_b64(char *o, const unsigned char *in, size_t len) {
    return o + b64url_encode(o, in, len);
}

// The text of a string member |name| after |from| in [begin, end), as the
// baseline finds what it knows is there (no JSON is parsed).
bool find_member(const char *begin, const char *end, const char *name, const char **text,
                 size_t *len) {
    // The pattern is the quoted name, a colon and the opening quote of the value. For "x" it is
    // five characters, and it matches only a string value written with no space after the colon.
    char key[32];
    int n = std::snprintf(key, sizeof(key), "\"%s\":\"", name);
    const char *at = static_cast<const char *>(
        memmem(begin, static_cast<size_t>(end - begin), key, static_cast<size_t>(n)));
    if (!at) {
        return false;
    }
    // |at| now points at the first character of the value.
    at += n;
    // The first quote after the value ends it. This holds for base64url texts, which contain no
    // quotes.
    const char *close = static_cast<const char *>(std::memchr(at, '"', end - at));
    if (!close) {
        return false;
    }
    *text = at;
    *len = static_cast<size_t>(close - at);
    return true;
}

// sizeof counts the terminating NUL: kdf uses sizeof - 1 for the identifier's length and sizes its
// buffer with sizeof.
constexpr char kAlgorithmId[] = "ECDH-ES+A128KW";

} // namespace

// Indexed by the enumerator's position, so this table must list names in the order of Enc.
const char *enc_name(Enc enc) {
    static const char *const kNames[] = {"A128GCM", "A256GCM", "A128CBC-HS256"};
    return kNames[static_cast<int>(enc)];
}

// Indexed the same way, so it must follow the order of KeyAlg.
const char *key_alg_name(KeyAlg alg) {
    static const char *const kNames[] = {"dir", "A128KW", "RSA-OAEP-256", "ECDH-ES+A128KW"};
    return kNames[static_cast<int>(alg)];
}

// ---------------------------------------------------------------------------
// Content encryption
// ---------------------------------------------------------------------------

Content::Content(Enc enc) : enc_(enc) {
    // A128CBC-HS256 uses AES-128-CBC with the second half of its 32-byte CEK. The first half keys
    // the HMAC in cbc_tag.
    const char *name = enc == Enc::kA128GCM   ? "AES-128-GCM"
                       : enc == Enc::kA256GCM ? "AES-256-GCM"
                                              : "AES-128-CBC";
    cipher_ = fetch_cipher(name);
    // Both contexts start without a key: each call keys them, unless fix_key does so once.
    enc_ctx_ = cipher_ctx(cipher_, nullptr, 1, false);
    dec_ctx_ = cipher_ctx(cipher_, nullptr, 0, false);
    if (enc == Enc::kA128CBC_HS256) {
        // Only the CBC variant needs a MAC context; the GCM variants leave |mac_| null.
        mac_ = hmac_sha256();
    }
}

Content::~Content() {
    EVP_CIPHER_CTX_free(enc_ctx_);
    EVP_CIPHER_CTX_free(dec_ctx_);
    EVP_MAC_CTX_free(mac_);
    EVP_CIPHER_free(cipher_);
}

// A128GCM takes 16 bytes. A256GCM takes 32, and A128CBC-HS256 also takes 32: 16 for the MAC and 16
// for AES.
size_t Content::cek_len() const {
    return enc_ == Enc::kA128GCM ? 16 : 32;
}
// CBC needs one 16-byte block as IV; GCM uses a 96-bit nonce.
size_t Content::iv_len() const {
    return enc_ == Enc::kA128CBC_HS256 ? 16 : 12;
}
// GCM's full tag and, for CBC, the first half of the 32-byte HMAC-SHA256 output are both 16 bytes.
size_t Content::tag_len() const {
    return 16;
}

void Content::fix_key(const unsigned char *cek) {
    // CBC aborts because its key is split and the MAC is keyed per call. Otherwise both contexts
    // are keyed here, so later calls pass a null key and set only the IV.
    if (enc_ == Enc::kA128CBC_HS256 ||
        EVP_CipherInit_ex2(enc_ctx_, nullptr, cek, nullptr, 1, nullptr) != 1 ||
        EVP_CipherInit_ex2(dec_ctx_, nullptr, cek, nullptr, 0, nullptr) != 1) {
        die("fixed key");
    }
    fixed_ = true;
}

// HMAC over AAD, IV, ciphertext and AL, where AL is the AAD length in bits as a 64-bit big-endian
// number. An AAD of 100 bytes gives 800 bits, 0x320, so AL is 00 00 00 00 00 00 03 20.
bool Content::cbc_tag(const unsigned char *cek, const unsigned char *iv, const unsigned char *aad,
                      size_t aad_len, const unsigned char *ct, size_t ct_len, unsigned char *tag) {
    unsigned char al[8];
    uint64_t bits = static_cast<uint64_t>(aad_len) * 8;
    for (int i = 7; i >= 0; i--, bits >>= 8) {
        al[i] = static_cast<unsigned char>(bits);
    }
    unsigned char full[32];
    size_t full_len = 0;
    // The MAC is keyed with the CEK's first 16 bytes. Only the first 16 of the 32 digest bytes
    // become the tag.
    bool ok = EVP_MAC_init(mac_, cek, 16, nullptr) == 1 &&
              EVP_MAC_update(mac_, aad, aad_len) == 1 && EVP_MAC_update(mac_, iv, 16) == 1 &&
              EVP_MAC_update(mac_, ct, ct_len) == 1 && EVP_MAC_update(mac_, al, 8) == 1 &&
              EVP_MAC_final(mac_, full, &full_len, sizeof(full)) == 1;
    std::memcpy(tag, full, 16);
    return ok;
}

// |out| receives the ciphertext and |tag| the 16-byte tag. CBC pads, so 32 input bytes give 48
// output bytes; GCM output is as long as its input.
bool Content::encrypt(const unsigned char *cek, const unsigned char *iv, const unsigned char *aad,
                      size_t aad_len, const unsigned char *in, size_t len, unsigned char *out,
                      size_t *out_len, unsigned char *tag) {
    bool cbc = enc_ == Enc::kA128CBC_HS256;
    // A fixed key means null, which keeps the context's key. CBC takes the CEK's second half, and
    // GCM the whole CEK.
    const unsigned char *key = fixed_ ? nullptr : cbc ? cek + 16 : cek;
    int n = 0;
    int last = 0;
    // Each call re-initialises with the fresh IV. For GCM, the AAD goes in first with a null
    // output, then the plaintext, then the final step, which writes nothing for GCM and the
    // padding block for CBC.
    if (EVP_CipherInit_ex2(enc_ctx_, nullptr, key, iv, 1, nullptr) != 1 ||
        (!cbc && EVP_CipherUpdate(enc_ctx_, nullptr, &n, aad, static_cast<int>(aad_len)) != 1) ||
        EVP_CipherUpdate(enc_ctx_, out, &n, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(enc_ctx_, out + n, &last) != 1) {
        return false;
    }
    *out_len = static_cast<size_t>(n + last);
    // The CBC tag is encrypt-then-MAC: it covers the finished ciphertext.
    if (cbc) {
        return cbc_tag(cek, iv, aad, aad_len, out, *out_len, tag);
    }
    // The GCM tag can only be read after the final step.
    return EVP_CIPHER_CTX_ctrl(enc_ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
}

bool Content::decrypt(const unsigned char *cek, const unsigned char *iv, const unsigned char *aad,
                      size_t aad_len, const unsigned char *in, size_t len, const unsigned char *tag,
                      unsigned char *out, size_t *out_len) {
    bool cbc = enc_ == Enc::kA128CBC_HS256;
    // CBC checks the tag before decrypting anything, comparing in constant time so the
    // comparison's timing does not reveal where the bytes differ.
    if (cbc) {
        unsigned char expect[16];
        if (!cbc_tag(cek, iv, aad, aad_len, in, len, expect) ||
            CRYPTO_memcmp(expect, tag, 16) != 0) {
            return false;
        }
    }
    const unsigned char *key = fixed_ ? nullptr : cbc ? cek + 16 : cek;
    int n = 0;
    int last = 0;
    // For GCM the expected tag must be set before the final step, which fails on a mismatch. For
    // CBC the final step fails on bad padding.
    if (EVP_CipherInit_ex2(dec_ctx_, nullptr, key, iv, 0, nullptr) != 1 ||
        (!cbc && EVP_CipherUpdate(dec_ctx_, nullptr, &n, aad, static_cast<int>(aad_len)) != 1) ||
        EVP_CipherUpdate(dec_ctx_, out, &n, in, static_cast<int>(len)) != 1 ||
        (!cbc && EVP_CIPHER_CTX_ctrl(dec_ctx_, EVP_CTRL_AEAD_SET_TAG, 16,
                                     const_cast<unsigned char *>(tag)) != 1) ||
        EVP_CipherFinal_ex(dec_ctx_, out + n, &last) != 1) {
        return false;
    }
    *out_len = static_cast<size_t>(n + last);
    return true;
}

// ---------------------------------------------------------------------------
// Key management
// ---------------------------------------------------------------------------

KeyMgmt::KeyMgmt(KeyAlg alg, const BenchKey &key) : alg_(alg) {
    // Sets up only the contexts its algorithm uses; the others stay null, which the destructor
    // relies on.
    switch (alg) {
    case KeyAlg::kDir:
        // "dir" only keeps the secret, which JweBaseline passes to Content::fix_key as the CEK.
        secret_ = key.secret;
        return;
    case KeyAlg::kA128KW:
        secret_ = key.secret;
        // The wrap and unwrap contexts are keyed once with the shared secret; wrap and unwrap
        // later re-initialise them without a key.
        wrap_cipher_ = fetch_cipher("AES-128-WRAP");
        wrap_ctx_ = cipher_ctx(wrap_cipher_, u8(secret_.data()), 1, true);
        unwrap_ctx_ = cipher_ctx(wrap_cipher_, u8(secret_.data()), 0, true);
        return;
    case KeyAlg::kRsaOaep256: {
        // The sender's context holds only the public part of the key; the recipient's holds the
        // full key.
        Pkey pub(public_only(key.pkey.get()));
        rsa_enc_ = EVP_PKEY_CTX_new_from_pkey(nullptr, pub.get(), nullptr);
        rsa_dec_ = EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr);
        EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        // RSA-OAEP-256 needs OAEP padding with SHA-256 both as the label hash and for MGF1, on
        // both contexts.
        for (EVP_PKEY_CTX *ctx : {rsa_enc_, rsa_dec_}) {
            int init = ctx == rsa_enc_ ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
            if (!ctx || init != 1 ||
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
                EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) != 1 ||
                EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) != 1) {
                die("RSA-OAEP context");
            }
        }
        EVP_MD_free(md);
        return;
    }
    case KeyAlg::kEcdhEsA128KW:
        // The sender needs the recipient's public key and fresh P-256 keys. The recipient needs a
        // derive context on its private key and a from-data context to rebuild the sender's point.
        peer_pub_ = public_only(key.pkey.get());
        keygen_ = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        derive_ = EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr);
        fromdata_ = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!keygen_ || EVP_PKEY_keygen_init(keygen_) != 1 ||
            EVP_PKEY_CTX_set_group_name(keygen_, "P-256") != 1 || !derive_ ||
            EVP_PKEY_derive_init(derive_) != 1 || !fromdata_ ||
            EVP_PKEY_fromdata_init(fromdata_) != 1 || !sha256_) {
            die("ECDH-ES contexts");
        }
        wrap_cipher_ = fetch_cipher("AES-128-WRAP");
        // Unkeyed, because ECDH-ES derives a different key-encryption key for each message.
        wrap_ctx_ = cipher_ctx(wrap_cipher_, nullptr, 1, true);
        unwrap_ctx_ = cipher_ctx(wrap_cipher_, nullptr, 0, true);
        return;
    }
}

KeyMgmt::~KeyMgmt() {
    EVP_CIPHER_CTX_free(wrap_ctx_);
    EVP_CIPHER_CTX_free(unwrap_ctx_);
    EVP_CIPHER_free(wrap_cipher_);
    EVP_PKEY_CTX_free(rsa_enc_);
    EVP_PKEY_CTX_free(rsa_dec_);
    EVP_PKEY_free(peer_pub_);
    EVP_PKEY_CTX_free(keygen_);
    EVP_PKEY_CTX_free(derive_);
    EVP_PKEY_CTX_free(fromdata_);
    EVP_MD_free(sha256_);
}

// The Concat KDF of RFC 7518 section 4.6.2 for a 128-bit key: one SHA-256.
bool KeyMgmt::kdf(const unsigned char *z, size_t z_len, unsigned char *kek) {
    // Room for the counter, a shared secret of up to 66 bytes, the identifier with its length, and
    // three 4-byte fields. For P-256 the input is 4 + 32 + 4 + 14 + 4 + 4 + 4 = 66 bytes.
    unsigned char in[4 + 66 + 4 + sizeof(kAlgorithmId) + 12];
    size_t id_len = sizeof(kAlgorithmId) - 1;
    size_t n = 0;
    auto be32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) {
            in[n++] = static_cast<unsigned char>(v >> s);
        }
    };
    // The round counter: a 128-bit key needs only round 1.
    be32(1);
    std::memcpy(in + n, z, z_len);
    n += z_len;
    // AlgorithmID is its length followed by "ECDH-ES+A128KW", 14 bytes.
    be32(static_cast<uint32_t>(id_len));
    std::memcpy(in + n, kAlgorithmId, id_len);
    n += id_len;
    be32(0); // PartyUInfo
    be32(0); // PartyVInfo
    // SuppPubInfo: the key length in bits, 128.
    be32(128);
    unsigned char digest[32];
    unsigned int digest_len = 0;
    bool ok = EVP_Digest(in, n, digest, &digest_len, sha256_, nullptr) == 1;
    // The first 16 of SHA-256's 32 bytes are the key-encryption key.
    std::memcpy(kek, digest, 16);
    OPENSSL_cleanse(in, sizeof(in));
    OPENSSL_cleanse(digest, sizeof(digest));
    return ok;
}

bool KeyMgmt::wrap(const unsigned char *cek, size_t cek_len, unsigned char *ek, size_t *ek_len,
                   Epk *epk) {
    int n = 0;
    switch (alg_) {
    // "dir" has no encrypted key, so the compact token's second part is empty.
    case KeyAlg::kDir:
        *ek_len = 0;
        return true;
    case KeyAlg::kA128KW:
        // Re-initialising with null key and IV keeps the construction-time key and restarts the
        // wrap. A 16-byte CEK wraps to 24 bytes.
        if (EVP_CipherInit_ex2(wrap_ctx_, nullptr, nullptr, nullptr, 1, nullptr) != 1 ||
            EVP_CipherUpdate(wrap_ctx_, ek, &n, cek, static_cast<int>(cek_len)) != 1) {
            return false;
        }
        *ek_len = static_cast<size_t>(n);
        return true;
    case KeyAlg::kRsaOaep256:
        *ek_len = 512;
        return EVP_PKEY_encrypt(rsa_enc_, ek, ek_len, cek, cek_len) == 1;
    case KeyAlg::kEcdhEsA128KW:
        break;
    }
    // ECDH-ES makes a new ephemeral key per message and derives Z from it and the recipient's
    // public key.
    EVP_PKEY *eph = nullptr;
    if (EVP_PKEY_generate(keygen_, &eph) != 1) {
        return false;
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, eph, nullptr);
    unsigned char z[32];
    size_t z_len = sizeof(z);
    unsigned char kek[16];
    // The encoded public key is 0x04 followed by X and Y, 32 bytes each, hence 65 bytes and the
    // length check.
    unsigned char point[65];
    size_t point_len = 0;
    // The recipient's key was checked when it was prepared.
    bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
              EVP_PKEY_derive_set_peer_ex(ctx, peer_pub_, 0) == 1 &&
              EVP_PKEY_derive(ctx, z, &z_len) == 1 && kdf(z, z_len, kek) &&
              EVP_PKEY_get_octet_string_param(eph, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                              sizeof(point), &point_len) == 1 &&
              point_len == 65 &&
              EVP_CipherInit_ex2(wrap_ctx_, nullptr, kek, nullptr, 1, nullptr) == 1 &&
              EVP_CipherUpdate(wrap_ctx_, ek, &n, cek, static_cast<int>(cek_len)) == 1;
    // Reached on success and failure alike, so the ephemeral key and the secrets are freed and
    // wiped either way.
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(eph);
    OPENSSL_cleanse(z, sizeof(z));
    OPENSSL_cleanse(kek, sizeof(kek));
    if (!ok) {
        return false;
    }
    *ek_len = static_cast<size_t>(n);
    // The X coordinate starts after the 0x04 byte and Y after X. Each 32-byte coordinate encodes
    // to 43 characters, which fits in 48.
    epk->x_len = b64url_encode(epk->x, point + 1, 32);
    epk->y_len = b64url_encode(epk->y, point + 33, 32);
    return true;
}

bool KeyMgmt::unwrap(const unsigned char *ek, size_t ek_len, const unsigned char *x,
                     const unsigned char *y, unsigned char *cek, size_t cek_len) {
    int n = 0;
    switch (alg_) {
    case KeyAlg::kDir:
        return false; // the CEK is the fixed key
    case KeyAlg::kA128KW:
        // The unwrapped length must equal the CEK length expected by the content cipher: a 24-byte
        // key unwraps to 16 bytes.
        return EVP_CipherInit_ex2(unwrap_ctx_, nullptr, nullptr, nullptr, 0, nullptr) == 1 &&
               EVP_CipherUpdate(unwrap_ctx_, cek, &n, ek, static_cast<int>(ek_len)) == 1 &&
               static_cast<size_t>(n) == cek_len;
    case KeyAlg::kRsaOaep256: {
        // Decrypts into a full-size buffer and copies only when the length matches, then wipes the
        // buffer.
        unsigned char out[512];
        size_t out_len = sizeof(out);
        bool ok = EVP_PKEY_decrypt(rsa_dec_, out, &out_len, ek, ek_len) == 1 && out_len == cek_len;
        if (ok) {
            std::memcpy(cek, out, cek_len);
        }
        OPENSSL_cleanse(out, sizeof(out));
        return ok;
    }
    case KeyAlg::kEcdhEsA128KW:
        break;
    }
    // Rebuilds the sender's uncompressed point from the decoded coordinates, behind the 0x04
    // prefix.
    unsigned char point[65];
    point[0] = 4;
    std::memcpy(point + 1, x, 32);
    std::memcpy(point + 33, y, 32);
    // A public P-256 key built from group name and point through the prepared from-data context.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>("P-256"),
                                         0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)),
        OSSL_PARAM_construct_end()};
    EVP_PKEY *peer = nullptr;
    unsigned char z[32];
    size_t z_len = sizeof(z);
    unsigned char kek[16];
    // Setting the peer checks that its point is on the curve.
    bool ok = EVP_PKEY_fromdata(fromdata_, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1 &&
              EVP_PKEY_derive_set_peer(derive_, peer) == 1 &&
              EVP_PKEY_derive(derive_, z, &z_len) == 1 && kdf(z, z_len, kek) &&
              EVP_CipherInit_ex2(unwrap_ctx_, nullptr, kek, nullptr, 0, nullptr) == 1 &&
              EVP_CipherUpdate(unwrap_ctx_, cek, &n, ek, static_cast<int>(ek_len)) == 1 &&
              static_cast<size_t>(n) == cek_len;
    // Freed on every path.
    EVP_PKEY_free(peer);
    OPENSSL_cleanse(z, sizeof(z));
    OPENSSL_cleanse(kek, sizeof(kek));
    return ok;
}

// ---------------------------------------------------------------------------
// Tokens
// ---------------------------------------------------------------------------

JweBaseline::JweBaseline(Enc enc, const std::vector<Recipient> &recipients, size_t max_plaintext)
    : enc_(enc), content_(enc) {
    // One KeyMgmt per recipient, in order. Index 0 is the key used by compact tokens and by
    // new_cek, so |recipients| must not be empty.
    for (const Recipient &r : recipients) {
        keys_.push_back(std::make_unique<KeyMgmt>(r.alg, *r.key));
    }
    // With "dir" first, its secret is the CEK of every message, so the content contexts are keyed
    // once here. This aborts for CBC, since fix_key does.
    if (keys_[0]->alg() == KeyAlg::kDir) {
        content_.fix_key(u8(keys_[0]->secret().data()));
    }
    // base64url grows data by 4/3, plus room for headers, encrypted keys, IV, tag and JSON. 3000
    // bytes of plaintext give 4000 + 8192.
    buf_.resize(max_plaintext / 3 * 4 + 8192);
    // Holds the ciphertext, which is at most 16 bytes longer than the plaintext, as well as
    // decoded headers and, when decrypting, the ciphertext at offset 4096.
    scratch_.resize(max_plaintext + 8192);
    plain_.resize(max_plaintext + 64);
}

JweBaseline::~JweBaseline() = default;

// {"alg":...[,"enc":...][,"epk":{...}]}: the members sorted, as a header
// is written.
char *JweBaseline::put_header(char *o, size_t index, const Epk &epk, bool with_enc) {
    // Writes members in sorted order: alg, enc, epk, and inside epk crv, kty, x, y. General tokens
    // pass |with_enc| false, as their "enc" is in the protected header.
    KeyAlg alg = keys_[index]->alg();
    o = put(o, "{\"alg\":\"");
    o = put(o, key_alg_name(alg));
    if (with_enc) {
        o = put(o, "\",\"enc\":\"");
        o = put(o, enc_name(enc_));
    }
    o = put(o, "\"");
    if (alg == KeyAlg::kEcdhEsA128KW) {
        o = put(o, ",\"epk\":{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"");
        std::memcpy(o, epk.x, epk.x_len);
        o += epk.x_len;
        o = put(o, "\",\"y\":\"");
        std::memcpy(o, epk.y, epk.y_len);
        o += epk.y_len;
        o = put(o, "\"}");
    }
    return put(o, "}");
}

// For "dir" the CEK is left unset: the content key is fixed, so encrypt ignores it.
bool JweBaseline::new_cek(unsigned char *cek) {
    return keys_[0]->alg() == KeyAlg::kDir ||
           RAND_bytes(cek, static_cast<int>(content_.cek_len())) == 1;
}

// The IV is random for each message. The ciphertext goes to |scratch_|, so each seal overwrites
// the previous one.
bool JweBaseline::seal(const char *aad, size_t aad_len, const unsigned char *cek,
                       const unsigned char *plaintext, size_t len, Sealed *s) {
    s->ct = scratch_.data();
    return RAND_bytes(s->iv, static_cast<int>(content_.iv_len())) == 1 &&
           content_.encrypt(cek, s->iv, u8(aad), aad_len, plaintext, len, s->ct, &s->ct_len,
                            s->tag);
}

// The header's base64url text in |buf_| is the AAD, so it is written before seal runs. The five
// parts are joined by dots.
bool JweBaseline::encrypt_compact(const unsigned char *plaintext, size_t len) {
    unsigned char cek[32];
    unsigned char ek[512];
    size_t ek_len = 0;
    Epk epk{};
    if (!new_cek(cek) || !keys_[0]->wrap(cek, content_.cek_len(), ek, &ek_len, &epk)) {
        return false;
    }
    char header[512];
    char *end = put_header(header, 0, epk, true);
    char *o = buf_.data();
    o = put_b64(o, u8(header), static_cast<size_t>(end - header));
    size_t head_len = static_cast<size_t>(o - buf_.data());
    *o++ = '.';
    o = put_b64(o, ek, ek_len);
    *o++ = '.';
    Sealed s;
    if (!seal(buf_.data(), head_len, cek, plaintext, len, &s)) {
        return false;
    }
    // The CEK is wiped once the content is sealed.
    OPENSSL_cleanse(cek, sizeof(cek));
    o = put_b64(o, s.iv, content_.iv_len());
    *o++ = '.';
    o = put_b64(o, s.ct, s.ct_len);
    *o++ = '.';
    o = put_b64(o, s.tag, content_.tag_len());
    len_ = static_cast<size_t>(o - buf_.data());
    return true;
}

bool JweBaseline::encrypt_general(const unsigned char *plaintext, size_t len) {
    unsigned char cek[32];
    struct Wrapped {
        unsigned char ek[512];
        size_t ek_len;
        Epk epk;
    } wrapped[4];
    // |wrapped| holds four recipients. Each wraps the same CEK; ECDH-ES recipients each get their
    // own ephemeral key.
    if (keys_.size() > 4 || !new_cek(cek)) {
        return false;
    }
    for (size_t i = 0; i < keys_.size(); i++) {
        if (!keys_[i]->wrap(cek, content_.cek_len(), wrapped[i].ek, &wrapped[i].ek_len,
                            &wrapped[i].epk)) {
            return false;
        }
    }
    char header[64];
    // The protected header holds only "enc"; its base64url text, pointed to inside |buf_|, is the
    // AAD.
    int header_len = std::snprintf(header, sizeof(header), "{\"enc\":\"%s\"}", enc_name(enc_));
    char *o = put(buf_.data(), "{\"protected\":\"");
    const char *protected_b64 = o;
    o = put_b64(o, u8(header), static_cast<size_t>(header_len));
    Sealed s;
    if (!seal(protected_b64, static_cast<size_t>(o - protected_b64), cek, plaintext, len, &s)) {
        return false;
    }
    OPENSSL_cleanse(cek, sizeof(cek));
    o = put(o, "\",\"iv\":\"");
    o = put_b64(o, s.iv, content_.iv_len());
    o = put(o, "\",\"ciphertext\":\"");
    o = put_b64(o, s.ct, s.ct_len);
    o = put(o, "\",\"tag\":\"");
    o = put_b64(o, s.tag, content_.tag_len());
    o = put(o, "\",\"recipients\":[");
    for (size_t i = 0; i < keys_.size(); i++) {
        // A recipient with no encrypted key ("dir") gets no "encrypted_key" member.
        o = put(o, i ? ",{\"header\":" : "{\"header\":");
        o = put_header(o, i, wrapped[i].epk, false);
        if (wrapped[i].ek_len) {
            o = put(o, ",\"encrypted_key\":\"");
            o = put_b64(o, wrapped[i].ek, wrapped[i].ek_len);
            o = put(o, "\"");
        }
        o = put(o, "}");
    }
    o = put(o, "]}");
    len_ = static_cast<size_t>(o - buf_.data());
    return true;
}

bool JweBaseline::open(const char *ek, size_t ek_len, const char *x, size_t x_len, const char *y,
                       size_t y_len, const char *aad, size_t aad_len, const char *iv, size_t iv_len,
                       const char *ct, size_t ct_len, const char *tag, size_t tag_len,
                       size_t index) {
    unsigned char ek_bytes[512];
    unsigned char iv_bytes[32];
    unsigned char tag_bytes[32];
    unsigned char xy[2][64];
    unsigned char cek[32];
    unsigned char *ct_bytes = scratch_.data() + 4096;
    // Limits applied before decoding into fixed buffers. 680 characters decode to at most 510
    // bytes, within 512; 40 decode to 30, within 32; 80 decode to 60, within 64.
    if (ek_len > 680 || iv_len > 40 || tag_len > 40 || x_len > 80 || y_len > 80) {
        return false;
    }
    long ekn = b64url_decode(ek_bytes, ek, ek_len);
    long ivn = b64url_decode(iv_bytes, iv, iv_len);
    long ctn = b64url_decode(ct_bytes, ct, ct_len);
    long tagn = b64url_decode(tag_bytes, tag, tag_len);
    // IV and tag must decode to exactly the cipher's lengths, such as 12 and 16 for GCM.
    if (ekn < 0 || ivn != static_cast<long>(content_.iv_len()) || ctn < 0 ||
        tagn != static_cast<long>(content_.tag_len())) {
        return false;
    }
    const KeyMgmt &km = *keys_[index];
    // The coordinates are needed only for ECDH-ES, and each must decode to 32 bytes.
    if (km.alg() == KeyAlg::kEcdhEsA128KW &&
        (b64url_decode(xy[0], x, x_len) != 32 || b64url_decode(xy[1], y, y_len) != 32)) {
        return false;
    }
    bool dir = km.alg() == KeyAlg::kDir;
    // With "dir", |cek| stays unset, and decrypt uses the fixed key.
    if (!dir && !keys_[index]->unwrap(ek_bytes, static_cast<size_t>(ekn), xy[0], xy[1], cek,
                                      content_.cek_len())) {
        return false;
    }
    // The AAD is the header's base64url text as it appears in the token.
    bool ok = content_.decrypt(cek, iv_bytes, u8(aad), aad_len, ct_bytes, static_cast<size_t>(ctn),
                               tag_bytes, plain_.data(), &plain_len_);
    OPENSSL_cleanse(cek, sizeof(cek));
    return ok;
}

bool JweBaseline::decrypt_compact(const std::string &token) {
    const char *t = token.data();
    const char *end = t + token.size();
    const char *dot[4];
    const char *from = t;
    // Finds the first four dots. A token with fewer fails, and the fifth part runs to the end.
    for (const char *&d : dot) {
        d = static_cast<const char *>(std::memchr(from, '.', static_cast<size_t>(end - from)));
        if (!d) {
            return false;
        }
        from = d + 1;
    }
    // The header is decoded: it must be read (its "epk" for ECDH-ES).
    auto *header = reinterpret_cast<char *>(scratch_.data());
    // Decoded to the start of |scratch_|, below the ciphertext's offset 4096, and limited to 2048
    // bytes.
    long head = b64url_decode(scratch_.data(), t, static_cast<size_t>(dot[0] - t));
    if (head <= 0 || head > 2048) {
        return false;
    }
    const char *x = nullptr;
    const char *y = nullptr;
    size_t x_len = 0;
    size_t y_len = 0;
    // Only ECDH-ES reads the header, to get the sender's coordinates.
    if (keys_[0]->alg() == KeyAlg::kEcdhEsA128KW &&
        (!find_member(header, header + head, "x", &x, &x_len) ||
         !find_member(header, header + head, "y", &y, &y_len))) {
        return false;
    }
    // The encrypted key lies between the first two dots, the IV, ciphertext and tag follow, and
    // the AAD is everything before the first dot.
    return open(dot[0] + 1, static_cast<size_t>(dot[1] - dot[0] - 1), x, x_len, y, y_len, t,
                static_cast<size_t>(dot[0] - t), dot[1] + 1,
                static_cast<size_t>(dot[2] - dot[1] - 1), dot[2] + 1,
                static_cast<size_t>(dot[3] - dot[2] - 1), dot[3] + 1,
                static_cast<size_t>(end - dot[3] - 1), 0);
}

bool JweBaseline::locate(const std::string &token, size_t index) {
    const char *t = token.data();
    const char *end = t + token.size();
    const char *text = nullptr;
    size_t len = 0;
    // Records offsets from the token's start, so the texts can be found again from the stored
    // token.
    auto part = [&](const char *from, const char *name, Part *p) {
        if (!find_member(from, end, name, &text, &len)) {
            return false;
        }
        p->at = static_cast<size_t>(text - t);
        p->len = len;
        return true;
    };
    // The shared members are searched for in the whole token, and the first match is used.
    if (!part(t, "protected", &protected_) || !part(t, "iv", &iv_) ||
        !part(t, "ciphertext", &ciphertext_) || !part(t, "tag", &tag_)) {
        return false;
    }
    // After "recipients", the loop makes |index| + 1 searches for a recipient's header: index 1
    // skips the first one and stops at the second.
    const char *r = static_cast<const char *>(memmem(t, token.size(), "\"recipients\"", 12));
    for (size_t i = 0; r && i <= index; i++) {
        r = static_cast<const char *>(
            memmem(r + 1, static_cast<size_t>(end - r - 1), "{\"header\"", 9));
    }
    if (!r) {
        return false;
    }
    // Cleared so that members a recipient's algorithm lacks stay empty.
    ek_ = x_ = y_ = Part{};
    // Searched from that recipient's header onward.
    if (keys_[index]->alg() != KeyAlg::kDir && !part(r, "encrypted_key", &ek_)) {
        return false;
    }
    if (keys_[index]->alg() == KeyAlg::kEcdhEsA128KW &&
        (!part(r, "x", &x_) || !part(r, "y", &y_))) {
        return false;
    }
    // Only a pointer is kept, so |token| must outlive the calls to decrypt_located.
    located_ = &token;
    located_index_ = index;
    return true;
}

bool JweBaseline::decrypt_located() {
    const char *t = located_->data();
    // The protected header is decoded: it must be read.
    if (b64url_decode(scratch_.data(), t + protected_.at, protected_.len) <= 0) {
        return false;
    }
    return open(t + ek_.at, ek_.len, t + x_.at, x_.len, t + y_.at, y_.len, t + protected_.at,
                protected_.len, t + iv_.at, iv_.len, t + ciphertext_.at, ciphertext_.len,
                t + tag_.at, tag_.len, located_index_);
}

} // namespace bench
