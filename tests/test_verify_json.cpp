// JSON-serialized tokens: reading the signature entries, choosing keys by
// "kid" or by trying a key ring, the "any"/"all" policy, and the claims.
#include "verify-fixtures.h"

#include <cstring>

using namespace qtest;

namespace {

constexpr char kPayload[] = R"({"sub":"x"})";

// Each test gets a fresh checker in c_ and the shared signing key set. The three key pointers are
// looked up by "kid" in keys_, and tests compare them by identity against the key the checker
// reports for an entry.
class JsonVerify : public ::testing::Test {
  protected:
    void SetUp() override {
        keys_ = sign_keys();
        hs256_ = key_by_kid(keys_, "hs256");
        es256_ = key_by_kid(keys_, "p256");
        rs256_ = key_by_kid(keys_, "rsa");
        // The payload is stored base64url-encoded because entries sign it in that form and the
        // token carries it that way.
        payload_ = b64u(kPayload);
    }

    Jwks keys_;
    Checker c_{jwt_checker_new()};
    const jwk_item_t *hs256_ = nullptr;
    const jwk_item_t *es256_ = nullptr;
    const jwk_item_t *rs256_ = nullptr;
    std::string payload_;
};

} // namespace

// A flattened token checked against a single key set with setkey. The blank characters put before
// it show that leading whitespace is accepted. The "kid":"any" in the unprotected header has no
// visible effect, because es256_ is still reported as the key used.
TEST_F(JsonVerify, FlattenedWithTheCheckersKey) {
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_ES256, es256_), 0);
    std::string token = flattened(
        payload_, entry(R"({"alg":"ES256"})", payload_, es256_, JWT_ALG_ES256, R"({"kid":"any"})"));
    EXPECT_EQ(verify_msg(c_.get(), " \r\n\t" + token), "");
    EXPECT_EQ(jwt_checker_sig_count(c_.get()), 1);
    EXPECT_EQ(jwt_checker_sig_verified(c_.get(), 0), 1);
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), es256_);
    // The first parsed entry keeps its protected and unprotected headers apart. Its alg is taken
    // from the protected header, and the protected header and signature also stay available in
    // their base64url text.
    jwt_signature_t *sig = jwt_signature_first(c_.get());
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(sig->alg, JWT_ALG_ES256);
    EXPECT_EQ(json_text(sig->unprotected), R"({"kid":"any"})");
    EXPECT_EQ(json_text(sig->protected_), R"({"alg":"ES256"})");
    EXPECT_NE(sig->protected_b64, nullptr);
    EXPECT_NE(sig->signature_b64, nullptr);
}

TEST_F(JsonVerify, PolicyAnyAndAll) {
    ASSERT_EQ(jwt_checker_setkeyring(c_.get(), keys_.get(), JWT_SIG_POLICY_ANY), 0);
    std::string good = entry(R"({"alg":"ES256","kid":"p256"})", payload_, es256_, JWT_ALG_ES256);
    // bad signs b64u("{}") while the token carries payload_, so its RSA signature cannot match
    // even though the "rsa" key is found.
    std::string bad = entry(R"({"alg":"RS256","kid":"rsa"})", b64u("{}"), rs256_, JWT_ALG_RS256);
    // The order of entries fixes the indexes: bad is 0 and good is 1. An entry that fails reports
    // a null key rather than the key that was tried.
    std::string token = general(payload_, bad + "," + good);
    EXPECT_EQ(verify_msg(c_.get(), token), "");
    EXPECT_EQ(jwt_checker_sig_count(c_.get()), 2);
    EXPECT_EQ(jwt_checker_sig_verified(c_.get(), 0), 0);
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), nullptr);
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 1), es256_);

    // Setting the ring again with ALL on the same checker changes only the policy. The message
    // counts verified entries against all entries, here 1 of 2.
    ASSERT_EQ(jwt_checker_setkeyring(c_.get(), keys_.get(), JWT_SIG_POLICY_ALL), 0);
    EXPECT_EQ(verify_msg(c_.get(), token), "Signature policy not met (1 of 2 verified)");
    EXPECT_EQ(jwt_checker_sig_count(c_.get()), 2);
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 1), es256_);
    // both signs the right payload, so with good both entries verify and ALL is met. Index 0 now
    // reports rs256_.
    std::string both = entry(R"({"alg":"RS256","kid":"rsa"})", payload_, rs256_, JWT_ALG_RS256);
    EXPECT_EQ(verify_msg(c_.get(), general(payload_, both + "," + good)), "");
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), rs256_);
}

