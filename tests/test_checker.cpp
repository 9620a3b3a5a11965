// The checker: its configuration operations and messages, the key choice
// check, the order of a compact verification, embedded keys and the
// per-signature results.
#include "verify-fixtures.h"

#include <cstring>
#include <functional>
#include <set>

using namespace qtest;

namespace {

// A key record as the key sets make them; only type and algorithm matter to
// the configuration checks.
jwk_item_t fake_key(jwk_kty_t kty, jwt_alg_t alg) {
    // A zeroed record with only type and algorithm set. It holds no key material, so it fits only
    // checks that never reach the cryptography.
    jwk_item_t key{};
    key.kty = kty;
    key.alg = alg;
    return key;
}

// A named constant so its address can serve as a one-element allowlist.
const jwt_alg_t kHS256 = JWT_ALG_HS256;

} // namespace

// Every checker call accepts null: integer results are 1, pointer results null, and the signature
// count 0.
TEST(CheckerConfig, NullChecker) {
    jwk_item_t key = fake_key(JWK_KTY_OCT, JWT_ALG_HS256);
    const char *names[] = {"a"};
    EXPECT_EQ(jwt_checker_error(nullptr), 1);
    EXPECT_EQ(jwt_checker_error_msg(nullptr), nullptr);
    jwt_checker_error_clear(nullptr);
    jwt_checker_free(nullptr);
    EXPECT_EQ(jwt_checker_setkey(nullptr, JWT_ALG_HS256, &key), 1);
    EXPECT_EQ(jwt_checker_setkeyring(nullptr, nullptr, JWT_SIG_POLICY_ANY), 1);
    EXPECT_EQ(jwt_checker_setalgs(nullptr, &kHS256, 1), 1);
    EXPECT_EQ(jwt_checker_expect_typ(nullptr, "JWT"), 1);
    EXPECT_EQ(jwt_checker_require(nullptr, names, 1), 1);
    EXPECT_EQ(jwt_checker_understands(nullptr, "x"), 1);
    EXPECT_EQ(jwt_checker_enable_embedded_jwk(nullptr, JWK_THUMBPRINT_SHA256, "t"), 1);
    EXPECT_EQ(jwt_checker_claim_set(nullptr, JWT_CLAIM_ISS, "x"), 1);
    EXPECT_EQ(jwt_checker_claim_get(nullptr, JWT_CLAIM_ISS), nullptr);
    EXPECT_EQ(jwt_checker_claim_del(nullptr, JWT_CLAIM_ISS), 1);
    EXPECT_EQ(jwt_checker_setcb(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(jwt_checker_getctx(nullptr), nullptr);
    EXPECT_EQ(jwt_checker_verify(nullptr, "a.b.c"), 1);
    EXPECT_EQ(jwt_checker_verify_detached(nullptr, "a..c", nullptr, 0), 1);
    EXPECT_EQ(jwt_checker_sig_count(nullptr), 0);
    EXPECT_EQ(jwt_checker_sig_verified(nullptr, 0), 0);
    EXPECT_EQ(jwt_checker_sig_key(nullptr, 0), nullptr);
}

// A new checker checks exp and nbf, accepts any signature policy, pins thumbprints with SHA-256
// and has no key and no results.
TEST(CheckerConfig, NewCheckerDefaults) {
    Checker c(jwt_checker_new());
    ASSERT_TRUE(c);
    EXPECT_EQ(jwt_checker_error(c.get()), 0);
    EXPECT_STREQ(jwt_checker_error_msg(c.get()), "");
    EXPECT_EQ(c->flags, JWT_CLAIM_EXP | JWT_CLAIM_NBF);
    EXPECT_EQ(c->policy, JWT_SIG_POLICY_ANY);
    EXPECT_EQ(c->thumbprint_hash, JWK_THUMBPRINT_SHA256);
    EXPECT_EQ(c->key, nullptr);
    EXPECT_EQ(jwt_checker_sig_count(c.get()), 0);
}

// Every refused configuration names its reason and leaves the earlier
// configuration in place.
TEST(CheckerConfig, RefusedConfigurations) {
    // static lets the lambdas below, which capture nothing, refer to these records.
    static jwk_item_t rsa = fake_key(JWK_KTY_RSA, JWT_ALG_NONE);
    static jwk_item_t rsa256 = fake_key(JWK_KTY_RSA, JWT_ALG_RS256);
    static jwk_item_t oct = fake_key(JWK_KTY_OCT, JWT_ALG_NONE);
    static int ctx;
    struct Case {
        const char *what;
        std::function<int(jwt_checker_t *)> op;
        const char *msg;
    };
    const Case cases[] = {
        {"alg without key",
         [](jwt_checker_t *c) { return jwt_checker_setkey(c, JWT_ALG_HS256, nullptr); },
         "Cannot set alg without a key"},
        {"key without alg",
         [](jwt_checker_t *c) { return jwt_checker_setkey(c, JWT_ALG_NONE, &oct); },
         "Key provided, but could not find alg"},
        {"RSA key for HMAC",
         [](jwt_checker_t *c) { return jwt_checker_setkey(c, JWT_ALG_HS256, &rsa); },
         "Key type does not match algorithm"},
        {"key alg differs",
         [](jwt_checker_t *c) { return jwt_checker_setkey(c, JWT_ALG_PS256, &rsa256); },
         "Alg mismatch"},
        // The reserved and invalid values fit no key: such a checker could
        // never verify anything.
        {"reserved alg 16",
         [](jwt_checker_t *c) {
             return jwt_checker_setkey(c, static_cast<jwt_alg_t>(16), &rsa);
         },
         "Key type does not match algorithm"},
        {"invalid alg 18",
         [](jwt_checker_t *c) { return jwt_checker_setkey(c, JWT_ALG_INVAL, &rsa); },
         "Key type does not match algorithm"},
        {"no keyring",
         [](jwt_checker_t *c) { return jwt_checker_setkeyring(c, nullptr, JWT_SIG_POLICY_ANY); },
         "A keyring is required"},
        {"policy 2",
         [](jwt_checker_t *c) {
             // A non-null address, so the failure comes from the policy value and not from a
             // missing keyring.
             return jwt_checker_setkeyring(c, reinterpret_cast<jwks_t *>(&ctx),
                                           static_cast<jwt_sig_policy_t>(2));
         },
         "Invalid verification policy"},
        {"policy -1",
         [](jwt_checker_t *c) {
             return jwt_checker_setkeyring(c, reinterpret_cast<jwks_t *>(&ctx),
                                           static_cast<jwt_sig_policy_t>(-1));
         },
         "Invalid verification policy"},
        {"alg 18 in allowlist",
         [](jwt_checker_t *c) {
             // One invalid value rejects the whole list, even after a valid HS256.
             const jwt_alg_t algs[] = {JWT_ALG_HS256, JWT_ALG_INVAL};
             return jwt_checker_setalgs(c, algs, 2);
         },
         "Invalid algorithm in allowlist"},
        {"negative alg in allowlist",
         [](jwt_checker_t *c) {
             const jwt_alg_t algs[] = {static_cast<jwt_alg_t>(-1)};
             return jwt_checker_setalgs(c, algs, 1);
         },
         "Invalid algorithm in allowlist"},
        {"empty required name",
         [](jwt_checker_t *c) {
             // A single empty name fails the whole list of required names.
             const char *names[] = {"a", ""};
             return jwt_checker_require(c, names, 2);
         },
         "A required claim name is empty"},
        {"null required name",
         [](jwt_checker_t *c) {
             const char *names[] = {nullptr};
             return jwt_checker_require(c, names, 1);
         },
         "A required claim name is empty"},
        {"null crit name", [](jwt_checker_t *c) { return jwt_checker_understands(c, nullptr); },
         "Must pass a header name"},
        {"empty crit name", [](jwt_checker_t *c) { return jwt_checker_understands(c, ""); },
         "Must pass a header name"},
        {"thumbprint hash 3",
         [](jwt_checker_t *c) {
             return jwt_checker_enable_embedded_jwk(c, static_cast<jwk_thumbprint_hash_t>(3), "t");
         },
         "Invalid thumbprint algorithm"},
        {"no pinned thumbprint",
         [](jwt_checker_t *c) {
             return jwt_checker_enable_embedded_jwk(c, JWK_THUMBPRINT_SHA256, "");
         },
         "A pinned thumbprint is required to trust an embedded JWK"},
        {"allowlist hash 3",
         [](jwt_checker_t *c) {
             return jwt_checker_enable_embedded_jwk_keyring(
                 c, static_cast<jwk_thumbprint_hash_t>(3), reinterpret_cast<jwks_t *>(&ctx));
         },
         "Invalid thumbprint algorithm"},
        {"no allowlist",
         [](jwt_checker_t *c) {
             return jwt_checker_enable_embedded_jwk_keyring(c, JWK_THUMBPRINT_SHA384, nullptr);
         },
         "An allowlist keyring is required to trust an embedded JWK"},
        {"ctx without cb", [](jwt_checker_t *c) { return jwt_checker_setcb(c, nullptr, &ctx); },
         "Setting ctx without a cb won't work"},
        {"jti ctx without cb",
         [](jwt_checker_t *c) { return jwt_checker_setjti(c, nullptr, &ctx); },
         "Setting ctx without a cb won't work"},
        {"empty token", [](jwt_checker_t *c) { return jwt_checker_verify(c, ""); },
         "Must pass a token"},
        {"null token", [](jwt_checker_t *c) { return jwt_checker_verify(c, nullptr); },
         "Must pass a token"},
    };
    static jwk_item_t hs256 = fake_key(JWK_KTY_OCT, JWT_ALG_HS256);
    // Each case gets a checker already configured with a key, an ES256 allowlist and a required
    // "r". The checks below confirm that the refused call changed none of them and enabled no
    // keyring and no embedded key.
    for (const Case &tc : cases) {
        Checker c(jwt_checker_new());
        const jwt_alg_t algs[] = {JWT_ALG_ES256};
        const char *required[] = {"r"};
        ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_HS256, &hs256), 0);
        ASSERT_EQ(jwt_checker_setalgs(c.get(), algs, 1), 0);
        ASSERT_EQ(jwt_checker_require(c.get(), required, 1), 0);
        EXPECT_EQ(tc.op(c.get()), 1) << tc.what;
        EXPECT_EQ(jwt_checker_error(c.get()), 1) << tc.what;
        EXPECT_STREQ(jwt_checker_error_msg(c.get()), tc.msg) << tc.what;
        // The earlier configuration stands.
        EXPECT_EQ(c->key, &hs256) << tc.what;
        EXPECT_EQ(c->alg, JWT_ALG_HS256) << tc.what;
        ASSERT_EQ(c->alg_count, 1u) << tc.what;
        EXPECT_EQ(c->algs[0], JWT_ALG_ES256) << tc.what;
        ASSERT_EQ(c->required_count, 1u) << tc.what;
        EXPECT_STREQ(c->required[0], "r") << tc.what;
        EXPECT_EQ(c->embedded_jwk, 0) << tc.what;
        EXPECT_EQ(c->keyring, nullptr) << tc.what;
        // The first message stays until cleared.
        EXPECT_EQ(jwt_checker_setkeyring(c.get(), nullptr, JWT_SIG_POLICY_ANY), 1);
        EXPECT_STREQ(jwt_checker_error_msg(c.get()), tc.msg) << tc.what;
        jwt_checker_error_clear(c.get());
        EXPECT_EQ(jwt_checker_error(c.get()), 0);
        EXPECT_STREQ(jwt_checker_error_msg(c.get()), "");
    }
}

