// The rules every signature must pass whatever its serialization: the
// application's and the key's algorithm, the curve an algorithm is bound to,
// keys in error, claims of unencoded payloads, integrity-protected "crit" and
// "b64", the exact length of RSA signatures, and the work one token may cost.
#include "verify-fixtures.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace qtest;

namespace {

constexpr char kPayload[] = R"({"sub":"x"})";
constexpr char kNoneVerified[] = "Signature policy not met (0 of 1 verified)";
constexpr char kNoKidKey[] = "No usable key in the keyring has the JWT's \"kid\"";
constexpr char kNoRingKey[] = "No key in the keyring verifies the JWT";

// A key set holding one copy of |key|'s document with the members in
// |drop| removed and |extra| ("name":value pairs, comma-separated) added.
Jwks variant(const jwk_item_t *key, std::initializer_list<const char *> drop,
             const std::string &extra = "") {
    Json copy(jwt_json_clone(key->json));
    for (const char *name : drop) {
        jwt_json_obj_del(copy.get(), name);
    }
    std::string text = json_text(copy.get());
    if (!extra.empty()) {
        text = text.substr(0, text.size() - 1) + "," + extra + "}";
    }
    return Jwks(jwks_create(text.c_str()));
}

// A signature made by the backend itself, which leaves the pairing of key
// and algorithm to its callers: what a signer elsewhere could produce.
std::string backend_signature(const std::string &input, const jwk_item_t *key, jwt_alg_t alg) {
    quillon::TokenPtr jwt(jwt_new());
    jwt->key = key;
    jwt->alg = alg;
    char *sig = nullptr;
    unsigned int len = 0;
    if (jwt_openssl_ops.sign_sha_pem(jwt.get(), &sig, &len, input.c_str(),
                                     static_cast<unsigned int>(input.size())) != 0) {
        ADD_FAILURE() << "backend signing failed: " << jwt->error_msg;
        return "";
    }
    Text owned(sig);
    return b64u(std::string(sig, len));
}

// One token in the three forms; an empty expected message means accepted,
// a null one that the form does not apply.
struct Forms {
    const char *compact;
    const char *json; // flattened and general alike
};

class VerifyRules : public ::testing::Test {
  protected:
    void SetUp() override {
        keys_ = sign_keys();
        payload_ = b64u(kPayload);
    }
    const jwk_item_t *key(const char *kid) { return key_by_kid(keys_, kid); }

    // Checks |header| signed with |sig_of| (over each form's signing input)
    // in every form that has an expected message.
    void expect_forms(jwt_checker_t *c, const std::string &header,
                      const std::function<std::string(const std::string &)> &sig_of, Forms want,
                      const std::string &unprotected = "") {
        std::string head = b64u(header);
        std::string sig = sig_of(head + "." + payload_);
        if (want.compact) {
            EXPECT_EQ(verify_msg(c, head + "." + payload_ + "." + sig), want.compact)
                << "compact " << header;
        }
        if (want.json) {
            std::string one = entry_signed(head, sig, unprotected);
            EXPECT_EQ(verify_msg(c, flattened(payload_, one)), want.json) << "flattened " << header;
            EXPECT_EQ(verify_msg(c, general(payload_, one)), want.json) << "general " << header;
        }
    }
    std::function<std::string(const std::string &)> core(const jwk_item_t *k, jwt_alg_t alg) {
        return [k, alg](const std::string &input) { return core_signature(input, k, alg); };
    }
    std::function<std::string(const std::string &)> backend(const jwk_item_t *k, jwt_alg_t alg) {
        return [k, alg](const std::string &input) { return backend_signature(input, k, alg); };
    }

    Jwks keys_;
    std::string payload_;
};

} // namespace

