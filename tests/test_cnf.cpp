// Confirmation claims ("cnf", RFC 7800) and the token hashes of OpenID
// Connect ("at_hash", "c_hash").
#include "helpers.h"

using namespace qtest;

namespace {

// Compact output with sorted keys, so compared JSON text does not depend on the order in which the
// library writes members.
constexpr int kSorted = JWT_JSON_COMPACT | JWT_JSON_SORT_KEYS;

// Copies a string returned by the library into a std::string and maps null to the marker "<null>",
// because building a std::string from a null pointer is undefined; the Text wrapper takes the
// pointer in both cases.
std::string text_or_null(char *text) {
    Text owned(text);
    return owned ? std::string(owned.get()) : "<null>";
}

// The builder's "cnf" claim as compact text, members sorted.
std::string template_cnf(jwt_builder_t *b) {
    jwt_value_t value{};
    value.type = JWT_VALUE_JSON;
    value.name = "cnf";
    if (jwt_builder_claim_get(b, &value) != JWT_VALUE_ERR_NONE) {
        return "<none>";
    }
    Text text(value.json_val);
    // Parsing and serializing again with kSorted makes the result comparable with expected text
    // written in sorted order.
    Json parsed(jwt_json_parse(text.get(), 0, nullptr));
    return serialize(parsed.get(), kSorted);
}

} // namespace

// The hashes of OpenID Connect Core 1.0 Appendix A, and the lengths each
// algorithm and selector gives.
TEST(TokenHash, PublishedValuesAndSizes) {
    Json doc(jwt_json_parse_file(data_path("oidc-token-hashes.json").c_str(), 0, nullptr));
    jwt_json_t *cases = jwt_json_obj_get(doc.get(), "cases");
    // Exactly two published cases are expected, so a truncated data file fails here instead of
    // passing with fewer checks.
    ASSERT_EQ(jwt_json_arr_size(cases), 2u);
    for (size_t i = 0; i < jwt_json_arr_size(cases); i++) {
        jwt_json_t *c = jwt_json_arr_get(cases, i);
        // Each case names its algorithm, the input text and the published hash, and the half hash
        // of the text must equal that hash.
        jwt_alg_t alg = jwt_str_alg(jwt_json_str_val(jwt_json_obj_get(c, "alg")));
        EXPECT_EQ(
            text_or_null(jwt_token_hash_half(jwt_json_str_val(jwt_json_obj_get(c, "text")), alg)),
            jwt_json_str_val(jwt_json_obj_get(c, "hash")));
    }
    const char *text = "abc";
    // FIPS 180-2 "abc" digest, whole.
    EXPECT_EQ(text_or_null(jwt_token_hash(text, JWK_THUMBPRINT_SHA256)),
              "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    // Expected lengths of the unpadded base64url half hash: half of a 256-bit digest is 16 bytes,
    // and 16*8/6 = 21.3 rounds up to 22 characters; half of 384 bits is 24 bytes, giving 32
    // characters; half of 512 bits is 32 bytes, giving 43. An algorithm with no hash gives null,
    // counted as 0.
    const struct {
        jwt_alg_t alg;
        size_t len;
    } halves[] = {{JWT_ALG_RS256, 22}, {JWT_ALG_ES256K, 22}, {JWT_ALG_ES384, 32},
                  {JWT_ALG_PS384, 32}, {JWT_ALG_EDDSA, 43},  {JWT_ALG_HS512, 43},
                  {JWT_ALG_NONE, 0},   {JWT_ALG_INVAL, 0}};
    for (const auto &h : halves) {
        std::string hash = text_or_null(jwt_token_hash_half(text, h.alg));
        // The marker is mapped to 0 because "<null>" has six characters and would pass for a short
        // hash.
        EXPECT_EQ(hash == "<null>" ? 0 : hash.size(), h.len) << jwt_alg_str(h.alg);
    }
    // The whole 64-byte SHA-512 digest is 64*8/6 = 85.3, rounded up to 86 characters.
    EXPECT_EQ(text_or_null(jwt_token_hash(text, JWK_THUMBPRINT_SHA512)).size(), 86u);
    // A selector value the function does not accept gives null. A null text gives null in both
    // functions below.
    EXPECT_EQ(text_or_null(jwt_token_hash(text, static_cast<jwk_thumbprint_hash_t>(3))), "<null>");
    EXPECT_EQ(text_or_null(jwt_token_hash(nullptr, JWK_THUMBPRINT_SHA256)), "<null>");
    EXPECT_EQ(text_or_null(jwt_token_hash_half(nullptr, JWT_ALG_RS256)), "<null>");
}

TEST(Cnf, SettersReplaceTheClaim) {
    Jwks keys = load_jwks("sign-keys.json");
    const jwk_item_t *rsa = jwks_find_bykid(keys.get(), "rsa");
    ASSERT_NE(rsa, nullptr);
    Text tp(jwks_item_thumbprint(rsa, JWK_THUMBPRINT_SHA256));
    Builder b(jwt_builder_new());

    // Each setter replaces the whole "cnf" object: after the jkt setter, the "kid" member set here
    // is gone.
    EXPECT_EQ(jwt_builder_setcnf(b.get(), "kid", "k1"), 0);
    EXPECT_EQ(template_cnf(b.get()), R"({"kid":"k1"})");
    EXPECT_EQ(jwt_builder_setcnf_jkt(b.get(), rsa), 0);
    EXPECT_EQ(template_cnf(b.get()), std::string(R"({"jkt":")") + tp.get() + "\"}");

    // By value: the public JWK only.
    EXPECT_EQ(jwt_builder_setcnf_jwk(b.get(), rsa), 0);
    // The expected JWK is the key's own JSON with the RSA private members removed, wrapped as
    // {"jwk": ...}.
    Json expected(jwt_json_clone(rsa->json));
    for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) {
        jwt_json_obj_del(expected.get(), m);
    }
    Json cnf(jwt_json_create());
    jwt_json_obj_set(cnf.get(), "jwk", jwt_json_clone(expected.get()));
    EXPECT_EQ(template_cnf(b.get()), serialize(cnf.get(), kSorted));

    // Refusals leave the claim as it was.
    Jwks bad(jwks_create(R"({"kty":"RSA","n":"AQAB"})"));
    const jwk_item_t *bad_item = jwks_item_get(bad.get(), 0);
    // An empty or null name, a null value, a null builder, an unusable key and a null key each
    // return 1. The claim is then compared again to show that none of these calls changed it.
    EXPECT_EQ(jwt_builder_setcnf(b.get(), "", "v"), 1);
    EXPECT_EQ(jwt_builder_setcnf(b.get(), nullptr, "v"), 1);
    EXPECT_EQ(jwt_builder_setcnf(b.get(), "kid", nullptr), 1);
    EXPECT_EQ(jwt_builder_setcnf(nullptr, "kid", "v"), 1);
    EXPECT_EQ(jwt_builder_setcnf_jkt(b.get(), bad_item), 1);
    EXPECT_EQ(jwt_builder_setcnf_jwk(b.get(), bad_item), 1);
    EXPECT_EQ(jwt_builder_setcnf_jkt(b.get(), nullptr), 1);
    EXPECT_EQ(jwt_builder_setcnf_jwk(nullptr, rsa), 1);
    EXPECT_EQ(template_cnf(b.get()), serialize(cnf.get(), kSorted));
    // The refusals also leave the builder's error state at 0.
    EXPECT_EQ(jwt_builder_error(b.get()), 0);
}