TEST(CheckerConfig, KeyChoice) {
    jwk_item_t rsa_any = fake_key(JWK_KTY_RSA, JWT_ALG_NONE);
    jwk_item_t rs256 = fake_key(JWK_KTY_RSA, JWT_ALG_RS256);
    // A public key is accepted here: unlike the builder, the checker needs no private part.
    jwk_item_t public_ec = fake_key(JWK_KTY_EC, JWT_ALG_ES256); // no private part needed
    std::strcpy(public_ec.curve, "P-256");
    int ring;
    Checker c(jwt_checker_new());
    ASSERT_EQ(
        jwt_checker_setkeyring(c.get(), reinterpret_cast<jwks_t *>(&ring), JWT_SIG_POLICY_ALL), 0);
    EXPECT_EQ(c->policy, JWT_SIG_POLICY_ALL);
    // A key replaces the keyring, and a keyring the key.
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_PS384, &rsa_any), 0);
    EXPECT_EQ(c->keyring, nullptr);
    EXPECT_EQ(c->alg, JWT_ALG_PS384);
    // Setting a keyring drops the key and resets the algorithm to none.
    ASSERT_EQ(
        jwt_checker_setkeyring(c.get(), reinterpret_cast<jwks_t *>(&ring), JWT_SIG_POLICY_ANY), 0);
    EXPECT_EQ(c->key, nullptr);
    EXPECT_EQ(c->alg, JWT_ALG_NONE);
    // JWT_ALG_NONE with a key that carries RS256 adopts the key's algorithm.
    EXPECT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_NONE, &rs256), 0);
    EXPECT_EQ(c->key, &rs256);
    EXPECT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_RS256, &rs256), 0);
    EXPECT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_ES256, &public_ec), 0);
    // "none" with no key clears the key and raises no error.
    EXPECT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_NONE, nullptr), 0);
    EXPECT_EQ(c->key, nullptr);
    EXPECT_EQ(jwt_checker_error(c.get()), 0);
}