// The checker's algorithm and a key's own "alg" hold for JSON signatures as
// they hold for compact tokens; an entry that differs stays unverified.
TEST_F(VerifyRules, ApplicationAndKeyAlgorithms) {
    Jwks rsa = variant(key("rsa"), {"alg"});
    Jwks oct = variant(key("hs256"), {"alg"});
    const jwk_item_t *rsa_any = jwks_item_get(rsa.get(), 0);
    const jwk_item_t *oct_any = jwks_item_get(oct.get(), 0);
    struct Case {
        jwt_alg_t checker_alg;
        const jwk_item_t *checker_key;
        const char *header;
        jwt_alg_t alg;
        Forms want;
    } cases[] = {
        // The checker's algorithm, the key without one.
        {JWT_ALG_RS256, rsa_any, R"({"alg":"RS256"})", JWT_ALG_RS256, {"", ""}},
        {JWT_ALG_RS256,
         rsa_any,
         R"({"alg":"PS256"})",
         JWT_ALG_PS256,
         {"Config alg does not match JWT", kNoneVerified}},
        {JWT_ALG_RS256,
         rsa_any,
         R"({"alg":"RS512"})",
         JWT_ALG_RS512,
         {"Config alg does not match JWT", kNoneVerified}},
        {JWT_ALG_HS256,
         oct_any,
         R"({"alg":"HS512"})",
         JWT_ALG_HS512,
         {"Config alg does not match JWT", kNoneVerified}},
        // The key's own "alg", the checker without one.
        {JWT_ALG_NONE, key("rsa"), R"({"alg":"RS256"})", JWT_ALG_RS256, {"", ""}},
        {JWT_ALG_NONE,
         key("rsa"),
         R"({"alg":"PS256"})",
         JWT_ALG_PS256,
         {"Key alg does not match JWT", kNoneVerified}},
        {JWT_ALG_NONE,
         key("hs256"),
         R"({"alg":"HS384"})",
         JWT_ALG_HS384,
         {"Key alg does not match JWT", kNoneVerified}},
    };
    for (const Case &tc : cases) {
        Checker c(jwt_checker_new());
        ASSERT_EQ(jwt_checker_setkey(c.get(), tc.checker_alg, tc.checker_key), 0);
        const jwk_item_t *signer = tc.checker_key;
        expect_forms(c.get(), tc.header, core(signer, tc.alg), tc.want);
    }

    // A key found by "kid", or tried from the ring, must allow the token's
    // algorithm by its own "alg"; a later key of the same "kid" that does is
    // used.
    Jwks ring = load_keys(R"({"keys":[)" + public_jwk(key("rsa")) + "," +
                          public_jwk(key("rsa")).replace(0, 1, R"({"kid":"rsa2",)") + "]}");
    Jwks same_kid = load_keys(R"({"keys":[)" + public_jwk(key("rsa")) + "," +
                              public_jwk(key("rsa"), false) + "]}");
    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkeyring(c.get(), ring.get(), JWT_SIG_POLICY_ANY), 0);
    expect_forms(c.get(), R"({"alg":"PS256","kid":"rsa"})", core(rsa_any, JWT_ALG_PS256),
                 {kNoKidKey, kNoneVerified});
    expect_forms(c.get(), R"({"alg":"PS256"})", core(rsa_any, JWT_ALG_PS256),
                 {kNoRingKey, kNoneVerified});
    expect_forms(c.get(), R"({"alg":"RS256","kid":"rsa"})", core(rsa_any, JWT_ALG_RS256), {"", ""});
    ASSERT_EQ(jwt_checker_setkeyring(c.get(), same_kid.get(), JWT_SIG_POLICY_ANY), 0);
    expect_forms(c.get(), R"({"alg":"PS256","kid":"rsa"})", core(rsa_any, JWT_ALG_PS256), {"", ""});
    EXPECT_EQ(jwt_checker_sig_key(c.get(), 0), jwks_item_get(same_kid.get(), 1));
}

