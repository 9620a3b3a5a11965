// Registered-claim validation: time claims with leeway (exact at the edges of
// the 64-bit range), "iss"/"sub"/"aud", required claims and the "jti" judge.
#include "verify-fixtures.h"

#include <climits>
#include <vector>

using namespace qtest;

namespace {

// Tests the verifier's claim checks against a fixed clock, kNow. Each test sets up a checker with
// time leeways, expected strings, required claim names or a "jti" callback. It then either
// verifies an unsecured token through the fixture's verify helper and compares the error text, or
// calls __verify_claims and __check_str_claim directly and compares the bitmask of failed claims.
// Table-driven tests rebuild the checker for every case, so settings from one row never carry into
// the next.
constexpr time_t kNow = 1700000000;

class Claims : public ::testing::Test {
  protected:
    // Every test starts from a fresh checker with default settings.
    void SetUp() override { c_.reset(jwt_checker_new()); }

    // Verifies an unsecured token with |payload| at the fixed time.
    std::string verify(const std::string &payload) {
        // The clock is pinned only while this verify runs, so times built from kNow line up with
        // "now".
        ScopedNow now(kNow);
        return verify_msg(c_.get(), unsigned_token(payload));
    }

    Checker c_;
};

// Builds a one-claim object at kNow plus offset; for example ("exp", -5) gives {"exp":1699999995}.
std::string with_time(const char *name, int64_t offset) {
    return std::string("{\"") + name + "\":" + std::to_string(kNow + offset) + "}";
}

} // namespace

TEST_F(Claims, TimeBoundaries) {
    struct Case {
        const char *payload; // nullptr: use name/offset
        const char *name;
        int64_t offset;
        int64_t exp_leeway;
        int64_t nbf_leeway;
        bool ok;
    };
    // Traced rule: "exp" fails when exp <= now - leeway, so offset -29 with leeway 30 gives
    // kNow-29 > kNow-30 and passes, while -30 hits equality and fails. "nbf" fails when nbf > now
    // + leeway, so offset 10 with leeway 10 passes and 11 fails.
    const Case cases[] = {
        // no time claims
        {"{}", nullptr, 0, 0, 0, true},
        // "exp": valid strictly before it
        {nullptr, "exp", 0, 0, 0, false},
        {nullptr, "exp", 1, 0, 0, true},
        {nullptr, "exp", -29, 30, 0, true},
        {nullptr, "exp", -30, 30, 0, false},
        // "nbf": valid from it on, that second included
        {nullptr, "nbf", 0, 0, 0, true},
        {nullptr, "nbf", 1, 0, 0, false},
        {nullptr, "nbf", 10, 0, 10, true},
        {nullptr, "nbf", 11, 0, 10, false},
        // not integers: never trusted, even when they name a future time
        {R"({"exp":"99999999999"})", nullptr, 0, 0, 0, false},
        {R"({"exp":99999999999.5})", nullptr, 0, 0, 0, false},
        {R"({"exp":null})", nullptr, 0, 0, 0, false},
        {R"({"nbf":"0"})", nullptr, 0, 0, 0, false},
        {R"({"nbf":1.0})", nullptr, 0, 0, 0, false},
        // a negative leeway turns the check off
        {nullptr, "exp", -100, -1, 0, true},
        {nullptr, "nbf", 100, 0, -1, true},
    };
    for (const Case &tc : cases) {
        std::string payload = tc.payload ? tc.payload : with_time(tc.name, tc.offset);
        // Both leeways are set again on a new checker, so a row never inherits the previous row's
        // leeway.
        c_.reset(jwt_checker_new());
        ASSERT_EQ(jwt_checker_time_leeway(c_.get(), JWT_CLAIM_EXP, tc.exp_leeway), 0);
        ASSERT_EQ(jwt_checker_time_leeway(c_.get(), JWT_CLAIM_NBF, tc.nbf_leeway), 0);
        // The payload is streamed so a failing row can be identified.
        EXPECT_EQ(verify(payload), tc.ok ? "" : "Failed one or more claims") << payload;
    }
}

TEST_F(Claims, LeewayTurnsTheCheckOffAndOnAgain) {
    std::string expired = with_time("exp", -5);
    ASSERT_EQ(jwt_checker_time_leeway(c_.get(), JWT_CLAIM_EXP, -1), 0);
    EXPECT_EQ(verify(expired), "");
    // The same checker can switch the check back on: leeway 0 restores the strict comparison.
    ASSERT_EQ(jwt_checker_time_leeway(c_.get(), JWT_CLAIM_EXP, 0), 0);
    EXPECT_EQ(verify(expired), "Failed one or more claims");
    // Only "exp" and "nbf" have a leeway.
    EXPECT_EQ(jwt_checker_time_leeway(c_.get(), JWT_CLAIM_IAT, 5), 1);
    EXPECT_EQ(jwt_checker_time_leeway(nullptr, JWT_CLAIM_EXP, 5), 1);
    // The two rejected leeway calls still leave the message from the last verify in place.
    EXPECT_STREQ(jwt_checker_error_msg(c_.get()), "Failed one or more claims");
}