TEST(CheckerConfig, ListsAreCopiedAndReplaced) {
    Checker c(jwt_checker_new());
    jwt_alg_t algs[] = {JWT_ALG_NONE, JWT_ALG_EDDSA};
    // The allowlist is copied, so changing the caller's array afterward leaves the checker's first
    // entry as JWT_ALG_NONE.
    ASSERT_EQ(jwt_checker_setalgs(c.get(), algs, 2), 0);
    algs[0] = JWT_ALG_HS256; // the checker holds its own copy
    ASSERT_EQ(c->alg_count, 2u);
    EXPECT_EQ(c->algs[0], JWT_ALG_NONE);
    // A count of 0 empties the list, and the stored pointer becomes null.
    ASSERT_EQ(jwt_checker_setalgs(c.get(), algs, 0), 0);
    EXPECT_EQ(c->alg_count, 0u);
    EXPECT_EQ(c->algs, nullptr);

    char name[] = "role";
    const char *names[] = {name, "tenant"};
    // The names themselves are copied, not only the array, so changing name afterward leaves
    // "role" in place.
    ASSERT_EQ(jwt_checker_require(c.get(), names, 2), 0);
    name[0] = 'X';
    EXPECT_STREQ(c->required[0], "role");
    ASSERT_EQ(jwt_checker_require(c.get(), names, 0), 0);
    EXPECT_EQ(c->required_count, 0u);

    ASSERT_EQ(jwt_checker_understands(c.get(), "a"), 0);
    ASSERT_EQ(jwt_checker_understands(c.get(), "b"), 0);
    // A repeated name is ignored. The understood names keep insertion order and end with a null
    // entry.
    ASSERT_EQ(jwt_checker_understands(c.get(), "a"), 0);
    ASSERT_NE(c->crit, nullptr);
    EXPECT_STREQ(c->crit[0], "a");
    EXPECT_STREQ(c->crit[1], "b");
    EXPECT_EQ(c->crit[2], nullptr);

    ASSERT_EQ(jwt_checker_expect_typ(c.get(), "JWT"), 0);
    EXPECT_STREQ(c->expect_typ, "JWT");
    ASSERT_EQ(jwt_checker_expect_typ(c.get(), nullptr), 0);
    EXPECT_EQ(c->expect_typ, nullptr);

    int ring;
    // The pinned and allowlist modes exclude each other: enabling one clears the other's field,
    // while embedded_jwk stays 1.
    ASSERT_EQ(jwt_checker_enable_embedded_jwk(c.get(), JWK_THUMBPRINT_SHA512, "tp"), 0);
    EXPECT_STREQ(c->pinned_thumbprint, "tp");
    EXPECT_EQ(c->thumbprint_hash, JWK_THUMBPRINT_SHA512);
    ASSERT_EQ(jwt_checker_enable_embedded_jwk_keyring(c.get(), JWK_THUMBPRINT_SHA384,
                                                      reinterpret_cast<jwks_t *>(&ring)),
              0);
    EXPECT_EQ(c->pinned_thumbprint, nullptr);
    EXPECT_EQ(c->allowlist, reinterpret_cast<jwks_t *>(&ring));
    ASSERT_EQ(jwt_checker_enable_embedded_jwk(c.get(), JWK_THUMBPRINT_SHA256, "tp2"), 0);
    EXPECT_EQ(c->allowlist, nullptr);
    EXPECT_EQ(c->embedded_jwk, 1);
}

