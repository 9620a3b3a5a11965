// What a checker tells after a verification: the claims of the token it
// accepted, for every serialization, and which claim checks failed.
#include "verify-fixtures.h"

#include <functional>
#include <vector>

using namespace qtest;

namespace {

// Tokens are judged at this time: exp 2000000 is later, exp 999999 just earlier, and nbf 1000001
// just later, as FailedClaimBits relies on.
constexpr time_t kNow = 1000000;
// Compact and with keys in sorted order, because claims_text must return exactly this text.
constexpr char kClaims[] = R"({"aud":["a","b"],"exp":2000000,"sub":"alice"})";
constexpr char kHead[] = R"({"alg":"HS256"})";
// With b64 false, listed in crit, the payload stays raw text in the token, and the signing input
// uses it unencoded.
constexpr char kUnencodedHead[] = R"({"alg":"HS256","b64":false,"crit":["b64"]})";

// One token as the application hands it over: whole, or with its payload
// given apart.
struct Form {
    const char *name;
    std::string token;
    std::string detached;
    bool is_detached = false;
};

// Whole forms go to jwt_checker_verify. Detached forms pass the payload bytes and their length
// separately.
int verify(jwt_checker_t *c, const Form &form) {
    if (!form.is_detached) {
        return jwt_checker_verify(c, form.token.c_str());
    }
    return jwt_checker_verify_detached(
        c, form.token.c_str(), reinterpret_cast<const unsigned char *>(form.detached.data()),
        form.detached.size());
}

// |payload| signed with |key| in every form the checker reads; |forge|
// spoils each signature.
std::vector<Form> forms(const std::string &payload, const jwk_item_t *key, bool forge = false) {
    // Each signature is HS256 over "header.payload-part". forge changes character 3 of the
    // base64url signature through flip_char.
    auto sign = [&](const std::string &head, const std::string &part) {
        std::string sig = core_signature(head + "." + part, key, JWT_ALG_HS256);
        return forge ? flip_char(sig, 3) : sig;
    };
    std::string head = b64u(kHead);
    std::string part = b64u(payload);
    std::string sig = sign(head, part);
    // This one signature entry is reused by the flattened form, twice by the general form, and by
    // the detached JSON form.
    std::string one = entry_signed(head, sig);
    std::string raw_head = b64u(kUnencodedHead);
    // The unencoded forms are signed over the raw payload, not over its base64url text.
    std::string raw_sig = sign(raw_head, payload);
    // Tests index into this list by position: [0] compact, [1] detached compact, [2] flattened.
    return {
        {"compact", head + "." + part + "." + sig, "", false},
        {"detached compact", head + ".." + sig, payload, true},
        {"flattened", flattened(part, one), "", false},
        {"general", general(part, one + "," + one), "", false},
        {"detached JSON", one, payload, true},
        {"unencoded compact", raw_head + "." + payload + "." + raw_sig, "", false},
        {"unencoded flattened", unencoded_json(raw_head, payload, raw_sig, false), "", false},
    };
}

// Members are destroyed in reverse order, so c_ goes first, before keys_, which owns the key the
// checker was given.
class VerifiedClaims : public ::testing::Test {
  protected:
    void SetUp() override {
        keys_ = sign_keys();
        key_ = key_by_kid(keys_, "hs256");
        ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_HS256, key_), 0);
    }

    // The verified claims as text, "<none>" when there are none.
    std::string claims_text() {
        // Each call allocates a fresh text, which Text frees.
        Text text(jwt_checker_verified_claims(c_.get()));
        return text ? text.get() : "<none>";
    }
    // The value is reset before each query, and the result code is returned; value->error carries
    // the same code.
    jwt_value_error_t get(jwt_value_type_t type, const char *name, jwt_value_t *value) {
        *value = jwt_value_t{};
        value->type = type;
        value->name = name;
        return jwt_checker_verified_claim_get(c_.get(), value);
    }

    ScopedNow now_{kNow};
    Jwks keys_;
    const jwk_item_t *key_ = nullptr;
    Checker c_{jwt_checker_new()};
};

} // namespace

