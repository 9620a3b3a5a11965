// The fast paths of token generation against the general ones: writing a
// compact token straight from the builder's templates must give the very
// text (and outcome) that generation through a token object gives.
#include "jws_fixtures.h"

#include <climits>
#include <functional>
#include <string>

using namespace qtest;
using namespace jwstest;

namespace {

// A callback that changes nothing (it counts its calls): its presence alone
// sends generation through a token object of its own.
int pass(jwt_t *, jwt_config_t *config) {
    ++*static_cast<int *>(config->ctx);
    return 0;
}

char *make_jti(jwt_t *, jwt_config_t *) { return jwt_str_dup("id-1"); }

struct Outcome {
    std::string text;
    int error;
    std::string message;
};

Outcome generate_outcome(jwt_builder_t *b) {
    Text out(jwt_builder_generate(b));
    return {out ? out.get() : "<none>", jwt_builder_error(b), jwt_builder_error_msg(b)};
}

void set_str_claim(jwt_builder_t *b, const char *name, const char *value) {
    jwt_value_t v{};
    v.type = JWT_VALUE_STR;
    v.name = name;
    v.str_val = value;
    v.replace = 1;
    ASSERT_EQ(jwt_builder_claim_set(b, &v), JWT_VALUE_ERR_NONE) << name;
}

// ECDSA and RSA-PSS signatures differ from one signing to the next: compare
// what they sign and their length.
std::string comparable(const std::string &token, jwt_alg_t alg) {
    if (alg < JWT_ALG_ES256 || alg > JWT_ALG_ES256K) {
        return token;
    }
    if (token[0] == '{') {
        return "JSON of " + std::to_string(token.size()) + " chars";
    }
    size_t last = token.rfind('.');
    return last == std::string::npos ? token
                                     : token.substr(0, last) + " + " +
                                           std::to_string(token.size() - last - 1) + " chars";
}

} // namespace