// ES256 only with P-256, ES384 with P-384, ES512 with P-521, ES256K with
// secp256k1, EdDSA with Ed25519 or Ed448 (RFC 7518 section 3.4, RFC 8037).
TEST_F(VerifyRules, AlgorithmsAreBoundToTheirCurves) {
    struct Pair {
        const char *kid;
        jwt_alg_t alg;
    } refused[] = {
        {"p256", JWT_ALG_ES384},   {"p256", JWT_ALG_ES512}, {"p256", JWT_ALG_ES256K},
        {"p384", JWT_ALG_ES256},   {"p521", JWT_ALG_ES256}, {"secp256k1", JWT_ALG_ES256},
        {"x25519", JWT_ALG_EDDSA}, {"x448", JWT_ALG_EDDSA}, {"ed25519", JWT_ALG_ES256},
    };
    for (const Pair &p : refused) {
        SCOPED_TRACE(std::string(p.kid) + " " + jwt_alg_str(p.alg));
        // Keys whose own "alg" would refuse the pair anyway are tried
        // without it.
        Jwks bare = variant(key(p.kid), {"alg"});
        const jwk_item_t *k = jwks_item_get(bare.get(), 0);
        Builder b(jwt_builder_new());
        EXPECT_EQ(jwt_builder_setkey(b.get(), p.alg, k), 1);
        EXPECT_STREQ(jwt_builder_error_msg(b.get()), "Key type does not match algorithm");
        EXPECT_EQ(jwt_builder_add_signature(b.get(), p.alg, k), nullptr);
        Checker c(jwt_checker_new());
        EXPECT_EQ(jwt_checker_setkey(c.get(), p.alg, k), 1);
        EXPECT_STREQ(jwt_checker_error_msg(c.get()), "Key type does not match algorithm");
    }
    // Signatures a signer elsewhere made on the wrong curve: valid ECDSA, yet
    // no key of the ring is tried on them, by "kid" or without.
    for (const Pair &p : {Pair{"p256", JWT_ALG_ES512}, Pair{"p521", JWT_ALG_ES256},
                          Pair{"secp256k1", JWT_ALG_ES256}, Pair{"p256", JWT_ALG_ES256K}}) {
        SCOPED_TRACE(std::string(p.kid) + " " + jwt_alg_str(p.alg));
        Jwks ring = variant(key(p.kid), {"alg", "d"});
        Checker c(jwt_checker_new());
        ASSERT_EQ(jwt_checker_setkeyring(c.get(), ring.get(), JWT_SIG_POLICY_ANY), 0);
        std::string alg = jwt_alg_str(p.alg);
        expect_forms(c.get(), R"({"alg":")" + alg + R"(","kid":")" + p.kid + "\"}",
                     backend(key(p.kid), p.alg), {kNoKidKey, kNoneVerified});
        expect_forms(c.get(), R"({"alg":")" + alg + "\"}", backend(key(p.kid), p.alg),
                     {kNoRingKey, kNoneVerified});
        // The key's own algorithm still verifies.
        jwt_alg_t own = jwks_item_alg(key(p.kid));
        expect_forms(c.get(), R"({"alg":")" + std::string(jwt_alg_str(own)) + "\"}",
                     core(key(p.kid), own), {"", ""});
    }
}

// A key item whose loading failed is never set, tried from a ring or trusted
// through an allow-list.
TEST_F(VerifyRules, KeysInErrorAreNeverUsed) {
    const std::string secret = R"("k":"c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTMyYnl0ZXM")";
    // Two items in error, the first with the "kid" of the good third.
    const std::string text = R"({"keys":[{"kty":"oct","kid":"k","alg":"HS256","x5c":7,)" + secret +
                             R"(},{"kty":"oct","alg":7,)" + secret +
                             R"(},{"kty":"oct","kid":"k",)" + secret + "}]}";
    Jwks bad(jwks_create(text.c_str()));
    Json unsafe(jwt_json_clone(key("rsa")->json));
    jwt_json_obj_set(unsafe.get(), "e", jwt_json_create_str("AQ"));
    Jwks unsafe_set(jwks_create(json_text(unsafe.get()).c_str()));
    const jwk_item_t *bad_x5c = jwks_item_get(bad.get(), 0);
    const jwk_item_t *bad_alg = jwks_item_get(bad.get(), 1);
    const jwk_item_t *good = jwks_item_get(bad.get(), 2);
    const jwk_item_t *bad_rsa = jwks_item_get(unsafe_set.get(), 0);
    ASSERT_EQ(jwks_error_any(bad.get()), 2);
    struct Case {
        const jwk_item_t *item;
        jwt_alg_t alg;
        const char *message;
    } cases[] = {
        {bad_x5c, JWT_ALG_HS256, "Key item is in error: Invalid JWK: \"x5c\" is not an array"},
        {bad_alg, JWT_ALG_HS256, "Key item is in error: Invalid alg type"},
        {bad_alg, JWT_ALG_HS512, "Key item is in error: Invalid alg type"},
        {bad_rsa, JWT_ALG_RS256,
         "Key item is in error: Unsafe RSA key: public exponent must be odd and greater than 1"},
    };
    for (const Case &tc : cases) {
        Builder b(jwt_builder_new());
        EXPECT_EQ(jwt_builder_setkey(b.get(), tc.alg, tc.item), 1);
        EXPECT_STREQ(jwt_builder_error_msg(b.get()), tc.message);
        Checker c(jwt_checker_new());
        EXPECT_EQ(jwt_checker_setkey(c.get(), tc.alg, tc.item), 1);
        EXPECT_STREQ(jwt_checker_error_msg(c.get()), tc.message);
    }

    // In a ring, the item in error is passed over: by "kid" the next item of
    // that "kid" serves; without one only the good item verifies.
    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkeyring(c.get(), bad.get(), JWT_SIG_POLICY_ANY), 0);
    struct Signed {
        const char *header;
        const char *without_good; // the compact form's message once it is gone
        std::string sig;
    } made[] = {{R"({"alg":"HS256","kid":"k"})", kNoKidKey, ""},
                {R"({"alg":"HS512"})", kNoRingKey, ""}};
    for (Signed &m : made) {
        jwt_alg_t alg = std::strstr(m.header, "HS512") ? JWT_ALG_HS512 : JWT_ALG_HS256;
        m.sig = core_signature(b64u(m.header) + "." + payload_, good, alg);
        expect_forms(c.get(), m.header, [&](const std::string &) { return m.sig; }, {"", ""});
        EXPECT_EQ(jwt_checker_sig_key(c.get(), 0), good) << m.header;
    }
    jwks_item_free(bad.get(), 2);
    for (const Signed &m : made) {
        expect_forms(c.get(), m.header, [&](const std::string &) { return m.sig; },
                     {m.without_good, kNoneVerified});
    }

    // An allow-list item in error confirms no embedded key.
    const jwk_item_t *ec = key("p256");
    std::string header = R"({"alg":"ES256","jwk":)" + public_jwk(ec) + "}";
    Jwks listed = variant(ec, {"d"});
    Jwks listed_bad = variant(ec, {"d"}, R"("x5c":7)");
    ASSERT_EQ(jwks_error_any(listed_bad.get()), 1);
    for (auto [allow, want] :
         {std::pair{listed.get(), ""},
          std::pair{listed_bad.get(), "Embedded JWK is missing or not confirmed"}}) {
        Checker e(jwt_checker_new());
        ASSERT_EQ(jwt_checker_enable_embedded_jwk_keyring(e.get(), JWK_THUMBPRINT_SHA256, allow),
                  0);
        expect_forms(e.get(), header, core(ec, JWT_ALG_ES256), {want, nullptr});
    }
}