TEST_F(VerifiedClaims, ReadableAfterAcceptanceInEveryForm) {
    std::vector<Form> good = forms(kClaims, key_);
    std::vector<Form> forged = forms(kClaims, key_, true);
    for (size_t i = 0; i < good.size(); i++) {
        SCOPED_TRACE(good[i].name);
        ASSERT_EQ(verify(c_.get(), good[i]), 0) << jwt_checker_error_msg(c_.get());
        EXPECT_EQ(claims_text(), kClaims);
        jwt_value_t v;
        EXPECT_EQ(get(JWT_VALUE_STR, "sub", &v), JWT_VALUE_ERR_NONE);
        const char *sub = v.str_val;
        EXPECT_STREQ(sub, "alice");
        EXPECT_EQ(get(JWT_VALUE_INT, "exp", &v), JWT_VALUE_ERR_NONE);
        EXPECT_EQ(v.int_val, 2000000);
        EXPECT_EQ(get(JWT_VALUE_JSON, "aud", &v), JWT_VALUE_ERR_NONE);
        Text aud(v.json_val);
        EXPECT_STREQ(aud.get(), R"(["a","b"])");
        // A JSON query with no name and pretty set gives the whole claim set indented by four
        // spaces.
        v = jwt_value_t{};
        v.type = JWT_VALUE_JSON;
        v.pretty = 1;
        EXPECT_EQ(jwt_checker_verified_claim_get(c_.get(), &v), JWT_VALUE_ERR_NONE);
        Text pretty(v.json_val);
        EXPECT_NE(std::string(pretty.get()).find("\n    \"sub\": \"alice\"\n"), std::string::npos);
        // "aud" is an array, so asking for a string is a type error, not an absence.
        EXPECT_EQ(get(JWT_VALUE_STR, "aud", &v), JWT_VALUE_ERR_TYPE);
        EXPECT_EQ(get(JWT_VALUE_BOOL, "admin", &v), JWT_VALUE_ERR_NOEXIST);
        EXPECT_EQ(v.error, JWT_VALUE_ERR_NOEXIST);
        // The borrowed text lives until the next verification.
        jwt_checker_error_clear(c_.get());
        EXPECT_EQ(get(JWT_VALUE_STR, "sub", &v), JWT_VALUE_ERR_NONE);
        EXPECT_EQ(v.str_val, sub);

        // The same token with a spoiled signature leaves nothing to read.
        EXPECT_EQ(verify(c_.get(), forged[i]), 1);
        EXPECT_EQ(claims_text(), "<none>");
        EXPECT_EQ(get(JWT_VALUE_STR, "sub", &v), JWT_VALUE_ERR_INVALID);
        EXPECT_EQ(v.error, JWT_VALUE_ERR_INVALID);
        EXPECT_EQ(jwt_checker_failed_claims(c_.get()), 0);
    }
}

// Whatever refuses the next token, the claims of the one before are gone.
TEST_F(VerifiedClaims, NothingAfterAFailedVerification) {
    // Each case first verifies this good compact token, so there are claims for the refusal to
    // erase.
    const Form good = forms(kClaims, key_)[0];
    const char *required[] = {"role"};
    struct Case {
        const char *what;
        std::function<int()> refuse;
    } cases[] = {
        {"expired", [&] { return verify(c_.get(), forms(R"({"exp":1,"sub":"alice"})", key_)[0]); }},
        {"required claim missing",
         [&] {
             EXPECT_EQ(jwt_checker_require(c_.get(), required, 1), 0);
             int rc = verify(c_.get(), good);
             // The requirement is removed inside the case so that it does not affect later
             // verifications.
             EXPECT_EQ(jwt_checker_require(c_.get(), nullptr, 0), 0);
             return rc;
         }},
        {"not a token", [&] { return jwt_checker_verify(c_.get(), "x"); }},
        {"no token", [&] { return jwt_checker_verify(c_.get(), ""); }},
        {"detached without payload",
         [&] {
             // Index 1 is the detached compact form; its payload is given as null with a length of
             // 3.
             return jwt_checker_verify_detached(c_.get(), forms(kClaims, key_)[1].token.c_str(),
                                                nullptr, 3);
         }},
        {"detached without token",
         [&] {
             return jwt_checker_verify_detached(c_.get(), nullptr,
                                                reinterpret_cast<const unsigned char *>("{}"), 2);
         }},
        {"JSON token of another key",
         [&] {
             Jwks other = load_jwks("jws/keys.json");
             // Index 2 is the flattened form signed with a key from another set, so the signature
             // does not match.
             return verify(c_.get(), forms(kClaims, key_by_kid(other, "oct-hs256"))[2]);
         }},
        {"not JSON", [&] { return jwt_checker_verify(c_.get(), " {"); }},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        ASSERT_EQ(verify(c_.get(), good), 0);
        ASSERT_EQ(claims_text(), kClaims);
        EXPECT_EQ(tc.refuse(), 1);
        EXPECT_EQ(claims_text(), "<none>");
        jwt_value_t v;
        EXPECT_EQ(get(JWT_VALUE_STR, "sub", &v), JWT_VALUE_ERR_INVALID);
    }
}

