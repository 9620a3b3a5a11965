// jwe.cpp: the JWE core under the JWE builder and checker: algorithm
// classes, key checks, the AAD, content encryption, every key management
// algorithm and the recipient lists. Cryptography goes through the table;
// the key management is composed here from its slots (PBES2 = pbkdf2 + raw
// AES key wrap, AES-GCM key wrap = the GCM slot, ECDH-ES+A*KW = ecdh_derive
// + raw AES key wrap in the caller).
#include "jwt-private.h"

#include <climits>
#include <cstring>

using namespace quillon;

// The highest PBES2 iteration count accepted. pbes2_kek, jwe_pbes2_wrap and jwe_pbes2_unwrap each
// refuse a larger one, which bounds the work a received "p2c" can demand.
const int jwe_pbes2_max_count = 100000;
// The strongest count the library itself still opens.
const int jwe_pbes2_default_count = jwe_pbes2_max_count;

namespace {

using K = JweKeyMgmt;

// RFC 7518 section 4.8.1.1 asks for a salt input of at least 8 bytes; the
// library writes 16.
constexpr size_t kPbes2SaltLen = 16;
// Checked only against the decoded "p2s" in jwe_pbes2_unwrap; pbes2_kek itself takes a salt of any
// length. A 7-byte salt is refused before anything is derived.
constexpr size_t kPbes2MinSaltLen = 8;
// RFC 7518 section 4.7: a 96-bit IV and a 128-bit tag.
constexpr size_t kGcmKwIvLen = 12;
// These two sizes fix the stack buffers of jwe_gcmkw_unwrap, so a header "iv" or "tag" of any
// other decoded length is refused rather than cut or padded.
constexpr size_t kGcmKwTagLen = 16;

// Tests whether |alg| has a row whose kind is |a| or |b|; passing the same kind twice tests for
// that one kind. An alg with no row, JWE_ALG_NONE included, is of no kind.
bool is_kind(jwe_alg_t alg, K a, K b) {
    const JweAlg *info = jwe_alg_info(alg);
    return info && (info->kind == a || info->kind == b);
}

// The table that serves |key| (the active one for no key), when it offers
// the JWE slots.
const jwt_crypto_ops_t *jwe_ops(const jwk_item_t *key) {
    // A table without jwe_implemented counts as none, so every caller below returns 1 instead of
    // calling a slot.
    const jwt_crypto_ops_t *ops = jwt_item_ops(key);
    return ops && ops->jwe_implemented ? ops : nullptr;
}

// Folds any nonzero slot status into 1, so the JWE functions here return only 0 or 1.
int result(int slot_result) {
    return slot_result == 0 ? 0 : 1;
}

// Tests whether |len| is the CEK length of some enc in the table: 16, 24, 32, 48 or 64. A length
// shared by two encs, such as 32 for A256GCM and A128CBC-HS256, matches just the same.
bool is_cek_len(size_t len) {
    for (int v = JWE_ENC_A128GCM; v < JWE_ENC_INVAL; v++) {
        if (jwe_enc_cek_len(static_cast<jwe_enc_t>(v)) == len) {
            return true;
        }
    }
    return false;
}

// The GCM content algorithm whose key is |len| bytes (for AES-GCM key wrap).
jwe_enc_t gcm_enc_for(size_t len) {
    // The cipher test keeps a 32-byte KEK from matching A128CBC-HS256. So 16, 24 and 32 give
    // A128GCM, A192GCM and A256GCM, and any other length gives JWE_ENC_NONE.
    for (int v = JWE_ENC_A128GCM; v < JWE_ENC_INVAL; v++) {
        const JweEnc *info = jwe_enc_info(static_cast<jwe_enc_t>(v));
        if (info->cipher == JweCipher::kGcm && info->cek_len == len) {
            return static_cast<jwe_enc_t>(v);
        }
    }
    return JWE_ENC_NONE;
}

// ECDH rows are judged by the key's curve, which must offer ECDH and belong to the key's own kty,
// and the key must have provider data loaded. Every other row first needs the key's kty to equal
// the row's.
bool key_fits(const jwk_item_t *key, const JweAlg &info) {
    if (info.kind == K::kEcdhDirect || info.kind == K::kEcdhKw) {
        const Curve *curve = curve_by_crv(key->curve);
        return curve && curve->ecdh && curve->kty == key->kty && key->provider_data;
    }
    const unsigned char *bytes = nullptr;
    size_t len = 0;
    if (key->kty != info.kty) {
        return false;
    }
    // dir accepts any CEK length, since the enc is unknown here; jwe_dir_cek matches the length
    // later. AES and GCM key wrap need exactly the row's KEK length, e.g. 24 bytes for A192KW.
    // PBES2 takes whatever oct bytes there are, and RSA-OAEP needs only loaded provider data.
    switch (info.kind) {
    case K::kDirect:
        return oct_key_bytes(key, &bytes, &len) && is_cek_len(len);
    case K::kAesKw:
    case K::kGcmKw:
        return oct_key_bytes(key, &bytes, &len) && len == info.kek_len;
    case K::kPbes2:
        return oct_key_bytes(key, &bytes, &len);
    default:
        return key->provider_data != nullptr;
    }
}

// The |len| bytes of the base64url member |name| of |header|; false unless
// it decodes to exactly that many.
bool exact_b64_member(const jwt_json_t *header, const char *name, size_t len, unsigned char *out) {
    // Gives false, leaving |out| untouched, for a missing member, a non-string, text that does not
    // decode, or a decoded length other than |len|. For example, a 16-byte "iv" for GCM key wrap
    // is refused, not cut to 12.
    const char *text = jwt_json_str_val(jwt_json_obj_get(header, name));
    DecodedPart part;
    if (!text || !part.decode(text, std::strlen(text)) || part.size() != len) {
        return false;
    }
    std::memcpy(out, part.data(), len);
    return true;
}

void list_ready(jwe_recipient_list *list) {
    // A list whose head was never set up (next is null, as after a zeroing memset) is made empty
    // here, so appending works on a freshly zeroed list. A list already set up is left as it is.
    if (!list->recipients.next) {
        list_init(&list->recipients);
        list->recipient_count = 0;
    }
}

} // namespace