// RFC 7797: an unencoded payload that is a JSON object has its claims judged
// as an encoded one; any other payload has no claims, so every expectation
// fails it and a checker without expectations accepts it.
TEST_F(VerifyRules, UnencodedPayloadsKeepTheClaimChecks) {
    const jwk_item_t *hs = key("hs256");
    const char *kSub[] = {"sub"};
    using Setup = std::function<void(jwt_checker_t *)>;
    Setup nothing = [](jwt_checker_t *) {};
    Setup iss = [](jwt_checker_t *c) {
        ASSERT_EQ(jwt_checker_claim_set(c, JWT_CLAIM_ISS, "a"), 0);
    };
    Setup aud = [](jwt_checker_t *c) {
        ASSERT_EQ(jwt_checker_claim_set(c, JWT_CLAIM_AUD, "a"), 0);
    };
    Setup sub = [&](jwt_checker_t *c) { ASSERT_EQ(jwt_checker_require(c, kSub, 1), 0); };
    Setup iss_sub = [&](jwt_checker_t *c) {
        iss(c);
        sub(c);
    };
    struct Case {
        std::string raw;
        Setup setup;
        const char *want;
    } cases[] = {
        // No JSON: no claims.
        {"$.02", nothing, ""},
        {"$.02", iss, "Failed one or more claims"},
        {"$.02", aud, "Failed one or more claims"},
        {"$.02", sub, "Required claim \"sub\" is missing"},
        {" [1,2]", nothing, ""},
        {"\"exp\"", iss, "Failed one or more claims"},
        // A JSON object: its claims, judged in full.
        {R"({"exp":1})", nothing, "Failed one or more claims"},
        {R"( {"nbf":99999999999})", nothing, "Failed one or more claims"},
        {R"({"iss":"b","sub":"s"})", iss_sub, "Failed one or more claims"},
        {R"({"iss":"a"})", iss_sub, "Required claim \"sub\" is missing"},
        {R"({"iss":"a","sub":"s.t"})", iss_sub, ""},
        // Read as strictly as an encoded payload.
        {R"({"exp":1,"exp":1})", nothing, "Error parsing payload"},
        {"{not json", nothing, "Error parsing payload"},
    };
    const std::string head = b64u(R"({"alg":"HS256","b64":false,"crit":["b64"]})");
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.raw);
        Checker c(jwt_checker_new());
        ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_HS256, hs), 0);
        tc.setup(c.get());
        std::string sig = core_signature(head + "." + tc.raw, hs, JWT_ALG_HS256);
        EXPECT_EQ(verify_msg(c.get(), head + "." + tc.raw + "." + sig), tc.want);
        EXPECT_EQ(verify_msg(c.get(), unencoded_json(head, tc.raw, sig, false)), tc.want);
        EXPECT_EQ(verify_msg(c.get(), unencoded_json(head, tc.raw, sig, true)), tc.want);
        // Detached, the payload given apart.
        std::string detached = head + ".." + sig;
        EXPECT_EQ(jwt_checker_verify_detached(
                      c.get(), detached.c_str(),
                      reinterpret_cast<const unsigned char *>(tc.raw.data()), tc.raw.size()),
                  tc.want[0] ? 1 : 0);
        EXPECT_STREQ(jwt_checker_error_msg(c.get()), tc.want);
    }
}

