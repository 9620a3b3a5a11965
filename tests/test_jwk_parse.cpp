// JWK members of RSA, EC and OKP keys to OpenSSL keys: the published example
// keys, the generated keys of every type, PEM text, and the messages of bad
// key material.
#include "helpers.h"
#include "jwt-private.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <vector>

using namespace qtest;

namespace {

// The JSON value at |path| ("cases", then the case with id |id|, then
// |member|) of a vector file in tests/data; serialized compactly.
std::string vector_member(const char *file, const char *id, const char *member) {
    Json doc(jwt_json_parse_file(data_path(file).c_str(), 0, nullptr));
    EXPECT_TRUE(doc) << file;
    jwt_json_t *cases = jwt_json_obj_get(doc.get(), "cases");
    for (size_t i = 0; i < jwt_json_arr_size(cases); i++) {
        jwt_json_t *c = jwt_json_arr_get(cases, i);
        if (std::strcmp(jwt_json_str_val(jwt_json_obj_get(c, "id")), id) == 0) {
            return serialize(jwt_json_obj_get(c, member), JWT_JSON_COMPACT);
        }
    }
    ADD_FAILURE() << file << " has no case " << id;
    return "{}";
}

// The JWK with "kid" |kid| from sign-keys.json, as compact text.
std::string sign_key(const char *kid) { return jwk_by_kid("sign-keys.json", kid); }

// |base| with the listed members removed and others set (JSON text values).
std::string edit(const std::string &base, std::vector<const char *> drop,
                 std::vector<std::pair<const char *, const char *>> set = {}) {
    Json doc(jwt_json_parse(base.c_str(), 0, nullptr));
    for (const char *name : drop) {
        jwt_json_obj_del(doc.get(), name);
    }
    for (const auto &[name, value] : set) {
        jwt_json_obj_set(doc.get(), name, jwt_json_parse(value, JWT_JSON_DECODE_ANY, nullptr));
    }
    return serialize(doc.get(), JWT_JSON_COMPACT);
}

int pkey_id(const jwk_item_t *item) {
    return item->provider == JWK_PROVIDER_OPENSSL
               ? EVP_PKEY_get_id(static_cast<const EVP_PKEY *>(item->provider_data))
               : -1;
}

// The PEM text reads back (with OpenSSL) as the very key the item holds.
void expect_pem_matches(const jwk_item_t *item) {
    const char *pem = jwks_item_pem(item);
    ASSERT_NE(pem, nullptr);
    BIO *bio = BIO_new_mem_buf(pem, -1);
    EVP_PKEY *back = item->is_private ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                                      : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(back, nullptr) << pem;
    EXPECT_EQ(EVP_PKEY_eq(back, static_cast<const EVP_PKEY *>(item->provider_data)), 1);
    EVP_PKEY_free(back);
    const char *head = item->is_private ? "-----BEGIN PRIVATE KEY-----\n"
                                        : "-----BEGIN PUBLIC KEY-----\n";
    EXPECT_EQ(std::strncmp(pem, head, std::strlen(head)), 0) << pem;
}

struct Expect {
    jwk_kty_t kty;
    size_t bits;
    const char *curve; // null: none
    int is_private;
    int pkey; // EVP_PKEY_* id, -1 for oct keys
};

void expect_key(const std::string &jwk, const Expect &e) {
    SCOPED_TRACE(jwk.substr(0, 120));
    Jwks set(jwks_create(jwk.c_str()));
    ASSERT_TRUE(set);
    ASSERT_EQ(jwks_item_count(set.get()), 1u);
    const jwk_item_t *item = jwks_item_get(set.get(), 0);
    ASSERT_EQ(jwks_item_error(item), 0) << jwks_item_error_msg(item);
    EXPECT_EQ(jwks_item_kty(item), e.kty);
    EXPECT_EQ(jwks_item_key_bits(item), e.bits);
    if (e.curve) {
        EXPECT_STREQ(jwks_item_curve(item), e.curve);
    } else {
        EXPECT_EQ(jwks_item_curve(item), nullptr);
    }
    EXPECT_EQ(jwks_item_is_private(item), e.is_private);
    EXPECT_EQ(pkey_id(item), e.pkey);
    if (e.kty == JWK_KTY_OCT) {
        EXPECT_EQ(jwks_item_pem(item), nullptr);
        EXPECT_EQ(item->provider, JWK_PROVIDER_RAW);
        return;
    }
    EXPECT_EQ(item->provider, JWK_PROVIDER_OPENSSL);
    EXPECT_EQ(item->provider_data_len, 0u);
    expect_pem_matches(item);
    const unsigned char *bytes = nullptr;
    size_t len = 0;
    EXPECT_EQ(jwks_item_key_oct(item, &bytes, &len), 1);
}

} // namespace

