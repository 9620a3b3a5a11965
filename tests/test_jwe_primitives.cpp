// The OpenSSL backend's JWE slots, reached through the table: content
// encryption (RFC 7518 appendix B), key wrap (RFC 3394), RSA-OAEP (RFC 7516
// A.1), random bytes and ECDH-ES (RFC 7518 appendix C, RFC 8037 A.6, A.7),
// with the inputs each must refuse.
#include "jwe_fixtures.h"
#include "openssl/ossl.h"

#include <openssl/err.h>

using namespace qtest;

namespace {

// Every test reaches the OpenSSL backend only through this function table, so each call goes
// through the slot the library would dispatch to, not through a backend function by name.
const jwt_crypto_ops_t &ops = jwt_openssl_ops;

// Output of one content encryption: the ciphertext and tag buffers that a slot fills through their
// data and len members.
struct Sealed {
    Out ct;
    Out tag;
};

// Picks the slot by value: values up to JWE_ENC_A256GCM (1 to 3) go to the GCM slot and the rest
// go to the CBC-HMAC slot. The rule depends on all GCM values ordering before the CBC ones. It
// returns the slot's status, which these tests read as 0 for success and 1 for refusal.
int encrypt(jwe_enc_t enc, const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &pt,
            Sealed *out) {
    auto slot = enc <= JWE_ENC_A256GCM ? ops.encrypt_aes_gcm : ops.encrypt_aes_cbc_hmac;
    return slot(enc, key.data(), key.size(), iv.data(), iv.size(), aad.data(), aad.size(),
                pt.data(), pt.size(), &out->ct.data, &out->ct.len, &out->tag.data, &out->tag.len);
}

// Uses the same dispatch as encrypt. The tests below expect pt to be written only when the slot
// returns 0.
int decrypt(jwe_enc_t enc, const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &ct,
            const Bytes &tag, Out *pt) {
    auto slot = enc <= JWE_ENC_A256GCM ? ops.decrypt_aes_gcm : ops.decrypt_aes_cbc_hmac;
    return slot(enc, key.data(), key.size(), iv.data(), iv.size(), aad.data(), aad.size(),
                ct.data(), ct.size(), tag.data(), tag.size(), &pt->data, &pt->len);
}

// A nonzero rng status records a test failure, but the zero-filled buffer is still returned, so
// the caller carries on with a weak key instead of stopping.
Bytes random_bytes(size_t len) {
    Bytes out(len);
    EXPECT_EQ(ops.rng(out.data(), len), 0);
    return out;
}

// The six content encryption values 1 to 6, in the same order as their enumeration.
const jwe_enc_t kAllEncs[] = {JWE_ENC_A128GCM,       JWE_ENC_A192GCM,       JWE_ENC_A256GCM,
                              JWE_ENC_A128CBC_HS256, JWE_ENC_A192CBC_HS384, JWE_ENC_A256CBC_HS512};

} // namespace

// Decryption takes E and T straight from the vector, not from the slot's own output, so a matching
// encrypt/decrypt pair cannot hide a shared error.
TEST(JweContent, CbcHmacVectors) {
    for (const char *id : {"B.1", "B.2", "B.3"}) {
        Json doc;
        jwt_json_t *c = vector_case(&doc, "rfc7518-cbc-hmac.json", id);
        jwe_enc_t enc = jwe_str_enc(member(c, "enc"));
        Bytes key = hex(member(c, "K")), iv = hex(member(c, "IV")), aad = hex(member(c, "A"));
        Bytes pt = hex(member(c, "P"));
        Sealed sealed;
        ASSERT_EQ(encrypt(enc, key, iv, aad, pt, &sealed), 0) << id;
        EXPECT_EQ(sealed.ct.bytes(), hex(member(c, "E"))) << id;
        EXPECT_EQ(sealed.tag.bytes(), hex(member(c, "T"))) << id;
        Out back;
        ASSERT_EQ(decrypt(enc, key, iv, aad, hex(member(c, "E")), hex(member(c, "T")), &back), 0);
        EXPECT_EQ(back.bytes(), pt) << id;
    }
}

