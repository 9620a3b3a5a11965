// The JWE core: algorithm classes, key checks, CEK and AAD, every key
// management algorithm as the builder and checker will call it, published
// tokens (RFC 7516, RFC 7517 appendix C, RFC 7520) opened with the core
// services alone, the PBES2 limits, the recipient lists, and allocation
// failures all the way through.
#include "jwe_fixtures.h"

#include <chrono>

using namespace qtest;

namespace {

// Recovers the CEK of one recipient the way the checker will (ECDH-ES with
// its key wrap, "dir", AES-GCM key wrap, PBES2, AES key wrap and RSA-OAEP);
// false on failure.
bool recover_cek(jwe_alg_t alg, jwe_enc_t enc, const jwk_item_t *key, jwt_json_t *header,
                 const Bytes &ek, Out *cek) {
    // ECDH algorithms are handled first because they derive a secret instead of reading one. The
    // fourth argument is 0 here and 1 in wrap_and_recover, which hands this same header object to
    // both calls.
    if (jwe_alg_is_ecdh(alg)) {
        Out derived;
        if (jwe_ecdh_derive(alg, enc, key, 0, header, &derived.data, &derived.len) != 0) {
            return false;
        }
        // For direct ECDH-ES the derived secret is the CEK itself, and there is no encrypted key.
        // Swapping moves the buffer into cek without copying, and leaves derived with cek's former
        // empty fields.
        if (jwe_alg_is_ecdh_direct(alg)) {
            std::swap(cek->data, derived.data);
            std::swap(cek->len, derived.len);
            return true;
        }
        // For the ECDH key-wrap variants, the derived value serves as the key-encryption key that
        // AES-unwraps the encrypted key.
        return jwe_aeskw_unwrap_raw(derived.data, derived.len, ek.data(), ek.size(), &cek->data,
                                    &cek->len) == 0;
    }
    // jwe_dir_cek reports failure as a message and returns null on success, unlike the other
    // calls, which return 0. That is why this branch compares with nullptr.
    if (alg == JWE_ALG_DIR) {
        return jwe_dir_cek(key, enc, &cek->data, &cek->len) == nullptr;
    }
    // GCM key wrap reads its iv and tag from the header, as GcmKeyWrap shows. An empty encrypted
    // key is refused there.
    if (jwe_alg_is_gcmkw(alg)) {
        return jwe_gcmkw_unwrap(alg, key, header, ek.data(), ek.size(), &cek->data, &cek->len) == 0;
    }
    // PBES2 takes its salt input and count from the header's p2s and p2c. Pbes2CountAndSaltLimits
    // sets the bounds on both.
    if (jwe_alg_is_pbes2(alg)) {
        return jwe_pbes2_unwrap(alg, key, header, ek.data(), ek.size(), &cek->data, &cek->len) == 0;
    }
    // Every other alg ends here, including AES key wrap and RSA-OAEP, so an unknown alg is left
    // for jwe_decrypt_cek to refuse.
    return jwe_decrypt_cek(alg, key, ek.data(), ek.size(), &cek->data, &cek->len) == 0;
}

// The plaintext of a compact token, opened with the core services alone, or
// "<failed>".
std::string open_compact(const std::string &token, const jwk_item_t *key) {
    // A compact token has exactly five dot-separated parts: header, encrypted key, IV, ciphertext
    // and tag. Any other count fails before anything is decoded.
    std::vector<std::string> parts = split(token);
    if (parts.size() != 5) {
        return "<failed>";
    }
    Json header(jwt_base64uri_decode_to_json(parts[0].c_str()));
    jwe_alg_t alg = jwe_str_alg(jwt_json_str_val(jwt_json_obj_get(header.get(), "alg")));
    jwe_enc_t enc = jwe_str_enc(jwt_json_str_val(jwt_json_obj_get(header.get(), "enc")));
    // The encrypted-key part is empty for "dir" and direct ECDH-ES, so it stays an empty Bytes
    // instead of being decoded.
    Bytes ek = parts[1].empty() ? Bytes() : b64(parts[1].c_str());
    Bytes iv = b64(parts[2].c_str()), ct = b64(parts[3].c_str()), tag = b64(parts[4].c_str());
    Out cek, plaintext;
    unsigned char *aad = nullptr;
    size_t aad_len = 0;
    // owned tells whether jwe_build_aad allocated the AAD. With no "aad" member the AAD is the
    // header text itself, as CekDirAndAad shows.
    int owned = 0;
    // The chain stops at the first failure. The length check rejects a recovered CEK that does not
    // fit enc; for example, A128CBC-HS256 needs 32 bytes, as the 32-byte dir key in CekDirAndAad
    // gives.
    if (!recover_cek(alg, enc, key, header.get(), ek, &cek) ||
        cek.len != quillon::jwe_enc_cek_len(enc) ||
        jwe_build_aad(parts[0].c_str(), nullptr, &aad, &aad_len, &owned) != 0 ||
        jwe_decrypt_content(enc, cek.data, cek.len, iv.data(), iv.size(), aad, aad_len, ct.data(),
                            ct.size(), tag.data(), tag.size(), &plaintext.data,
                            &plaintext.len) != 0) {
        return "<failed>";
    }
    // A compact token never carries an "aad" member, so the AAD must be borrowed. An owned buffer
    // would not be freed anywhere in this function.
    EXPECT_EQ(owned, 0);
    return std::string(plaintext.data, plaintext.data + plaintext.len);
}

// Wraps a fresh CEK for |key| under |alg| as the builder will, then
// recovers it as the checker will; true when both ends agree.
bool wrap_and_recover(jwe_alg_t alg, jwe_enc_t enc, const jwk_item_t *key,
                      const jwk_item_t *recipient_key) {
    // The header starts empty. Each wrap call may write into it, and recover_cek reads it back,
    // just as a sender's header reaches the recipient.
    Json header = parse("{}");
    Out cek, ek;
    // ECDH derives on the sending side, flag 1. The direct form keeps the derived secret as the
    // CEK and leaves ek empty. The key-wrap forms generate a fresh CEK and wrap it under the
    // derived key.
    if (jwe_alg_is_ecdh(alg)) {
        Out derived;
        if (jwe_ecdh_derive(alg, enc, key, 1, header.get(), &derived.data, &derived.len) != 0) {
            return false;
        }
        if (jwe_alg_is_ecdh_direct(alg)) {
            std::swap(cek.data, derived.data);
            std::swap(cek.len, derived.len);
        } else if (jwe_generate_cek(enc, &cek.data, &cek.len) != 0 ||
                   jwe_aeskw_wrap_raw(derived.data, derived.len, cek.data, cek.len, &ek.data,
                                      &ek.len) != 0) {
            return false;
        }
    } else if (alg == JWE_ALG_DIR) {
        // For "dir" the key bytes are the CEK and ek stays empty, which recover_cek never reads
        // for this alg.
        if (jwe_dir_cek(key, enc, &cek.data, &cek.len) != nullptr) {
            return false;
        }
    } else {
        if (jwe_generate_cek(enc, &cek.data, &cek.len) != 0) {
            return false;
        }
        // A fresh CEK is wrapped by GCM key wrap, by PBES2 or by jwe_encrypt_cek for AES key wrap
        // and RSA-OAEP. PBES2 uses a count of 1000 rather than the 100000 default, so each round
        // trip derives cheaply.
        int rc =
            jwe_alg_is_gcmkw(alg)
                ? jwe_gcmkw_wrap(alg, key, cek.data, cek.len, header.get(), &ek.data, &ek.len)
            : jwe_alg_is_pbes2(alg)
                ? jwe_pbes2_wrap(alg, key, cek.data, cek.len, 1000, header.get(), &ek.data, &ek.len)
                : jwe_encrypt_cek(alg, key, cek.data, cek.len, &ek.data, &ek.len);
        if (rc != 0) {
            return false;
        }
    }
    // recipient_key may differ from key: for RSA the public key wraps and the private key unwraps.
    // Success needs the recovered bytes to equal the generated CEK exactly.
    Out back;
    return recover_cek(alg, enc, recipient_key, header.get(), ek.bytes(), &back) &&
           back.bytes() == cek.bytes();
}

// Deterministic, non-constant bytes: byte i is i*7+1 truncated to 8 bits, so 1, 8, 15, and so on.
// At i=37 the value is 260, which wraps to 4.
Bytes seq(size_t len) {
    Bytes out(len);
    for (size_t i = 0; i < len; i++) {
        out[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    return out;
}

} // namespace

// Raw enum values are cast so the predicates are also checked on -1, which no constant names. In
// the table, the one value marked ecdh_direct is also direct and ecdh.
TEST(JweCore, AlgorithmClasses) {
    struct Row {
        int alg;
        int direct, ecdh, ecdh_direct, gcmkw, pbes2;
    };
    const Row rows[] = {
        {0, 0, 0, 0, 0, 0},  {1, 1, 0, 0, 0, 0},  {2, 0, 0, 0, 0, 0},  {5, 0, 0, 0, 0, 0},
        {6, 0, 0, 0, 0, 0},  {7, 1, 1, 1, 0, 0},  {8, 0, 1, 0, 0, 0},  {10, 0, 1, 0, 0, 0},
        {11, 0, 0, 0, 1, 0}, {13, 0, 0, 0, 1, 0}, {14, 0, 0, 0, 0, 1}, {16, 0, 0, 0, 0, 1},
        {17, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        auto alg = static_cast<jwe_alg_t>(r.alg);
        EXPECT_EQ(jwe_alg_is_direct(alg), r.direct) << r.alg;
        EXPECT_EQ(jwe_alg_is_ecdh(alg), r.ecdh) << r.alg;
        EXPECT_EQ(jwe_alg_is_ecdh_direct(alg), r.ecdh_direct) << r.alg;
        EXPECT_EQ(jwe_alg_is_gcmkw(alg), r.gcmkw) << r.alg;
        EXPECT_EQ(jwe_alg_is_pbes2(alg), r.pbes2) << r.alg;
    }
}

// jwe_key_usage_check returns null when the key serves and otherwise returns its message.
// EXPECT_STREQ treats two nulls as equal, so one table covers both outcomes.
TEST(JweCore, KeyUsageCheck) {
    Jwks oct16 = jwk_set(oct_jwk(seq(16))), oct24 = jwk_set(oct_jwk(seq(24)));
    Jwks oct20 = jwk_set(oct_jwk(seq(20))), oct64 = jwk_set(oct_jwk(seq(64)));
    Jwks hs256 = jwk_set(R"({"kty":"oct","alg":"HS256","k":"AAECAwQFBgcICQoLDA0ODw"})");
    Jwks named_kw = jwk_set(R"({"kty":"oct","alg":"A128KW","k":"AAECAwQFBgcICQoLDA0ODw"})");
    Jwks named_enc = jwk_set(R"({"kty":"oct","alg":"A128GCM","k":"AAECAwQFBgcICQoLDA0ODw"})");
    Jwks keys = load_jwks("jws/keys.json");
    const jwk_item_t *rsa = jwks_find_bykid(keys.get(), "rsa");
    const jwk_item_t *rsa_pub = jwks_find_bykid(keys.get(), "rsa-pub");
    const jwk_item_t *rs256 = jwks_find_bykid(keys.get(), "rsa-rs256");
    const jwk_item_t *k1 = jwks_find_bykid(keys.get(), "secp256k1");
    const jwk_item_t *ed = jwks_find_bykid(keys.get(), "ed25519");
    // p256_pub has no private part. The rows accept it for encrypting and refuse it for
    // decrypting, and rsa_pub is treated the same way.
    Jwks p256 = jwk_set(jwe_key("p256")), x448 = jwk_set(jwe_key("x448"));
    Jwks p256_pub = jwk_set(R"({"kty":"EC","crv":"P-256",
        "x":"weNJy2HscCSM6AEDTDg04biOvhFhyyWvOHQfeF_PxMQ",
        "y":"e8lnCO-AlStT-NJVX-crhB7QRYhiix03illJOVAOyck"})");
    // The signing algorithm of its curve, as key import suggests, and another.
    Jwks p256_es256 = jwk_set(R"({"kty":"EC","crv":"P-256","alg":"ES256",
        "x":"weNJy2HscCSM6AEDTDg04biOvhFhyyWvOHQfeF_PxMQ",
        "y":"e8lnCO-AlStT-NJVX-crhB7QRYhiix03illJOVAOyck"})");
    // The rows accept the P-256 key marked ES256 for ECDH-ES+A128KW but refuse the one marked
    // ES384.
    Jwks p256_es384 = jwk_set(R"({"kty":"EC","crv":"P-256","alg":"ES384",
        "x":"weNJy2HscCSM6AEDTDg04biOvhFhyyWvOHQfeF_PxMQ",
        "y":"e8lnCO-AlStT-NJVX-crhB7QRYhiix03illJOVAOyck"})");
    const char *kEcdh =
        "ECDH-ES needs an EC key on P-256, P-384 or P-521 or an OKP key on X25519 or X448";
    struct Row {
        const jwk_item_t *key;
        jwe_alg_t alg;
        // 1 checks the key as the builder uses it and 0 as the checker does. Only the checker side
        // needs a private key.
        int encrypting;
        const char *message; // null: the key serves
    };
    const Row rows[] = {
        {first(oct16), JWE_ALG_DIR, 1, nullptr},
        {first(oct64), JWE_ALG_DIR, 0, nullptr},
        {first(named_enc), JWE_ALG_DIR, 1, nullptr},
        {first(oct20), JWE_ALG_DIR, 1, "dir needs an \"oct\" key of 16, 24, 32, 48 or 64 bytes"},
        {first(oct16), JWE_ALG_A128KW, 1, nullptr},
        {first(named_kw), JWE_ALG_A128KW, 0, nullptr},
        {first(oct24), JWE_ALG_A128KW, 1, "A128KW needs an \"oct\" key of 16 bytes"},
        {first(oct16), JWE_ALG_A256GCMKW, 1, "A256GCMKW needs an \"oct\" key of 32 bytes"},
        {first(oct20), JWE_ALG_PBES2_HS256_A128KW, 0, nullptr},
        {rsa, JWE_ALG_PBES2_HS256_A128KW, 1, "PBES2 needs an \"oct\" key (the password)"},
        {rsa, JWE_ALG_RSA_OAEP, 0, nullptr},
        {rsa_pub, JWE_ALG_RSA_OAEP_256, 1, nullptr},
        {rsa_pub, JWE_ALG_RSA_OAEP_256, 0, "JWE decryption requires a private key"},
        {first(oct16), JWE_ALG_RSA_OAEP, 1, "RSA-OAEP needs an RSA key"},
        {first(p256), JWE_ALG_ECDH_ES, 0, nullptr},
        {first(x448), JWE_ALG_ECDH_ES_A256KW, 0, nullptr},
        {first(p256_pub), JWE_ALG_ECDH_ES_A128KW, 1, nullptr},
        {first(p256_pub), JWE_ALG_ECDH_ES_A128KW, 0, "JWE decryption requires a private key"},
        {k1, JWE_ALG_ECDH_ES, 1, kEcdh},
        {ed, JWE_ALG_ECDH_ES, 1, kEcdh},
        {rsa, JWE_ALG_ECDH_ES, 1, kEcdh},
        {first(oct16), JWE_ALG_ECDH_ES, 1, kEcdh},
        // A key published for another algorithm.
        {first(hs256), JWE_ALG_A128KW, 1, "Key \"alg\" does not match the JWE key management alg"},
        {first(hs256), JWE_ALG_DIR, 1, "Key \"alg\" does not match the JWE key management alg"},
        {first(named_kw), JWE_ALG_A128GCMKW, 1,
         "Key \"alg\" does not match the JWE key management alg"},
        {rs256, JWE_ALG_RSA_OAEP, 1, "Key \"alg\" does not match the JWE key management alg"},
        {first(p256_es256), JWE_ALG_ECDH_ES_A128KW, 1, nullptr},
        {first(p256_es384), JWE_ALG_ECDH_ES, 1,
         "Key \"alg\" does not match the JWE key management alg"},
        {first(oct16), JWE_ALG_NONE, 1, "Invalid JWE key management alg"},
        {first(oct16), JWE_ALG_INVAL, 1, "Invalid JWE key management alg"},
        {nullptr, JWE_ALG_A128KW, 1, "JWE requires a key"},
    };
    // One row per call. For example, the 20-byte oct key is refused for "dir" because 20 is not
    // among 16, 24, 32, 48 or 64, yet it serves as a PBES2 password.
    for (const Row &r : rows) {
        const char *got = jwe_key_usage_check(r.key, r.alg, r.encrypting);
        EXPECT_STREQ(got, r.message) << r.alg << " " << r.encrypting;
    }
}