TEST(Cnf, GetReadsStringMembersOnly) {
    quillon::TokenPtr jwt(jwt_new());
    EXPECT_EQ(text_or_null(jwt_get_cnf(jwt.get(), "jkt")), "<null>"); // no "cnf"
    // Only a string member of an object "cnf" is returned. A number, an absent member, or a "cnf"
    // that is itself a string all give null.
    const struct {
        const char *claims;
        const char *name;
        const char *expect;
    } rows[] = {
        {R"({"cnf":{"jkt":"abc","kid":5}})", "jkt", "abc"},
        {R"({"cnf":{"jkt":"abc","kid":5}})", "kid", "<null>"},
        {R"({"cnf":{"jkt":"abc"}})", "jwk", "<null>"},
        {R"({"cnf":"jkt"})", "jkt", "<null>"},
    };
    for (const auto &row : rows) {
        // The previous claims are released before being replaced, so each row sees only its own
        // claims.
        jwt_json_release(jwt->claims);
        jwt->claims = jwt_json_parse(row.claims, 0, nullptr);
        EXPECT_EQ(text_or_null(jwt_get_cnf(jwt.get(), row.name)), row.expect) << row.claims;
    }
    EXPECT_EQ(text_or_null(jwt_get_cnf(jwt.get(), nullptr)), "<null>");
    EXPECT_EQ(text_or_null(jwt_get_cnf(nullptr, "jkt")), "<null>");
}

namespace {

// Verify callback. config->ctx is the &seen pointer given to jwt_checker_setcb, and the "jkt" of
// the verified token is stored there. It returns 0, and the verify call below must succeed.
int read_jkt(jwt_t *token, jwt_config_t *config) {
    *static_cast<std::string *>(config->ctx) = text_or_null(jwt_get_cnf(token, "jkt"));
    return 0;
}

} // namespace

// A token bound to a key by thumbprint: the checker's callback reads the
// binding back from the verified token.
TEST(Cnf, SignedTokenCarriesTheBinding) {
    Jwks keys = load_jwks("sign-keys.json");
    const jwk_item_t *signer = jwks_find_bykid(keys.get(), "p256");
    // The bound key differs from the signing key, so the thumbprint read back can only come from
    // the "cnf" claim.
    const jwk_item_t *holder = jwks_find_bykid(keys.get(), "ed25519");
    Builder b(jwt_builder_new());
    ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_ES256, signer), 0);
    ASSERT_EQ(jwt_builder_setcnf_jkt(b.get(), holder), 0);
    Text token(jwt_builder_generate(b.get()));
    ASSERT_TRUE(token) << jwt_builder_error_msg(b.get());

    std::string seen;
    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_ES256, signer), 0);
    ASSERT_EQ(jwt_checker_setcb(c.get(), read_jkt, &seen), 0);
    ASSERT_EQ(jwt_checker_verify(c.get(), token.get()), 0) << jwt_checker_error_msg(c.get());
    EXPECT_EQ(seen, text_or_null(jwks_item_thumbprint(holder, JWK_THUMBPRINT_SHA256)));
}

TEST(Cnf, AllocationFailures) {
    Jwks keys = load_jwks("sign-keys.json");
    const jwk_item_t *rsa = jwks_find_bykid(keys.get(), "rsa");
    // Each step's result feeds the returned bool, so a failed allocation in any of them shows as
    // false and is not ignored.
    allocation_failure_sweep([rsa] {
        Builder b(jwt_builder_new());
        Text hash(jwt_token_hash_half("text", JWT_ALG_RS256));
        return b && hash && jwt_builder_setcnf_jwk(b.get(), rsa) == 0 &&
               jwt_builder_setcnf_jkt(b.get(), rsa) == 0 &&
               jwt_builder_setcnf(b.get(), "kid", "k1") == 0;
    });
}