TEST(JweContent, RoundTripsIncludingEmptyContent) {
    for (jwe_enc_t enc : kAllEncs) {
        const quillon::JweEnc *info = quillon::jwe_enc_info(enc);
        // Key and IV lengths come from the table entry, so every value is tested at exactly the
        // lengths the slots require.
        Bytes key = random_bytes(info->cek_len), iv = random_bytes(info->iv_len);
        for (const Bytes &pt : {text_bytes("Live long and prosper."), Bytes()}) {
            Sealed sealed;
            ASSERT_EQ(encrypt(enc, key, iv, text_bytes("aad"), pt, &sealed), 0) << enc;
            // GCM keeps the length; CBC pads to whole blocks, so empty
            // content gives one block of padding.
            size_t expect =
                info->cipher == quillon::JweCipher::kGcm ? pt.size() : (pt.size() / 16 + 1) * 16;
            // Worked example: the 22-byte text gives 22 with GCM and (22/16+1)*16 = 32 with CBC;
            // empty content gives 0 with GCM and 16 with CBC.
            EXPECT_EQ(sealed.ct.len, expect) << enc;
            // The tag length comes from the table: 16 for every GCM value, and 16, 24 or 32 for
            // the three CBC values.
            EXPECT_EQ(sealed.tag.len, info->tag_len) << enc;
            Out back;
            ASSERT_EQ(decrypt(enc, key, iv, text_bytes("aad"), sealed.ct.bytes(),
                              sealed.tag.bytes(), &back),
                      0)
                << enc;
            EXPECT_EQ(back.bytes(), pt) << enc;
        }
    }
}

// Takes one value of each cipher family. The plaintext is exactly 32 bytes, so its CBC ciphertext
// ends in a whole block of padding.
TEST(JweContent, AnyChangedBitFailsAuthentication) {
    for (jwe_enc_t enc : {JWE_ENC_A128GCM, JWE_ENC_A256CBC_HS512}) {
        const quillon::JweEnc *info = quillon::jwe_enc_info(enc);
        Bytes key = random_bytes(info->cek_len), iv = random_bytes(info->iv_len);
        Bytes aad = text_bytes("protected.aad"),
              pt = text_bytes("thirty-two bytes of plain text!!");
        Sealed sealed;
        ASSERT_EQ(encrypt(enc, key, iv, aad, pt, &sealed), 0);
        Bytes ct = sealed.ct.bytes(), tag = sealed.tag.bytes();
        // Each part has its first and last byte flipped in turn, and every flip is undone before
        // the next one. None of these parts is empty, so part->size() - 1 cannot wrap around.
        for (Bytes *part : {&ct, &iv, &aad, &tag}) {
            for (size_t at : {size_t{0}, part->size() - 1}) {
                (*part)[at] ^= 0x01;
                Out back;
                // The sentinel points into back itself, so any write by a refusing slot would
                // show. It is cleared again so that back no longer holds a pointer into itself.
                back.data = reinterpret_cast<unsigned char *>(&back); // must stay untouched
                EXPECT_EQ(decrypt(enc, key, iv, aad, ct, tag, &back), 1) << enc;
                EXPECT_EQ(back.data, reinterpret_cast<unsigned char *>(&back));
                back.data = nullptr;
                (*part)[at] ^= 0x01;
            }
        }
        // With every bit restored, the untouched inputs must decrypt again. This proves the
        // refusals above came from the flips and not from a broken key or IV.
        Out back;
        EXPECT_EQ(decrypt(enc, key, iv, aad, ct, tag, &back), 0);
        // A single check after all the refused decryptions above shows that none of them left an
        // error queued.
        EXPECT_EQ(ERR_peek_error(), 0u) << "a failed slot leaves OpenSSL's error queue empty";
    }
}