// "crit" and "b64" count only when integrity protected (RFC 7515 section
// 4.1.11, RFC 7797 section 3).
TEST_F(VerifyRules, CritAndB64MustBeProtected) {
    const jwk_item_t *hs = key("hs256");
    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_HS256, hs), 0);
    ASSERT_EQ(jwt_checker_understands(c.get(), "x"), 0);
    const char kRefused[] = "JWS unprotected header is invalid or overlaps";
    struct Case {
        const char *unprotected;
        const char *want;
    } cases[] = {
        {R"({"kid":"x"})", ""},
        {R"({"crit":["x"],"x":1})", kRefused},
        {R"({"crit":["b64"]})", kRefused},
        {R"({"b64":false})", kRefused},
        {R"({"b64":true})", kRefused},
        {R"({"crit":7})", kRefused},
    };
    for (const Case &tc : cases) {
        expect_forms(c.get(), R"({"alg":"HS256"})", core(hs, JWT_ALG_HS256), {nullptr, tc.want},
                     tc.unprotected);
    }

    // The builder writes no signature its checker would refuse.
    struct BuildCase {
        bool b64;
        const char *member;
        const char *json;
        bool protected_;
        const char *want; // null: written
    } builds[] = {
        {true, "kid", R"("x")", false, nullptr},
        {true, "crit", R"(["x"])", false, "\"crit\" and \"b64\" must be in the protected header"},
        {true, "b64", "false", false, "\"crit\" and \"b64\" must be in the protected header"},
        {true, "b64", "true", true, nullptr},
        {true, "b64", "false", true, "\"b64\":false requires \"b64\" in \"crit\" (RFC 7797)"},
        {true, "b64", "0", true, "\"b64\" header must be a boolean"},
        {false, "b64", "true", true, "\"b64\" must be the same for every signature"},
    };
    for (int format : {JWT_FORMAT_FLATTENED, JWT_FORMAT_GENERAL}) {
        for (const BuildCase &tc : builds) {
            SCOPED_TRACE(std::string(tc.member) + " " + tc.json);
            Builder b(jwt_builder_new());
            ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_HS256, hs), 0);
            ASSERT_EQ(jwt_builder_set_format(b.get(), format), 0);
            if (!tc.b64) {
                ASSERT_EQ(jwt_builder_setb64(b.get(), 0), 0);
                ASSERT_EQ(jwt_builder_setpayload(b.get(), "$.02", 4), 0);
            }
            jwt_signature_t *sig = jwt_signature_first(b.get());
            ASSERT_EQ(tc.protected_ ? jwt_signature_add_protected_json(sig, tc.member, tc.json)
                                    : jwt_signature_add_header_json(sig, tc.member, tc.json),
                      0);
            Text token(jwt_builder_generate(b.get()));
            if (!tc.want) {
                ASSERT_NE(token, nullptr) << jwt_builder_error_msg(b.get());
                EXPECT_EQ(verify_msg(c.get(), token.get()), "");
            } else {
                EXPECT_EQ(token, nullptr);
                EXPECT_STREQ(jwt_builder_error_msg(b.get()), tc.want);
            }
        }
    }
}