TEST(JweCore, CekDirAndAad) {
    // The enc values 1 through 6 each give a CEK of that enc's length, and two CEKs drawn for the
    // same enc must differ.
    for (int v = 1; v <= 6; v++) {
        auto enc = static_cast<jwe_enc_t>(v);
        Out a, b;
        ASSERT_EQ(jwe_generate_cek(enc, &a.data, &a.len), 0);
        ASSERT_EQ(jwe_generate_cek(enc, &b.data, &b.len), 0);
        EXPECT_EQ(a.len, quillon::jwe_enc_cek_len(enc));
        EXPECT_NE(a.bytes(), b.bytes());
    }
    Out none;
    // jwe_generate_cek returns 1 for NONE and INVAL.
    EXPECT_EQ(jwe_generate_cek(JWE_ENC_NONE, &none.data, &none.len), 1);
    EXPECT_EQ(jwe_generate_cek(JWE_ENC_INVAL, &none.data, &none.len), 1);

    Jwks k32 = jwk_set(oct_jwk(seq(32)));
    Out dir;
    // "dir" uses the key bytes as they are. A 32-byte key fits A128CBC-HS256, but A128GCM wants 16
    // bytes, so the call returns a message and leaves the output pointer null.
    EXPECT_EQ(jwe_dir_cek(first(k32), JWE_ENC_A128CBC_HS256, &dir.data, &dir.len), nullptr);
    EXPECT_EQ(dir.bytes(), seq(32));
    EXPECT_STREQ(jwe_dir_cek(first(k32), JWE_ENC_A128GCM, &none.data, &none.len),
                 "dir key length does not match enc");
    EXPECT_EQ(none.data, nullptr);

    unsigned char *aad = nullptr;
    size_t len = 0;
    // owned is preset to -1, so each check shows a value that jwe_build_aad wrote.
    int owned = -1;
    const char *head = "eyJhbGciOiJkaXIifQ";
    ASSERT_EQ(jwe_build_aad(head, nullptr, &aad, &len, &owned), 0);
    EXPECT_EQ(owned, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(aad), len), head);
    // With an "aad" member the AAD becomes header, then ".", then the aad text. It is newly
    // allocated, so owned is 1 and the buffer must go to __jwt_freemem.
    ASSERT_EQ(jwe_build_aad(head, "YWFk", &aad, &len, &owned), 0);
    EXPECT_EQ(owned, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(aad), len), std::string(head) + ".YWFk");
    __jwt_freemem(aad);
    // A null header is refused with 1.
    EXPECT_EQ(jwe_build_aad(nullptr, "YWFk", &aad, &len, &owned), 1);
}

