// The OpenSSL signing backend through the token core: every algorithm and key
// type signs and verifies, published and peer-made signatures verify, keys
// of the wrong type never sign, and the digest and PBKDF2 slots.
#include "helpers.h"
#include "jwt-private.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace qtest;

namespace {

// Encodes raw bytes as base64url; n is the length written, and 0 or less yields an empty string.
// Text takes the returned buffer so it is released on every path.
std::string b64url(const std::string &bytes) {
    char *out = nullptr;
    int n = jwt_base64uri_encode(&out, bytes.data(), static_cast<int>(bytes.size()));
    Text owned(out);
    return n > 0 ? std::string(out, static_cast<size_t>(n)) : "";
}

// Decodes base64url into raw bytes; a failed decode (null) and a decode giving zero bytes both
// return an empty string and cannot be told apart.
std::string unb64url(const std::string &text) {
    int n = 0;
    Text raw(static_cast<char *>(jwt_base64uri_decode(text.c_str(), &n)));
    return raw && n > 0 ? std::string(raw.get(), static_cast<size_t>(n)) : "";
}

// Outcome of one sign call: rc is 0 on success, and message is the token's error text, copied
// before the token is released.
struct Signed {
    int rc;
    std::string sig; // raw bytes
    std::string message;
};

// Signs with a new token; |fail_at| >= 0 makes that allocation fail, counted
// from after the token was made.
Signed sign(const jwk_item_t *key, jwt_alg_t alg, const std::string &input, long fail_at = -1) {
    // A new token per call keeps error state from an earlier call out of this one; a failed
    // jwt_new is reported as rc 1.
    quillon::TokenPtr jwt(jwt_new());
    if (!jwt) {
        return {1, "", "(no token)"};
    }
    // Holding the counting allocator in a unique_ptr makes it optional and keeps it active until
    // the function returns.
    std::unique_ptr<ScopedCountingAlloc> failing;
    if (fail_at >= 0) {
        failing = std::make_unique<ScopedCountingAlloc>(fail_at);
    }
    // Key and algorithm go straight into the token fields rather than through a setter.
    jwt->key = key;
    jwt->alg = alg;
    char *sig = nullptr;
    unsigned int len = 0;
    int rc = jwt_sign(jwt.get(), &sig, &len, input.data(), static_cast<unsigned int>(input.size()));
    Text owned(sig);
    // On failure the signer must leave sig null, so no partly built buffer reaches the caller.
    if (rc != 0) {
        EXPECT_EQ(sig, nullptr);
    }
    // sig holds raw bytes that may contain zeros, so the length from jwt_sign is used, not strlen.
    return {rc, sig ? std::string(sig, len) : "", jwt->error_msg};
}

// The token's message after verifying; empty when the signature verifies.
std::string verify(const jwk_item_t *key, jwt_alg_t alg, const std::string &input,
                   const std::string &sig_b64, long fail_at = -1) {
    quillon::TokenPtr jwt(jwt_new());
    if (!jwt) {
        return "(no token)";
    }
    std::unique_ptr<ScopedCountingAlloc> failing;
    if (fail_at >= 0) {
        failing = std::make_unique<ScopedCountingAlloc>(fail_at);
    }
    jwt->key = key;
    jwt->alg = alg;
    // The return value is ignored; the result is read from the token's error and error_msg.
    jwt_verify_sig(jwt.get(), input.data(), static_cast<unsigned int>(input.size()),
                   sig_b64.c_str());
    if (jwt->error) {
        // An error with an empty message would otherwise look like success (""), hence the
        // placeholder.
        return jwt->error_msg[0] ? jwt->error_msg : "(error without message)";
    }
    return "";
}

// The signing keys and the same keys without their private members.
class SignVerify : public ::testing::Test {
  protected:
    // Loads the full key set, then builds a second set from the same file with the private members
    // removed. Both sets live for the whole suite and are freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        keys_ = load_jwks("sign-keys.json").release();
        std::string text = read_file(data_path("sign-keys.json"));
        Json doc(jwt_json_parse(text.c_str(), 0, nullptr));
        jwt_json_t *arr = jwt_json_obj_get(doc.get(), "keys");
        for (size_t i = 0; i < jwt_json_arr_size(arr); i++) {
            jwt_json_t *k = jwt_json_arr_get(arr, i);
            // "oct" secrets have no public half, so they stay whole; public_ therefore still holds
            // private HMAC keys.
            if (std::strcmp(jwt_json_str_val(jwt_json_obj_get(k, "kty")), "oct") == 0) {
                continue;
            }
            // These are the RSA private members; EC and OKP keys carry only "d".
            for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) {
                jwt_json_obj_del(k, m);
            }
        }
        // The edited document is serialized compactly and parsed into the public set; any key
        // error there stops the suite setup.
        public_ = jwks_create(serialize(doc.get(), JWT_JSON_COMPACT).c_str());
        ASSERT_EQ(jwks_error_any(public_), 0);
    }
    static void TearDownTestSuite() {
        jwks_free(keys_);
        jwks_free(public_);
    }
    static const jwk_item_t *key(const char *kid) {
        // A missing kid records a failure and returns null.
        const jwk_item_t *item = jwks_find_bykid(keys_, kid);
        EXPECT_NE(item, nullptr) << kid;
        return item;
    }
    static const jwk_item_t *pub(const char *kid) {
        const jwk_item_t *item = jwks_find_bykid(public_, kid);
        EXPECT_NE(item, nullptr) << kid;
        // Confirms the deletion above really left only the public half.
        EXPECT_EQ(jwks_item_is_private(item), 0) << kid;
        return item;
    }

    // static inline gives one copy shared by every test in the suite, including the threads
    // started below.
    static inline jwks_t *keys_ = nullptr;
    static inline jwks_t *public_ = nullptr;
};