// "now - leeway" and "now + leeway" may leave the 64-bit range; the answer
// must still be the one exact arithmetic gives.
TEST_F(Claims, ExtremeTimesAreComparedWithoutWrapping) {
    // The values sit at both ends of the 64-bit range and around zero, where now - leeway or now +
    // leeway can overflow.
    const int64_t values[] = {INT64_MIN, INT64_MIN + 1, -10,           -1,       0,
                              1,         kNow,          INT64_MAX - 1, INT64_MAX};
    const int64_t leeways[] = {0, 1, 30, INT64_MAX - 1, INT64_MAX};
    // The token points straight at the fixture's checker, so __verify_claims reads the leeway
    // fields written below without going through verify.
    quillon::TokenPtr jwt(jwt_new());
    jwt->checker = c_.get();
    for (int64_t now : values) {
        ScopedNow clock(static_cast<time_t>(now));
        for (int64_t leeway : leeways) {
            // The fields are written directly, so leeways up to INT64_MAX reach the comparison
            // unchanged.
            c_->exp_leeway = leeway;
            c_->nbf_leeway = leeway;
            for (int64_t value : values) {
                // Clears the claims from the previous value, so only the two set below are judged.
                ASSERT_EQ(jwt_claim_del(jwt.get(), nullptr), 0);
                jwt_value_t v{};
                v.type = JWT_VALUE_INT;
                v.int_val = value;
                // The same integer is used for "exp" and "nbf", so both checks are judged on one
                // value.
                v.name = "exp";
                ASSERT_EQ(jwt_claim_set(jwt.get(), &v), JWT_VALUE_ERR_NONE);
                v.name = "nbf";
                ASSERT_EQ(jwt_claim_set(jwt.get(), &v), JWT_VALUE_ERR_NONE);
                using Wide = __int128;
                // The reference result is computed in 128 bits. For example, with now INT64_MIN
                // and leeway 1, now - leeway is INT64_MIN-1, so no value fails "exp". With now
                // INT64_MAX and leeway 1, no value exceeds now + leeway, so "nbf" never fails.
                bool exp_fails = Wide{value} <= Wide{now} - leeway;
                bool nbf_fails = Wide{value} > Wide{now} + leeway;
                // Each failing check contributes its own bit, so the expected value is their OR.
                int expected = (exp_fails ? JWT_CLAIM_EXP : 0) | (nbf_fails ? JWT_CLAIM_NBF : 0);
                ASSERT_EQ(__verify_claims(jwt.get()), expected)
                    << "now " << now << " leeway " << leeway << " value " << value;
            }
        }
    }
}

TEST_F(Claims, StringClaims) {
    struct Case {
        jwt_claims_t claim;
        const char *expected;
        const char *payload;
        bool ok;
    };
    const Case cases[] = {
        {JWT_CLAIM_AUD, "svc", R"({"aud":"svc"})", true},
        {JWT_CLAIM_AUD, "svc", R"({"aud":["a",7,null,"svc"]})", true},
        {JWT_CLAIM_AUD, "svc", R"({"aud":["a","b"]})", false},
        {JWT_CLAIM_AUD, "svc", R"({"aud":[]})", false},
        {JWT_CLAIM_AUD, "svc", R"({})", false},
        {JWT_CLAIM_AUD, "svc", R"({"aud":"SVC"})", false},
        {JWT_CLAIM_AUD, "svc", R"({"aud":{"svc":1}})", false},
        {JWT_CLAIM_ISS, "joe", R"({"iss":"joe"})", true},
        {JWT_CLAIM_ISS, "joe", R"({"iss":["joe"]})", false},
        {JWT_CLAIM_ISS, "joe", R"({"iss":"joe "})", false},
        {JWT_CLAIM_SUB, "42", R"({"sub":42})", false},
        {JWT_CLAIM_SUB, "42", R"({"sub":"42"})", true},
        {JWT_CLAIM_SUB, "café", R"({"sub":"caf\u00e9"})", true},
    };
    for (const Case &tc : cases) {
        // A new checker per row keeps only this row's expected claim enabled.
        c_.reset(jwt_checker_new());
        ASSERT_EQ(jwt_checker_claim_set(c_.get(), tc.claim, tc.expected), 0);
        EXPECT_EQ(verify(tc.payload), tc.ok ? "" : "Failed one or more claims") << tc.payload;
    }
}