TEST(JweCore, ContentKeepsTheLengthsOfEnc) {
    Bytes cek = seq(16), iv = seq(12), pt = text_bytes("content");
    Out ct, tag, back;
    // This is a valid A128GCM round trip: a 16-byte CEK, a 12-byte IV and no AAD.
    ASSERT_EQ(jwe_encrypt_content(JWE_ENC_A128GCM, cek.data(), 16, iv.data(), 12, nullptr, 0,
                                  pt.data(), pt.size(), &ct.data, &ct.len, &tag.data, &tag.len),
              0);
    ASSERT_EQ(jwe_decrypt_content(JWE_ENC_A128GCM, cek.data(), 16, iv.data(), 12, nullptr, 0,
                                  ct.data, ct.len, tag.data, tag.len, &back.data, &back.len),
              0);
    EXPECT_EQ(back.bytes(), pt);
    // A GCM IV other than 96 bits, a CEK of another length, a short tag.
    Bytes iv13 = seq(13);
    Out none, none_tag;
    EXPECT_EQ(jwe_encrypt_content(JWE_ENC_A128GCM, cek.data(), 16, iv13.data(), 13, nullptr, 0,
                                  pt.data(), pt.size(), &none.data, &none.len, &none_tag.data,
                                  &none_tag.len),
              1);
    EXPECT_EQ(jwe_decrypt_content(JWE_ENC_A128GCM, cek.data(), 16, iv13.data(), 13, nullptr, 0,
                                  ct.data, ct.len, tag.data, tag.len, &none.data, &none.len),
              1);
    EXPECT_EQ(jwe_decrypt_content(JWE_ENC_A192GCM, seq(24).data(), 24, iv.data(), 12, nullptr, 0,
                                  ct.data, ct.len, tag.data, tag.len, &none.data, &none.len),
              1);
    // The tag is passed one byte short, 15 instead of 16, and decryption is refused.
    EXPECT_EQ(jwe_decrypt_content(JWE_ENC_A128GCM, cek.data(), 16, iv.data(), 12, nullptr, 0,
                                  ct.data, ct.len, tag.data, tag.len - 1, &none.data, &none.len),
              1);
    // No plaintext buffer is handed out by the refusal.
    EXPECT_EQ(none.data, nullptr);
}