// Derives the PBES2 KEK. The salt input is the alg name, a zero byte and |p2s|, and it goes with
// the key's password bytes and |count| to the table's pbkdf2, using the row's hash, for kek_len
// bytes. For PBES2-HS256+A128KW and a 16-byte p2s, the salt is 18+1+16 = 35 bytes and the KEK is
// 16 bytes.
bool quillon::pbes2_kek(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *p2s,
                        size_t p2s_len, int count, SecretBuf *kek) {
    const JweAlg *info = jwe_alg_info(alg);
    const jwt_crypto_ops_t *ops = jwe_ops(key);
    // The count is judged here as well as by the callers, so no path derives with more than
    // jwe_pbes2_max_count iterations. A non-PBES2 alg is refused before its row is read.
    if (!jwe_alg_is_pbes2(alg) || !ops || count < 1 || count > jwe_pbes2_max_count) {
        return false;
    }
    const unsigned char *password = nullptr;
    size_t password_len = 0;
    size_t name_len = std::strlen(info->name);
    size_t salt_len = name_len + 1 + p2s_len;
    // Refuses a p2s so long that the name, the separator and the salt together would pass INT_MAX.
    if (!oct_key_bytes(key, &password, &password_len) || p2s_len > INT_MAX - name_len - 1) {
        return false;
    }
    // |kek| is assigned only after pbkdf2 succeeds, so on false the caller's buffer is unchanged.
    MemPtr<unsigned char> salt(static_cast<unsigned char *>(jwt_malloc(salt_len)));
    SecretBuf derived = SecretBuf::alloc(info->kek_len);
    if (!salt || !derived) {
        return false;
    }
    std::memcpy(salt.get(), info->name, name_len);
    salt.get()[name_len] = 0;
    std::memcpy(salt.get() + name_len + 1, p2s, p2s_len);
    if (ops->pbkdf2(info->hash_bits, reinterpret_cast<const char *>(password), password_len,
                    salt.get(), salt_len, count, derived.data(), derived.size()) != 0) {
        return false;
    }
    *kek = std::move(derived);
    return true;
}