TEST(JweContent, WrongParametersFail) {
    Bytes k16(16, 1), k32(32, 2), iv12(12, 3), iv16(16, 4), pt = text_bytes("x");
    Sealed gcm, cbc;
    ASSERT_EQ(encrypt(JWE_ENC_A128GCM, k16, iv12, {}, pt, &gcm), 0);
    ASSERT_EQ(encrypt(JWE_ENC_A128CBC_HS256, k32, iv16, {}, pt, &cbc), 0);
    Bytes gcm_ct = gcm.ct.bytes(), gcm_tag = gcm.tag.bytes();
    Bytes cbc_ct = cbc.ct.bytes(), cbc_tag = cbc.tag.bytes();
    // The lambdas take a copy and use the comma operator to return it after dropping or appending
    // one zero byte, so the originals stay valid for the next case.
    auto shorter = [](Bytes b) { return b.pop_back(), b; };
    auto longer = [](Bytes b) { return b.push_back(0), b; };
    Out pt_out;
    Sealed s;
    // The other primitive's values, wrong key lengths, invalid values.
    EXPECT_EQ(ops.encrypt_aes_gcm(JWE_ENC_A128CBC_HS256, k32.data(), 32, iv12.data(), 12, nullptr,
                                  0, pt.data(), 1, &s.ct.data, &s.ct.len, &s.tag.data, &s.tag.len),
              1);
    // The CBC-HMAC slot is given a GCM value. The GCM call above gets the reverse: a CBC value
    // with a 32-byte key.
    EXPECT_EQ(ops.encrypt_aes_cbc_hmac(JWE_ENC_A128GCM, k16.data(), 16, iv16.data(), 16, nullptr, 0,
                                       pt.data(), 1, &s.ct.data, &s.ct.len, &s.tag.data,
                                       &s.tag.len),
              1);
    // A128GCM needs a 16-byte key and A128CBC-HS256 needs 32. The next lines give each the other
    // length, then give CBC a 12-byte IV and give GCM an empty IV.
    EXPECT_EQ(encrypt(JWE_ENC_A128GCM, k32, iv12, {}, pt, &s), 1);
    EXPECT_EQ(encrypt(JWE_ENC_A128CBC_HS256, k16, iv16, {}, pt, &s), 1);
    EXPECT_EQ(encrypt(JWE_ENC_A128CBC_HS256, k32, iv12, {}, pt, &s), 1);
    EXPECT_EQ(encrypt(JWE_ENC_A128GCM, k16, {}, {}, pt, &s), 1);
    // The values 0 and 7 lie on either side of the six real encryptions.
    for (int enc : {0, 7}) {
        EXPECT_EQ(ops.encrypt_aes_gcm(static_cast<jwe_enc_t>(enc), k16.data(), 16, iv12.data(), 12,
                                      nullptr, 0, pt.data(), 1, &s.ct.data, &s.ct.len, &s.tag.data,
                                      &s.tag.len),
                  1);
    }
    // All the refused encryptions share s, so a null ct.data shows that none of them produced
    // output.
    EXPECT_EQ(s.ct.data, nullptr);
    // Tags one byte short or long, IVs of another length, a CBC ciphertext
    // that is no whole number of blocks.
    EXPECT_EQ(decrypt(JWE_ENC_A128GCM, k16, iv12, {}, gcm_ct, shorter(gcm_tag), &pt_out), 1);
    EXPECT_EQ(decrypt(JWE_ENC_A128GCM, k16, iv12, {}, gcm_ct, longer(gcm_tag), &pt_out), 1);
    EXPECT_EQ(decrypt(JWE_ENC_A128GCM, k16, longer(iv12), {}, gcm_ct, gcm_tag, &pt_out), 1);
    EXPECT_EQ(decrypt(JWE_ENC_A128CBC_HS256, k32, iv16, {}, cbc_ct, shorter(cbc_tag), &pt_out), 1);
    EXPECT_EQ(decrypt(JWE_ENC_A128CBC_HS256, k32, iv16, {}, cbc_ct, longer(cbc_tag), &pt_out), 1);
    EXPECT_EQ(decrypt(JWE_ENC_A128CBC_HS256, k32, shorter(iv16), {}, cbc_ct, cbc_tag, &pt_out), 1);
    // The one-byte plaintext gives a single 16-byte CBC block, so the shortened copy is 15 bytes
    // and not a whole number of blocks.
    EXPECT_EQ(decrypt(JWE_ENC_A128CBC_HS256, k32, iv16, {}, shorter(cbc_ct), cbc_tag, &pt_out), 1);
    // pt_out is shared by every refused decryption above, so it must still be null.
    EXPECT_EQ(pt_out.data, nullptr);
}

TEST(JweContent, CbcPaddingIsCheckedAfterTheTag) {
    // A ciphertext whose tag authenticates but whose last block does not
    // unpad: made by encrypting raw blocks with the padding switched off.
    Bytes key(32, 7), iv(16, 9), aad = text_bytes("a");
    Bytes block(16, 0xAA); // decrypts to a last byte of 0xAA: no valid padding
    Sealed sealed;
    // The 16-byte input gives a 32-byte ciphertext: its block plus a full padding block. Under CBC
    // the first ciphertext block depends only on the IV and the first plaintext block, so keeping
    // it alone yields a ciphertext that decrypts to sixteen 0xAA bytes.
    ASSERT_EQ(encrypt(JWE_ENC_A128CBC_HS256, key, iv, aad, block, &sealed), 0);
    // Keep only the first block (the plaintext itself, unpadded) and
    // recompute the tag over it with the same HMAC the slot uses.
    Bytes ct(sealed.ct.data, sealed.ct.data + 16);
    // Keyed with the first 16 bytes of the 32-byte CEK. That half is the MAC key of the CBC-HMAC
    // scheme, and the other half is the AES key.
    quillon::ossl::MacCtxPtr mac = quillon::ossl::hmac_keyed(256, key.data(), 16);
    // AL is the AAD length in bits as a 64-bit big-endian number: the one-byte AAD "a" gives 8.
    unsigned char al[8] = {0, 0, 0, 0, 0, 0, 0, 8};
    unsigned char m[64];
    size_t m_len = 0;
    ASSERT_TRUE(mac);
    // The MAC input must follow the slot's order: AAD, then IV, then ciphertext, then AL. Any
    // other order gives a tag that fails for the wrong reason.
    EVP_MAC_update(mac.get(), aad.data(), aad.size());
    EVP_MAC_update(mac.get(), iv.data(), iv.size());
    EVP_MAC_update(mac.get(), ct.data(), ct.size());
    EVP_MAC_update(mac.get(), al, 8);
    ASSERT_EQ(EVP_MAC_final(mac.get(), m, &m_len, sizeof(m)), 1);
    Out back;
    // The first 16 bytes of the HMAC output form the A128CBC-HS256 tag. Because the tag
    // authenticates, this refusal can only come from the padding check, which must also leave no
    // output.
    EXPECT_EQ(decrypt(JWE_ENC_A128CBC_HS256, key, iv, aad, ct, Bytes(m, m + 16), &back), 1);
    EXPECT_EQ(back.data, nullptr);
}