TEST(JweCore, PublishedTokensOpen) {
    // RFC 7520 section 5: RSA-OAEP, PBES2, ECDH-ES+A128KW on P-384, ECDH-ES
    // on P-256, dir, A256GCMKW, A128KW; the cookbook's X25519 example.
    for (const char *file : kCookbookJwe) {
        // Each cookbook file gives the key, alg and plaintext under "input" and the compact token
        // under "output". The key must first pass the checker-side usage check.
        Json doc = cookbook(file);
        jwt_json_t *input = jwt_json_obj_get(doc.get(), "input");
        Jwks key = cookbook_key(input);
        const char *token = member(jwt_json_obj_get(doc.get(), "output"), "compact");
        ASSERT_EQ(jwe_key_usage_check(first(key), jwe_str_alg(member(input, "alg")), 0), nullptr)
            << file;
        EXPECT_EQ(open_compact(token, first(key)), member(input, "plaintext")) << file;
    }
    // RFC 7516 A.1 (RSA-OAEP, A256GCM) and A.3 (A128KW, A128CBC-HS256).
    for (const char *id : {"A.1", "A.3"}) {
        Json doc;
        jwt_json_t *c = vector_case(&doc, "rfc7516-jwe.json", id);
        // The vector's JWK is serialized compactly and loaded again as a one-key set.
        Jwks key = jwk_set(serialize(jwt_json_obj_get(c, "jwk"), JWT_JSON_COMPACT));
        EXPECT_EQ(open_compact(member(c, "compact"), first(key)), member(c, "plaintext")) << id;
    }
}