// The verify callback reads a token before its signature is checked; the
// verified claims are only ever those of a token that passed.
TEST_F(VerifiedClaims, TheCallbackSawWhatWasNeverVerified) {
    std::string seen;
    // The callback copies "sub" into the string passed as ctx whenever the token carries one;
    // returning 0 lets verification proceed.
    ASSERT_EQ(jwt_checker_setcb(
                  c_.get(),
                  [](jwt_t *token, jwt_config_t *config) {
                      jwt_value_t v{};
                      v.type = JWT_VALUE_STR;
                      v.name = "sub";
                      if (jwt_claim_get(token, &v) == JWT_VALUE_ERR_NONE) {
                          *static_cast<std::string *>(config->ctx) = v.str_val;
                      }
                      return 0;
                  },
                  &seen),
              0);
    std::string good = forms(kClaims, key_)[0].token;
    std::string head = good.substr(0, good.find('.'));
    // The tampered token keeps the good header and the good ".signature" but swaps in another
    // payload.
    std::string tampered = head + "." + b64u(R"({"sub":"mallory"})") + good.substr(good.rfind('.'));
    ASSERT_EQ(verify_msg(c_.get(), good), "");
    EXPECT_NE(verify_msg(c_.get(), tampered), "");
    // The callback was handed the unverified "mallory" payload, even though verification then
    // refused the token.
    EXPECT_EQ(seen, "mallory");
    EXPECT_EQ(claims_text(), "<none>");
}

// Only a JSON object is claims: an accepted payload of another kind leaves
// nothing to read, as does a checker that accepted nothing yet.
TEST_F(VerifiedClaims, TokensWithoutClaims) {
    jwt_value_t v;
    EXPECT_EQ(claims_text(), "<none>");
    EXPECT_EQ(get(JWT_VALUE_JSON, nullptr, &v), JWT_VALUE_ERR_INVALID);
    struct Case {
        const char *payload;
        bool unencoded_only; // an encoded payload must be JSON
        const char *claims;
    } cases[] = {
        {"plain text", true, "<none>"},
        {"$.02", true, "<none>"},
        {"[1,2]", false, "<none>"},
        {"{}", false, "{}"},
    };
    for (const Case &tc : cases) {
        for (const Form &form : forms(tc.payload, key_)) {
            // Forms whose name does not begin with "unencoded" are skipped for payloads that are
            // not JSON.
            if (tc.unencoded_only && std::string(form.name).find("unencoded") != 0) {
                continue;
            }
            SCOPED_TRACE(std::string(form.name) + " " + tc.payload);
            EXPECT_EQ(verify(c_.get(), form), 0) << jwt_checker_error_msg(c_.get());
            EXPECT_EQ(claims_text(), tc.claims);
            // A null name asks for the whole set, which succeeds only when the verified payload
            // was an object.
            EXPECT_EQ(get(JWT_VALUE_JSON, nullptr, &v),
                      tc.claims[0] == '{' ? JWT_VALUE_ERR_NONE : JWT_VALUE_ERR_INVALID);
            // json_val is freed only when the query succeeded.
            Text owned(v.error == JWT_VALUE_ERR_NONE ? v.json_val : nullptr);
        }
    }
    // An unsecured token that a checker without key accepts has its claims.
    Checker open(jwt_checker_new());
    ASSERT_EQ(verify_msg(open.get(), unsigned_token(R"({"sub":"x"})")), "");
    Text text(jwt_checker_verified_claims(open.get()));
    EXPECT_STREQ(text.get(), R"({"sub":"x"})");
    // A null checker, or a null value, gives no claims and INVALID.
    EXPECT_EQ(jwt_checker_verified_claims(nullptr), nullptr);
    EXPECT_EQ(jwt_checker_verified_claim_get(nullptr, &v), JWT_VALUE_ERR_INVALID);
    EXPECT_EQ(jwt_checker_verified_claim_get(c_.get(), nullptr), JWT_VALUE_ERR_INVALID);
}

TEST_F(VerifiedClaims, AllocationFailures) {
    ASSERT_EQ(verify(c_.get(), forms(kClaims, key_)[0]), 0);
    // The sweep succeeds only when the whole claims text comes back intact.
    allocation_failure_sweep([&] {
        Text text(jwt_checker_verified_claims(c_.get()));
        return text && std::string(text.get()) == kClaims;
    });
}