// A CEK wrapped with AES key wrap or encrypted with RSA-OAEP, or back.
int transport_cek(bool encrypt, jwe_alg_t alg, const jwk_item_t *key, const unsigned char *in,
                  size_t in_len, unsigned char **out, size_t *out_len) {
    // The one path for AES key wrap and RSA-OAEP in both directions: |encrypt| picks the wrap or
    // the unwrap slot. Any other kind (dir, GCM key wrap, PBES2 or ECDH) gives 1; those have their
    // own functions below.
    const JweAlg *info = jwe_alg_info(alg);
    const jwt_crypto_ops_t *ops = jwe_ops(key);
    // jwe_ops(key) picks the active table for a null key, so |key| itself is tested here. key_fits
    // reads the key, so that test must come before it.
    if (!info || !ops || !key || !key_fits(key, *info)) {
        return 1;
    }
    if (info->kind == K::kAesKw) {
        auto slot = encrypt ? ops->wrap_aes_kw : ops->unwrap_aes_kw;
        return result(slot(key, in, in_len, out, out_len));
    }
    if (info->kind == K::kRsaOaep) {
        auto slot = encrypt ? ops->encrypt_cek_rsa : ops->decrypt_cek_rsa;
        return result(slot(alg, key, in, in_len, out, out_len));
    }
    return 1;
}

// True for "dir" and "ECDH-ES", whose CEK is the key or the agreed secret itself, and false for
// the ECDH-ES key-wrap variants.
int jwe_alg_is_direct(jwe_alg_t alg) {
    return is_kind(alg, K::kDirect, K::kEcdhDirect) ? 1 : 0;
}

// True for all four ECDH-ES algs, direct and with key wrap, which recover_cek sends to
// jwe_ecdh_derive.
int jwe_alg_is_ecdh(jwe_alg_t alg) {
    return is_kind(alg, K::kEcdhDirect, K::kEcdhKw) ? 1 : 0;
}

int jwe_alg_is_ecdh_direct(jwe_alg_t alg) {
    return is_kind(alg, K::kEcdhDirect, K::kEcdhDirect) ? 1 : 0;
}

int jwe_alg_is_gcmkw(jwe_alg_t alg) {
    return is_kind(alg, K::kGcmKw, K::kGcmKw) ? 1 : 0;
}

int jwe_alg_is_pbes2(jwe_alg_t alg) {
    return is_kind(alg, K::kPbes2, K::kPbes2) ? 1 : 0;
}

// Gives null when |key| may serve |alg|, else a message. The checks run in a fixed order: a row, a
// key, a fit (reported with the row's own unfit text), a private key when decrypting, then the
// key's own "alg". The first rule that fails names the problem.
const char *jwe_key_usage_check(const jwk_item_t *key, jwe_alg_t alg, int encrypting) {
    const JweAlg *info = jwe_alg_info(alg);
    if (!info) {
        return "Invalid JWE key management alg";
    }
    if (!key) {
        return "JWE requires a key";
    }
    if (!key_fits(key, *info)) {
        return info->unfit;
    }
    if (!encrypting && !key->is_private) {
        return "JWE decryption requires a private key";
    }
    // A key published for one algorithm serves no other (RFC 7517 section
    // 4.4), as a signing key's "alg" binds it on the JWS side. A "dir" key
    // may name the content encryption it serves instead (RFC 7520 5.6). An
    // EC key may carry the signing algorithm bound to its curve, which key
    // import and generation suggest for every EC key: that names nothing
    // the curve does not, so it does not keep the key from key agreement.
    const char *named = jwt_json_str_val(jwt_json_obj_get(key->json, "alg"));
    // For dir, an "alg" that names any enc, such as "A256GCM", is let through here; jwe_dir_cek
    // then requires the key length to match the enc in use.
    bool names_enc = info->kind == K::kDirect && jwe_str_enc(named) != JWE_ENC_INVAL;
    const Curve *curve = key->kty == JWK_KTY_EC ? curve_by_crv(key->curve) : nullptr;
    // For an EC key on a known curve, an "alg" equal to that curve's signing alg is excused. An
    // OKP key gets no curve here, so its "alg", if any, must name the JWE alg itself.
    bool names_curve = (info->kind == K::kEcdhDirect || info->kind == K::kEcdhKw) && curve &&
                       jwt_str_alg(named) == curve->sign_alg;
    // A key with no "alg" fits any alg. One naming another alg fails unless excused above; for
    // example, a key whose "alg" is "A128KW" is refused for A128GCMKW.
    if (named && std::strcmp(named, info->name) != 0 && !names_enc && !names_curve) {
        return "Key \"alg\" does not match the JWE key management alg";
    }
    return nullptr;
}