TEST(JweCore, PeerTokensOpen) {
    // Made by python3-jwcrypto for what no publication covers: RSA-OAEP-256,
    // the 192-bit algorithms, PBES2-HS384, ECDH-ES on P-521 and X448, party
    // information.
    Json doc(jwt_json_parse_file(data_path("jwe/peer-tokens.json").c_str(), 0, nullptr));
    Jwks keys = load_jwks("jwe/keys.json");
    jwt_json_t *cases = jwt_json_obj_get(doc.get(), "cases");
    // At least 15 cases are required, so a data file that lost cases does not pass quietly.
    ASSERT_GE(jwt_json_arr_size(cases), 15u);
    for (size_t i = 0; i < jwt_json_arr_size(cases); i++) {
        jwt_json_t *c = jwt_json_arr_get(cases, i);
        // Each case names the kid of its key in jwe/keys.json.
        const jwk_item_t *key = jwks_find_bykid(keys.get(), member(c, "kid"));
        EXPECT_EQ(open_compact(member(c, "compact"), key), member(c, "plaintext"))
            << member(c, "alg") << " " << member(c, "enc");
    }
}

TEST(JweCore, Pbes2Rfc7517AppendixC) {
    Json doc;
    jwt_json_t *c = vector_case(&doc, "rfc7517-keys.json", "C.2-C.8");
    Jwks password = jwk_set(oct_jwk(text_bytes(member(c, "password"))));
    Json header = parse(member(c, "protected_header"));
    // The key PBKDF2 derives from the password and the salt input...
    Bytes p2s = b64(member(c, "p2s"));
    quillon::SecretBuf kek;
    // pbes2_kek takes only the salt input. wrap_by_hand below builds the full salt by hand: the
    // alg name, a zero byte, then the salt input. The count 4096 is passed explicitly.
    ASSERT_TRUE(quillon::pbes2_kek(JWE_ALG_PBES2_HS256_A128KW, first(password), p2s.data(),
                                   p2s.size(), 4096, &kek));
    EXPECT_EQ(to_b64(Bytes(kek.data(), kek.data() + kek.size())), member(c, "derived_key_b64u"));
    // ...unwraps the CEK, which opens the token.
    Bytes ek = b64(member(c, "encrypted_key_b64u"));
    Out cek;
    ASSERT_EQ(jwe_pbes2_unwrap(JWE_ALG_PBES2_HS256_A128KW, first(password), header.get(), ek.data(),
                               ek.size(), &cek.data, &cek.len),
              0);
    EXPECT_EQ(to_b64(cek.bytes()), member(c, "cek_b64u"));
    std::string token = member(c, "compact");
    // open_compact repeats the whole chain with the password key, so PBES2 unwrapping from the
    // header's p2s and p2c is exercised from token to plaintext.
    std::string plaintext = open_compact(token, first(password));
    // The plaintext is the RSA key of C.1.
    Json key(jwt_json_parse(plaintext.c_str(), 0, nullptr));
    ASSERT_TRUE(key) << plaintext;
    EXPECT_STREQ(jwt_json_str_val(jwt_json_obj_get(key.get(), "kid")), "juliet@capulet.lit");
}