// Each claim check that fails has its bit, for every form; a passing token,
// and one refused for another reason, have none.
TEST_F(VerifiedClaims, FailedClaimBits) {
    ASSERT_EQ(jwt_checker_claim_set(c_.get(), JWT_CLAIM_ISS, "idp"), 0);
    ASSERT_EQ(jwt_checker_claim_set(c_.get(), JWT_CLAIM_SUB, "alice"), 0);
    ASSERT_EQ(jwt_checker_claim_set(c_.get(), JWT_CLAIM_AUD, "app"), 0);
    // with() builds a payload that meets all three expectations plus a "jti", and splices extra
    // members in before the closing brace.
    auto with = [](const std::string &members) {
        return R"({"aud":"app","iss":"idp","jti":"j1","sub":"alice")" + members + "}";
    };
    struct Case {
        std::string payload;
        int bits;
        const char *msg;
    } cases[] = {
        {with(""), 0, ""},
        {with(R"(,"exp":999999)"), JWT_CLAIM_EXP, "Failed one or more claims"},
        {with(R"(,"exp":"soon")"), JWT_CLAIM_EXP, "Failed one or more claims"},
        {with(R"(,"nbf":1000001)"), JWT_CLAIM_NBF, "Failed one or more claims"},
        {R"({"aud":"app","sub":"alice"})", JWT_CLAIM_ISS, "Failed one or more claims"},
        {R"({"aud":"app","iss":"idp","sub":"bob"})", JWT_CLAIM_SUB, "Failed one or more claims"},
        {R"({"aud":["x"],"iss":"idp","sub":"alice"})", JWT_CLAIM_AUD, "Failed one or more claims"},
        {R"({"exp":1,"iss":"IDP","nbf":1000001,"sub":"alice"})",
         JWT_CLAIM_EXP | JWT_CLAIM_NBF | JWT_CLAIM_ISS | JWT_CLAIM_AUD,
         "Failed one or more claims"},
        {R"({"aud":"app","iss":"idp","jti":"used","sub":"alice"})", JWT_CLAIM_JTI,
         "Failed one or more claims"},
    };
    // The jti callback returns 1 only for "used", which makes that token fail the JTI check.
    ASSERT_EQ(jwt_checker_setjti(
                  c_.get(),
                  [](jwt_t *, jwt_config_t *, const char *jti) {
                      return std::string(jti) == "used" ? 1 : 0;
                  },
                  nullptr),
              0);
    for (const Case &tc : cases) {
        for (const Form &form : forms(tc.payload, key_)) {
            SCOPED_TRACE(std::string(form.name) + " " + tc.payload);
            // The return value is ignored. The message, the bits, and the presence of claims
            // exactly when no bit is set carry each result.
            verify(c_.get(), form);
            EXPECT_STREQ(jwt_checker_error_msg(c_.get()), tc.msg);
            EXPECT_EQ(jwt_checker_failed_claims(c_.get()), tc.bits);
            EXPECT_EQ(claims_text() == "<none>", tc.bits != 0);
        }
    }

    // A missing required claim has its own message and no bit.
    const char *required[] = {"role"};
    ASSERT_EQ(jwt_checker_require(c_.get(), required, 1), 0);
    // The missing required claim names itself in the message and sets no bit.
    EXPECT_EQ(verify(c_.get(), forms(with(""), key_)[0]), 1);
    EXPECT_STREQ(jwt_checker_error_msg(c_.get()), "Required claim \"role\" is missing");
    EXPECT_EQ(jwt_checker_failed_claims(c_.get()), 0);

    // A compact token's claims are judged before its signature, a JSON
    // token's after the signature policy.
    std::vector<Form> forged = forms(with(R"(,"exp":1)"), key_, true);
    // The forged compact token still reports EXP, because its claims were judged first. The forged
    // flattened token, at index 2, is refused at its signature with no bit set.
    EXPECT_EQ(verify(c_.get(), forged[0]), 1);
    EXPECT_EQ(jwt_checker_failed_claims(c_.get()), JWT_CLAIM_EXP);
    EXPECT_EQ(verify(c_.get(), forged[2]), 1);
    EXPECT_EQ(jwt_checker_failed_claims(c_.get()), 0);
    // A null checker reports no failed claims.
    EXPECT_EQ(jwt_checker_failed_claims(nullptr), 0);
}