// RFC 8017 sections 8.1.2 and 8.2.2: an RSA signature has the modulus's
// length exactly, so one signature has one text. OpenSSL alone would take a
// PSS signature with its leading zero byte left out.
TEST_F(VerifyRules, RsaSignaturesHaveTheModulusLength) {
    const jwk_item_t *rsa = key("rsa");
    const std::string head = b64u(R"({"alg":"PS256"})");
    const std::string input = head + "." + payload_;
    // PSS signatures are randomized: sign until one starts with a zero byte
    // (one in 256 does).
    std::string raw;
    for (int i = 0; i < 20000 && (raw.empty() || raw[0] != '\0'); i++) {
        quillon::TokenPtr jwt(jwt_new());
        jwt->key = rsa;
        jwt->alg = JWT_ALG_PS256;
        char *sig = nullptr;
        unsigned int len = 0;
        ASSERT_EQ(
            jwt_sign(jwt.get(), &sig, &len, input.c_str(), static_cast<unsigned int>(input.size())),
            0);
        raw.assign(sig, len);
        __jwt_freemem(sig);
    }
    ASSERT_EQ(raw.size(), 256u);
    ASSERT_EQ(raw[0], '\0');
    Checker c(jwt_checker_new());
    Jwks pss = variant(rsa, {"alg"}, R"("alg":"PS256")");
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_NONE, jwks_item_get(pss.get(), 0)), 0);
    const char kFailed[] = "JWT[OpenSSL]: Failed to verify signature";
    struct Case {
        std::string sig;
        const char *compact;
        const char *json;
    } cases[] = {
        {raw, "", ""},
        {raw.substr(1), kFailed, kNoneVerified},
        {std::string(1, '\0') + raw, kFailed, kNoneVerified},
        {raw.substr(1) + std::string(1, '\0'), kFailed, kNoneVerified},
    };
    for (const Case &tc : cases) {
        std::string sig = b64u(tc.sig);
        expect_forms(c.get(), R"({"alg":"PS256"})", [&](const std::string &) { return sig; },
                     {tc.compact, tc.json});
    }
}

namespace {

std::atomic<int> g_macs{0};

int counting_hmac(jwt_t *token, char **sig, unsigned int *sig_len, const char *input,
                  unsigned int input_len) {
    g_macs++;
    return jwt_openssl_ops.sign_sha_hmac(token, sig, sig_len, input, input_len);
}

// Counts, for one scope, the MACs made with "oct" keys: one per HMAC
// signature tried.
class CountingMacs {
  public:
    CountingMacs() : saved_(jwt_ops), table_(jwt_openssl_ops) {
        table_.sign_sha_hmac = counting_hmac;
        jwt_ops = &table_;
        g_macs = 0;
    }
    CountingMacs(const CountingMacs &) = delete;
    CountingMacs &operator=(const CountingMacs &) = delete;
    ~CountingMacs() { jwt_ops = saved_; }
    int count() const { return g_macs; }

  private:
    const jwt_crypto_ops_t *saved_;
    jwt_crypto_ops_t table_;
};

std::string secret_of(int i) {
    return b64u(std::string(32, static_cast<char>('a' + i)));
}

// |count| "oct" keys with "kid" k0, k1, ... and no "alg".
std::string oct_ring(int count) {
    std::string text = R"({"keys":[)";
    for (int i = 0; i < count; i++) {
        text += std::string(i ? "," : "") + R"({"kty":"oct","kid":"k)" + std::to_string(i) +
                R"(","k":")" + secret_of(i) + "\"}";
    }
    return text + "]}";
}

} // namespace