// Makes a random CEK of the enc's length from the active table's rng, e.g. 64 bytes for
// A256CBC-HS512. An enc with no row, or no JWE table, gives 1. On 0 the caller owns |*cek|; on 1
// nothing is written.
int jwe_generate_cek(jwe_enc_t enc, unsigned char **cek, size_t *cek_len) {
    const jwt_crypto_ops_t *ops = jwe_ops(nullptr);
    size_t len = jwe_enc_cek_len(enc);
    SecretBuf fresh = ops && len ? SecretBuf::alloc(len) : SecretBuf();
    // When ops is null, |fresh| is empty, so the test stops before ops is used.
    if (!fresh || ops->rng(fresh.data(), len) != 0) {
        return 1;
    }
    *cek_len = len;
    *cek = fresh.release();
    return 0;
}

// For "dir", the key bytes are the CEK, copied into a new buffer the caller owns. A 32-byte key
// fits A256GCM or A128CBC-HS256 but not A192GCM. Returns null on success, else a message.
const char *jwe_dir_cek(const jwk_item_t *key, jwe_enc_t enc, unsigned char **cek,
                        size_t *cek_len) {
    const unsigned char *bytes = nullptr;
    size_t len = 0;
    if (!oct_key_bytes(key, &bytes, &len) || len != jwe_enc_cek_len(enc)) {
        return "dir key length does not match enc";
    }
    SecretBuf copy = SecretBuf::alloc(len);
    if (!copy) {
        return kNoMemory;
    }
    std::memcpy(copy.data(), bytes, len);
    *cek_len = len;
    *cek = copy.release();
    return nullptr;
}

// Without |aad_b64|, the AAD is the protected text itself, handed back unowned with |*owned| at 0.
// With it, a new buffer holds protected, ".", aad and a NUL, and the length counts no NUL. For
// example, "abc" and "de" give "abc.de", of length 6, in a 7-byte owned buffer.
int jwe_build_aad(const char *protected_b64, const char *aad_b64, unsigned char **aad,
                  size_t *aad_len, int *owned) {
    if (!protected_b64) {
        return 1;
    }
    size_t head = std::strlen(protected_b64);
    if (!aad_b64) {
        *aad = reinterpret_cast<unsigned char *>(const_cast<char *>(protected_b64));
        *aad_len = head;
        *owned = 0;
        return 0;
    }
    size_t tail = std::strlen(aad_b64);
    auto *joined = static_cast<unsigned char *>(jwt_malloc(head + tail + 2));
    if (!joined) {
        return 1;
    }
    std::memcpy(joined, protected_b64, head);
    joined[head] = '.';
    // Copies tail+1 bytes so that the NUL of |aad_b64| also ends the joined text.
    std::memcpy(joined + head + 1, aad_b64, tail + 1);
    *aad = joined;
    *aad_len = head + 1 + tail;
    *owned = 1;
    return 0;
}

// Checks the CEK and IV lengths against the enc row before choosing the GCM or CBC-HMAC slot.
// Content encryption always uses the active table, never a key's own table.
int jwe_encrypt_content(jwe_enc_t enc, const unsigned char *cek, size_t cek_len,
                        const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                        size_t aad_len, const unsigned char *plaintext, size_t plaintext_len,
                        unsigned char **ciphertext, size_t *ciphertext_len, unsigned char **tag,
                        size_t *tag_len) {
    const JweEnc *info = jwe_enc_info(enc);
    const jwt_crypto_ops_t *ops = jwe_ops(nullptr);
    if (!info || !ops || cek_len != info->cek_len || iv_len != info->iv_len) {
        return 1;
    }
    auto slot = info->cipher == JweCipher::kGcm ? ops->encrypt_aes_gcm : ops->encrypt_aes_cbc_hmac;
    return result(slot(enc, cek, cek_len, iv, iv_len, aad, aad_len, plaintext, plaintext_len,
                       ciphertext, ciphertext_len, tag, tag_len));
}