TEST(JwkParse, PublishedExampleKeys) {
    struct Case {
        const char *file;
        const char *id;
        const char *member;
        Expect expect;
    } cases[] = {
        // RFC 7515 appendix A
        {"rfc7515-jws.json", "A.1", "jwk", {JWK_KTY_OCT, 512, nullptr, 1, -1}},
        {"rfc7515-jws.json", "A.2", "jwk", {JWK_KTY_RSA, 2048, nullptr, 1, EVP_PKEY_RSA}},
        {"rfc7515-jws.json", "A.3", "jwk", {JWK_KTY_EC, 256, "P-256", 1, EVP_PKEY_EC}},
        {"rfc7515-jws.json", "A.4", "jwk", {JWK_KTY_EC, 521, "P-521", 1, EVP_PKEY_EC}},
        // RFC 7517 appendices B and C.1
        {"rfc7517-keys.json", "B", "jwk", {JWK_KTY_RSA, 2048, nullptr, 0, EVP_PKEY_RSA}},
        {"rfc7517-keys.json", "C.1", "jwk", {JWK_KTY_RSA, 2048, nullptr, 1, EVP_PKEY_RSA}},
        // RFC 8037 appendix A
        {"rfc8037-okp.json", "A.1", "jwk", {JWK_KTY_OKP, 256, "Ed25519", 1, EVP_PKEY_ED25519}},
        {"rfc8037-okp.json", "A.2", "jwk", {JWK_KTY_OKP, 256, "Ed25519", 0, EVP_PKEY_ED25519}},
        {"rfc8037-okp.json",
         "A.6",
         "recipient_public_jwk",
         {JWK_KTY_OKP, 253, "X25519", 0, EVP_PKEY_X25519}},
        {"rfc8037-okp.json",
         "A.7",
         "recipient_public_jwk",
         {JWK_KTY_OKP, 448, "X448", 0, EVP_PKEY_X448}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.id);
        expect_key(vector_member(c.file, c.id, c.member), c.expect);
    }
}