TEST(CheckerConfig, ClaimExpectations) {
    Checker c(jwt_checker_new());
    // A second value replaces the first and sets the claim's flag bit.
    ASSERT_EQ(jwt_checker_claim_set(c.get(), JWT_CLAIM_AUD, "a1"), 0);
    ASSERT_EQ(jwt_checker_claim_set(c.get(), JWT_CLAIM_AUD, "a2"), 0);
    EXPECT_STREQ(jwt_checker_claim_get(c.get(), JWT_CLAIM_AUD), "a2");
    EXPECT_TRUE(c->flags & JWT_CLAIM_AUD);
    EXPECT_EQ(jwt_checker_claim_get(c.get(), JWT_CLAIM_SUB), nullptr);
    // Only "iss", "sub" and "aud" have expected texts; no message for others.
    EXPECT_EQ(jwt_checker_claim_set(c.get(), JWT_CLAIM_EXP, "1"), 1);
    EXPECT_EQ(jwt_checker_claim_set(c.get(), JWT_CLAIM_ISS, nullptr), 1);
    EXPECT_EQ(jwt_checker_claim_get(c.get(), JWT_CLAIM_JTI), nullptr);
    EXPECT_EQ(jwt_checker_claim_del(c.get(), JWT_CLAIM_NBF), 1);
    EXPECT_EQ(jwt_checker_error(c.get()), 0);
    // A value the claim layer refuses (not UTF-8) keeps the bit set.
    EXPECT_EQ(jwt_checker_claim_set(c.get(), JWT_CLAIM_SUB, "\xff"), 1);
    EXPECT_TRUE(c->flags & JWT_CLAIM_SUB);
    // Deleting aud clears both its value and its flag bit.
    EXPECT_EQ(jwt_checker_claim_del(c.get(), JWT_CLAIM_AUD), 0);
    EXPECT_FALSE(c->flags & JWT_CLAIM_AUD);
    EXPECT_EQ(jwt_checker_claim_get(c.get(), JWT_CLAIM_AUD), nullptr);
}

namespace {
// A claims callback that accepts every token.
int accept(jwt_t *, jwt_config_t *) {
    return 0;
}
// A jti judge that accepts every id.
int judge(jwt_t *, jwt_config_t *, const char *) {
    return 0;
}
} // namespace