TEST(JweCore, Pbes2CountAndSaltLimits) {
    Jwks password = jwk_set(oct_jwk(text_bytes("correct horse")));
    const jwk_item_t *key = first(password);
    Bytes cek = seq(32);
    auto alg = JWE_ALG_PBES2_HS256_A128KW;

    // The default count is the most the library opens; the salt input has
    // 16 bytes.
    Json header = parse("{}");
    Out ek;
    // A count of 0 selects the default. The wrap writes p2c and a fresh p2s into the header, and
    // unwrapping with that header must give back the CEK.
    ASSERT_EQ(jwe_pbes2_wrap(alg, key, cek.data(), 32, 0, header.get(), &ek.data, &ek.len), 0);
    EXPECT_EQ(jwt_json_int_val(jwt_json_obj_get(header.get(), "p2c")), jwe_pbes2_default_count);
    EXPECT_EQ(jwe_pbes2_default_count, 100000);
    EXPECT_EQ(b64(jwt_json_str_val(jwt_json_obj_get(header.get(), "p2s"))).size(), 16u);
    Out back;
    ASSERT_EQ(jwe_pbes2_unwrap(alg, key, header.get(), ek.data, ek.len, &back.data, &back.len), 0);
    EXPECT_EQ(back.bytes(), cek);

    // A count the library would refuse to open is not written.
    for (int count : {jwe_pbes2_max_count + 1, -1}) {
        Json refused = parse("{}");
        Out none;
        EXPECT_EQ(
            jwe_pbes2_wrap(alg, key, cek.data(), 32, count, refused.get(), &none.data, &none.len),
            1)
            << count;
        EXPECT_EQ(jwt_json_obj_get(refused.get(), "p2c"), nullptr);
    }

    // Counts and salts a sender may not impose. Each encrypted key is made
    // with the header's own values, so only the limits refuse it.
    auto wrap_by_hand = [&](const Bytes &p2s, int count) {
        std::string name = "PBES2-HS256+A128KW";
        Bytes salt(name.begin(), name.end()), pwd = text_bytes("correct horse");
        salt.push_back(0);
        salt.insert(salt.end(), p2s.begin(), p2s.end());
        Bytes kek(16);
        Out wrapped;
        EXPECT_EQ(jwt_openssl_ops.pbkdf2(256, reinterpret_cast<const char *>(pwd.data()),
                                         pwd.size(), salt.data(), salt.size(), count, kek.data(),
                                         16),
                  0);
        EXPECT_EQ(jwt_openssl_ops.wrap_aes_kw_raw(kek.data(), 16, cek.data(), 32, &wrapped.data,
                                                  &wrapped.len),
                  0);
        return wrapped.bytes();
    };
    struct Case {
        std::string header;
        Bytes ek;
        bool opens;
    };
    // The 8-byte salt input opens while 7 bytes is refused. A p2c over the maximum, written as a
    // string or float, zero, negative or missing is refused, as is a p2s that is not base64url,
    // not a string or absent.
    const Case cases[] = {
        {R"({"p2s":")" + to_b64(seq(16)) + R"(","p2c":100001})", wrap_by_hand(seq(16), 100001),
         false},
        {R"({"p2s":")" + to_b64(seq(7)) + R"(","p2c":1000})", wrap_by_hand(seq(7), 1000), false},
        {R"({"p2s":")" + to_b64(seq(8)) + R"(","p2c":1000})", wrap_by_hand(seq(8), 1000), true},
        {R"({"p2s":")" + to_b64(seq(8)) + R"(","p2c":"1000"})", wrap_by_hand(seq(8), 1000), false},
        {R"({"p2s":")" + to_b64(seq(8)) + R"(","p2c":1000.0})", wrap_by_hand(seq(8), 1000), false},
        {R"({"p2s":")" + to_b64(seq(8)) + R"(","p2c":0})", ek.bytes(), false},
        {R"({"p2s":")" + to_b64(seq(8)) + R"(","p2c":-5})", ek.bytes(), false},
        {R"({"p2s":")" + to_b64(seq(8)) + R"("})", ek.bytes(), false},
        {R"({"p2s":"*","p2c":1000})", ek.bytes(), false},
        {R"({"p2s":7,"p2c":1000})", ek.bytes(), false},
        {R"({"p2c":1000})", ek.bytes(), false},
        // The cost that the limit exists for: refused at once.
        {R"({"p2s":")" + to_b64(seq(16)) + R"(","p2c":2147483647})", ek.bytes(), false},
    };
    // The bound of two seconds for the whole table shows that the count of 2147483647 is refused
    // before any derivation runs it.
    auto start = std::chrono::steady_clock::now();
    for (const Case &c : cases) {
        Json h = parse(c.header);
        ASSERT_TRUE(h) << c.header;
        Out got;
        EXPECT_EQ(
            jwe_pbes2_unwrap(alg, key, h.get(), c.ek.data(), c.ek.size(), &got.data, &got.len),
            c.opens ? 0 : 1)
            << c.header;
        // A refusal leaves got empty, and only the accepted row yields the CEK.
        EXPECT_EQ(got.bytes(), c.opens ? cek : Bytes()) << c.header;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(JweCore, GcmKeyWrap) {
    Jwks k24 = jwk_set(oct_jwk(seq(24)));
    Jwks other = jwk_set(oct_jwk(Bytes(24, 3)));
    Bytes cek = seq(32);
    // "stale" has five base64url characters, which is at most 3 bytes. A 12-byte iv after wrapping
    // therefore shows the wrap replaced it.
    Json header = parse(R"({"iv":"stale"})");
    Out ek;
    ASSERT_EQ(jwe_gcmkw_wrap(JWE_ALG_A192GCMKW, first(k24), cek.data(), 32, header.get(), &ek.data,
                             &ek.len),
              0);
    // The encrypted key is as long as the 32-byte CEK, because the GCM tag goes into the header,
    // not into ek.
    EXPECT_EQ(ek.len, 32u);
    std::string iv = jwt_json_str_val(jwt_json_obj_get(header.get(), "iv"));
    std::string tag = jwt_json_str_val(jwt_json_obj_get(header.get(), "tag"));
    EXPECT_EQ(b64(iv.c_str()).size(), 12u);
    EXPECT_EQ(b64(tag.c_str()).size(), 16u);
    Out back;
    ASSERT_EQ(jwe_gcmkw_unwrap(JWE_ALG_A192GCMKW, first(k24), header.get(), ek.data, ek.len,
                               &back.data, &back.len),
              0);
    EXPECT_EQ(back.bytes(), cek);

    // Flipping one bit of the encrypted key must make the tag check fail.
    Bytes altered = ek.bytes();
    altered[0] ^= 1;
    std::string iv11 = to_b64(seq(11)), tag15 = to_b64(seq(15));
    struct Case {
        const char *what;
        const jwk_item_t *key;
        std::string header;
        Bytes ek;
    };
    // Each row spoils one input and keeps the others valid: the key, the encrypted key, the iv or
    // tag length, a missing tag, an iv that is not a string, or an empty encrypted key.
    const Case cases[] = {
        {"wrong key", first(other), serialize(header.get(), 32), ek.bytes()},
        {"altered key", first(k24), serialize(header.get(), 32), altered},
        {"11-byte iv", first(k24), R"({"iv":")" + iv11 + R"(","tag":")" + tag + "\"}", ek.bytes()},
        {"15-byte tag", first(k24), R"({"iv":")" + iv + R"(","tag":")" + tag15 + "\"}", ek.bytes()},
        {"no tag", first(k24), R"({"iv":")" + iv + "\"}", ek.bytes()},
        {"iv a number", first(k24), R"({"iv":1,"tag":")" + tag + "\"}", ek.bytes()},
        {"empty key", first(k24), serialize(header.get(), 32), Bytes()},
    };
    for (const Case &c : cases) {
        Json h = parse(c.header);
        Out none;
        EXPECT_EQ(jwe_gcmkw_unwrap(JWE_ALG_A192GCMKW, c.key, h.get(), c.ek.data(), c.ek.size(),
                                   &none.data, &none.len),
                  1)
            << c.what;
        // No CEK buffer is handed out on any of these refusals.
        EXPECT_EQ(none.data, nullptr) << c.what;
    }
    // The key must be as long as the algorithm says.
    Out none;
    EXPECT_EQ(jwe_gcmkw_wrap(JWE_ALG_A128GCMKW, first(k24), cek.data(), 32, header.get(),
                             &none.data, &none.len),
              1);
}