TEST(JweKeyWrap, Rfc3394Vectors) {
    // The six RFC 3394 section 4 cases cover 128-, 192- and 256-bit KEKs wrapping key data of
    // different lengths.
    for (const char *id : {"4.1", "4.2", "4.3", "4.4", "4.5", "4.6"}) {
        Json doc;
        jwt_json_t *c = vector_case(&doc, "rfc3394-keywrap.json", id);
        Bytes kek = hex(member(c, "KEK")), data = hex(member(c, "KeyData"));
        Bytes wrapped = hex(member(c, "Ciphertext"));
        Out out, back;
        ASSERT_EQ(ops.wrap_aes_kw_raw(kek.data(), kek.size(), data.data(), data.size(), &out.data,
                                      &out.len),
                  0)
            << id;
        EXPECT_EQ(out.bytes(), wrapped) << id;
        ASSERT_EQ(ops.unwrap_aes_kw_raw(kek.data(), kek.size(), wrapped.data(), wrapped.size(),
                                        &back.data, &back.len),
                  0)
            << id;
        EXPECT_EQ(back.bytes(), data) << id;
        // The item forms take the KEK from an "oct" key and do the same.
        Jwks set = jwk_set(oct_jwk(kek));
        Out item_out;
        ASSERT_EQ(
            ops.wrap_aes_kw(first(set), data.data(), data.size(), &item_out.data, &item_out.len),
            0);
        EXPECT_EQ(item_out.bytes(), wrapped) << id;
    }
}

TEST(JweKeyWrap, RefusedInputs) {
    Bytes kek(16, 0x11), cek(32, 0x22);
    Out wrapped;
    ASSERT_EQ(ops.wrap_aes_kw_raw(kek.data(), 16, cek.data(), 32, &wrapped.data, &wrapped.len), 0);
    // Wrapping adds one 8-byte integrity block: 32 bytes of CEK become 40.
    EXPECT_EQ(wrapped.len, 40u);
    Bytes w = wrapped.bytes();
    struct Case {
        const char *what;
        bool wrap;
        Bytes kek;
        Bytes input;
    };
    Bytes wrong_kek(16, 0x12), changed = w;
    // The copy gets one bit changed in a byte in the middle; w itself stays intact for the final
    // unwrap.
    changed[20] ^= 0x01;
    // 20 bytes is no AES key length. Wrap input must be whole 8-byte blocks and at least two of
    // them. Unwrap input must be whole blocks and at least three, which rules out 12, 16 and 39.
    const Case cases[] = {
        {"20-byte KEK", true, Bytes(20, 1), cek},
        {"8-byte input to wrap", true, kek, Bytes(8, 1)},
        {"20-byte input to wrap", true, kek, Bytes(20, 1)},
        {"12-byte input to unwrap", false, kek, Bytes(12, 1)},
        {"16-byte input to unwrap", false, kek, Bytes(16, 1)},
        {"39-byte input to unwrap", false, kek, Bytes(w.begin(), w.end() - 1)},
        {"wrong KEK", false, wrong_kek, w},
        {"one byte changed", false, kek, changed},
    };
    for (const Case &c : cases) {
        Out out;
        // Both raw slots share one signature, so one call serves wrapping and unwrapping cases
        // alike.
        auto slot = c.wrap ? ops.wrap_aes_kw_raw : ops.unwrap_aes_kw_raw;
        EXPECT_EQ(
            slot(c.kek.data(), c.kek.size(), c.input.data(), c.input.size(), &out.data, &out.len),
            1)
            << c.what;
        EXPECT_EQ(out.data, nullptr) << c.what;
    }
    Out back;
    // The original wrapped value still unwraps, which shows the cases changed only their own
    // copies.
    ASSERT_EQ(ops.unwrap_aes_kw_raw(kek.data(), 16, w.data(), w.size(), &back.data, &back.len), 0);
    EXPECT_EQ(back.bytes(), cek);
    // An item that holds no raw bytes is no KEK.
    Jwks rsa = load_jwks("jws/keys.json");
    Out none;
    EXPECT_EQ(
        ops.wrap_aes_kw(jwks_find_bykid(rsa.get(), "rsa"), cek.data(), 32, &none.data, &none.len),
        1);
}

