// JWE algorithm names: the values of both enumerations, their texts in both
// directions, and the lengths that go with each content encryption.
#include "helpers.h"
#include "jwt-private.h"

#include <string>

TEST(JweNames, EveryValueRoundTrips) {
    // The texts of RFC 7518 section 4.1 and 5.1, in value order.
    const char *const algs[] = {"dir",
                                "A128KW",
                                "A192KW",
                                "A256KW",
                                "RSA-OAEP",
                                "RSA-OAEP-256",
                                "ECDH-ES",
                                "ECDH-ES+A128KW",
                                "ECDH-ES+A192KW",
                                "ECDH-ES+A256KW",
                                "A128GCMKW",
                                "A192GCMKW",
                                "A256GCMKW",
                                "PBES2-HS256+A128KW",
                                "PBES2-HS384+A192KW",
                                "PBES2-HS512+A256KW"};
    for (int v = 1; v <= 16; v++) {
        auto alg = static_cast<jwe_alg_t>(v);
        EXPECT_STREQ(jwe_alg_str(alg), algs[v - 1]) << v;
        EXPECT_EQ(jwe_str_alg(algs[v - 1]), alg) << v;
    }
    const char *const encs[] = {"A128GCM",       "A192GCM",       "A256GCM",
                                "A128CBC-HS256", "A192CBC-HS384", "A256CBC-HS512"};
    for (int v = 1; v <= 6; v++) {
        auto enc = static_cast<jwe_enc_t>(v);
        EXPECT_STREQ(jwe_enc_str(enc), encs[v - 1]) << v;
        EXPECT_EQ(jwe_str_enc(encs[v - 1]), enc) << v;
    }
    EXPECT_EQ(jwe_str_enc("A192GCM"), JWE_ENC_A192GCM);
}

TEST(JweNames, ValuesWithoutText) {
    for (int v : {0, 17, 18, -1, 1 << 30}) {
        EXPECT_EQ(jwe_alg_str(static_cast<jwe_alg_t>(v)), nullptr) << v;
    }
    for (int v : {0, 7, 8, -1}) {
        EXPECT_EQ(jwe_enc_str(static_cast<jwe_enc_t>(v)), nullptr) << v;
    }
}

TEST(JweNames, TextsMatchExactly) {
    // Case, surrounding spaces, prefixes, the empty text and null name nothing.
    for (const char *text :
         {"a128kw", "A128KW ", " A128KW", "A128", "A128KWX", "", "none", "RSA1_5", "A128GCM"}) {
        EXPECT_EQ(jwe_str_alg(text), JWE_ALG_INVAL) << '"' << text << '"';
    }
    EXPECT_EQ(jwe_str_alg(nullptr), JWE_ALG_INVAL);
    for (const char *text : {"a128gcm", "A128GCM ", "A128CBC-H256", "", "dir"}) {
        EXPECT_EQ(jwe_str_enc(text), JWE_ENC_INVAL) << '"' << text << '"';
    }
    EXPECT_EQ(jwe_str_enc(nullptr), JWE_ENC_INVAL);
}

TEST(JweNames, LengthsOfContentEncryption) {
    // RFC 7518 sections 5.2 and 5.3: the CBC CEK holds the MAC key and the
    // AES key; values outside 1 to 6 have no lengths.
    struct Row {
        jwe_enc_t enc;
        size_t cek, iv, tag;
    };
    const Row rows[] = {
        {JWE_ENC_A128GCM, 16, 12, 16},       {JWE_ENC_A192GCM, 24, 12, 16},
        {JWE_ENC_A256GCM, 32, 12, 16},       {JWE_ENC_A128CBC_HS256, 32, 16, 16},
        {JWE_ENC_A192CBC_HS384, 48, 16, 24}, {JWE_ENC_A256CBC_HS512, 64, 16, 32},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(quillon::jwe_enc_cek_len(r.enc), r.cek) << r.enc;
        EXPECT_EQ(quillon::jwe_enc_iv_len(r.enc), r.iv) << r.enc;
        EXPECT_EQ(quillon::jwe_enc_info(r.enc)->tag_len, r.tag) << r.enc;
    }
    for (int v : {0, 7, -1}) {
        EXPECT_EQ(quillon::jwe_enc_cek_len(static_cast<jwe_enc_t>(v)), 0u) << v;
        EXPECT_EQ(quillon::jwe_enc_iv_len(static_cast<jwe_enc_t>(v)), 0u) << v;
    }
}