struct AlgCase {
    const char *kid;
    jwt_alg_t alg;
    // Expected raw signature size in bytes, not base64url length.
    size_t sig_len;
};

// Every algorithm with every key type it accepts.
constexpr AlgCase kAlgCases[] = {
    {"hs256", JWT_ALG_HS256, 32},    {"hs384", JWT_ALG_HS384, 48},
    {"hs512", JWT_ALG_HS512, 64},    {"rsa", JWT_ALG_RS256, 256},
    {"rsa", JWT_ALG_RS384, 256},     {"rsa", JWT_ALG_RS512, 256},
    {"rsa", JWT_ALG_PS256, 256},     {"rsa", JWT_ALG_PS384, 256},
    {"rsa", JWT_ALG_PS512, 256},     {"rsa-pss", JWT_ALG_PS256, 256},
    {"rsa-pss", JWT_ALG_PS384, 256}, {"rsa-pss", JWT_ALG_PS512, 256},
    {"p256", JWT_ALG_ES256, 64},     {"p384", JWT_ALG_ES384, 96},
    {"p521", JWT_ALG_ES512, 132},    {"secp256k1", JWT_ALG_ES256K, 64},
    {"ed25519", JWT_ALG_EDDSA, 64},  {"ed448", JWT_ALG_EDDSA, 114},
    {"hs256", JWT_ALG_HS512, 64}, // any secret length serves any HMAC
};

// Treats every value from HS256 through HS512 as HMAC, so it counts on those three being
// consecutive in jwt_alg_t.
bool is_hmac(jwt_alg_t alg) { return alg >= JWT_ALG_HS256 && alg <= JWT_ALG_HS512; }

// Expected text for a failed non-HMAC check; a failed HMAC check gives kHmacFailed instead.
const char *kVerifyFailed = "JWT[OpenSSL]: Failed to verify signature";

// PBKDF2 of "password" with salt "salt" and 2 iterations, base64url; computed
// with python3 hashlib.pbkdf2_hmac.
constexpr char kPbkdf2Sha384[] = "VPd1xteQ8hkwRZFi_FNdvwSpORhRJwFq";     // 24 bytes
// Expected outputs for Digests.Pbkdf2; 24 bytes give 32 base64url characters and 32 bytes give 43,
// without padding.
constexpr char kPbkdf2Sha512[] = "4dnBaqaBcIpF9cfE4hXOtm4BGi6fAEBxPxiu_bhm1Tw"; // 32 bytes
const char *kHmacFailed = "HMAC signature does not verify";

} // namespace