TEST(JweRsaOaep, PublishedCekAndBothDigests) {
    // RFC 7516 A.1: the encrypted key decrypts (RSA-OAEP, SHA-1) to the CEK.
    Json doc;
    jwt_json_t *c = vector_case(&doc, "rfc7516-jwe.json", "A.1");
    // The vector's JWK is serialized compactly and loaded as a one-item set holding the RSA
    // private key.
    Jwks key = jwk_set(serialize(jwt_json_obj_get(c, "jwk"), JWT_JSON_COMPACT));
    Bytes ek = b64(member(c, "encrypted_key_b64u"));
    Out cek;
    ASSERT_EQ(ops.decrypt_cek_rsa(JWE_ALG_RSA_OAEP, first(key), ek.data(), ek.size(), &cek.data,
                                  &cek.len),
              0);
    EXPECT_EQ(cek.bytes(), b64(member(c, "cek_b64u")));
    Out other;
    // OAEP padding depends on the digest, so the SHA-1 ciphertext from the vector must not decrypt
    // under the SHA-256 value.
    EXPECT_EQ(ops.decrypt_cek_rsa(JWE_ALG_RSA_OAEP_256, first(key), ek.data(), ek.size(),
                                  &other.data, &other.len),
              1);

    // RSA-OAEP-256 output is as long as the modulus and decrypts only with
    // the same digest; a ciphertext one byte short or long fails.
    Bytes secret(32, 0x5A);
    Out sealed;
    ASSERT_EQ(ops.encrypt_cek_rsa(JWE_ALG_RSA_OAEP_256, first(key), secret.data(), 32, &sealed.data,
                                  &sealed.len),
              0);
    // Output equals the modulus length, so 256 bytes means this vector key has a 2048-bit modulus.
    EXPECT_EQ(sealed.len, 256u);
    Bytes s = sealed.bytes();
    Out back, wrong, shorter, longer;
    ASSERT_EQ(ops.decrypt_cek_rsa(JWE_ALG_RSA_OAEP_256, first(key), s.data(), s.size(), &back.data,
                                  &back.len),
              0);
    EXPECT_EQ(back.bytes(), secret);
    EXPECT_EQ(ops.decrypt_cek_rsa(JWE_ALG_RSA_OAEP, first(key), s.data(), s.size(), &wrong.data,
                                  &wrong.len),
              1);
    // cut drops the first byte, giving 255 bytes. grown prepends a zero, giving 257 bytes with the
    // same integer value. Both are refused, so the length is checked and not just the value.
    Bytes cut(s.begin() + 1, s.end()), grown = s;
    grown.insert(grown.begin(), 0);
    EXPECT_EQ(ops.decrypt_cek_rsa(JWE_ALG_RSA_OAEP_256, first(key), cut.data(), cut.size(),
                                  &shorter.data, &shorter.len),
              1);
    EXPECT_EQ(ops.decrypt_cek_rsa(JWE_ALG_RSA_OAEP_256, first(key), grown.data(), grown.size(),
                                  &longer.data, &longer.len),
              1);
    // Only the two RSA-OAEP values select a digest; only RSA keys serve.
    Out none;
    // A128KW is no RSA-OAEP value, so there is no digest to choose.
    EXPECT_EQ(
        ops.encrypt_cek_rsa(JWE_ALG_A128KW, first(key), secret.data(), 32, &none.data, &none.len),
        1);
    // An EC key item cannot serve RSA-OAEP.
    Jwks ec = jwk_set(jwe_key("p256"));
    EXPECT_EQ(
        ops.encrypt_cek_rsa(JWE_ALG_RSA_OAEP, first(ec), secret.data(), 32, &none.data, &none.len),
        1);
    // none is shared by both refusals and must still be null.
    EXPECT_EQ(none.data, nullptr);
}

TEST(JweRng, Slot) {
    unsigned char a[32] = {0}, b[32] = {0};
    // A zero length and a null buffer are both refused with 1. Two 32-byte draws that came out
    // equal would point to a stuck generator.
    EXPECT_EQ(ops.rng(a, 0), 1);
    EXPECT_EQ(ops.rng(nullptr, 32), 1);
    ASSERT_EQ(ops.rng(a, 32), 0);
    ASSERT_EQ(ops.rng(b, 32), 0);
    EXPECT_NE(Bytes(a, a + 32), Bytes(b, b + 32));
}