TEST_F(JsonVerify, KeyChoiceByKidAndByTryingTheRing) {
    const std::string secret = R"("k":"c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTMyYnl0ZXM")";
    const std::string other = R"("k":"b3RoZXItb3RoZXItb3RoZXItb3RoZXItb3RoZXItMzJi")";
    // Keys a, c and d share one secret and b has another. a allows only HS384 and d only HS256,
    // while b and c name no "alg".
    Jwks ring = load_keys(R"({"keys":[)"
                          R"({"kty":"oct","kid":"a","alg":"HS384",)" +
                          secret + "}," + R"({"kty":"oct","kid":"b",)" + other + "}," +
                          R"({"kty":"oct","kid":"c",)" + secret + "}," +
                          R"({"kty":"oct","kid":"d","alg":"HS256",)" + secret + "}]}");
    const jwk_item_t *a = jwks_item_get(ring.get(), 0);
    const jwk_item_t *c = jwks_item_get(ring.get(), 2);
    ASSERT_EQ(jwt_checker_setkeyring(c_.get(), ring.get(), JWT_SIG_POLICY_ANY), 0);

    // No "kid": keys with another "alg" are skipped, the first that verifies
    // is reported.
    std::string no_kid = entry(R"({"alg":"HS256"})", payload_, a, JWT_ALG_HS256);
    // Worked trace: a is skipped for allowing only HS384, b fails on its different secret, and c
    // verifies. d would also verify but is never reported, because the search stops at c.
    EXPECT_EQ(verify_msg(c_.get(), flattened(payload_, no_kid)), "");
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), c);
    // A "kid" decides alone, even when another key would verify.
    std::string kid_b = entry(R"({"alg":"HS256","kid":"b"})", payload_, a, JWT_ALG_HS256);
    EXPECT_EQ(verify_msg(c_.get(), flattened(payload_, kid_b)),
              "Signature policy not met (0 of 1 verified)");
    // A "kid" that names no key in the ring does not fall back to trying every key.
    std::string kid_x = entry(R"({"alg":"HS256","kid":"x"})", payload_, a, JWT_ALG_HS256);
    EXPECT_EQ(verify_msg(c_.get(), flattened(payload_, kid_x)),
              "Signature policy not met (0 of 1 verified)");
    // A key found by "kid" must allow the entry's algorithm by its own "alg".
    std::string kid_a = entry(R"({"alg":"HS256","kid":"a"})", payload_, a, JWT_ALG_HS256);
    EXPECT_EQ(verify_msg(c_.get(), flattened(payload_, kid_a)),
              "Signature policy not met (0 of 1 verified)");
    std::string kid_a384 = entry(R"({"alg":"HS384","kid":"a"})", payload_, a, JWT_ALG_HS384);
    // The same key a verifies once the entry's algorithm is HS384, which is the one its own "alg"
    // allows.
    EXPECT_EQ(verify_msg(c_.get(), flattened(payload_, kid_a384)), "");
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), a);
    // The unprotected header's "kid" is not consulted.
    std::string loose = entry(R"({"alg":"HS256"})", payload_, a, JWT_ALG_HS256, R"({"kid":"b"})");
    EXPECT_EQ(verify_msg(c_.get(), flattened(payload_, loose)), "");
    // With the unprotected "kid" ignored, the search runs as if there were no kid and again lands
    // on c.
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), c);
}

TEST_F(JsonVerify, PolicyRefusalsOnlyLeaveTheEntryUnverified) {
    // Here setalgs allows only ES256 and a "typ" of "JWT" is expected. Each entry below fails only
    // one of these rules.
    ASSERT_EQ(jwt_checker_setkeyring(c_.get(), keys_.get(), JWT_SIG_POLICY_ANY), 0);
    const jwt_alg_t only_es[] = {JWT_ALG_ES256};
    ASSERT_EQ(jwt_checker_setalgs(c_.get(), only_es, 1), 0);
    ASSERT_EQ(jwt_checker_expect_typ(c_.get(), "JWT"), 0);
    std::string hs =
        entry(R"({"alg":"HS256","kid":"hs256","typ":"JWT"})", payload_, hs256_, JWT_ALG_HS256);
    std::string es_untyped =
        entry(R"({"alg":"ES256","kid":"p256"})", payload_, es256_, JWT_ALG_ES256);
    std::string es =
        entry(R"({"alg":"ES256","kid":"p256","typ":"jwt"})", payload_, es256_, JWT_ALG_ES256);
    // hs fails the algorithm list and es_untyped has no "typ". Both are only left unverified, so
    // reading goes on and the message reports 0 of 2.
    EXPECT_EQ(verify_msg(c_.get(), general(payload_, hs + "," + es_untyped)),
              "Signature policy not met (0 of 2 verified)");
    // The third entry carries "typ":"jwt" in lower case and still verifies under ANY. The "typ"
    // check therefore accepts this case difference.
    EXPECT_EQ(verify_msg(c_.get(), general(payload_, hs + "," + es_untyped + "," + es)), "");
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 2), es256_);
}