TEST_F(SignVerify, EveryAlgorithmSignsAndVerifies) {
    const std::string input = "eyJhbGciOiJ4In0.eyJzdWIiOiJ0ZXN0In0";
    for (const AlgCase &c : kAlgCases) {
        // Each case must sign, give exactly sig_len bytes and verify; one flipped bit in the input
        // or in the signature must then fail with the right message.
        SCOPED_TRACE(std::string(c.kid) + " " + jwt_alg_str(c.alg));
        Signed s = sign(key(c.kid), c.alg, input);
        ASSERT_EQ(s.rc, 0) << s.message;
        EXPECT_EQ(s.message, "");
        EXPECT_EQ(s.sig.size(), c.sig_len);
        std::string sig = b64url(s.sig);
        EXPECT_EQ(verify(key(c.kid), c.alg, input, sig), "");

        std::string tampered = input;
        // Index 5 of this input is 'G', which becomes 'F', so the header part no longer matches
        // what was signed.
        tampered[5] ^= 1;
        std::string wrong_sig = s.sig;
        // For P-256 the 64-byte R||S signature has its middle at index 32, the first byte of S.
        wrong_sig[wrong_sig.size() / 2] ^= 0x40;
        const char *failed = is_hmac(c.alg) ? kHmacFailed : kVerifyFailed;
        EXPECT_EQ(verify(key(c.kid), c.alg, tampered, sig), failed);
        EXPECT_EQ(verify(key(c.kid), c.alg, input, b64url(wrong_sig)), failed);
        if (!is_hmac(c.alg)) {
            // The public half alone verifies, and cannot sign.
            EXPECT_EQ(verify(pub(c.kid), c.alg, input, sig), "");
            EXPECT_EQ(verify(pub(c.kid), c.alg, tampered, sig), kVerifyFailed);
            EXPECT_NE(sign(pub(c.kid), c.alg, input).rc, 0);
        }
    }
}

TEST_F(SignVerify, SigningWithAPublicKeyFails) {
    struct Case {
        const char *kid;
        jwt_alg_t alg;
    } cases[] = {{"rsa", JWT_ALG_RS256}, {"rsa-pss", JWT_ALG_PS256}, {"p256", JWT_ALG_ES256},
                 {"ed25519", JWT_ALG_EDDSA}, {"ed448", JWT_ALG_EDDSA}};
    for (const Case &c : cases) {
        // Each public-only key is refused by the backend with its signing error message.
        Signed s = sign(pub(c.kid), c.alg, "a.b");
        EXPECT_NE(s.rc, 0) << c.kid;
        EXPECT_EQ(s.message, "JWT[OpenSSL]: Error singing token") << c.kid;
    }
}

TEST_F(SignVerify, PeerSignaturesVerify) {
    // Tokens made by python3-jwcrypto with the same keys; deterministic
    // algorithms must also give the very same signature here.
    Json doc(jwt_json_parse_file(data_path("peer-signatures.json").c_str(), 0, nullptr));
    jwt_json_t *cases = jwt_json_obj_get(doc.get(), "cases");
    // The peer file must hold exactly 18 cases, so none can drop out unnoticed.
    ASSERT_EQ(jwt_json_arr_size(cases), 18u);
    for (size_t i = 0; i < jwt_json_arr_size(cases); i++) {
        jwt_json_t *c = jwt_json_arr_get(cases, i);
        std::string kid = jwt_json_str_val(jwt_json_obj_get(c, "kid"));
        jwt_alg_t alg = jwt_str_alg(jwt_json_str_val(jwt_json_obj_get(c, "alg")));
        std::string compact = jwt_json_str_val(jwt_json_obj_get(c, "compact"));
        SCOPED_TRACE(kid + " " + jwt_alg_str(alg));
        // The signature follows the last dot; header.payload before it is the signing input.
        size_t dot = compact.rfind('.');
        std::string input = compact.substr(0, dot);
        std::string sig = compact.substr(dot + 1);
        EXPECT_EQ(verify(key(kid.c_str()), alg, input, sig), "");
        // HMAC secrets are kept whole in public_, so pub() would fail its not-private check on
        // them.
        if (kid != "hs256" && kid != "hs384" && kid != "hs512") {
            EXPECT_EQ(verify(pub(kid.c_str()), alg, input, sig), "");
        }
        // ECDSA and PSS signatures use fresh randomness, so only HMAC, RS* and EdDSA can be
        // reproduced byte for byte.
        bool deterministic = is_hmac(alg) || (alg >= JWT_ALG_RS256 && alg <= JWT_ALG_RS512) ||
                             alg == JWT_ALG_EDDSA;
        if (deterministic) {
            EXPECT_EQ(b64url(sign(key(kid.c_str()), alg, input).sig), sig);
        }
    }
}