namespace {

// Derives through the slot; the key, or empty on failure.
Bytes derive(jwe_alg_t alg, jwe_enc_t enc, const jwk_item_t *key, bool generate,
             jwt_json_t *header) {
    Out out;
    // With generate set, the slot acts as sender: it makes an ephemeral key and writes its public
    // part into header as "epk". Without it, the slot acts as recipient and reads "epk" from
    // header. An empty result cannot be mistaken for success, because every length accepted below
    // is at least 16.
    if (ops.ecdh_derive(alg, enc, key, generate ? 1 : 0, header, &out.data, &out.len) != 0) {
        // A refusing slot must leave the output pointer null.
        EXPECT_EQ(out.data, nullptr);
        return {};
    }
    return out.bytes();
}

} // namespace

TEST(JweEcdh, Rfc7518AppendixC) {
    Json doc;
    jwt_json_t *c = vector_case(&doc, "rfc7518-ecdh-es.json", "C");
    // The recipient key is the private one, so the derivation here runs on the recipient side,
    // with generate off.
    Jwks bob = jwk_set(serialize(jwt_json_obj_get(c, "recipient_key_bob"), JWT_JSON_COMPACT));
    jwt_json_t *header = jwt_json_obj_get(c, "protected_header");
    EXPECT_EQ(to_b64(derive(JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, first(bob), false, header)),
              member(c, "derived_key_b64u"));
    // Keys longer than one SHA-256 block take further rounds (counter 2),
    // as RFC 7518 section 4.6.2 says; the expected keys of the same inputs
    // with the CBC "enc" texts come from python3-cryptography's
    // ConcatKDFHash.
    EXPECT_EQ(to_b64(derive(JWE_ALG_ECDH_ES, JWE_ENC_A192CBC_HS384, first(bob), false, header)),
              "YFl7v565kcUWLxnzcownRAp0YC-ias5IeWtqkyLdE8vCbVC-M0KZLcy0XIGntdW3");
    // A 64-byte key takes exactly two 32-byte hash outputs, whereas the 48-byte key above keeps
    // only 16 bytes of the second round.
    EXPECT_EQ(
        to_b64(derive(JWE_ALG_ECDH_ES, JWE_ENC_A256CBC_HS512, first(bob), false, header)),
        "OYaqefY5ZCDlgOXTiQ9iP-5dRSIweSnrme40JaAB7MF1sXVOP7ZEzoJQNLViUj6aiAa8qNdq-oYem3lRWAMiXQ");
}

TEST(JweEcdh, SharedSecretVectors) {
    // Z of RFC 7518 appendix C (P-256), RFC 8037 A.6 (X25519) and A.7 (X448).
    Json c_doc, a6_doc, a7_doc;
    jwt_json_t *c = vector_case(&c_doc, "rfc7518-ecdh-es.json", "C");
    jwt_json_t *a6 = vector_case(&a6_doc, "rfc8037-okp.json", "A.6");
    jwt_json_t *a7 = vector_case(&a7_doc, "rfc8037-okp.json", "A.7");
    Jwks alice = jwk_set(serialize(jwt_json_obj_get(c, "ephemeral_key_alice"), JWT_JSON_COMPACT));
    Jwks bob = jwk_set(serialize(jwt_json_obj_get(c, "recipient_key_bob"), JWT_JSON_COMPACT));
    Jwks x25519_bob = jwk_set(jwe_key("x25519"));
    Jwks x25519_eph =
        jwk_set(serialize(jwt_json_obj_get(jwt_json_obj_get(a6, "protected_header"), "epk"), 32));
    Jwks x448_eph = jwk_set(jwe_key("x448"));
    Jwks x448_dave = jwk_set(serialize(jwt_json_obj_get(a7, "recipient_public_jwk"), 32));
    struct Row {
        const jwk_item_t *own, *peer;
        const char *z;
    };
    // The first two rows swap own and peer on P-256 and must give the same Z, which checks that
    // the agreement is symmetric.
    const Row rows[] = {
        {first(bob), first(alice), member(c, "Z_hex")},
        {first(alice), first(bob), member(c, "Z_hex")},
        {first(x25519_bob), first(x25519_eph), member(a6, "Z_hex")},
        {first(x448_eph), first(x448_dave), member(a7, "Z_hex")},
    };
    for (const Row &r : rows) {
        quillon::SecretBuf z;
        // ecdh_z combines one item's private key with the other's public key and writes the raw
        // shared secret Z, with no KDF applied.
        ASSERT_TRUE(quillon::ossl::ecdh_z(quillon::ossl::item_pkey(r.own),
                                          quillon::ossl::item_pkey(r.peer), &z))
            << r.z;
        EXPECT_EQ(Bytes(z.data(), z.data() + z.size()), hex(r.z));
    }
}