TEST(JweCore, EveryKeyManagementRoundTrips) {
    Jwks oct16 = jwk_set(oct_jwk(seq(16))), oct32 = jwk_set(oct_jwk(seq(32)));
    Jwks keys = load_jwks("jws/keys.json");
    const jwk_item_t *rsa = jwks_find_bykid(keys.get(), "rsa");
    const jwk_item_t *rsa_pub = jwks_find_bykid(keys.get(), "rsa-pub");
    for (jwe_enc_t enc : {JWE_ENC_A128GCM, JWE_ENC_A128CBC_HS256}) {
        // Each key management alg runs under both a GCM and a CBC-HMAC enc. RSA wraps with the
        // public key and unwraps with the private key, and ECDH uses one key for both ends.
        EXPECT_TRUE(wrap_and_recover(JWE_ALG_A128KW, enc, first(oct16), first(oct16)));
        EXPECT_TRUE(wrap_and_recover(JWE_ALG_A256GCMKW, enc, first(oct32), first(oct32)));
        EXPECT_TRUE(wrap_and_recover(JWE_ALG_PBES2_HS512_A256KW, enc, first(oct16), first(oct16)));
        EXPECT_TRUE(wrap_and_recover(JWE_ALG_RSA_OAEP, enc, rsa_pub, rsa));
        EXPECT_TRUE(wrap_and_recover(JWE_ALG_RSA_OAEP_256, enc, rsa_pub, rsa));
        for (const char *kid : kEcdhKids) {
            Jwks ecdh = jwk_set(jwe_key(kid));
            EXPECT_TRUE(wrap_and_recover(JWE_ALG_ECDH_ES, enc, first(ecdh), first(ecdh))) << kid;
            EXPECT_TRUE(wrap_and_recover(JWE_ALG_ECDH_ES_A192KW, enc, first(ecdh), first(ecdh)))
                << kid;
        }
    }
    // "dir" is tried only with A256GCM, whose CEK length matches the 32-byte key.
    EXPECT_TRUE(wrap_and_recover(JWE_ALG_DIR, JWE_ENC_A256GCM, first(oct32), first(oct32)));
    // Keys of another kind, or of another length, do not serve.
    EXPECT_FALSE(wrap_and_recover(JWE_ALG_A128KW, JWE_ENC_A128GCM, first(oct32), first(oct32)));
    EXPECT_FALSE(wrap_and_recover(JWE_ALG_RSA_OAEP, JWE_ENC_A128GCM, first(oct16), first(oct16)));
    EXPECT_FALSE(wrap_and_recover(JWE_ALG_DIR, JWE_ENC_A128GCM, first(oct32), first(oct32)));
    EXPECT_FALSE(wrap_and_recover(JWE_ALG_A128GCMKW, JWE_ENC_A128GCM, rsa, rsa));
}

