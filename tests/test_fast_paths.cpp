// The fast paths of token generation and verification against the general
// ones: writing a compact token straight from the builder's templates must
// give the very text (and outcome) that generation through a token object
// gives, and judging a compact token from views of its texts the very
// outcome that judging its JSON values gives.
#include "jws_fixtures.h"
#include "verify-fixtures.h"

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

namespace {

// The same JSON object with the first letter of its first member's name
// written as a \u escape: jansson reads the same values, a view declines it,
// so a token with this header is judged from JSON values.
std::string escaped_first_name(const std::string &json) {
    size_t quote = json.find('"');
    if (json.empty() || json[0] != '{' || quote == std::string::npos ||
        quote + 1 >= json.size() || json[quote + 1] == '"' || json[quote + 1] == '\\') {
        return json;
    }
    char escape[8];
    std::snprintf(escape, sizeof(escape), "\\u%04x",
                  static_cast<unsigned char>(json[quote + 1]));
    return json.substr(0, quote + 1) + escape + json.substr(quote + 2);
}

// What a checker reports of one verification, and what its callbacks saw.
struct Verdict {
    int rc;
    std::string message;
    int failed_claims;
    int sig_count;
    std::string verified_claims;
    std::string seen;
    bool operator==(const Verdict &o) const {
        return rc == o.rc && message == o.message && failed_claims == o.failed_claims &&
               sig_count == o.sig_count && verified_claims == o.verified_claims && seen == o.seen;
    }
};

std::ostream &operator<<(std::ostream &os, const Verdict &v) {
    return os << "rc " << v.rc << " \"" << v.message << "\" failed " << v.failed_claims
              << " sigs " << v.sig_count << " claims " << v.verified_claims << " seen "
              << v.seen;
}

// A key callback that reads the token as an application would: a claim, a
// header member, and a claim it sets (later checks must see it).
int reading_callback(jwt_t *token, jwt_config_t *config) {
    auto *seen = static_cast<std::string *>(config->ctx);
    jwt_value_t v{};
    v.type = JWT_VALUE_STR;
    v.name = "sub";
    *seen += "sub:" + std::to_string(jwt_claim_get(token, &v)) + (v.str_val ? v.str_val : "");
    jwt_value_t h{};
    h.type = JWT_VALUE_JSON;
    if (jwt_header_get(token, &h) == JWT_VALUE_ERR_NONE) {
        *seen += " header:" + std::string(h.json_val);
        __jwt_freemem(h.json_val);
    }
    jwt_value_t set{};
    set.type = JWT_VALUE_STR;
    set.name = "iss";
    set.str_val = "https://auth.example.com/";
    set.replace = 1;
    *seen += " set:" + std::to_string(jwt_claim_set(token, &set));
    return 0;
}

int record_jti(jwt_t *, jwt_config_t *config, const char *jti) {
    *static_cast<std::string *>(config->ctx) += std::string(" jti:") + jti;
    return std::strcmp(jti, "bad") == 0;
}

} // namespace