// A token's work is bounded: a general one has at most 100 entries, each
// tried with the one key its "kid" names, and the key ring walked for at most
// 8 entries without "kid"; a compact one is tried with its "kid" or walks the
// ring once, after its claims passed. The counts are of verifications tried,
// not of time.
TEST_F(VerifyRules, WorkPerTokenIsBounded) {
    Jwks ring = load_keys(oct_ring(20));
    const std::string bogus = std::string(43, 'A');
    auto many = [&](int n, const std::string &header) {
        std::string one = entry_signed(b64u(header), bogus);
        std::string entries = one;
        for (int i = 1; i < n; i++) {
            entries += "," + one;
        }
        return general(payload_, entries);
    };
    struct Case {
        int entries;
        const char *header;
        int macs;
        std::string want;
    } cases[] = {
        {101, R"({"alg":"HS256"})", 0, "JWS JSON Serialization has more than 100 signatures"},
        {100, R"({"alg":"HS256"})", 8 * 20, "Signature policy not met (0 of 100 verified)"},
        {100, R"({"alg":"HS256","kid":"k7"})", 100, "Signature policy not met (0 of 100 verified)"},
        {100, R"({"alg":"HS256","kid":"k99"})", 0, "Signature policy not met (0 of 100 verified)"},
        {100, R"({"alg":"ES256"})", 0, "Signature policy not met (0 of 100 verified)"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.header);
        Checker c(jwt_checker_new());
        ASSERT_EQ(jwt_checker_setkeyring(c.get(), ring.get(), JWT_SIG_POLICY_ANY), 0);
        CountingMacs macs;
        EXPECT_EQ(verify_msg(c.get(), many(tc.entries, tc.header)), tc.want);
        EXPECT_EQ(macs.count(), tc.macs);
    }
    struct CompactCase {
        const char *header;
        const char *payload;
        int macs;
        const char *want;
    } compact_cases[] = {
        {R"({"alg":"HS256"})", kPayload, 20, kNoRingKey},
        {R"({"alg":"HS256","kid":"k7"})", kPayload, 1, "HMAC signature does not verify"},
        {R"({"alg":"HS256","kid":"k99"})", kPayload, 0, kNoKidKey},
        {R"({"alg":"ES256"})", kPayload, 0, kNoRingKey},
        {R"({"alg":"HS256"})", R"({"exp":1})", 0, "Failed one or more claims"},
    };
    for (const CompactCase &tc : compact_cases) {
        SCOPED_TRACE(std::string(tc.header) + tc.payload);
        Checker c(jwt_checker_new());
        ASSERT_EQ(jwt_checker_setkeyring(c.get(), ring.get(), JWT_SIG_POLICY_ANY), 0);
        CountingMacs macs;
        EXPECT_EQ(verify_msg(c.get(), compact(tc.header, tc.payload, bogus)), tc.want);
        EXPECT_EQ(macs.count(), tc.macs);
    }
    // One key: one verification per entry.
    Checker one(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkey(one.get(), JWT_ALG_HS256, jwks_item_get(ring.get(), 3)), 0);
    {
        CountingMacs macs;
        EXPECT_EQ(verify_msg(one.get(), many(100, R"({"alg":"HS256"})")),
                  "Signature policy not met (0 of 100 verified)");
        EXPECT_EQ(macs.count(), 100);
    }

    // Real signatures without "kid": eight entries get the walk, a ninth
    // stays unverified.
    Checker all(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkeyring(all.get(), ring.get(), JWT_SIG_POLICY_ALL), 0);
    std::string entries;
    for (int i = 0; i < 9; i++) {
        entries += std::string(i ? "," : "") +
                   entry(R"({"alg":"HS256","n":)" + std::to_string(i) + "}", payload_,
                         jwks_item_get(ring.get(), i), JWT_ALG_HS256);
    }
    CountingMacs macs;
    EXPECT_EQ(verify_msg(all.get(), general(payload_, entries)),
              "Signature policy not met (8 of 9 verified)");
    EXPECT_EQ(macs.count(), 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8);
    for (unsigned i = 0; i < 8; i++) {
        EXPECT_EQ(jwt_checker_sig_key(all.get(), i), jwks_item_get(ring.get(), i));
    }
}

// Large sets are searched through sorted indexes that give what a walk of
// the list gives: the first match in list order, items in error never found
// by thumbprint, and every change of the items seen.
TEST(KeySetIndex, LookupsKeepTheListsAnswers) {
    Jwks set = load_keys(oct_ring(40));
    // A second "k5" and an item without "kid", both later in the list.
    ASSERT_EQ(jwks_load(set.get(), (R"({"keys":[{"kty":"oct","kid":"k5","k":")" + secret_of(41) +
                                    R"("},{"kty":"oct","k":")" + secret_of(42) + "\"}]}")
                                       .c_str()),
              set.get());
    ASSERT_EQ(jwks_item_count(set.get()), 42u);
    for (size_t i = 0; i < 40; i++) {
        std::string kid = "k" + std::to_string(i);
        EXPECT_EQ(jwks_find_bykid(set.get(), kid.c_str()), jwks_item_get(set.get(), i)) << kid;
    }
    EXPECT_EQ(jwks_find_bykid(set.get(), "k"), nullptr);
    EXPECT_EQ(jwks_find_bykid(set.get(), "k40"), nullptr);
    const jwk_item_t *second = jwks_item_get(set.get(), 40);
    ASSERT_EQ(jwks_item_free(set.get(), 5), 1);
    EXPECT_EQ(jwks_find_bykid(set.get(), "k5"), second);

    for (size_t i = 0; i < jwks_item_count(set.get()); i++) {
        const jwk_item_t *item = jwks_item_get(set.get(), i);
        Text thumb(jwks_item_thumbprint(item, JWK_THUMBPRINT_SHA384));
        ASSERT_TRUE(thumb);
        EXPECT_EQ(jwks_find_bythumbprint(set.get(), JWK_THUMBPRINT_SHA384, thumb.get()), item);
    }
    // A later item in error with the key of k1 is never found; a new good one
    // is, once loaded.
    Text thumb(jwks_item_thumbprint(jwks_find_bykid(set.get(), "k1"), JWK_THUMBPRINT_SHA256));
    jwks_load(set.get(),
              (R"({"kty":"oct","kid":"new","x5c":7,"k":")" + secret_of(1) + "\"}").c_str());
    jwks_load(set.get(), (R"({"kty":"oct","kid":"new","k":")" + secret_of(50) + "\"}").c_str());
    EXPECT_EQ(jwks_find_bythumbprint(set.get(), JWK_THUMBPRINT_SHA256, thumb.get()),
              jwks_find_bykid(set.get(), "k1"));
    EXPECT_EQ(jwks_find_bykid(set.get(), "new"), jwks_item_get(set.get(), 41));
    EXPECT_EQ(jwks_item_free_bad(set.get()), 1);
    EXPECT_EQ(jwks_find_bykid(set.get(), "new"), jwks_item_get(set.get(), 41));
    EXPECT_EQ(jwks_find_bythumbprint(set.get(), JWK_THUMBPRINT_SHA256, "nothing"), nullptr);
}