TEST(JweCore, RecipientList) {
    // The list starts with no recipients.
    jwe_recipient_list list{}; // zero-filled: a valid empty list
    EXPECT_EQ(jwe_recipient_first(&list), nullptr);
    EXPECT_EQ(jwe_recipient_first(nullptr), nullptr);
    // first_or_add creates the first recipient with alg NONE and no key, and returns that same one
    // on later calls.
    jwe_recipient_t *a = jwe_recipient_first_or_add(&list);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(list.recipient_count, 1);
    EXPECT_EQ(a->alg, JWE_ALG_NONE);
    EXPECT_EQ(a->key, nullptr);
    EXPECT_EQ(jwe_recipient_first_or_add(&list), a);
    // append adds behind the first, so jwe_recipient_first still returns a.
    jwe_recipient_t *b = jwe_recipient_append(&list);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(list.recipient_count, 2);
    EXPECT_EQ(jwe_recipient_first(&list), a);
    // What a recipient owns goes with it.
    a->apu = jwt_str_dup("QWxpY2U");
    a->header = jwt_json_create();
    a->encrypted_key = static_cast<unsigned char *>(jwt_malloc(40));
    jwe_recipient_free_all(&list);
    EXPECT_EQ(list.recipient_count, 0);
    EXPECT_EQ(jwe_recipient_first(&list), nullptr);
    {
        ScopedCountingAlloc fail_first(0);
        // When the append's allocation fails it returns null, and the count stays 0.
        EXPECT_EQ(jwe_recipient_append(&list), nullptr);
    }
    EXPECT_EQ(list.recipient_count, 0);
}

TEST(JweCore, AllocationFailuresLeaveNothingBehind) {
    Jwks oct16 = jwk_set(oct_jwk(seq(16))), oct32 = jwk_set(oct_jwk(seq(32)));
    Jwks keys = load_jwks("jws/keys.json");
    const jwk_item_t *rsa = jwks_find_bykid(keys.get(), "rsa");
    Jwks p384 = jwk_set(jwe_key("p384")), x25519 = jwk_set(jwe_key("x25519"));
    struct Case {
        jwe_alg_t alg;
        jwe_enc_t enc;
        const jwk_item_t *key;
    };
    const Case cases[] = {
        {JWE_ALG_DIR, JWE_ENC_A128CBC_HS256, first(oct32)},
        {JWE_ALG_A128KW, JWE_ENC_A256GCM, first(oct16)},
        {JWE_ALG_A256GCMKW, JWE_ENC_A128GCM, first(oct32)},
        {JWE_ALG_PBES2_HS256_A128KW, JWE_ENC_A128GCM, first(oct16)},
        {JWE_ALG_RSA_OAEP_256, JWE_ENC_A128GCM, rsa},
        {JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, first(p384)},
        {JWE_ALG_ECDH_ES_A128KW, JWE_ENC_A192CBC_HS384, first(x25519)},
    };
    Bytes iv12 = seq(12), iv16 = seq(16), pt = text_bytes("allocation failure sweep");
    for (const Case &c : cases) {
        // The lambda reports failure only by returning false, so a refused allocation at any point
        // ends the step without an assertion. The sweep must count at least one call.
        long calls = allocation_failure_sweep([&] {
            if (!wrap_and_recover(c.alg, c.enc, c.key, c.key)) {
                return false;
            }
            // GCM encs take a 12-byte IV and the CBC-HMAC ones a 16-byte IV.
            const Bytes &iv = quillon::jwe_enc_iv_len(c.enc) == 12 ? iv12 : iv16;
            Out cek, ct, tag, back;
            unsigned char *aad = nullptr;
            size_t aad_len = 0;
            int owned = 0;
            // owned starts at 0, so if jwe_build_aad fails nothing is freed. The "aad" member
            // makes the AAD an owned buffer whenever the call succeeds.
            bool ok = jwe_generate_cek(c.enc, &cek.data, &cek.len) == 0 &&
                      jwe_build_aad("e30", "YWFk", &aad, &aad_len, &owned) == 0;
            ok = ok &&
                 jwe_encrypt_content(c.enc, cek.data, cek.len, iv.data(), iv.size(), aad, aad_len,
                                     pt.data(), pt.size(), &ct.data, &ct.len, &tag.data,
                                     &tag.len) == 0 &&
                 jwe_decrypt_content(c.enc, cek.data, cek.len, iv.data(), iv.size(), aad, aad_len,
                                     ct.data, ct.len, tag.data, tag.len, &back.data,
                                     &back.len) == 0 &&
                 back.bytes() == pt;
            // The AAD is freed before returning whether or not a later step failed, so no exit
            // path keeps it.
            if (owned) {
                __jwt_freemem(aad);
            }
            return ok;
        });
        EXPECT_GT(calls, 0) << c.alg;
    }
}