TEST(FastPaths, ViewsJudgeCompactTokensAsJsonValuesDo) {
    FixedClock clock;
    Keys keys;
    const jwk_item_t *key = keys["oct"];
    Jwks ring(jwks_create(R"({"keys":[{"kty":"oct","kid":"k1","k":"AAECAwQFBgcICQoLDA0ODw"}]})"));
    ASSERT_TRUE(ring);
    const jwk_item_t *ring_key = jwks_find_bykid(ring.get(), "k1");

    // Checker setups: default claim checks; every claim check with a "typ",
    // required claims and a "jti" callback; a key ring; a callback that
    // reads and changes the token.
    std::string seen;
    const struct {
        const char *what;
        std::function<void(jwt_checker_t *)> setup;
        const jwk_item_t *signer;
    } checkers[] = {
        {"default",
         [&](jwt_checker_t *c) { ASSERT_EQ(jwt_checker_setkey(c, JWT_ALG_HS256, key), 0); },
         key},
        {"claims",
         [&](jwt_checker_t *c) {
             const char *required[] = {"scope", "jti"};
             ASSERT_EQ(jwt_checker_setkey(c, JWT_ALG_HS256, key), 0);
             ASSERT_EQ(jwt_checker_claim_set(c, JWT_CLAIM_ISS, "https://auth.example.com/"), 0);
             ASSERT_EQ(jwt_checker_claim_set(c, JWT_CLAIM_SUB, "user-1"), 0);
             ASSERT_EQ(jwt_checker_claim_set(c, JWT_CLAIM_AUD, "api"), 0);
             ASSERT_EQ(jwt_checker_expect_typ(c, "JWT"), 0);
             ASSERT_EQ(jwt_checker_require(c, required, 2), 0);
             ASSERT_EQ(jwt_checker_understands(c, "exp"), 0);
             ASSERT_EQ(jwt_checker_setjti(c, record_jti, &seen), 0);
             ASSERT_EQ(jwt_checker_time_leeway(c, JWT_CLAIM_EXP, 30), 0);
         },
         key},
        {"key ring",
         [&](jwt_checker_t *c) {
             ASSERT_EQ(jwt_checker_setkeyring(c, ring.get(), JWT_SIG_POLICY_ANY), 0);
         },
         ring_key},
        {"reading callback",
         [&](jwt_checker_t *c) {
             ASSERT_EQ(jwt_checker_setkey(c, JWT_ALG_HS256, key), 0);
             ASSERT_EQ(jwt_checker_claim_set(c, JWT_CLAIM_ISS, "https://auth.example.com/"), 0);
             ASSERT_EQ(jwt_checker_setcb(c, reading_callback, &seen), 0);
         },
         key},
    };

    const std::string typical = R"("sub":"user-1","iss":"https://auth.example.com/","aud":"api",)"
                                R"("scope":"read","jti":"id-1","iat":1699999000)";
    // |view|: whether the token is judged from views (else from JSON values
    // at once).
    const struct {
        std::string header;
        std::string claims;
        bool view;
    } cases[] = {
        {R"({"alg":"HS256","typ":"JWT"})", "{" + typical + R"(,"exp":1700003600})", true},
        {R"({"typ":"JWT","alg":"HS256","kid":"k1"})", "{" + typical + "}", true},
        {R"({"alg":"HS256","kid":"other"})", "{" + typical + "}", true},
        {R"({"alg":"HS256","typ":"application/JWT"})",
         R"( { "sub" : "user-1" , "exp" : 1700000001 , "nbf" : 1699999999 } )", true},
        // Time claims: expired, within the leeway, not yet valid, of other
        // types, at the ends of the range.
        {R"({"alg":"HS256"})", "{" + typical + R"(,"exp":1700000000})", true},
        {R"({"alg":"HS256"})", "{" + typical + R"(,"exp":1699999990})", true},
        {R"({"alg":"HS256"})", "{" + typical + R"(,"nbf":1700000001})", true},
        {R"({"alg":"HS256"})", "{" + typical + R"(,"exp":"1800000000"})", true},
        {R"({"alg":"HS256"})", "{" + typical + R"(,"exp":1.8e9})", false},
        {R"({"alg":"HS256"})", "{" + typical + R"(,"exp":null,"nbf":true})", true},
        {R"({"alg":"HS256"})", "{" + typical + R"(,"exp":9223372036854775807})", true},
        {R"({"alg":"HS256"})", "{" + typical + R"(,"nbf":-9223372036854775808})", true},
        {R"({"alg":"HS256"})", "{" + typical + R"(,"exp":9223372036854775808})", false},
        // String claims: escaped to the expected text, other texts and
        // types, "aud" as an array.
        {R"({"alg":"HS256"})",
         R"({"sub":"user-1","iss":"https:\/\/auth.example.com\/","aud":"\u0061pi","scope":"","jti":"id"})",
         true},
        {R"({"alg":"HS256"})", R"({"sub":"user-2","iss":"https://auth.example.com","aud":"API"})",
         true},
        {R"({"alg":"HS256"})", R"({"sub":["user-1"],"iss":7,"aud":["x","api",3],"jti":5})", true},
        {R"({"alg":"HS256"})", R"({"sub":"user-1","aud":["x",{"api":1}],"scope":{},"jti":"bad"})",
         true},
        {R"({"alg":"HS256"})", R"({"sub":"user-1","aud":[],"scope":[[]],"jti":null})", true},
        // Payloads the views leave to JSON values, or that fail.
        {R"({"alg":"HS256"})", R"({"sub":"usér-1","aud":"api"})", false},
        {R"({"alg":"HS256"})", R"({"sub":"user-1","sub":"user-1"})", false},
        {R"({"alg":"HS256"})", R"({"a":{"b":1,"b":2}})", false},
        {R"({"alg":"HS256"})", R"({"a":{"b":1},"c":{"b":2}})", true},
        {R"({"alg":"HS256"})", R"(["sub","user-1"])", false},
        {R"({"alg":"HS256"})", "{}", true},
        {R"({"alg":"HS256"})", R"({"sub":"user-1"} x)", false},
        {R"({"alg":"HS256"})", R"({"sub":"user-1\u0000"})", false},
        {R"({"alg":"HS256"})", "{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}",
         false},
        {R"({"alg":"HS256"})", "", false},
        // Headers: "crit", "b64", algorithms, duplicates.
        {R"({"alg":"HS256","crit":["exp"],"exp":1})", "{" + typical + "}", true},
        {R"({"alg":"HS256","crit":["nope"],"nope":1})", "{" + typical + "}", true},
        {R"({"alg":"HS256","crit":["exp"]})", "{" + typical + "}", true},
        {R"({"alg":"HS256","crit":"exp"})", "{" + typical + "}", true},
        {R"({"alg":"HS256","b64":true})", "{" + typical + "}", false},
        {R"({"alg":"none"})", "{" + typical + "}", true},
        {R"({"alg":"HS257"})", "{" + typical + "}", false},
        {R"({"alg":1})", "{" + typical + "}", false},
        {R"({"typ":"JWT"})", "{" + typical + "}", false},
        {R"({"alg":"HS256","alg":"HS256"})", "{" + typical + "}", false},
        {R"({"alg":"HS256","typ":"at+jwt"})", "{" + typical + "}", true},
    };
    for (const auto &setup : checkers) {
        for (const auto &tc : cases) {
            SCOPED_TRACE(std::string(setup.what) + ": " + tc.header + " " + tc.claims);
            const std::string token = sign_compact(tc.header, tc.claims, setup.signer, JWT_ALG_HS256);
            const std::string general =
                sign_compact(escaped_first_name(tc.header), tc.claims, setup.signer, JWT_ALG_HS256);
            quillon::CompactText text;
            jwt_t probe{};
            unsigned int input_len = 0;
            EXPECT_EQ(quillon::jwt_parse_views(&probe, token.c_str(), &text, &input_len), tc.view);
            quillon::CompactText general_text;
            jwt_t general_probe{};
            EXPECT_FALSE(quillon::jwt_parse_views(&general_probe, general.c_str(), &general_text,
                                         &input_len));
            Verdict verdicts[2];
            for (int i = 0; i < 2; i++) {
                seen.clear();
                Checker c(jwt_checker_new());
                setup.setup(c.get());
                int rc = jwt_checker_verify(c.get(), (i ? general : token).c_str());
                Text claims(jwt_checker_verified_claims(c.get()));
                verdicts[i] = {rc,
                               jwt_checker_error_msg(c.get()),
                               jwt_checker_failed_claims(c.get()),
                               jwt_checker_sig_count(c.get()),
                               claims ? claims.get() : "<none>",
                               seen};
                // The header text differs: what the callback saw of it is
                // compared apart.
                size_t at = verdicts[i].seen.find(" header:");
                if (at != std::string::npos) {
                    size_t end = verdicts[i].seen.find(" set:", at);
                    Json header(jwt_json_parse(
                        verdicts[i].seen.substr(at + 8, end - at - 8).c_str(), 0, nullptr));
                    verdicts[i].seen.replace(at + 8, end - at - 8,
                                             serialize(header.get(), JWT_JSON_SORT_KEYS |
                                                                         JWT_JSON_COMPACT));
                }
            }
            EXPECT_EQ(verdicts[0], verdicts[1]);
        }
    }
}

TEST(FastPaths, VerificationFromViewsRunsOutOfMemoryCleanly) {
    // Every allocation a verification from views makes may fail: the
    // checker then reports the failure, never a token accepted without its
    // claims; the verified claims, built on request, are the token's.
    FixedClock clock;
    Keys keys;
    const std::string claims = R"({"sub":"user-1","aud":["a","api"],"exp":1700003600})";
    const std::string token =
        sign_compact(R"({"alg":"HS256","crit":["exp"],"exp":1})", claims, keys["oct"], JWT_ALG_HS256);
    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_HS256, keys["oct"]), 0);
    ASSERT_EQ(jwt_checker_claim_set(c.get(), JWT_CLAIM_AUD, "api"), 0);
    ASSERT_EQ(jwt_checker_understands(c.get(), "exp"), 0);
    allocation_failure_sweep([&] {
        int rc = jwt_checker_verify(c.get(), token.c_str());
        EXPECT_EQ(rc, jwt_checker_error(c.get()));
        if (rc != 0) {
            return false;
        }
        Text kept(jwt_checker_verified_claims(c.get()));
        return kept && canonical(kept.get()) == canonical(claims);
    });
}