// Works like the encryptor, but the tag length must match too: 16 for GCM, and half the CEK for
// CBC-HMAC, e.g. 24 for A192CBC-HS384. A mismatch gives 1 before any slot runs, and the checker
// reports it as its single decryption failure.
int jwe_decrypt_content(jwe_enc_t enc, const unsigned char *cek, size_t cek_len,
                        const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                        size_t aad_len, const unsigned char *ciphertext, size_t ciphertext_len,
                        const unsigned char *tag, size_t tag_len, unsigned char **plaintext,
                        size_t *plaintext_len) {
    const JweEnc *info = jwe_enc_info(enc);
    const jwt_crypto_ops_t *ops = jwe_ops(nullptr);
    // The IV is as long as the algorithm says (RFC 7518 sections 5.2.2,
    // 5.3): a token with another is no token of this algorithm.
    if (!info || !ops || cek_len != info->cek_len || iv_len != info->iv_len ||
        tag_len != info->tag_len) {
        return 1;
    }
    auto slot = info->cipher == JweCipher::kGcm ? ops->decrypt_aes_gcm : ops->decrypt_aes_cbc_hmac;
    return result(slot(enc, cek, cek_len, iv, iv_len, aad, aad_len, ciphertext, ciphertext_len, tag,
                       tag_len, plaintext, plaintext_len));
}

int jwe_encrypt_cek(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *in, size_t in_len,
                    unsigned char **out, size_t *out_len) {
    return transport_cek(true, alg, key, in, in_len, out, out_len);
}

int jwe_decrypt_cek(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *in, size_t in_len,
                    unsigned char **out, size_t *out_len) {
    return transport_cek(false, alg, key, in, in_len, out, out_len);
}

// Encrypts the CEK under the oct key with a fresh 12-byte IV and no AAD, using the GCM enc of the
// key's length. It stores that IV and the tag as base64url "iv" and "tag" in |header|, which must
// be an object. The output is the ciphertext alone, as long as the CEK.
int jwe_gcmkw_wrap(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *cek, size_t cek_len,
                   jwt_json_t *header, unsigned char **out, size_t *out_len) {
    const JweAlg *info = jwe_alg_info(alg);
    const jwt_crypto_ops_t *ops = jwe_ops(key);
    const unsigned char *kek = nullptr;
    size_t kek_len = 0;
    if (!jwe_alg_is_gcmkw(alg) || !ops || !oct_key_bytes(key, &kek, &kek_len) ||
        kek_len != info->kek_len || !jwt_json_is_object(header) || !cek || cek_len == 0) {
        return 1;
    }
    unsigned char iv[kGcmKwIvLen];
    unsigned char *ct = nullptr;
    unsigned char *tag = nullptr;
    size_t ct_len = 0;
    size_t tag_len = 0;
    if (ops->rng(iv, sizeof(iv)) != 0 ||
        ops->encrypt_aes_gcm(gcm_enc_for(kek_len), kek, kek_len, iv, sizeof(iv), nullptr, 0, cek,
                             cek_len, &ct, &ct_len, &tag, &tag_len) != 0) {
        return 1;
    }
    // The tag is freed once its text is in the header. The ciphertext goes to the caller only
    // after both members are set.
    MemPtr<unsigned char> owned_ct(ct);
    MemPtr<unsigned char> owned_tag(tag);
    if (!set_b64_member(header, "iv", iv, sizeof(iv)) ||
        !set_b64_member(header, "tag", tag, tag_len)) {
        return 1;
    }
    *out_len = ct_len;
    *out = owned_ct.release();
    return 0;
}