namespace {

// calls counts the callback runs and doubles as the zero-based number of the current run. swap_to
// replaces the key in the config when set, and refuse_call names the run that returns nonzero.
struct CbState {
    int calls = 0;
    const jwk_item_t *swap_to = nullptr;
    int refuse_call = -1;
};

// Each run checks that the algorithm in the config equals the entry's own algorithm. A nonzero
// return leaves that entry unverified without failing the token.
int json_cb(jwt_t *token, jwt_config_t *config) {
    auto *st = static_cast<CbState *>(config->ctx);
    int n = st->calls++;
    EXPECT_EQ(config->alg, token->alg);
    if (st->swap_to) {
        config->key = st->swap_to;
    }
    return n == st->refuse_call ? 1 : 0;
}

} // namespace

TEST_F(JsonVerify, CallbackSkipsOrChoosesPerEntry) {
    CbState st;
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_HS256, hs256_), 0);
    ASSERT_EQ(jwt_checker_setcb(c_.get(), json_cb, &st), 0);
    std::string one = entry(R"({"alg":"HS256"})", payload_, hs256_, JWT_ALG_HS256);
    std::string token = general(payload_, one + "," + one);
    // Two identical entries, with the first callback run refused. Entry 0 stays unverified, entry
    // 1 verifies, and one verified entry is enough here.
    st.refuse_call = 0;
    EXPECT_EQ(verify_msg(c_.get(), token), "");
    EXPECT_EQ(st.calls, 2);
    EXPECT_EQ(jwt_checker_sig_verified(c_.get(), 0), 0);
    EXPECT_EQ(jwt_checker_sig_verified(c_.get(), 1), 1);
    // The key the callback names is the one tried, within the algorithm the
    // application chose: an entry of another one never reaches the callback.
    st = CbState{};
    st.swap_to = es256_;
    std::string es = entry(R"({"alg":"ES256"})", payload_, es256_, JWT_ALG_ES256);
    // The checker's algorithm is HS256, so an ES256 entry is refused before the callback and calls
    // stays 0.
    EXPECT_EQ(verify_msg(c_.get(), flattened(payload_, es)),
              "Signature policy not met (0 of 1 verified)");
    EXPECT_EQ(st.calls, 0);
    // Setting the key with JWT_ALG_NONE lets the entry's own ES256 reach the callback. The
    // callback then swaps in es256_, and that swapped key is the one reported.
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_NONE, hs256_), 0);
    EXPECT_EQ(verify_msg(c_.get(), flattened(payload_, es)), "");
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), es256_);
}