TEST(CheckerConfig, CallbackAndContextRules) {
    Checker c(jwt_checker_new());
    int a, b;
    ASSERT_EQ(jwt_checker_setcb(c.get(), accept, &a), 0);
    EXPECT_EQ(jwt_checker_getctx(c.get()), &a);
    // A null callback with a context changes only the context.
    ASSERT_EQ(jwt_checker_setcb(c.get(), nullptr, &b), 0); // only the context changes
    EXPECT_EQ(c->cb, &accept);
    EXPECT_EQ(jwt_checker_getctx(c.get()), &b);
    ASSERT_EQ(jwt_checker_setcb(c.get(), nullptr, nullptr), 0);
    EXPECT_EQ(c->cb, nullptr);
    EXPECT_EQ(jwt_checker_getctx(c.get()), nullptr);

    ASSERT_EQ(jwt_checker_setjti(c.get(), judge, &a), 0);
    ASSERT_EQ(jwt_checker_setjti(c.get(), nullptr, &b), 0);
    EXPECT_EQ(c->jti_check_cb, &judge);
    EXPECT_EQ(c->jti_ctx, &b);
    // Clearing both and then passing a context without a judge fails, and the context stays null.
    ASSERT_EQ(jwt_checker_setjti(c.get(), nullptr, nullptr), 0);
    EXPECT_EQ(jwt_checker_setjti(c.get(), nullptr, &a), 1);
    EXPECT_EQ(jwt_checker_error(c.get()), 1);
    EXPECT_EQ(c->jti_ctx, nullptr);
}

// Lack of memory in any configuration call fails cleanly and keeps the old
// value; the sanitizer run checks that nothing leaks.
TEST(CheckerConfig, AllocationFailures) {
    // Each result is combined as "call && ok", so every call still runs after an earlier one
    // failed. Any failure must raise the checker's error.
    allocation_failure_sweep([] {
        Checker c(jwt_checker_new());
        if (!c) {
            return false;
        }
        const char *names[] = {"a", "b", "c"};
        bool ok = jwt_checker_require(c.get(), names, 3) == 0;
        ok = jwt_checker_understands(c.get(), "x") == 0 && ok;
        ok = jwt_checker_understands(c.get(), "y") == 0 && ok;
        ok = jwt_checker_expect_typ(c.get(), "JWT") == 0 && ok;
        ok = jwt_checker_setalgs(c.get(), &kHS256, 1) == 0 && ok;
        ok = jwt_checker_enable_embedded_jwk(c.get(), JWK_THUMBPRINT_SHA256, "tp") == 0 && ok;
        if (!ok) {
            EXPECT_EQ(jwt_checker_error(c.get()), 1);
        }
        // The claim layer's failure carries no message of the checker.
        return jwt_checker_claim_set(c.get(), JWT_CLAIM_ISS, "joe") == 0 && ok;
    });
}

// ---------------------------------------------------------------------------
// Compact verification
// ---------------------------------------------------------------------------

namespace {

// Each test gets a fresh checker and the signing key set, with the HS256 and P-256 keys looked up
// by kid.
class CheckerVerify : public ::testing::Test {
  protected:
    void SetUp() override {
        keys_ = sign_keys();
        c_.reset(jwt_checker_new());
        hs256_ = key_by_kid(keys_, "hs256");
        es256_ = key_by_kid(keys_, "p256");
    }
    // A compact HS256 token, with an empty claim set and an {"alg":"HS256"} header by default.
    std::string signed_token(const std::string &payload = "{}",
                             const std::string &header = R"({"alg":"HS256"})") {
        return sign_compact(header, payload, hs256_, JWT_ALG_HS256);
    }

    Jwks keys_;
    Checker c_;
    const jwk_item_t *hs256_ = nullptr;
    const jwk_item_t *es256_ = nullptr;
};

// Records what the verification callback was offered; give and give_alg replace the key when give
// is set, and answer is the callback's return value.
struct Seen {
    int calls = 0;
    const jwk_item_t *key = nullptr;
    jwt_alg_t alg = JWT_ALG_INVAL;
    const jwk_item_t *give = nullptr;
    jwt_alg_t give_alg = JWT_ALG_NONE;
    int answer = 0;
};

// Records the offered key and algorithm, substitutes give when it is set, and returns answer,
// where nonzero means refusal.
int record_and_choose(jwt_t *, jwt_config_t *config) {
    auto *seen = static_cast<Seen *>(config->ctx);
    seen->calls++;
    seen->key = config->key;
    seen->alg = config->alg;
    if (seen->give) {
        config->key = seen->give;
        config->alg = seen->give_alg;
    }
    return seen->answer;
}

} // namespace