TEST(SignVerifyVectors, PublishedSignaturesVerify) {
    // RFC 7515 A.1 to A.4 and RFC 8037 A.4; the deterministic ones are
    // reproduced bit for bit.
    struct Case {
        const char *file;
        const char *id;
        bool deterministic;
    } cases[] = {{"rfc7515-jws.json", "A.1", true},
                 {"rfc7515-jws.json", "A.2", true},
                 {"rfc7515-jws.json", "A.3", false},
                 {"rfc7515-jws.json", "A.4", false},
                 {"rfc8037-okp.json", "A.4", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.id);
        Json doc(jwt_json_parse_file(data_path(c.file).c_str(), 0, nullptr));
        jwt_json_t *cases_arr = jwt_json_obj_get(doc.get(), "cases");
        jwt_json_t *v = nullptr;
        // Keeps the last entry whose id matches; no match leaves v null and stops this test.
        for (size_t i = 0; i < jwt_json_arr_size(cases_arr); i++) {
            jwt_json_t *e = jwt_json_arr_get(cases_arr, i);
            if (std::strcmp(jwt_json_str_val(jwt_json_obj_get(e, "id")), c.id) == 0) {
                v = e;
            }
        }
        ASSERT_NE(v, nullptr);
        std::string jwk = serialize(jwt_json_obj_get(v, "jwk"), JWT_JSON_COMPACT);
        Jwks set(jwks_create(jwk.c_str()));
        // The set is made from a single JWK, so its key is at index 0.
        const jwk_item_t *item = jwks_item_get(set.get(), 0);
        ASSERT_EQ(jwks_item_error(item), 0) << jwks_item_error_msg(item);
        Json header(jwt_json_parse(jwt_json_str_val(jwt_json_obj_get(v, "protected_header")), 0,
                                   nullptr));
        jwt_alg_t alg = jwt_str_alg(jwt_json_str_val(jwt_json_obj_get(header.get(), "alg")));
        std::string input = jwt_json_str_val(jwt_json_obj_get(v, "signing_input"));
        std::string sig = jwt_json_str_val(jwt_json_obj_get(v, "signature_b64u"));
        EXPECT_EQ(verify(item, alg, input, sig), "");
        // Appending one byte to the signing input must make verification fail.
        std::string bad = input + "x";
        EXPECT_NE(verify(item, alg, bad, sig), "");
        if (c.deterministic) {
            EXPECT_EQ(b64url(sign(item, alg, input).sig), sig);
        }
    }
}

TEST_F(SignVerify, EcdsaSignaturesAreFixedWidth) {
    // R and S are left-padded to the key's width: for P-521 a value below
    // 2^520 (one in two) is 65 bytes long and gets a zero byte in front; for
    // P-256 a leading zero byte shows up about once in 128 signatures.
    struct Case {
        const char *kid;
        jwt_alg_t alg;
        size_t width;
    } cases[] = {{"p521", JWT_ALG_ES512, 66}, {"p256", JWT_ALG_ES256, 32}};
    for (const Case &c : cases) {
        bool padded = false;
        // At about one in 128 per P-256 signature, 3000 tries miss a padded one with a chance near
        // e^-23, so the test does not flake in practice.
        for (int i = 0; i < 3000 && !padded; i++) {
            std::string input = "eyJhbGciOiJFUyJ9." + std::to_string(i);
            Signed s = sign(key(c.kid), c.alg, input);
            ASSERT_EQ(s.sig.size(), 2 * c.width);
            // A zero first byte of R (index 0) or of S (index width) marks a padded value.
            if (s.sig[0] == 0 || s.sig[c.width] == 0) {
                padded = true;
                EXPECT_EQ(verify(pub(c.kid), c.alg, input, b64url(s.sig)), "");
            }
        }
        EXPECT_TRUE(padded) << c.kid;
    }
    // A signature one byte short, or in DER form, has the wrong length.
    std::string input = "a.b";
    Signed s = sign(key("p521"), JWT_ALG_ES512, input);
    // Dropping one byte gives 131 bytes instead of 132, and 72 bytes replace the 64 ES256 needs;
    // both fail the length check.
    EXPECT_EQ(verify(key("p521"), JWT_ALG_ES512, input, b64url(s.sig.substr(1))),
              "JWT[OpenSSL]: ECDSA micmatch with sig len");
    EXPECT_EQ(verify(key("p256"), JWT_ALG_ES256, input, b64url(std::string(72, '\x30'))),
              "JWT[OpenSSL]: ECDSA micmatch with sig len");
    // All-zero R and S never verify.
    EXPECT_EQ(verify(key("p256"), JWT_ALG_ES256, input, b64url(std::string(64, '\0'))),
              kVerifyFailed);
}