TEST(FastPaths, GenerationFromTemplatesWritesTheSameText) {
    FixedClock clock;
    Keys keys;
    const std::string many_claims = [] {
        std::string json = "{";
        for (int i = 0; i < 40; i++) {
            json += (i ? ",\"c" : "\"c") + std::to_string(i) + "\":" + std::to_string(i);
        }
        return json + "}";
    }();
    const std::string deep = std::string(20, '[') + std::string(20, ']');
    const struct {
        const char *what;
        std::function<void(jwt_builder_t *)> setup;
    } setups[] = {
        {"empty templates", [](jwt_builder_t *) {}},
        {"typical claims",
         [](jwt_builder_t *b) {
             set_claims(b, R"({"sub":"user-1","iss":"https://auth.example.com/","aud":"api",)"
                           R"("scope":"openid profile"})");
             jwt_builder_time_offset(b, JWT_CLAIM_EXP, 3600);
         }},
        {"time claims over template ones",
         [](jwt_builder_t *b) {
             set_claims(b, R"({"iat":"then","exp":5,"nbf":[1],"zz":true,"a":null})");
             jwt_builder_time_offset(b, JWT_CLAIM_EXP, 60);
             jwt_builder_time_offset(b, JWT_CLAIM_NBF, 30);
         }},
        {"no iat", [](jwt_builder_t *b) { jwt_builder_enable_iat(b, 0); }},
        {"far offsets",
         [](jwt_builder_t *b) {
             jwt_builder_time_offset(b, JWT_CLAIM_EXP, LONG_MAX);
             jwt_builder_time_offset(b, JWT_CLAIM_NBF, LONG_MAX);
         }},
        {"header template",
         [](jwt_builder_t *b) { set_headers(b, R"({"kid":"k1","typ":"at+jwt","alg":"XX"})"); }},
        {"typ of another type", [](jwt_builder_t *b) { set_headers(b, R"({"typ":5})"); }},
        {"typ removed", [](jwt_builder_t *b) { ASSERT_EQ(jwt_builder_settyp(b, nullptr), 0); }},
        {"texts the direct writer leaves to jansson",
         [](jwt_builder_t *b) {
             set_str_claim(b, "name", "Zo\xc3\xab \"q\" \\ /");
             set_str_claim(b, "ctl", "a\nb\x7f");
             set_headers(b, R"({"x5u":"https://example.com/\u00e9"})");
         }},
        {"many claims", [&](jwt_builder_t *b) { set_claims(b, many_claims.c_str()); }},
        {"deep claims",
         [&](jwt_builder_t *b) {
             set_claims(b, ("{\"deep\":" + deep + ",\"obj\":{\"b\":[1,{\"a\":2}]}}").c_str());
         }},
        {"detached",
         [](jwt_builder_t *b) {
             set_claims(b, R"({"sub":"x"})");
             ASSERT_EQ(jwt_builder_set_detached(b, 1), 0);
         }},
        {"raw payload",
         [](jwt_builder_t *b) {
             set_claims(b, R"({"sub":"unused"})");
             ASSERT_EQ(jwt_builder_setpayload(b, "raw \x01\xff bytes", 13), 0);
         }},
        {"an earlier failure",
         [](jwt_builder_t *b) { EXPECT_NE(jwt_builder_set_format(b, 99), 0); }},
        // What needs a token object of its own, and must still get one.
        {"unencoded payload",
         [](jwt_builder_t *b) {
             ASSERT_EQ(jwt_builder_setpayload(b, "a.b", 3), 0);
             ASSERT_EQ(jwt_builder_setb64(b, 0), 0);
         }},
        {"critical header",
         [](jwt_builder_t *b) {
             set_headers(b, R"({"x":1})");
             ASSERT_EQ(jwt_builder_setcrit(b, "x"), 0);
         }},
        {"critical header in the template",
         [](jwt_builder_t *b) { set_headers(b, R"({"crit":["x"],"x":1})"); }},
        {"wrong critical header in the template",
         [](jwt_builder_t *b) { set_headers(b, R"({"crit":["alg"]})"); }},
        {"flattened JSON",
         [](jwt_builder_t *b) { ASSERT_EQ(jwt_builder_set_format(b, JWT_FORMAT_FLATTENED), 0); }},
        {"jti", [](jwt_builder_t *b) { ASSERT_EQ(jwt_builder_setjti(b, make_jti, nullptr), 0); }},
    };
    // Signed with each kind of key (deterministic signatures where there are
    // any), and unsigned.
    const struct {
        const char *kid;
        jwt_alg_t alg;
    } signers[] = {{nullptr, JWT_ALG_NONE},         {"oct", JWT_ALG_HS256},
                   {"oct-hs256", JWT_ALG_HS256},    {"oct", JWT_ALG_HS512},
                   {"rsa", JWT_ALG_RS256},          {"rsa", JWT_ALG_PS384},
                   {"p256", JWT_ALG_ES256},         {"p521", JWT_ALG_ES512},
                   {"ed25519", JWT_ALG_EDDSA},      {"ed448", JWT_ALG_EDDSA}};
    for (const auto &signer : signers) {
        const jwk_item_t *key = signer.kid ? keys[signer.kid] : nullptr;
        for (const auto &s : setups) {
            SCOPED_TRACE(testing::Message() << (signer.kid ? signer.kid : "unsigned") << " "
                                            << jwt_alg_str(signer.alg) << ", " << s.what);
            Builder direct(jwt_builder_new());
            Builder general(jwt_builder_new());
            for (jwt_builder_t *b : {direct.get(), general.get()}) {
                s.setup(b);
                ASSERT_EQ(jwt_builder_setkey(b, signer.alg, key), 0) << jwt_builder_error_msg(b);
            }
            int calls = 0;
            ASSERT_EQ(jwt_builder_setcb(general.get(), pass, &calls), 0);
            Outcome a = generate_outcome(direct.get());
            Outcome b = generate_outcome(general.get());
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(comparable(a.text, signer.alg), comparable(b.text, signer.alg));
            EXPECT_EQ(a.error, b.error);
            EXPECT_EQ(a.message, b.message);
        }
    }
}

TEST(FastPaths, SignatureLongerThanTheRoomForeseen) {
    // The room for the signature comes from the key's size; a key item that
    // under-states it (bits 0) still gets its whole signature.
    FixedClock clock;
    Keys keys;
    jwk_item_t small = *keys["rsa"];
    small.bits = 0;
    for (int detached : {0, 1}) {
        Builder direct(jwt_builder_new());
        Builder general(jwt_builder_new());
        for (jwt_builder_t *b : {direct.get(), general.get()}) {
            set_claims(b, R"({"sub":"x"})");
            ASSERT_EQ(jwt_builder_set_detached(b, detached), 0);
            ASSERT_EQ(jwt_builder_setkey(b, JWT_ALG_RS256, &small), 0);
        }
        int calls = 0;
        ASSERT_EQ(jwt_builder_setcb(general.get(), pass, &calls), 0);
        std::string text = generate(direct.get());
        EXPECT_EQ(split(text).sig.size(), 342u); // 256 bytes
        EXPECT_EQ(text, generate(general.get()));
    }
}

TEST(FastPaths, GenerationFromTemplatesRunsOutOfMemoryCleanly) {
    FixedClock clock;
    Keys keys;
    Builder b(jwt_builder_new());
    set_claims(b.get(), R"({"sub":"x","aud":["a","b"]})");
    ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_HS256, keys["oct"]), 0);
    const std::string expected = generate(b.get());
    allocation_failure_sweep([&] {
        std::string text = generate(b.get());
        EXPECT_TRUE(text.empty() || text == expected);
        EXPECT_EQ(jwt_builder_error(b.get()), text.empty() ? 1 : 0);
        return !text.empty();
    });
}

TEST(FastPaths, PartsLargerThanTheirRoom) {
    // Header, claims and signature texts beyond the room kept for them on
    // the stack take buffers of their own, both ways.
    FixedClock clock;
    Keys keys;
    const std::string big(3000, 'x');
    Builder b(jwt_builder_new());
    set_str_claim(b.get(), "big", big.c_str());
    set_headers(b.get(), ("{\"kid\":\"" + big + "\"}").c_str());
    ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_HS256, keys["oct"]), 0);
    const std::string token = generate(b.get());
    ASSERT_FALSE(token.empty());
    EXPECT_NE(unb64url(split(token).payload).find(big), std::string::npos);
    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_HS256, keys["oct"]), 0);
    EXPECT_EQ(jwt_checker_verify(c.get(), token.c_str()), 0) << jwt_checker_error_msg(c.get());
    allocation_failure_sweep([&] {
        int rc = jwt_checker_verify(c.get(), token.c_str());
        EXPECT_EQ(rc, jwt_checker_error(c.get()));
        return rc == 0;
    });
}