TEST(JweEcdh, SenderAndRecipientAgreeOnEveryCurve) {
    // Each kid in kEcdhKids names a private key whose curve ECDH-ES supports.
    for (const char *kid : kEcdhKids) {
        Jwks key = jwk_set(jwe_key(kid));
        struct Row {
            jwe_alg_t alg;
            jwe_enc_t enc;
            size_t len; // 0: refused
        };
        // Direct agreement derives the CEK of "enc", up to 64 bytes; a key
        // wrap algorithm the key-encryption key.
        const Row rows[] = {{JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, 16},
                            {JWE_ALG_ECDH_ES, JWE_ENC_A128CBC_HS256, 32},
                            {JWE_ALG_ECDH_ES_A192KW, JWE_ENC_A128GCM, 24},
                            {JWE_ALG_ECDH_ES_A256KW, JWE_ENC_A256CBC_HS512, 32},
                            {JWE_ALG_ECDH_ES, JWE_ENC_A256CBC_HS512, 64},
                            {JWE_ALG_ECDH_ES, JWE_ENC_A192CBC_HS384, 48},
                            {JWE_ALG_ECDH_ES, JWE_ENC_NONE, 0},
                            {JWE_ALG_A128KW, JWE_ENC_A128GCM, 0}};
        for (const Row &r : rows) {
            // The header starts with only apu and apv; a sending derive adds "epk" to it.
            Json header = parse(R"({"apu":"QWxpY2U","apv":"Qm9i"})");
            Bytes sent = derive(r.alg, r.enc, first(key), true, header.get());
            EXPECT_EQ(sent.size(), r.len) << kid << " " << r.alg << " " << r.enc;
            if (!r.len) {
                continue;
            }
            jwt_json_t *epk = jwt_json_obj_get(header.get(), "epk");
            EXPECT_STREQ(jwt_json_str_val(jwt_json_obj_get(epk, "crv")),
                         jwks_item_curve(first(key)));
            EXPECT_EQ(jwt_json_obj_get(epk, "d"), nullptr) << "only the public key is sent";
            // Receiving with the same private key on the header the sender wrote must give the
            // same bytes.
            EXPECT_EQ(derive(r.alg, r.enc, first(key), false, header.get()), sent) << kid;
            // Other party information, another key.
            jwt_json_obj_set(header.get(), "apu", jwt_json_create_str("QWxpY2f"));
            Bytes other = derive(r.alg, r.enc, first(key), false, header.get());
            EXPECT_EQ(other.size(), r.len);
            EXPECT_NE(other, sent) << kid;
        }
    }
}