TEST_F(SignVerify, PssSaltLength) {
    // We sign with a salt as long as the digest and verify any salt length.
    const std::string input = "eyJhbGciOiJQUzI1NiJ9.cGF5bG9hZA";
    // Signs directly through OpenSSL with several salt lengths and checks that the library's PS256
    // verify accepts each one.
    for (const char *kid : {"rsa", "rsa-pss"}) {
        // For OpenSSL-backed keys provider_data holds the EVP_PKEY, used here to sign outside the
        // library.
        auto *pkey = static_cast<EVP_PKEY *>(key(kid)->provider_data);
        // With a 2048-bit key (256-byte signatures) and SHA-256, the longest salt is 256 - 32 - 2
        // = 222 bytes.
        for (int salt : {0, 20, 32, 64, RSA_PSS_SALTLEN_MAX}) {
            EVP_MD_CTX *ctx = EVP_MD_CTX_new();
            EVP_PKEY_CTX *pctx = nullptr;
            ASSERT_EQ(EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, pkey), 1);
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
            ASSERT_GT(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt), 0);
            // 512 bytes is ample for these 256-byte signatures.
            unsigned char sig[512];
            size_t len = sizeof(sig);
            ASSERT_EQ(EVP_DigestSign(ctx, sig, &len,
                                     reinterpret_cast<const unsigned char *>(input.data()),
                                     input.size()),
                      1);
            EVP_MD_CTX_free(ctx);
            std::string b64 = b64url(std::string(reinterpret_cast<char *>(sig), len));
            EXPECT_EQ(verify(pub(kid), JWT_ALG_PS256, input, b64), "") << kid << " salt " << salt;
        }
        // Our signature verifies with the salt length fixed at 32 bytes.
        Signed ours = sign(key(kid), JWT_ALG_PS256, input);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = nullptr;
        ASSERT_EQ(EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, pkey), 1);
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        // 32 bytes is the SHA-256 digest length, the salt length this library signs with.
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
        EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(ours.sig.data()),
                                   ours.sig.size(),
                                   reinterpret_cast<const unsigned char *>(input.data()),
                                   input.size()),
                  1)
            << kid;
        EVP_MD_CTX_free(ctx);
    }
}

TEST_F(SignVerify, KeysOfTheWrongTypeNeverSign) {
    // Caught by the backend itself (the token core lets these through, as
    // the JWK key types agree).
    struct Case {
        const char *kid;
        jwt_alg_t alg;
        const char *sign_message;
        const char *verify_message;
    } cases[] = {
        {"rsa-pss", JWT_ALG_RS256, "JWT[OpenSSL]: Incompatible key",
         "JWT[OpenSSL]: Incompatible key for algorithm"},
        {"rsa-pss", JWT_ALG_RS512, "JWT[OpenSSL]: Incompatible key",
         "JWT[OpenSSL]: Incompatible key for algorithm"},
    };
    for (const Case &c : cases) {
        Signed s = sign(key(c.kid), c.alg, "a.b");
        EXPECT_NE(s.rc, 0) << c.kid;
        EXPECT_EQ(s.message, c.sign_message) << c.kid;
        // "AAAA" decodes to three zero bytes, a dummy signature; the key check rejects it before
        // any signature math.
        EXPECT_EQ(verify(key(c.kid), c.alg, "a.b", "AAAA"), c.verify_message) << c.kid;
    }
    // Refused by the token core before the backend: "oct" with RSA and the
    // other way round, and curves not bound to the algorithm.
    for (auto [kid, alg] : {std::pair{"hs256", JWT_ALG_RS256}, std::pair{"rsa", JWT_ALG_HS256},
                            std::pair{"p256", JWT_ALG_EDDSA}, std::pair{"ed25519", JWT_ALG_ES256},
                            std::pair{"x25519", JWT_ALG_EDDSA}, std::pair{"x448", JWT_ALG_EDDSA},
                            std::pair{"p384", JWT_ALG_ES256}, std::pair{"p256", JWT_ALG_ES512}}) {
        // A refused pair must not yield any signature bytes, and verifying with it must also give
        // an error.
        Signed s = sign(key(kid), alg, "a.b");
        EXPECT_NE(s.rc, 0) << kid;
        EXPECT_TRUE(s.sig.empty());
        EXPECT_NE(verify(key(kid), alg, "a.b", "AAAA"), "") << kid;
    }
}