TEST_F(JsonVerify, Messages) {
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_HS256, hs256_), 0);
    const std::string ok = entry(R"({"alg":"HS256"})", payload_, hs256_, JWT_ALG_HS256);
    const std::string p = payload_;
    auto prot = [](const std::string &json) { return b64u(json); };
    struct Case {
        std::string token;
        const char *msg;
    };
    // Each case runs on the same checker in turn, and each failing token stops at the first check
    // it breaks. For example, "{} x" is refused for its trailing text, a protected value holding
    // "!" is not valid base64url, and a protected header that decodes to an array is not a JSON
    // object. "none" is refused like an unknown alg. An unprotected "alg" clashes with the
    // protected one.
    const Case cases[] = {
        {flattened(p, ok), ""},
        {"{", "Invalid JWS JSON Serialization"},
        {"{} x", "Invalid JWS JSON Serialization"},
        {R"({"payload":5})", "JWS JSON Serialization missing a \"payload\""},
        {R"({"signatures":[]})", "JWS JSON Serialization missing a \"payload\""},
        {R"({"payload":"e30","signatures":[],"header":{}})",
         "JWS JSON mixes General and Flattened members"},
        {R"({"payload":"e30","signatures":[],"protected":"x"})",
         "JWS JSON mixes General and Flattened members"},
        {R"({"payload":"e30","signatures":{}})", "\"signatures\" must be an array"},
        {R"({"payload":"e30","signatures":[]})", "\"signatures\" must not be empty"},
        {R"({"payload":"e30","signatures":[5]})",
         "JWS signature entry missing \"protected\"/\"signature\""},
        {R"({"payload":"e30"})", "JWS signature entry missing \"protected\"/\"signature\""},
        {R"({"payload":"e30","protected":"e30"})",
         "JWS signature entry missing \"protected\"/\"signature\""},
        {R"({"payload":"e30","protected":"e30!","signature":""})",
         "JWS protected header is not valid JSON"},
        {R"({"payload":"e30","protected":")" + prot("[1]") + R"(","signature":""})",
         "JWS protected header is not valid JSON"},
        {R"({"payload":"e30","protected":"e30","signature":""})",
         "JWS signature has an invalid \"alg\""},
        {R"({"payload":"e30","protected":")" + prot(R"({"alg":"none"})") + R"(","signature":""})",
         "JWS signature has an invalid \"alg\""},
        {R"({"payload":"e30","protected":")" + prot(R"({"alg":"XS1"})") + R"(","signature":""})",
         "JWS signature has an invalid \"alg\""},
        {R"({"payload":"e30","protected":")" + prot(R"({"alg":"HS256"})") +
             R"(","header":{"alg":"HS256"},"signature":""})",
         "JWS unprotected header is invalid or overlaps"},
        {R"({"payload":"e30","protected":")" + prot(R"({"alg":"HS256"})") +
             R"(","header":"kid","signature":""})",
         "JWS unprotected header is invalid or overlaps"},
        // the first failing entry ends the reading
        {general(p, ok + R"(,{"protected":"e30","signature":""})"),
         "JWS signature has an invalid \"alg\""},
        {flattened("bm90IGpzb24", ok), "Error parsing payload"},
        {flattened(p, entry(R"({"alg":"HS256","crit":[]})", p, hs256_, JWT_ALG_HS256)),
         "\"crit\" header must not be empty"},
        {flattened(p, entry(R"({"alg":"HS256","b64":1})", p, hs256_, JWT_ALG_HS256)),
         "\"b64\" header must be a boolean"},
        {flattened(p, entry(R"({"alg":"HS256","b64":false})", p, hs256_, JWT_ALG_HS256)),
         "\"b64\":false requires \"b64\" in \"crit\" (RFC 7797)"},
        {flattened(b64u(R"({"exp":1})"),
                   entry(R"({"alg":"HS256"})", b64u(R"({"exp":1})"), hs256_, JWT_ALG_HS256)),
         "Failed one or more claims"},
    };
    // Streaming tc.token into the expectation shows which case failed.
    for (const Case &tc : cases) {
        EXPECT_EQ(verify_msg(c_.get(), tc.token), tc.msg) << tc.token;
    }
    // A checker with no key still parses the entry before it refuses, so sig_count is 1.
    Checker no_key(jwt_checker_new());
    EXPECT_EQ(verify_msg(no_key.get(), flattened(p, ok)), "No key or keyring set");
    EXPECT_EQ(jwt_checker_sig_count(no_key.get()), 1);
}

TEST_F(JsonVerify, CritErrorInALaterEntryFailsTheWholeToken) {
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_HS256, hs256_), 0);
    std::string ok = entry(R"({"alg":"HS256"})", payload_, hs256_, JWT_ALG_HS256);
    std::string crit =
        entry(R"({"alg":"HS256","crit":["x"],"x":1})", payload_, hs256_, JWT_ALG_HS256);
    // Unlike the policy refusals above, an unknown critical header fails the whole token. This
    // happens even though entry 0 has already verified, as the next line shows.
    EXPECT_EQ(verify_msg(c_.get(), general(payload_, ok + "," + crit)),
              "Unsupported critical header: \"x\"");
    EXPECT_EQ(jwt_checker_sig_verified(c_.get(), 0), 1);
    // Once "x" is declared understood, the same token passes.
    ASSERT_EQ(jwt_checker_understands(c_.get(), "x"), 0);
    EXPECT_EQ(verify_msg(c_.get(), general(payload_, ok + "," + crit)), "");
}