// The checks do not stop at the first failure. Here "exp" 1 is past, "nbf" is in the future and
// "iss" is "ann" rather than "joe", so those three bits are set, while the matching "aud" is not.
TEST_F(Claims, ChecksRunTogetherAndReportTheirBits) {
    quillon::TokenPtr jwt(jwt_new());
    jwt->checker = c_.get();
    ASSERT_EQ(jwt_checker_claim_set(c_.get(), JWT_CLAIM_ISS, "joe"), 0);
    ASSERT_EQ(jwt_checker_claim_set(c_.get(), JWT_CLAIM_AUD, "svc"), 0);
    jwt_value_t v{};
    v.type = JWT_VALUE_JSON;
    v.json_val = const_cast<char *>(R"({"exp":1,"nbf":99999999999,"iss":"ann","aud":"svc"})");
    ASSERT_EQ(jwt_claim_set(jwt.get(), &v), JWT_VALUE_ERR_NONE);
    ScopedNow now(kNow);
    EXPECT_EQ(__verify_claims(jwt.get()), JWT_CLAIM_EXP | JWT_CLAIM_NBF | JWT_CLAIM_ISS);
    // An enabled string check with no expected text fails; a removed one is off.
    c_->flags |= JWT_CLAIM_SUB;
    EXPECT_EQ(__check_str_claim(jwt.get(), JWT_CLAIM_SUB, "sub"), 1);
    EXPECT_EQ(jwt_checker_claim_del(c_.get(), JWT_CLAIM_ISS), 0);
    EXPECT_EQ(jwt_checker_claim_get(c_.get(), JWT_CLAIM_ISS), nullptr);
    // After jwt_checker_claim_del, the "iss" check returns 0 even though the token's "ann" still
    // differs.
    EXPECT_EQ(__check_str_claim(jwt.get(), JWT_CLAIM_ISS, "iss"), 0);
}

TEST_F(Claims, RequiredClaims) {
    const char *names[] = {"role", "tenant"};
    ASSERT_EQ(jwt_checker_require(c_.get(), names, 2), 0);
    // Present means present: null and false count.
    EXPECT_EQ(verify(R"({"role":null,"tenant":false})"), "");
    EXPECT_EQ(verify(R"({"tenant":1})"), "Required claim \"role\" is missing");
    // Both missing: the first in the order given is named.
    EXPECT_EQ(verify(R"({})"), "Required claim \"role\" is missing");
    const char *reversed[] = {"tenant", "role"};
    // A second call replaces the order, so now "tenant" is the first name reported.
    ASSERT_EQ(jwt_checker_require(c_.get(), reversed, 2), 0);
    EXPECT_EQ(verify(R"({})"), "Required claim \"tenant\" is missing");
    // Registered claims are judged first.
    EXPECT_EQ(verify(with_time("exp", -1)), "Failed one or more claims");
    // A null list with a nonzero count clears the requirement, so {} passes again.
    ASSERT_EQ(jwt_checker_require(c_.get(), nullptr, 2), 0);
    EXPECT_EQ(verify(R"({})"), "");
}

namespace {

// Records what the callback received. key starts at the non-null value 1 and alg at JWT_ALG_INVAL,
// so writes of nullptr and JWT_ALG_NONE can be seen.
struct JtiSeen {
    int calls = 0;
    std::string jti;
    const jwk_item_t *key = reinterpret_cast<const jwk_item_t *>(1);
    jwt_alg_t alg = JWT_ALG_INVAL;
    void *ctx = nullptr;
    int answer = 0;
};

// The config's ctx is the JtiSeen given to jwt_checker_setjti. The stored answer is returned, and
// a nonzero answer rejects the token.
int judge_jti(jwt_t *, jwt_config_t *config, const char *jti) {
    auto *seen = static_cast<JtiSeen *>(config->ctx);
    seen->calls++;
    seen->jti = jti;
    seen->key = config->key;
    seen->alg = config->alg;
    seen->ctx = config->ctx;
    return seen->answer;
}

} // namespace

TEST_F(Claims, JtiJudge) {
    JtiSeen seen;
    ASSERT_EQ(jwt_checker_setjti(c_.get(), judge_jti, &seen), 0);
    EXPECT_EQ(verify(R"({"jti":"abc"})"), "");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.jti, "abc");
    // An unsecured token reaches the callback with no key and alg JWT_ALG_NONE.
    EXPECT_EQ(seen.key, nullptr);
    EXPECT_EQ(seen.alg, JWT_ALG_NONE);
    EXPECT_EQ(seen.ctx, &seen);

    seen.answer = 1;
    EXPECT_EQ(verify(R"({"jti":"abc"})"), "Failed one or more claims");
    seen.answer = 0;
    // Absent or not a string: refused without asking the judge.
    for (const char *payload : {"{}", R"({"jti":5})"}) {
        seen.calls = 0;
        EXPECT_EQ(verify(payload), "Failed one or more claims") << payload;
        EXPECT_EQ(seen.calls, 0);
    }
    // The judge only sees tokens that passed everything else.
    seen.calls = 0;
    // "exp" 1 has already expired, so the token fails before the callback is ever reached.
    EXPECT_EQ(verify(R"({"jti":"abc","exp":1})"), "Failed one or more claims");
    EXPECT_EQ(seen.calls, 0);
}