TEST_F(SignVerify, SlotsCheckKeysThemselves) {
    // The slots called directly, with keys the token core would refuse.
    struct Case {
        const char *kid;
        jwt_alg_t alg;
        const char *sign_message; // null: fails without a message
        const char *verify_message;
    } cases[] = {
        {"rsa", JWT_ALG_ES256, "JWT[OpenSSL]: Incompatible key",
         "JWT[OpenSSL]: Incompatible key for algorithm"},
        {"p256", JWT_ALG_RS256, "JWT[OpenSSL]: Incompatible key",
         "JWT[OpenSSL]: Incompatible key for algorithm"},
        {"p256", JWT_ALG_PS256, "JWT[OpenSSL]: Incompatible key for RSASSA-PSS",
         "JWT[OpenSSL]: Incompatible key for RSASSA-PSS"},
        {"hs256", JWT_ALG_PS384, "JWT[OpenSSL]: Incompatible key for RSASSA-PSS",
         "JWT[OpenSSL]: Incompatible key for RSASSA-PSS"},
        {"hs256", JWT_ALG_ES256, "JWT[OpenSSL]: Incompatible key",
         "JWT[OpenSSL]: Incompatible key for algorithm"},
        {"rsa", JWT_ALG_EDDSA, "JWT[OpenSSL]: Unknown EdDSA curve",
         "JWT[OpenSSL]: Unknown EdDSA curve"},
        {"hs256", JWT_ALG_HS256, nullptr, "JWT[OpenSSL]: Unknown algorithm"},
        {"rsa", JWT_ALG_NONE, nullptr, "JWT[OpenSSL]: Unknown algorithm"},
        {"rsa", static_cast<jwt_alg_t>(15), nullptr, "JWT[OpenSSL]: Unknown algorithm"},
    };
    // The first byte is 1 and the rest are zero; every case here fails on key or algorithm before
    // these bytes matter.
    const unsigned char sig[64] = {1};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kid) + " " + std::to_string(c.alg));
        quillon::TokenPtr jwt(jwt_new());
        jwt->key = key(c.kid);
        jwt->alg = c.alg;
        // out is preset to a non-null value so the check below proves the slot clears it on
        // failure.
        char *out = reinterpret_cast<char *>(1);
        unsigned int len = 0;
        EXPECT_EQ(openssl_sign_sha_pem(jwt.get(), &out, &len, "a.b", 3), 1);
        EXPECT_EQ(out, nullptr);
        EXPECT_STREQ(jwt->error_msg, c.sign_message ? c.sign_message : "");
        // Clears the sign error so the verify message is read on its own.
        quillon::clear_error(jwt.get());
        EXPECT_EQ(openssl_verify_sha_pem(jwt.get(), "a.b", 3, sig, sizeof(sig)), 1);
        EXPECT_STREQ(jwt->error_msg, c.verify_message);
    }
    // The HMAC slot takes only raw secret bytes under an HMAC algorithm, and
    // fails without a message.
    for (auto [kid, alg] : {std::pair{"hs256", JWT_ALG_RS256}, std::pair{"rsa", JWT_ALG_HS256},
                            std::pair{"hs256", JWT_ALG_NONE}}) {
        quillon::TokenPtr jwt(jwt_new());
        jwt->key = key(kid);
        jwt->alg = alg;
        char *out = reinterpret_cast<char *>(1);
        unsigned int len = 0;
        // The HMAC slot reports refusal only through its return value: error stays 0 and the
        // message stays empty.
        EXPECT_EQ(openssl_sign_sha_hmac(jwt.get(), &out, &len, "a.b", 3), 1) << kid;
        EXPECT_EQ(out, nullptr);
        EXPECT_STREQ(jwt->error_msg, "");
        EXPECT_EQ(jwt->error, 0);
    }
    // No key at all.
    quillon::TokenPtr jwt(jwt_new());
    // Only an algorithm is set, no key, and the pem slot reports an incompatible key.
    jwt->alg = JWT_ALG_RS256;
    char *out = nullptr;
    unsigned int len = 0;
    EXPECT_EQ(openssl_sign_sha_pem(jwt.get(), &out, &len, "a.b", 3), 1);
    EXPECT_STREQ(jwt->error_msg, "JWT[OpenSSL]: Incompatible key");
}