// Reads the IV and tag back from the header, at exactly 12 and 16 decoded bytes, and opens the
// encrypted key with GCM and no AAD. Any failure gives 1, which recover_cek in the checker answers
// with its fallback CEK.
int jwe_gcmkw_unwrap(jwe_alg_t alg, const jwk_item_t *key, jwt_json_t *header,
                     const unsigned char *encrypted, size_t encrypted_len, unsigned char **out,
                     size_t *out_len) {
    const JweAlg *info = jwe_alg_info(alg);
    const jwt_crypto_ops_t *ops = jwe_ops(key);
    const unsigned char *kek = nullptr;
    size_t kek_len = 0;
    unsigned char iv[kGcmKwIvLen];
    unsigned char tag[kGcmKwTagLen];
    if (!jwe_alg_is_gcmkw(alg) || !ops || !oct_key_bytes(key, &kek, &kek_len) ||
        kek_len != info->kek_len || !encrypted || encrypted_len == 0 ||
        !exact_b64_member(header, "iv", sizeof(iv), iv) ||
        !exact_b64_member(header, "tag", sizeof(tag), tag)) {
        return 1;
    }
    return result(ops->decrypt_aes_gcm(gcm_enc_for(kek_len), kek, kek_len, iv, sizeof(iv), nullptr,
                                       0, encrypted, encrypted_len, tag, sizeof(tag), out,
                                       out_len));
}

int jwe_pbes2_wrap(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *cek, size_t cek_len,
                   int count, jwt_json_t *header, unsigned char **out, size_t *out_len) {
    const jwt_crypto_ops_t *ops = jwe_ops(key);
    // A count of 0 asks for the default, which equals the maximum.
    if (count == 0) {
        count = jwe_pbes2_default_count;
    }
    // A token that the library itself would refuse to open is not made.
    if (!jwe_alg_is_pbes2(alg) || !ops || !jwt_json_is_object(header) || count < 1 ||
        count > jwe_pbes2_max_count) {
        return 1;
    }
    unsigned char p2s[kPbes2SaltLen];
    SecretBuf kek;
    unsigned char *wrapped = nullptr;
    size_t wrapped_len = 0;
    // A fresh 16-byte salt is drawn, the KEK is derived, and the CEK is wrapped with raw AES key
    // wrap. Only after all three succeed are "p2s" and "p2c" written into |header|.
    if (ops->rng(p2s, sizeof(p2s)) != 0 || !pbes2_kek(alg, key, p2s, sizeof(p2s), count, &kek) ||
        ops->wrap_aes_kw_raw(kek.data(), kek.size(), cek, cek_len, &wrapped, &wrapped_len) != 0) {
        return 1;
    }
    MemPtr<unsigned char> owned(wrapped);
    if (!set_b64_member(header, "p2s", p2s, sizeof(p2s)) ||
        jwt_json_obj_set(header, "p2c", jwt_json_create_int(count)) != 0) {
        return 1;
    }
    *out_len = wrapped_len;
    *out = owned.release();
    return 0;
}

int jwe_pbes2_unwrap(jwe_alg_t alg, const jwk_item_t *key, jwt_json_t *header,
                     const unsigned char *encrypted, size_t encrypted_len, unsigned char **out,
                     size_t *out_len) {
    const jwt_crypto_ops_t *ops = jwe_ops(key);
    if (!jwe_alg_is_pbes2(alg) || !ops) {
        return 1;
    }
    // The count comes from the sender: a huge one would cost the receiver
    // minutes of work per token. Both are judged before anything is derived.
    const jwt_json_t *p2c = jwt_json_obj_get(header, "p2c");
    // "p2c" must be a JSON integer from 1 to jwe_pbes2_max_count, and "p2s" must decode to at
    // least 8 bytes. For example, a "p2c" of 100001 or the string "1000" is refused. Because of
    // that bound, the cast to int below stays in range.
    int64_t count = jwt_json_int_val(p2c);
    const char *p2s = jwt_json_str_val(jwt_json_obj_get(header, "p2s"));
    DecodedPart salt;
    if (!jwt_json_is_int(p2c) || count < 1 || count > jwe_pbes2_max_count || !p2s ||
        !salt.decode(p2s, std::strlen(p2s)) || salt.size() < kPbes2MinSaltLen) {
        return 1;
    }
    SecretBuf kek;
    if (!pbes2_kek(alg, key, salt.data(), salt.size(), static_cast<int>(count), &kek)) {
        return 1;
    }
    return result(
        ops->unwrap_aes_kw_raw(kek.data(), kek.size(), encrypted, encrypted_len, out, out_len));
}