TEST(JwkParse, PublishedKeySets) {
    // RFC 7517 A.1 (public), A.2 (private) and A.3 (symmetric) key sets.
    struct Item {
        Expect expect;
        const char *kid;
        jwk_use_t use;
        jwt_alg_t alg;
    };
    struct Case {
        const char *id;
        Item items[2];
    } cases[] = {
        {"A.1",
         {{{JWK_KTY_EC, 256, "P-256", 0, EVP_PKEY_EC}, "1", JWK_USE_ENC, JWT_ALG_NONE},
          {{JWK_KTY_RSA, 2048, nullptr, 0, EVP_PKEY_RSA}, "2011-04-29", JWK_USE_NONE,
           JWT_ALG_RS256}}},
        {"A.2",
         {{{JWK_KTY_EC, 256, "P-256", 1, EVP_PKEY_EC}, "1", JWK_USE_ENC, JWT_ALG_NONE},
          {{JWK_KTY_RSA, 2048, nullptr, 1, EVP_PKEY_RSA}, "2011-04-29", JWK_USE_NONE,
           JWT_ALG_RS256}}},
        {"A.3",
         {{{JWK_KTY_OCT, 128, nullptr, 1, -1}, nullptr, JWK_USE_NONE, JWT_ALG_INVAL}, // A128KW
          {{JWK_KTY_OCT, 512, nullptr, 1, -1},
           "HMAC key used in JWS spec Appendix A.1 example",
           JWK_USE_NONE,
           JWT_ALG_NONE}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        std::string text = vector_member("rfc7517-keys.json", c.id, "jwks");
        Jwks set(jwks_create(text.c_str()));
        ASSERT_EQ(jwks_item_count(set.get()), 2u);
        for (size_t i = 0; i < 2; i++) {
            const jwk_item_t *item = jwks_item_get(set.get(), i);
            const Item &want = c.items[i];
            EXPECT_EQ(jwks_item_error(item), 0) << jwks_item_error_msg(item);
            EXPECT_EQ(jwks_item_kty(item), want.expect.kty);
            EXPECT_EQ(jwks_item_key_bits(item), want.expect.bits);
            EXPECT_EQ(jwks_item_is_private(item), want.expect.is_private);
            EXPECT_EQ(jwks_item_use(item), want.use);
            EXPECT_EQ(jwks_item_alg(item), want.alg);
            if (want.kid) {
                EXPECT_STREQ(jwks_item_kid(item), want.kid);
            } else {
                EXPECT_EQ(jwks_item_kid(item), nullptr);
            }
        }
    }
}

TEST(JwkParse, GeneratedKeysOfEveryType) {
    struct Case {
        const char *kid;
        Expect expect;
    } cases[] = {
        {"rsa", {JWK_KTY_RSA, 2048, nullptr, 1, EVP_PKEY_RSA}},
        {"rsa-pss", {JWK_KTY_RSA, 2048, nullptr, 1, EVP_PKEY_RSA_PSS}}, // "alg":"PS256"
        {"p256", {JWK_KTY_EC, 256, "P-256", 1, EVP_PKEY_EC}},
        {"p384", {JWK_KTY_EC, 384, "P-384", 1, EVP_PKEY_EC}},
        {"p521", {JWK_KTY_EC, 521, "P-521", 1, EVP_PKEY_EC}},
        {"secp256k1", {JWK_KTY_EC, 256, "secp256k1", 1, EVP_PKEY_EC}},
        {"ed25519", {JWK_KTY_OKP, 256, "Ed25519", 1, EVP_PKEY_ED25519}},
        {"ed448", {JWK_KTY_OKP, 456, "Ed448", 1, EVP_PKEY_ED448}},
        {"x25519", {JWK_KTY_OKP, 253, "X25519", 1, EVP_PKEY_X25519}},
        {"x448", {JWK_KTY_OKP, 448, "X448", 1, EVP_PKEY_X448}},
        {"hs384", {JWK_KTY_OCT, 384, nullptr, 1, -1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kid);
        std::string jwk = sign_key(c.kid);
        expect_key(jwk, c.expect);
        if (c.expect.kty == JWK_KTY_OCT) {
            continue;
        }
        // The same key without its private members is public.
        Expect pub = c.expect;
        pub.is_private = 0;
        expect_key(edit(jwk, {"d", "p", "q", "dp", "dq", "qi"}), pub);
    }
}

TEST(JwkParse, RsaKeyTypeFollowsAlg) {
    std::string rsa = sign_key("rsa");
    struct Case {
        const char *alg; // JSON text; null removes "alg"
        int pkey;
    } cases[] = {
        {R"("PS384")", EVP_PKEY_RSA_PSS}, {R"("PS256")", EVP_PKEY_RSA_PSS},
        {R"("RS256")", EVP_PKEY_RSA},     {nullptr, EVP_PKEY_RSA},
        {R"("RSA-OAEP")", EVP_PKEY_RSA},
    };
    for (const Case &c : cases) {
        std::string jwk = c.alg ? edit(rsa, {}, {{"alg", c.alg}}) : edit(rsa, {"alg"});
        Jwks set(jwks_create(jwk.c_str()));
        const jwk_item_t *item = jwks_item_get(set.get(), 0);
        ASSERT_EQ(jwks_item_error(item), 0) << jwks_item_error_msg(item);
        EXPECT_EQ(pkey_id(item), c.pkey) << (c.alg ? c.alg : "no alg");
    }
}

// Bad key material: each row mutates one valid key and names the exact
// message. After a failure the item holds no key object.
TEST(JwkParse, BadKeyMaterialGivesTheSlotsMessage) {
    const std::string rsa = sign_key("rsa");
    const std::string ec = sign_key("p256");
    const std::string okp = sign_key("ed25519");
    const std::string okp_pub = edit(okp, {"d"});
    // A P-256 "y" that is not the point's: the point is off the curve.
    Json ec_doc(jwt_json_parse(ec.c_str(), 0, nullptr));
    std::string y = jwt_json_str_val(jwt_json_obj_get(ec_doc.get(), "y"));
    y[10] = y[10] == 'A' ? 'B' : 'A';
    const std::string off_curve_y = "\"" + y + "\"";
    const char *kPartial = "Some priv key components exist, but some are missing";
    const char *kBadE = "Unsafe RSA key: public exponent must be odd and greater than 1";

    struct Case {
        const std::string &base;
        std::vector<const char *> drop;
        std::vector<std::pair<const char *, const char *>> set;
        const char *message;
    } cases[] = {
        // RSA
        {rsa, {"n"}, {}, "Missing required RSA component: n or e"},
        {rsa, {"e"}, {}, "Missing required RSA component: n or e"},
        {rsa, {"qi"}, {}, kPartial},
        {rsa, {"p", "q", "dp", "dq", "qi"}, {}, kPartial},
        {rsa, {"d"}, {}, kPartial},
        {rsa, {}, {{"n", R"("n+/=")"}}, "Error decoding pub components"},
        {rsa, {}, {{"n", "12345"}}, "Error decoding pub components"},
        {rsa, {}, {{"e", R"("")"}}, "Error decoding pub components"},
        {rsa, {}, {{"d", R"("!!")"}}, "Error decoding priv components"},
        {rsa, {}, {{"dq", "3"}}, "Error decoding priv components"},
        {rsa, {}, {{"qi", R"("")"}}, "Error decoding priv components"},
        // Our own refusals: e = 1 lets anyone forge, an even e is no RSA key.
        {rsa, {}, {{"e", R"("AQ")"}}, kBadE},
        {rsa, {}, {{"e", R"("AAAB")"}}, kBadE},
        {rsa, {}, {{"e", R"("Ag")"}}, kBadE},
        {rsa, {}, {{"e", R"("AQAA")"}}, kBadE},
        {rsa, {}, {{"e", R"("AA")"}}, kBadE},
        {rsa, {}, {{"n", R"("AQAB")"}}, "Unsafe RSA key: modulus below 1024 bits"},
        // EC
        {ec, {"crv"}, {}, "Missing or invalid type for one of crv, x, or y for pub key"},
        {ec, {"x"}, {}, "Missing or invalid type for one of crv, x, or y for pub key"},
        {ec, {"y"}, {}, "Missing or invalid type for one of crv, x, or y for pub key"},
        {ec, {}, {{"y", "[]"}}, "Missing or invalid type for one of crv, x, or y for pub key"},
        {ec, {}, {{"crv", "256"}}, "Missing or invalid type for one of crv, x, or y for pub key"},
        {ec, {}, {{"crv", R"("P-257")"}}, "Error generating pub key from components"},
        {ec, {}, {{"crv", R"("p-256")"}}, "Error generating pub key from components"},
        {ec, {}, {{"crv", R"("RSA")"}}, "Error generating pub key from components"},
        {ec, {}, {{"crv", R"("P-384")"}}, "Error generating pub key from components"},
        {ec, {}, {{"y", off_curve_y.c_str()}}, "Error generating pub key from components"},
        {ec, {}, {{"x", R"("!!")"}}, "Error generating pub key from components"},
        {ec, {}, {{"x", R"("")"}}, "Error generating pub key from components"},
        {ec, {}, {{"d", R"("!!")"}}, "Error parsing component d"},
        {ec, {}, {{"d", "7"}}, "Error parsing component d"},
        // OKP
        {okp, {"x", "d"}, {}, "Need an 'x' or 'd' component and found neither"},
        {okp, {"crv"}, {}, "No curve component found for EdDSA key"},
        {okp, {}, {{"crv", "25519"}}, "No curve component found for EdDSA key"},
        {okp, {}, {{"crv", R"("ed25519")"}},
         "Unknown curve [ed25519] (note, curves are case sensitive)"},
        {okp, {}, {{"crv", R"("P-256")"}},
         "Unknown curve [P-256] (note, curves are case sensitive)"},
        {okp, {}, {{"d", R"("!!")"}}, "Error parsing private key"},
        {okp, {}, {{"d", "1"}}, "Error parsing private key"},
        {okp_pub, {}, {{"x", R"("!!")"}}, "Error parsing pub key"},
        {okp_pub, {}, {{"x", "null"}}, "Error parsing pub key"},
        // OpenSSL refuses components of the wrong size.
        {okp, {}, {{"d", R"("AAAA")"}}, "Unable to create PEM from pkey"},
        {okp_pub, {}, {{"x", R"("AAAA")"}}, "Unable to create PEM from pkey"},
        {okp_pub, {}, {{"crv", R"("Ed448")"}}, "Unable to create PEM from pkey"},
    };
    for (const Case &c : cases) {
        std::string jwk = edit(c.base, c.drop, c.set);
        std::string text = "{\"keys\":[" + jwk + "," + c.base + "]}";
        Jwks set(jwks_create(text.c_str()));
        ASSERT_EQ(jwks_item_count(set.get()), 2u);
        const jwk_item_t *item = jwks_item_get(set.get(), 0);
        EXPECT_EQ(jwks_item_error(item), 1) << jwk;
        EXPECT_STREQ(jwks_item_error_msg(item), c.message) << jwk;
        EXPECT_EQ(item->provider, JWK_PROVIDER_NONE) << jwk;
        EXPECT_EQ(item->provider_data, nullptr) << jwk;
        EXPECT_EQ(jwks_item_pem(item), nullptr) << jwk;
        // Reading went on after the key material: "kid" is still read.
        EXPECT_NE(jwks_item_kid(item), nullptr) << jwk;
        EXPECT_EQ(jwks_item_error(jwks_item_get(set.get(), 1)), 0) << jwk;
    }
}

TEST(JwkParse, WhatAFailedKeyKeeps) {
    // "crv" and the private flag set before a failure stay.
    Jwks ec(jwks_create(edit(sign_key("p256"), {}, {{"crv", R"("P-257")"}}).c_str()));
    const jwk_item_t *item = jwks_item_get(ec.get(), 0);
    EXPECT_STREQ(jwks_item_curve(item), "P-257");
    EXPECT_EQ(jwks_item_is_private(item), 1);
    EXPECT_EQ(jwks_item_key_bits(item), 0u);

    Jwks okp(jwks_create(edit(sign_key("ed25519"), {}, {{"crv", R"("ed25519")"}}).c_str()));
    EXPECT_EQ(jwks_item_curve(jwks_item_get(okp.get(), 0)), nullptr);

    // A curve name of 300 characters is cut to the 255 that fit.
    std::string crv = "\"" + std::string(300, 'c') + "\"";
    Jwks long_crv(jwks_create(edit(sign_key("p256"), {}, {{"crv", crv.c_str()}}).c_str()));
    EXPECT_EQ(std::strlen(jwks_item_curve(jwks_item_get(long_crv.get(), 0))), 255u);
}

TEST(JwkParse, OkpPrivateKeyIsBuiltFromD) {
    // A wrong "x" next to a good "d" goes unnoticed: the key comes from "d".
    std::string okp = sign_key("ed25519");
    // (the "x" of RFC 8037 A.1, another key's)
    std::string other_x =
        edit(okp, {}, {{"x", R"("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo")"}});
    Jwks a(jwks_create(okp.c_str()));
    Jwks b(jwks_create(other_x.c_str()));
    const jwk_item_t *ia = jwks_item_get(a.get(), 0);
    const jwk_item_t *ib = jwks_item_get(b.get(), 0);
    ASSERT_EQ(jwks_item_error(ib), 0) << jwks_item_error_msg(ib);
    EXPECT_EQ(jwks_item_is_private(ib), 1);
    EXPECT_STREQ(jwks_item_pem(ia), jwks_item_pem(ib));
}

TEST(JwkParse, RsaModulusMinimum) {
    // 1024 bits is the smallest modulus accepted; one bit less is refused.
    Jwks set(jwks_create_fromfile(data_path("rsa-sizes.json").c_str()));
    ASSERT_EQ(jwks_item_count(set.get()), 2u);
    const jwk_item_t *small = jwks_find_bykid(set.get(), "rsa-1023");
    ASSERT_NE(small, nullptr);
    EXPECT_STREQ(jwks_item_error_msg(small), "Unsafe RSA key: modulus below 1024 bits");
    EXPECT_EQ(small->provider, JWK_PROVIDER_NONE);
    const jwk_item_t *ok = jwks_find_bykid(set.get(), "rsa-1024");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(jwks_item_error(ok), 0) << jwks_item_error_msg(ok);
    EXPECT_EQ(jwks_item_key_bits(ok), 1024u);
}

TEST(JwkParse, FreeingReleasesTheKey) {
    Jwks set(jwks_create(sign_key("rsa").c_str()));
    auto *item = const_cast<jwk_item_t *>(jwks_item_get(set.get(), 0));
    ASSERT_EQ(item->provider, JWK_PROVIDER_OPENSSL);
    openssl_process_item_free(item);
    EXPECT_EQ(item->pem, nullptr);
    EXPECT_EQ(item->provider_data, nullptr);
    EXPECT_EQ(item->provider, JWK_PROVIDER_NONE);
    openssl_process_item_free(item); // a second call does nothing
    openssl_process_item_free(nullptr);

    // An "oct" item is not the backend's to free.
    Jwks oct(jwks_create(R"({"kty":"oct","k":"AQID"})"));
    auto *raw = const_cast<jwk_item_t *>(jwks_item_get(oct.get(), 0));
    void *bytes = raw->provider_data;
    openssl_process_item_free(raw);
    EXPECT_EQ(raw->provider_data, bytes);
    EXPECT_EQ(raw->provider, JWK_PROVIDER_RAW);
}