TEST_F(SignVerify, ThreadsShareTheFetchedAlgorithms) {
    // Digests and HMAC templates are fetched on first use; threads that
    // start together must all get them.
    std::vector<std::thread> threads;
    // Each thread counts failures in its own slot, so no two threads write the same element.
    std::vector<int> failures(8, 0);
    for (size_t t = 0; t < failures.size(); t++) {
        threads.emplace_back([&failures, t] {
            for (const AlgCase &c : {AlgCase{"hs384", JWT_ALG_HS384, 48},
                                     AlgCase{"p384", JWT_ALG_ES384, 96},
                                     AlgCase{"rsa", JWT_ALG_PS512, 256}}) {
                for (int i = 0; i < 5; i++) {
                    // Inputs differ per thread and round; thread 3, round 4 signs "t.304".
                    std::string input = "t." + std::to_string(t * 100 + i);
                    const jwk_item_t *k = jwks_find_bykid(keys_, c.kid);
                    Signed s = sign(k, c.alg, input);
                    if (s.rc != 0 || s.sig.size() != c.sig_len ||
                        !verify(k, c.alg, input, b64url(s.sig)).empty()) {
                        failures[t]++;
                    }
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(SignVerifyRsa, KeysOpenSslRestricts) {
    // A 1024-bit key is too short for PS512 with a 64-byte salt.
    Jwks sizes(jwks_create_fromfile(data_path("rsa-sizes.json").c_str()));
    // A 1024-bit key gives 128-byte encodings; PS512 needs 64 + 64 + 2 = 130 bytes, so it fails,
    // while PS384 needs 48 + 48 + 2 = 98 and signs.
    Signed s = sign(jwks_find_bykid(sizes.get(), "rsa-1024"), JWT_ALG_PS512, "a.b");
    EXPECT_NE(s.rc, 0);
    EXPECT_EQ(s.message, "JWT[OpenSSL]: Error singing token");
    EXPECT_EQ(sign(jwks_find_bykid(sizes.get(), "rsa-1024"), JWT_ALG_PS384, "a.b").rc, 0);

    // RSA-PSS keys that carry restrictions (a JWK never makes one, but the
    // slots must cope): SHA-512 only, or a salt of at least 64 bytes.
    struct Case {
        const char *md;
        int min_salt;
        jwt_alg_t alg;
        const char *sign_message;
        const char *verify_message;
    } cases[] = {
        {"SHA512", 0, JWT_ALG_PS256, "JWT[OpenSSL]: Failued to initialize digest",
         "JWT[OpenSSL]: Error initializing mdctx"},
        {"SHA256", 64, JWT_ALG_PS256, "JWT[OpenSSL]: Error setting RSASSA-PSS salt length",
         "JWT[OpenSSL]: Error setting RSASSA-PSS salt length"},
    };
    for (const Case &c : cases) {
        // Generates a 1024-bit RSA-PSS key whose parameters restrict the digest or the minimum
        // salt length.
        EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
        ASSERT_EQ(EVP_PKEY_keygen_init(gen), 1);
        ASSERT_GT(EVP_PKEY_CTX_set_rsa_keygen_bits(gen, 1024), 0);
        ASSERT_GT(EVP_PKEY_CTX_set_rsa_pss_keygen_md_name(gen, c.md, nullptr), 0);
        if (c.min_salt) {
            ASSERT_GT(EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(gen, c.min_salt), 0);
        }
        EVP_PKEY *pkey = nullptr;
        ASSERT_EQ(EVP_PKEY_generate(gen, &pkey), 1);
        EVP_PKEY_CTX_free(gen);
        // A zeroed item with only kty, provider and provider_data set; the test frees pkey itself
        // afterwards.
        jwk_item_t item{};
        item.kty = JWK_KTY_RSA;
        item.provider = JWK_PROVIDER_OPENSSL;
        item.provider_data = pkey;
        Signed s = sign(&item, c.alg, "a.b");
        EXPECT_NE(s.rc, 0);
        EXPECT_EQ(s.message, c.sign_message);
        // 128 bytes match the modulus size; verification fails while setting up the digest or
        // salt, before any comparison.
        EXPECT_EQ(verify(&item, c.alg, "a.b", b64url(std::string(128, 'x'))), c.verify_message);
        EVP_PKEY_free(pkey);
    }
}

TEST_F(SignVerify, AllocationFailures) {
    // The backend's own buffer, then (ECDSA) the R||S buffer when signing;
    // the DER buffer when verifying ECDSA (after the core's decoding).
    const jwk_item_t *ec = key("p256");
    // Failing the first counted allocation gives an out-of-memory message; failing the second hits
    // the R||S buffer.
    EXPECT_EQ(sign(ec, JWT_ALG_ES256, "a.b", 0).message, "JWT[OpenSSL]: Out of memory");
    EXPECT_EQ(sign(ec, JWT_ALG_ES256, "a.b", 1).message, "JWT[OpenSSL]: ECDSA failed d2i");
    EXPECT_EQ(sign(key("rsa"), JWT_ALG_PS256, "a.b", 0).message, "JWT[OpenSSL]: Out of memory");
    // Made without a failing allocator so the verify below starts from a good signature.
    std::string sig = b64url(sign(ec, JWT_ALG_ES256, "a.b").sig);
    // The core decodes a signature this small without allocating; the
    // backend makes DER (0).
    EXPECT_EQ(verify(ec, JWT_ALG_ES256, "a.b", sig, 0), "JWT[OpenSSL]: Out of memory");
    // Every algorithm fails cleanly at every allocation.
    for (const AlgCase &c : kAlgCases) {
        std::string good = b64url(sign(key(c.kid), c.alg, "a.b").sig);
        // Each lambda returns true only when the operation fully succeeded with the expected
        // length or an empty message.
        allocation_failure_sweep([&] {
            Signed s = sign(key(c.kid), c.alg, "a.b");
            return s.rc == 0 && s.sig.size() == c.sig_len;
        });
        allocation_failure_sweep([&] { return verify(key(c.kid), c.alg, "a.b", good).empty(); });
    }
}

TEST(Digests, Sha) {
    // FIPS 180-2 "abc" vectors.
    struct Case {
        int bits;
        const char *hex;
    } cases[] = {
        {256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {384, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
              "8086072ba1e7cc2358baeca134c825a7"},
        {512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case &c : cases) {
        unsigned char out[64];
        unsigned int len = 0;
        // out holds 64 bytes, enough for the largest 512-bit digest.
        ASSERT_EQ(openssl_sha(c.bits, "abc", 3, out, &len), 0);
        ASSERT_EQ(len, static_cast<unsigned int>(c.bits / 8));
        std::string hex;
        for (unsigned i = 0; i < len; i++) {
            char b[3];
            std::snprintf(b, sizeof(b), "%02x", out[i]);
            hex += b;
        }
        EXPECT_EQ(hex, c.hex);
    }
    unsigned char out[64];
    unsigned int len = 0;
    // Only 256, 384 and 512 are accepted; 224, 0, 1, 257 and negatives all return 1.
    for (int bits : {224, 0, 1, 257, -256}) {
        EXPECT_EQ(openssl_sha(bits, "abc", 3, out, &len), 1) << bits;
    }
    // A null input of length 0 hashes the empty message and still gives 32 bytes.
    EXPECT_EQ(openssl_sha(256, nullptr, 0, out, &len), 0); // the empty input
    EXPECT_EQ(len, 32u);
    // The ops table's sha slot points at this same function.
    EXPECT_EQ(jwt_openssl_ops.sha, openssl_sha);
}

TEST(Digests, Pbkdf2) {
    // RFC 7517 appendix C: PBES2-HS256+A128KW, 4096 iterations.
    Json doc(jwt_json_parse_file(data_path("rfc7517-keys.json").c_str(), 0, nullptr));
    jwt_json_t *c = nullptr;
    jwt_json_t *cases = jwt_json_obj_get(doc.get(), "cases");
    for (size_t i = 0; i < jwt_json_arr_size(cases); i++) {
        if (std::strcmp(jwt_json_str_val(jwt_json_obj_get(jwt_json_arr_get(cases, i), "id")),
                        "C.2-C.8") == 0) {
            c = jwt_json_arr_get(cases, i);
        }
    }
    ASSERT_NE(c, nullptr);
    std::string password = jwt_json_str_val(jwt_json_obj_get(c, "password"));
    std::string salt = unb64url(jwt_json_str_val(jwt_json_obj_get(c, "pbkdf2_salt_b64u")));
    int iterations = static_cast<int>(jwt_json_int_val(jwt_json_obj_get(c, "p2c")));
    std::string expected = jwt_json_str_val(jwt_json_obj_get(c, "derived_key_b64u"));
    unsigned char out[64];
    // Derives 16 bytes, the A128KW key size, from the decoded salt with SHA-256.
    ASSERT_EQ(openssl_pbkdf2(256, password.data(), password.size(),
                             reinterpret_cast<const unsigned char *>(salt.data()), salt.size(),
                             iterations, out, 16),
              0);
    EXPECT_EQ(b64url(std::string(reinterpret_cast<char *>(out), 16)), expected);

    // SHA-384 and SHA-512 ("password", "salt", 2 iterations), computed with
    // python3 hashlib.pbkdf2_hmac.
    const unsigned char *s = reinterpret_cast<const unsigned char *>("salt");
    ASSERT_EQ(openssl_pbkdf2(384, "password", 8, s, 4, 2, out, 24), 0);
    EXPECT_EQ(b64url(std::string(reinterpret_cast<char *>(out), 24)), kPbkdf2Sha384);
    ASSERT_EQ(openssl_pbkdf2(512, "password", 8, s, 4, 2, out, 32), 0);
    EXPECT_EQ(b64url(std::string(reinterpret_cast<char *>(out), 32)), kPbkdf2Sha512);

    // Unsupported hash sizes 1 and 224 and a count of 0 iterations all return 1.
    EXPECT_EQ(openssl_pbkdf2(1, "password", 8, s, 4, 2, out, 16), 1);
    EXPECT_EQ(openssl_pbkdf2(224, "password", 8, s, 4, 2, out, 16), 1);
    EXPECT_EQ(openssl_pbkdf2(256, "password", 8, s, 4, 0, out, 16), 1);
    // Lengths that do not fit in an int are refused, not truncated.
    EXPECT_EQ(openssl_pbkdf2(256, "password", size_t{1} << 32, s, 4, 2, out, 16), 1);
    EXPECT_EQ(openssl_pbkdf2(256, "password", 8, s, 4, 2, out, size_t{1} << 32), 1);
}