// Passes the agreement to the key's table, with |generate| and |header| unchanged. The result must
// be the enc's CEK length for ECDH-ES and the row's KEK length for the key-wrap variants, e.g. 32
// for A256GCM or 24 for ECDH-ES+A192KW. Any other length is discarded and gives 1.
int jwe_ecdh_derive(jwe_alg_t alg, jwe_enc_t enc, const jwk_item_t *key, int generate,
                    jwt_json_t *header, unsigned char **out, size_t *out_len) {
    const JweAlg *info = jwe_alg_info(alg);
    const jwt_crypto_ops_t *ops = jwe_ops(key);
    if (!jwe_alg_is_ecdh(alg) || !ops) {
        return 1;
    }
    size_t expect = info->kind == K::kEcdhDirect ? jwe_enc_cek_len(enc) : info->kek_len;
    unsigned char *derived = nullptr;
    size_t derived_len = 0;
    if (ops->ecdh_derive(alg, enc, key, generate, header, &derived, &derived_len) != 0) {
        return 1;
    }
    SecretBuf owned(derived, derived_len);
    if (derived_len != expect) {
        return 1;
    }
    *out_len = derived_len;
    *out = owned.release();
    return 0;
}

// Raw AES key wrap through the active table, for a KEK held as bytes rather than as a key.
int jwe_aeskw_wrap_raw(const unsigned char *kek, size_t kek_len, const unsigned char *in,
                       size_t in_len, unsigned char **out, size_t *out_len) {
    const jwt_crypto_ops_t *ops = jwe_ops(nullptr);
    return ops ? result(ops->wrap_aes_kw_raw(kek, kek_len, in, in_len, out, out_len)) : 1;
}

// The unwrapping half, which recover_cek uses with the KEK it derives for ECDH-ES+A*KW.
int jwe_aeskw_unwrap_raw(const unsigned char *kek, size_t kek_len, const unsigned char *in,
                         size_t in_len, unsigned char **out, size_t *out_len) {
    const jwt_crypto_ops_t *ops = jwe_ops(nullptr);
    return ops ? result(ops->unwrap_aes_kw_raw(kek, kek_len, in, in_len, out, out_len)) : 1;
}

// The cast takes the list node as the start of a jwe_recipient_t. A null list, one never set up,
// or an empty one gives null; the checker reads its key and alg from this first entry.
jwe_recipient_t *jwe_recipient_first(jwe_recipient_list *list) {
    if (!list || !list->recipients.next || list_empty(&list->recipients)) {
        return nullptr;
    }
    return reinterpret_cast<jwe_recipient_t *>(list->recipients.next);
}

// Sets up a zeroed list on first use, then appends a new recipient and counts it. Only a null list
// gives null here.
jwe_recipient_t *jwe_recipient_append(jwe_recipient_list *list) {
    if (!list) {
        return nullptr;
    }
    list_ready(list);
    return list_append_new<jwe_recipient_t>(&list->recipients, &list->recipient_count);
}

// Returns the first recipient, creating one only when the list is empty or was never set up.
jwe_recipient_t *jwe_recipient_first_or_add(jwe_recipient_list *list) {
    jwe_recipient_t *r = jwe_recipient_first(list);
    return r ? r : jwe_recipient_append(list);
}

// Frees the recipient's apu, apv, header JSON and encrypted key, then wipes the whole struct
// before freeing it. A null recipient is ignored.
void jwe_recipient_free(jwe_recipient_t *r) {
    if (!r) {
        return;
    }
    __jwt_freemem(r->apu);
    __jwt_freemem(r->apv);
    jwt_json_release(r->header);
    __jwt_freemem(r->encrypted_key);
    wipe(r, sizeof(*r));
    __jwt_freemem(r);
}

// A list never set up holds nothing and is left alone. Otherwise every recipient goes through
// jwe_recipient_free, with list_free_all keeping the count.
void jwe_recipient_free_all(jwe_recipient_list *list) {
    if (list && list->recipients.next) {
        list_free_all(&list->recipients, &list->recipient_count, jwe_recipient_free);
    }
}