TEST_F(CheckerVerify, UnsecuredTokenNeedsACheckerWithoutKey) {
    std::string none = unsigned_token(R"({"sub":"x"})");
    // A checker without a key accepts an unsecured token and reports one result, verified, with no
    // key.
    EXPECT_EQ(verify_msg(c_.get(), none), "");
    EXPECT_EQ(jwt_checker_sig_count(c_.get()), 1);
    EXPECT_EQ(jwt_checker_sig_verified(c_.get(), 0), 1);
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), nullptr);
    // A signed token needs a key. The failure leaves no results, and an out-of-range query gives
    // 0.
    EXPECT_EQ(verify_msg(c_.get(), signed_token()), "JWT has signature, but no key was given");
    EXPECT_EQ(jwt_checker_sig_count(c_.get()), 0);
    EXPECT_EQ(jwt_checker_sig_verified(c_.get(), 0), 0);
    // A token that says "none" yet carries a signature.
    EXPECT_EQ(verify_msg(c_.get(), none + "c2ln"), "JWT has signature block, but no alg set");
    // With a key, "none" is refused.
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_HS256, hs256_), 0);
    EXPECT_EQ(verify_msg(c_.get(), none), "Expected a signature, but JWT has none");
    // "none" in an allowlist admits it only to a checker without key.
    Checker open(jwt_checker_new());
    const jwt_alg_t only_hs[] = {JWT_ALG_HS256};
    const jwt_alg_t with_none[] = {JWT_ALG_HS256, JWT_ALG_NONE};
    ASSERT_EQ(jwt_checker_setalgs(open.get(), only_hs, 1), 0);
    // Without "none" in the allowlist, the unsecured token is refused; with it, the keyless
    // checker accepts it.
    EXPECT_EQ(verify_msg(open.get(), none), "Token rejected by \"typ\" or algorithm policy");
    ASSERT_EQ(jwt_checker_setalgs(open.get(), with_none, 2), 0);
    EXPECT_EQ(verify_msg(open.get(), none), "");
}

TEST_F(CheckerVerify, SignedTokenAndPerSignatureResults) {
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_HS256, hs256_), 0);
    std::string token = signed_token(R"({"sub":"x"})");
    EXPECT_EQ(verify_msg(c_.get(), token), "");
    EXPECT_EQ(jwt_checker_sig_count(c_.get()), 1);
    EXPECT_EQ(jwt_checker_sig_verified(c_.get(), 0), 1);
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), hs256_);
    // Indices past the count report unverified and a null key.
    EXPECT_EQ(jwt_checker_sig_verified(c_.get(), 1), 0);
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 1), nullptr);
    EXPECT_EQ(c_->sig_count, 1);
    // The next verification replaces the results, also when it fails.
    EXPECT_NE(verify_msg(c_.get(), flip_char(token, token.size() - 3)), "");
    EXPECT_EQ(jwt_checker_sig_count(c_.get()), 0);
    EXPECT_EQ(c_->sig_count, 0);
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), nullptr);
    // Even a call refused at once leaves no results of the token before.
    EXPECT_EQ(verify_msg(c_.get(), token), "");
    // A call refused before parsing also clears the earlier results.
    EXPECT_EQ(verify_msg(c_.get(), ""), "Must pass a token");
    EXPECT_EQ(jwt_checker_sig_count(c_.get()), 0);
    EXPECT_EQ(jwt_checker_sig_verified(c_.get(), 0), 0);
}

TEST_F(CheckerVerify, EachVerificationReportsItsOwnReason) {
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_HS256, hs256_), 0);
    EXPECT_EQ(verify_msg(c_.get(), "nodots"), "No dot found looking for end of header");
    EXPECT_EQ(verify_msg(c_.get(), signed_token(R"({"exp":1})")), "Failed one or more claims");
    EXPECT_EQ(verify_msg(c_.get(), signed_token()), "");
    // A successful verification resets the message to empty.
    EXPECT_STREQ(jwt_checker_error_msg(c_.get()), "");
    // A failed configuration call is not carried into the next verification.
    EXPECT_EQ(jwt_checker_understands(c_.get(), ""), 1);
    EXPECT_EQ(verify_msg(c_.get(), signed_token(R"({"nbf":99999999999})")),
              "Failed one or more claims");
}