TEST(KeySetIndex, LackOfMemoryHidesNoKey) {
    Jwks set = load_keys(oct_ring(30));
    const jwk_item_t *last = jwks_item_get(set.get(), 29);
    Text thumb(jwks_item_thumbprint(last, JWK_THUMBPRINT_SHA256));
    for (long n = 0;; n++) {
        long calls;
        {
            ScopedCountingAlloc alloc(n);
            jwks_find_bythumbprint(set.get(), JWK_THUMBPRINT_SHA256, thumb.get());
            jwks_find_bykid(set.get(), "k29");
            calls = alloc.calls();
        }
        // Whatever failed, the lookups that follow find the key.
        EXPECT_EQ(jwks_find_bythumbprint(set.get(), JWK_THUMBPRINT_SHA256, thumb.get()), last) << n;
        EXPECT_EQ(jwks_find_bykid(set.get(), "k29"), last) << n;
        if (calls <= n) {
            break;
        }
        // Start again without the indexes the last run made.
        Jwks fresh = load_keys(oct_ring(30));
        set.swap(fresh);
        last = jwks_item_get(set.get(), 29);
    }
}

// One checker per thread; a key set, its keys and its indexes shared by all.
TEST(Threads, CheckersShareAKeySet) {
    Jwks ring = load_keys(oct_ring(40));
    Jwks keys = sign_keys();
    const jwk_item_t *ec = key_by_kid(keys, "p256");
    std::string allow_text = oct_ring(20);
    allow_text = allow_text.substr(0, allow_text.size() - 2) + "," + public_jwk(ec) + "]}";
    Jwks allow = load_keys(allow_text);
    const std::string payload = b64u(kPayload);
    std::vector<std::string> ring_tokens;
    for (int i = 0; i < 40; i++) {
        std::string kid = "k" + std::to_string(i);
        const jwk_item_t *k = jwks_item_get(ring.get(), static_cast<size_t>(i));
        ring_tokens.push_back(general(
            payload, entry(R"({"alg":"HS256","kid":")" + kid + "\"}", payload, k, JWT_ALG_HS256) +
                         "," + entry(R"({"alg":"HS384"})", payload, k, JWT_ALG_HS384)));
        // The same ring serves compact tokens.
        ring_tokens.push_back(
            sign_compact(R"({"alg":"HS256","kid":")" + kid + "\"}", kPayload, k, JWT_ALG_HS256));
    }
    std::string embedded = sign_compact(R"({"alg":"ES256","jwk":)" + public_jwk(ec) + "}", kPayload,
                                        ec, JWT_ALG_ES256);
    std::atomic<int> failures{0};
    auto work = [&] {
        Checker by_ring(jwt_checker_new());
        Checker compact(jwt_checker_new());
        if (jwt_checker_setkeyring(by_ring.get(), ring.get(), JWT_SIG_POLICY_ALL) != 0 ||
            jwt_checker_enable_embedded_jwk_keyring(compact.get(), JWK_THUMBPRINT_SHA256,
                                                    allow.get()) != 0) {
            failures++;
            return;
        }
        for (int round = 0; round < 5; round++) {
            for (const std::string &token : ring_tokens) {
                failures += jwt_checker_verify(by_ring.get(), token.c_str()) != 0;
            }
            failures += jwt_checker_verify(compact.get(), embedded.c_str()) != 0;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back(work);
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
}