TEST(JweEcdh, RefusedKeysAndEpks) {
    Jwks p256 = jwk_set(jwe_key("p256"));
    Jwks x25519 = jwk_set(jwe_key("x25519"));
    Jwks x448 = jwk_set(jwe_key("x448"));
    Json sent = parse("{}");
    // A good P-256 epk is generated here, so its x and y can be reused to build the bad cases.
    ASSERT_EQ(derive(JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, first(p256), true, sent.get()).size(), 16u);
    std::string epk = serialize(jwt_json_obj_get(sent.get(), "epk"), JWT_JSON_COMPACT);
    Json good = parse(epk);
    std::string x = jwt_json_str_val(jwt_json_obj_get(good.get(), "x"));
    std::string y = jwt_json_str_val(jwt_json_obj_get(good.get(), "y"));
    Bytes ybytes = b64(y.c_str());
    // Flipping the low bit of y leaves x valid but moves the point off the curve.
    ybytes[31] ^= 0x01;
    // On P-521 a coordinate has room for x + p, which OpenSSL would reduce to
    // x: the same point under a second text.
    Jwks p521 = jwk_set(jwe_key("p521"));
    Json sent521 = parse("{}");
    ASSERT_EQ(derive(JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, first(p521), true, sent521.get()).size(),
              16u);
    jwt_json_t *epk521 = jwt_json_obj_get(sent521.get(), "epk");
    Bytes x521 = b64(jwt_json_str_val(jwt_json_obj_get(epk521, "x")));
    // x is below p = 2^521 - 1, so x + p is below 2^522 and still fits in 66 bytes (528 bits).
    // BN_bn2binpad left-pads it to that width.
    BIGNUM *big = BN_bin2bn(x521.data(), static_cast<int>(x521.size()), nullptr);
    BIGNUM *p = nullptr;
    BN_hex2bn(&p, ("1" + std::string(130, 'f')).c_str()); // 2^521 - 1
    BN_add(big, big, p);
    Bytes shifted(66);
    BN_bn2binpad(big, shifted.data(), 66);
    BN_free(big);
    BN_free(p);
    std::string y521 = jwt_json_str_val(jwt_json_obj_get(epk521, "y"));
    struct Case {
        const char *what;
        const jwk_item_t *key;
        std::string epk;
    };
    const Case cases[] = {
        {"x of 31 bytes", first(p256),
         R"({"kty":"EC","crv":"P-256","x":")" + to_b64(Bytes(31, 1)) + R"(","y":")" + y + "\"}"},
        {"kty OKP", first(p256),
         R"({"kty":"OKP","crv":"P-256","x":")" + x + R"(","y":")" + y + "\"}"},
        {"crv P-384", first(p256),
         R"({"kty":"EC","crv":"P-384","x":")" + x + R"(","y":")" + y + "\"}"},
        {"no y", first(p256), R"({"kty":"EC","crv":"P-256","x":")" + x + "\"}"},
        {"y a number", first(p256), R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":7})"},
        {"x not base64url", first(p256), R"({"kty":"EC","crv":"P-256","x":"*","y":")" + y + "\"}"},
        {"point off the curve", first(p256),
         R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + to_b64(ybytes) + "\"}"},
        {"x + p on P-521", first(p521),
         R"({"kty":"EC","crv":"P-521","x":")" + to_b64(shifted) + R"(","y":")" + y521 + "\"}"},
        {"epk a string", first(p256), R"("epk")"},
        {"OKP epk with kty EC", first(x25519),
         R"({"kty":"EC","crv":"X25519","x":"3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08"})"},
        {"X448 epk for an X25519 key", first(x25519),
         R"({"kty":"OKP","crv":"X448","x":"3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08"})"},
        {"X25519 x of 31 bytes", first(x25519),
         R"({"kty":"OKP","crv":"X25519","x":")" + to_b64(Bytes(31, 9)) + "\"}"},
        {"X25519 empty x", first(x25519), R"({"kty":"OKP","crv":"X25519","x":""})"},
        // Points of small order give the all-zero secret (RFC 7748).
        {"X25519 u = 0", first(x25519),
         R"({"kty":"OKP","crv":"X25519","x":")" + to_b64(Bytes(32, 0)) + "\"}"},
        {"X25519 u = 1", first(x25519),
         R"({"kty":"OKP","crv":"X25519","x":")" + to_b64(hex("01" + std::string(62, '0'))) + "\"}"},
        {"X25519 order 8", first(x25519),
         R"({"kty":"OKP","crv":"X25519","x":")" +
             to_b64(hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")) +
             "\"}"},
        {"X448 u = 0", first(x448),
         R"({"kty":"OKP","crv":"X448","x":")" + to_b64(Bytes(56, 0)) + "\"}"},
        {"X448 u = 1", first(x448),
         R"({"kty":"OKP","crv":"X448","x":")" + to_b64(hex("01" + std::string(110, '0'))) + "\"}"},
    };
    // Each text is parsed as any JSON value, so "epk" can be a string as well as an object. Every
    // case must fail on the recipient side and leave OpenSSL's error queue empty.
    for (const Case &c : cases) {
        Json header = parse("{}");
        jwt_json_obj_set(header.get(), "epk",
                         jwt_json_parse(c.epk.c_str(), JWT_JSON_DECODE_ANY, nullptr));
        EXPECT_TRUE(derive(JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, c.key, false, header.get()).empty())
            << c.what;
        EXPECT_EQ(ERR_peek_error(), 0u) << c.what;
    }
    // A header with no "epk" at all gives the recipient nothing to agree with.
    Json missing = parse("{}");
    EXPECT_TRUE(
        derive(JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, first(p256), false, missing.get()).empty());
    // The good epk still works; a public key cannot receive.
    EXPECT_EQ(derive(JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, first(p256), false, sent.get()).size(), 16u);
    // The key has x and y but no "d": a public EC key.
    Jwks pub = jwk_set(R"({"kty":"EC","crv":"P-256",
        "x":"weNJy2HscCSM6AEDTDg04biOvhFhyyWvOHQfeF_PxMQ",
        "y":"e8lnCO-AlStT-NJVX-crhB7QRYhiix03illJOVAOyck"})");
    // A recipient needs the private part, so a public key is refused even with the good epk.
    EXPECT_TRUE(derive(JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, first(pub), false, sent.get()).empty());
    // A public key is all a sender needs.
    Json to_pub = parse("{}");
    Bytes sent_to_pub = derive(JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, first(pub), true, to_pub.get());
    EXPECT_EQ(sent_to_pub.size(), 16u);
    // Agreement with the p256 private item shows that pub is that key's public half.
    EXPECT_EQ(derive(JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, first(p256), false, to_pub.get()),
              sent_to_pub);
    // Curves that ECDH-ES does not use.
    Jwks keys = load_jwks("jws/keys.json");
    // secp256k1 is an EC curve ECDH-ES does not use, ed25519 is a signature curve, and rsa is no
    // curve at all; all three are refused even when sending.
    for (const char *kid : {"secp256k1", "ed25519", "rsa"}) {
        Json header = parse("{}");
        EXPECT_TRUE(derive(JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, jwks_find_bykid(keys.get(), kid), true,
                           header.get())
                        .empty())
            << kid;
    }
}