// A key ring serves a compact token as it serves a JSON signature: the key
// its "kid" names, else the fitting keys in set order; the callback may
// still choose.
TEST_F(CheckerVerify, KeyringServesCompactTokens) {
    Jwks rfc = load_jwks("jws/keys.json");
    const jwk_item_t *rsa = key_by_kid(keys_, "rsa");
    const jwk_item_t *rfc_rsa = key_by_kid(rfc, "rsa");
    // Skipped for RS256 by its own "alg", by its type, then tried in order.
    Json rfc_pub(jwt_json_parse(public_jwk(rfc_rsa, false).c_str(), 0, nullptr));
    jwt_json_obj_set(rfc_pub.get(), "kid", jwt_json_create_str("rfc"));
    // Ring order: RSA-PSS key, P-256 key, the RFC RSA key, the test RSA key, at indices 0 to 3.
    Jwks ring = load_keys(R"({"keys":[)" + public_jwk(key_by_kid(keys_, "rsa-pss")) + "," +
                          public_jwk(es256_) + "," + json_text(rfc_pub.get()) + "," +
                          public_jwk(rsa) + "]}");
    const jwk_item_t *ring_rfc = jwks_item_get(ring.get(), 2);
    const jwk_item_t *ring_rsa = jwks_item_get(ring.get(), 3);
    ASSERT_EQ(jwt_checker_setkeyring(c_.get(), ring.get(), JWT_SIG_POLICY_ANY), 0);
    const std::string claims = R"({"sub":"x"})";
    auto rs256 = [&](const std::string &header, const jwk_item_t *signer) {
        return sign_compact(header, claims, signer, JWT_ALG_RS256);
    };

    // No kid, so the fitting keys are tried in ring order until one verifies.
    const std::string by_trial = rs256(R"({"alg":"RS256"})", rsa);
    struct Case {
        std::string token;
        const char *msg;
        const jwk_item_t *used;
    } cases[] = {
        {rs256(R"({"alg":"RS256","kid":"rsa"})", rsa), "", ring_rsa},
        {by_trial, "", ring_rsa},
        {rs256(R"({"alg":"RS256"})", rfc_rsa), "", ring_rfc},
        {rs256(R"({"alg":"RS256","kid":"rfc"})", rfc_rsa), "", ring_rfc},
        // A "kid" decides alone, even when another key would verify.
        {rs256(R"({"alg":"RS256","kid":"nobody"})", rsa),
         "No usable key in the keyring has the JWT's \"kid\"", nullptr},
        {rs256(R"({"alg":"RS256","kid":"p256"})", rsa),
         "No usable key in the keyring has the JWT's \"kid\"", nullptr},
        {flip_char(by_trial, by_trial.size() - 5), "No key in the keyring verifies the JWT",
         nullptr},
        {sign_compact(R"({"alg":"ES256"})", claims, key_by_kid(keys_, "p256"), JWT_ALG_ES256), "",
         jwks_item_get(ring.get(), 1)},
        {sign_compact(R"({"alg":"HS256"})", claims, hs256_, JWT_ALG_HS256),
         "No key in the keyring verifies the JWT", nullptr},
        // A checker that expects signatures never takes an unsecured token.
        {unsigned_token(claims), "Expected a signature, but JWT has none", nullptr},
    };
    // sig_key reports the ring's own record that verified, or null after a failure.
    for (const Case &tc : cases) {
        EXPECT_EQ(verify_msg(c_.get(), tc.token), tc.msg) << tc.token;
        EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), tc.used) << tc.token;
    }

    // The callback sees the key of the "kid" and may choose another, which
    // must pass the key choice check.
    Seen seen;
    ASSERT_EQ(jwt_checker_setcb(c_.get(), record_and_choose, &seen), 0);
    // A kid hands its key to the callback, while a token without kid offers no key and alg none.
    EXPECT_EQ(verify_msg(c_.get(), cases[0].token), "");
    EXPECT_EQ(seen.key, ring_rsa);
    EXPECT_EQ(seen.alg, JWT_ALG_RS256);
    EXPECT_EQ(verify_msg(c_.get(), by_trial), "");
    EXPECT_EQ(seen.key, nullptr);
    EXPECT_EQ(seen.alg, JWT_ALG_NONE);
    seen.give = hs256_;
    seen.give_alg = JWT_ALG_HS256;
    // The header names the RSA key, but the callback substitutes the HS256 key, which passes the
    // key choice check and verifies.
    std::string hs = signed_token(claims, R"({"alg":"HS256","kid":"rsa"})");
    EXPECT_EQ(verify_msg(c_.get(), hs), "");
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), hs256_);
    seen.give = es256_;
    // An EC key for HS256 fails the key choice check after the callback.
    EXPECT_EQ(verify_msg(c_.get(), hs), "Key type does not match algorithm");
    seen.give = nullptr;
    // Any nonzero answer refuses the token.
    seen.answer = 7;
    EXPECT_EQ(verify_msg(c_.get(), cases[0].token), "User callback returned error");
}

TEST_F(CheckerVerify, OrderOfTheCompactSteps) {
    Seen seen;
    ASSERT_EQ(jwt_checker_setcb(c_.get(), record_and_choose, &seen), 0);
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_HS256, hs256_), 0);
    // Parse errors come first: the callback never sees the token.
    EXPECT_EQ(verify_msg(c_.get(), b64u(R"({"alg":"HS256"})") + ".e30"),
              "No dot found looking for end of payload");
    EXPECT_EQ(seen.calls, 0);
    // The callback runs before "crit" is judged, and sees the configured key.
    std::string crit = signed_token("{}", R"({"alg":"HS256","crit":["x"],"x":1})");
    // The callback runs once and sees the configured key before the unknown "x" in "crit" is
    // refused.
    EXPECT_EQ(verify_msg(c_.get(), crit), "Unsupported critical header: \"x\"");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.key, hs256_);
    EXPECT_EQ(seen.alg, JWT_ALG_HS256);
    ASSERT_EQ(jwt_checker_understands(c_.get(), "x"), 0);
    EXPECT_EQ(verify_msg(c_.get(), crit), "");
    // The callback's refusal comes before "crit".
    seen.answer = 1;
    EXPECT_EQ(verify_msg(c_.get(), signed_token("{}", R"({"alg":"HS256","crit":["y"],"y":1})")),
              "User callback returned error");
}