TEST_F(JsonVerify, UnencodedPayload) {
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_HS256, hs256_), 0);
    const char kHead[] = R"({"alg":"HS256","b64":false,"crit":["b64"]})";
    // A payload that is not JSON has no claims to judge; one that is a JSON
    // object has its claims judged as in an encoded payload.
    EXPECT_EQ(verify_msg(c_.get(), flattened("$.02", entry(kHead, "$.02", hs256_, JWT_ALG_HS256))),
              "");
    std::string expired =
        flattened(R"({\"exp\":1})", entry(kHead, R"({"exp":1})", hs256_, JWT_ALG_HS256));
    EXPECT_EQ(verify_msg(c_.get(), expired), "Failed one or more claims");
    std::string token = flattened("$.02", entry(kHead, "$.02", hs256_, JWT_ALG_HS256));
    size_t at = token.find("$.02");
    // Worked example: the token now carries "$.03" while the signature covers "$.02". The raw
    // payload counts for the signature, so the entry fails.
    token[at + 3] = '3';
    EXPECT_EQ(verify_msg(c_.get(), token), "Signature policy not met (0 of 1 verified)");
    // A "jti" judge finds no claims to read.
    ASSERT_EQ(jwt_checker_setjti(
                  c_.get(), [](jwt_t *, jwt_config_t *, const char *) { return 0; }, nullptr),
              0);
    // The judge returns 0, yet the token fails. The failure therefore comes from there being no
    // claims to read, not from the judge.
    EXPECT_EQ(verify_msg(c_.get(), flattened("$.02", entry(kHead, "$.02", hs256_, JWT_ALG_HS256))),
              "Failed one or more claims");
}

// One entry must not switch the claim checks off for another: every entry
// reads the payload the same way.
TEST_F(JsonVerify, MixedB64EntriesAreRefused) {
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_HS256, hs256_), 0);
    std::string expired = b64u(R"({"exp":1})");
    std::string honest = entry(R"({"alg":"HS256"})", expired, hs256_, JWT_ALG_HS256);
    // The decoy asks for a raw payload with a signature that cannot verify. If it were honoured,
    // the expired claims could be read differently and skipped.
    std::string decoy = R"({"protected":")" +
                        b64u(R"({"alg":"HS256","b64":false,"crit":["b64"]})") +
                        R"(","signature":"AAAA"})";
    // The refusal comes whichever order the entries are in, so it does not depend on which entry
    // is read first.
    EXPECT_EQ(verify_msg(c_.get(), general(expired, decoy + "," + honest)),
              "\"b64\" must be the same for every signature");
    EXPECT_EQ(verify_msg(c_.get(), general(expired, honest + "," + decoy)),
              "\"b64\" must be the same for every signature");
    // Alone, the honest entry verifies and then fails on "exp":1.
    EXPECT_EQ(verify_msg(c_.get(), general(expired, honest)), "Failed one or more claims");
}

TEST_F(JsonVerify, ClaimsAfterTheSignatures) {
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_HS256, hs256_), 0);
    std::string expired = b64u(R"({"exp":1})");
    EXPECT_EQ(verify_msg(c_.get(), flattened(expired, entry(R"({"alg":"HS256"})", expired, hs256_,
                                                            JWT_ALG_HS256))),
              "Failed one or more claims");
    // Claims fail only after the signatures are checked, so the key used is still reported.
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), hs256_);
    const char *names[] = {"role"};
    ASSERT_EQ(jwt_checker_require(c_.get(), names, 1), 0);
    std::string token =
        flattened(payload_, entry(R"({"alg":"HS256"})", payload_, hs256_, JWT_ALG_HS256));
    EXPECT_EQ(verify_msg(c_.get(), token), "Required claim \"role\" is missing");
    // A null list with a count of 0 clears the required claims again before the jti judge is
    // tested.
    ASSERT_EQ(jwt_checker_require(c_.get(), nullptr, 0), 0);
    // A judge returning 1 refuses the token through the generic claims message.
    ASSERT_EQ(jwt_checker_setjti(
                  c_.get(), [](jwt_t *, jwt_config_t *, const char *) { return 1; }, nullptr),
              0);
    EXPECT_EQ(verify_msg(c_.get(), token), "Failed one or more claims");
}

TEST_F(JsonVerify, AllocationFailureSweep) {
    ASSERT_EQ(jwt_checker_setkeyring(c_.get(), keys_.get(), JWT_SIG_POLICY_ALL), 0);
    // Under ALL both entries must verify. The HS256 entry has its "kid" only in the unprotected
    // header, which also holds a nested array, so it is found by trying the ring.
    std::string token = general(
        payload_, entry(R"({"alg":"ES256","kid":"p256"})", payload_, es256_, JWT_ALG_ES256) + "," +
                      entry(R"({"alg":"HS256"})", payload_, hs256_, JWT_ALG_HS256,
                            R"({"kid":"hs256","x":[1,2]})"));
    // Each run reports whether the whole verification returned 0.
    allocation_failure_sweep([&] {
        int rc = jwt_checker_verify(c_.get(), token.c_str());
        return rc == 0;
    });
}