TEST_F(CheckerVerify, EmbeddedKeyTrust) {
    const jwk_item_t *ed = key_by_kid(keys_, "ed25519");
    std::string pub = public_jwk(ed);
    Jwks pub_set = load_keys(pub);
    // The SHA-256 thumbprint of the signer's public key, pinned below.
    Text tp(jwks_item_thumbprint(jwks_item_get(pub_set.get(), 0), JWK_THUMBPRINT_SHA256));
    ASSERT_TRUE(tp);
    std::string with_jwk = R"({"alg":"EdDSA","jwk":)" + pub + "}";
    std::string token = sign_compact(with_jwk, R"({"sub":"x"})", ed, JWT_ALG_EDDSA);

    // Without trust configured the embedded key is ignored.
    EXPECT_EQ(verify_msg(c_.get(), token), "JWT has signature, but no key was given");

    Seen seen;
    ASSERT_EQ(jwt_checker_setcb(c_.get(), record_and_choose, &seen), 0);
    ASSERT_EQ(jwt_checker_enable_embedded_jwk(c_.get(), JWK_THUMBPRINT_SHA256, tp.get()), 0);
    // The embedded key verifies the token and is the key offered to the callback. The checker
    // holds it in embedded_jwks.
    EXPECT_EQ(verify_msg(c_.get(), token), "");
    EXPECT_EQ(seen.alg, JWT_ALG_EDDSA);
    const jwk_item_t *used = jwt_checker_sig_key(c_.get(), 0);
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used, seen.key);
    EXPECT_EQ(used, jwks_item_get(c_->embedded_jwks, 0)); // owned by the checker
    EXPECT_EQ(jwks_item_kty(used), JWK_KTY_OKP);

    // Another key, or none at all, is refused before the callback runs.
    const jwk_item_t *other = key_by_kid(keys_, "ed448");
    std::string foreign = sign_compact(R"({"alg":"EdDSA","jwk":)" + public_jwk(other) + "}", "{}",
                                       other, JWT_ALG_EDDSA);
    seen.calls = 0;
    // Another key, a header without "jwk", or a non-object "jwk" are all refused before the
    // callback, and no embedded key is kept.
    for (const std::string &t :
         {foreign, sign_compact(R"({"alg":"EdDSA"})", "{}", ed, JWT_ALG_EDDSA),
          sign_compact(R"({"alg":"EdDSA","jwk":"x"})", "{}", ed, JWT_ALG_EDDSA)}) {
        EXPECT_EQ(verify_msg(c_.get(), t), "Embedded JWK is missing or not confirmed");
        EXPECT_EQ(c_->embedded_jwks, nullptr);
    }
    EXPECT_EQ(seen.calls, 0);

    // By allowlist: the thumbprint of some key of the set, under its digest.
    ASSERT_EQ(jwt_checker_enable_embedded_jwk_keyring(c_.get(), JWK_THUMBPRINT_SHA384, keys_.get()),
              0);
    EXPECT_EQ(verify_msg(c_.get(), token), "");
    EXPECT_EQ(verify_msg(c_.get(), foreign), "");
    Jwks stranger = load_keys(
        R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})");
    // A set whose only key is not the signer's confirms nothing.
    ASSERT_EQ(
        jwt_checker_enable_embedded_jwk_keyring(c_.get(), JWK_THUMBPRINT_SHA256, stranger.get()),
        0);
    EXPECT_EQ(verify_msg(c_.get(), token), "Embedded JWK is missing or not confirmed");
}

TEST_F(CheckerVerify, AllocationFailureSweep) {
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_ES256, es256_), 0);
    std::string token = sign_compact(R"({"alg":"ES256","typ":"JWT"})",
                                     R"({"sub":"x","aud":["a","b"]})", es256_, JWT_ALG_ES256);
    // The token's aud array contains "b", so the expectation holds whenever memory suffices.
    ASSERT_EQ(jwt_checker_claim_set(c_.get(), JWT_CLAIM_AUD, "b"), 0);
    std::set<std::string> seen;
    // Each attempt's return code must equal the error flag, and every message seen is collected.
    allocation_failure_sweep([&] {
        int rc = jwt_checker_verify(c_.get(), token.c_str());
        EXPECT_EQ(rc, jwt_checker_error(c_.get()));
        seen.insert(jwt_checker_error_msg(c_.get()));
        return rc == 0;
    });
    // At least one forced failure must surface as the allocation message.
    EXPECT_TRUE(seen.count("Error allocating memory"));
    // No "Could not allocate JWT object": verification keeps the token on
    // the stack. No "Error parsing header": the parts of a token this small are decoded
    // without allocating, and a parse that runs out of memory is left to
    // jansson, which starts again.
}
