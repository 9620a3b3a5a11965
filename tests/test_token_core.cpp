// The token core: algorithm names, base64url and base64 coding, token
// objects, and the dispatch of signing and verification through a table.
#include "helpers.h"
#include "jwt-private.h"

#include <cstring>

using namespace qtest;

// Every value from 0 to 14 has a name that maps back to the same value, so names and values pair
// up one to one over that range.
TEST(AlgNames, RoundTripAndReservedValues) {
    for (int v = 0; v <= 14; v++) {
        const char *name = jwt_alg_str(static_cast<jwt_alg_t>(v));
        ASSERT_NE(name, nullptr) << v;
        EXPECT_EQ(jwt_str_alg(name), v);
    }
    for (int v : {15, 16, 17, 18, -1, 1000}) {
        EXPECT_EQ(jwt_alg_str(static_cast<jwt_alg_t>(v)), nullptr) << v;
    }
    EXPECT_STREQ(jwt_alg_str(JWT_ALG_EDDSA), "EdDSA");
    // Name lookup is exact. Lowercase, a trailing space, an empty string and null all give
    // JWT_ALG_INVAL.
    EXPECT_EQ(jwt_str_alg("hs256"), JWT_ALG_INVAL);
    EXPECT_EQ(jwt_str_alg("HS256 "), JWT_ALG_INVAL);
    EXPECT_EQ(jwt_str_alg(""), JWT_ALG_INVAL);
    EXPECT_EQ(jwt_str_alg(nullptr), JWT_ALG_INVAL);
    // alg_key_type gives the key type an algorithm needs; a value with no algorithm gives
    // JWK_KTY_NONE.
    EXPECT_EQ(quillon::alg_key_type(JWT_ALG_PS384), JWK_KTY_RSA);
    EXPECT_EQ(quillon::alg_key_type(static_cast<jwt_alg_t>(16)), JWK_KTY_NONE);
}

namespace {
// The encoder returns the length it wrote and stores an allocated string in out, which Text frees
// on every path. A non-positive result becomes "<fail>", whose '<' and '>' are not in the
// alphabet, so it never equals a real encoding.
std::string b64url(const std::string &bytes) {
    char *out = nullptr;
    int n = jwt_base64uri_encode(&out, bytes.data(), static_cast<int>(bytes.size()));
    Text owned(out);
    return n > 0 ? std::string(out, static_cast<size_t>(n)) : "<fail>";
}

// The decoder returns an allocated buffer, or null on refusal, and writes the byte count into n.
// Refusal is reported as false, leaving *bytes untouched.
bool unb64url(const char *text, std::string *bytes) {
    int n = -1;
    Text out(static_cast<char *>(jwt_base64uri_decode(text, &n)));
    if (!out) {
        return false;
    }
    EXPECT_EQ(out.get()[n], '\0'); // room for a terminator after the bytes
    bytes->assign(out.get(), static_cast<size_t>(n));
    return true;
}
} // namespace

TEST(Base64Url, Encode) {
    // RFC 4648 section 10 vectors, unpadded and in the URL alphabet.
    EXPECT_EQ(b64url("f"), "Zg");
    EXPECT_EQ(b64url("fo"), "Zm8");
    EXPECT_EQ(b64url("foo"), "Zm9v");
    EXPECT_EQ(b64url("foobar"), "Zm9vYmFy");
    // Bytes with their top bits set reach sextets 62 and 63, which the URL alphabet writes as '-'
    // and '_'.
    EXPECT_EQ(b64url("\xfb\xff\xbf"), "-_-_");
    // out starts as a non-null dummy, so the test can see that zero input bytes return 0 and set
    // out to null.
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(jwt_base64uri_encode(&out, "", 0), 0);
    EXPECT_EQ(out, nullptr);
    // A negative length is refused with a negative result.
    EXPECT_LT(jwt_base64uri_encode(&out, "x", -1), 0);
}

TEST(Base64Url, StrictDecode) {
    struct Case {
        const char *text;
        const char *bytes; // nullptr: must be refused
    };
    // Two characters carry 12 bits for a 1-byte result and three carry 18 bits for 2 bytes. The 4
    // or 2 spare bits must be zero, and a length of 1 mod 4 cannot hold even one whole byte.
    const Case cases[] = {
        // canonical
        {"", ""},
        {"Zg", "f"},
        {"Zm8", "fo"},
        {"Zm9vYmFy", "foobar"},
        {"-_-_", "\xfb\xff\xbf"},
        // outside the alphabet, white space, padding
        {"Zm9v+mFy", nullptr},
        {"Zm9v/mFy", nullptr},
        {"Zm9v YmFy", nullptr},
        {"Zm9vYmFy\n", nullptr},
        {"Zg==", nullptr},
        {"Zm9v\x80", nullptr},
        // a length that leaves one character over
        {"Zm9vY", nullptr},
        {"Z", nullptr},
        // unused bits set: a second text for the same bytes
        {"Zh", nullptr},
        {"Zm9", nullptr},
    };
    for (const Case &c : cases) {
        std::string bytes;
        bool ok = unb64url(c.text, &bytes);
        if (c.bytes) {
            EXPECT_TRUE(ok) << c.text;
            EXPECT_EQ(bytes, c.bytes) << c.text;
        } else {
            EXPECT_FALSE(ok) << c.text;
        }
    }
    int n = 5;
    // A null text is refused with a null result.
    EXPECT_EQ(jwt_base64uri_decode(nullptr, &n), nullptr);
}

TEST(Base64Url, RoundTripOfEveryLength) {
    std::string bytes;
    // Lengths 1 to 300 cover each remainder mod 3 many times. The pattern i * 37 + 11, cast to
    // char, walks through byte values that include those above 127.
    for (int i = 0; i < 300; i++) {
        bytes.push_back(static_cast<char>(i * 37 + 11));
        std::string back;
        ASSERT_TRUE(unb64url(b64url(bytes).c_str(), &back));
        ASSERT_EQ(back, bytes);
    }
}

// base64_decode writes into a caller buffer and returns the bytes written, 0 meaning refusal, so
// empty input and rejected input look alike. It takes padded or unpadded text in the standard
// alphabet and refuses '-', '_', spaces and excess padding.
TEST(Base64, StandardDecode) {
    unsigned char out[16];
    EXPECT_EQ(base64_decode("Zm9vYmE=", 8, out), 5u);
    EXPECT_EQ(std::memcmp(out, "fooba", 5), 0);
    EXPECT_EQ(base64_decode("Zm9vYg==", 8, out), 4u);
    EXPECT_EQ(base64_decode("Zm9vYg", 6, out), 4u);
    EXPECT_EQ(base64_decode("+/+/", 4, out), 3u);
    EXPECT_EQ(base64_decode("-_-_", 4, out), 0u);
    EXPECT_EQ(base64_decode("Zm9v YmE=", 9, out), 0u);
    EXPECT_EQ(base64_decode("", 0, out), 0u);
    EXPECT_EQ(base64_decode("Z===", 4, out), 0u);
}

TEST(TokenObject, NewAndFree) {
    quillon::TokenPtr jwt(jwt_new());
    ASSERT_TRUE(jwt);
    EXPECT_EQ(jwt->key, nullptr);
    EXPECT_EQ(jwt->alg, JWT_ALG_NONE);
    EXPECT_EQ(jwt->error, 0);
    EXPECT_STREQ(jwt->error_msg, "");
    // Freeing a null token must be harmless.
    jwt_free(nullptr);
    allocation_failure_sweep([] {
        jwt_t *t = jwt_new();
        jwt_free(t);
        return t != nullptr;
    });
}

namespace {

// A stand-in backend: the "MAC" is the input's first byte repeated, and the
// PEM slots record that they were called.
int fake_hmac(jwt_t *, char **sig, unsigned int *sig_len, const char *input, unsigned int) {
    *sig = static_cast<char *>(jwt_malloc(4));
    // The MAC is four copies of input[0], so signing "abc" gives "aaaa"; the input must not be
    // empty.
    std::memset(*sig, input[0], 4);
    *sig_len = 4;
    return 0;
}
int pem_calls = 0;
// Counts its calls and fails with a message set through quillon::fail, so the test can check that
// the message is not overwritten later.
int fake_sign_pem(jwt_t *jwt, char **sig, unsigned int *sig_len, const char *, unsigned int) {
    pem_calls++;
    *sig = nullptr;
    *sig_len = 0;
    quillon::fail(jwt, "fake: refused");
    return 1;
}
int fake_verify_pem(jwt_t *jwt, const char *, unsigned int, const unsigned char *, int) {
    pem_calls++;
    // Counts its call and returns the token's current error, so whether it reports failure depends
    // on what the token already holds.
    return jwt->error;
}

class TokenDispatch : public ::testing::Test {
  protected:
    // SetUp installs the fake table before building the token, and TearDown puts the saved one
    // back. The oct key is built by hand from zeroed memory around the raw 8-byte secret_. The
    // token only borrows it, and jwt_, declared last, is destroyed before oct_ and secret_.
    void SetUp() override {
        fake_ = jwt_openssl_ops;
        fake_.sign_sha_hmac = fake_hmac;
        fake_.sign_sha_pem = fake_sign_pem;
        fake_.verify_sha_pem = fake_verify_pem;
        saved_ = jwt_ops;
        jwt_ops = &fake_;
        std::memset(&oct_, 0, sizeof(oct_));
        oct_.kty = JWK_KTY_OCT;
        oct_.provider = JWK_PROVIDER_RAW;
        oct_.provider_data = secret_;
        oct_.provider_data_len = sizeof(secret_);
        jwt_.reset(jwt_new());
        jwt_->key = &oct_;
        jwt_->alg = JWT_ALG_HS256;
        // pem_calls is a global shared by all tests, so each test starts counting from zero.
        pem_calls = 0;
    }
    void TearDown() override { jwt_ops = saved_; }

    jwt_crypto_ops_t fake_{};
    const jwt_crypto_ops_t *saved_ = nullptr;
    unsigned char secret_[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    jwk_item_t oct_;
    quillon::TokenPtr jwt_;
};

} // namespace

TEST_F(TokenDispatch, HmacSignsAndVerifiesThroughTheKeysTable) {
    char *sig = nullptr;
    unsigned int len = 0;
    // HS256 with a RAW oct key reaches sign_sha_hmac; the signature is heap memory from jwt_malloc
    // and is freed by Text.
    ASSERT_EQ(jwt_sign(jwt_.get(), &sig, &len, "abc", 3), 0);
    Text owned(sig);
    EXPECT_EQ(std::string(sig, len), "aaaa");
    // This passes only if verification computes the MAC through the hmac slot and compares it with
    // the decoded signature.
    EXPECT_EQ(jwt_verify_sig(jwt_.get(), "abc", 3, "YWFhYQ")->error, 0); // "aaaa"
    EXPECT_EQ(pem_calls, 0);
}

TEST_F(TokenDispatch, HmacRefusesOtherMacs) {
    for (const char *sig : {"YWFhYg", "YWFh", "YWFhYWE", "", "!!"}) {
        // Error and message are reset so that each case's result is its own.
        jwt_->error = 0;
        jwt_->error_msg[0] = '\0';
        EXPECT_EQ(jwt_verify_sig(jwt_.get(), "abc", 3, sig)->error, 1) << sig;
        EXPECT_STRNE(jwt_->error_msg, "") << sig;
    }
}

TEST_F(TokenDispatch, OtherAlgorithmsUseThePemSlots) {
    static unsigned char fake_key[1];
    jwk_item_t ec{};
    ec.kty = JWK_KTY_EC;
    std::strcpy(ec.curve, "P-256");
    ec.provider = JWK_PROVIDER_NONE;
    // provider_data points at a dummy byte only so that the key appears loaded; the fakes never
    // read it.
    ec.provider_data = fake_key;
    jwt_->key = &ec;
    jwt_->alg = JWT_ALG_ES256;
    char *sig = nullptr;
    unsigned int len = 0;
    EXPECT_NE(jwt_sign(jwt_.get(), &sig, &len, "abc", 3), 0);
    EXPECT_EQ(sig, nullptr);
    EXPECT_STREQ(jwt_->error_msg, "fake: refused"); // the backend's message stands
    // The sign slot left the token's error set, and the verify slot returns it, so verification
    // fails. Each PEM slot ran once.
    EXPECT_EQ(jwt_verify_sig(jwt_.get(), "abc", 3, "YWFhYQ")->error, 1);
    EXPECT_EQ(pem_calls, 2);
}

TEST_F(TokenDispatch, KeyOfAnotherTypeNeverSigns) {
    // An "oct" key under RS256, an EC key under HS256, a key of an unknown
    // backend, and a token without key: refused before any slot runs.
    jwk_item_t ec{};
    ec.kty = JWK_KTY_EC;
    ec.provider_data = secret_;
    jwk_item_t foreign = oct_;
    foreign.provider = 2;
    struct Case {
        const jwk_item_t *key;
        jwt_alg_t alg;
    } cases[] = {{&oct_, JWT_ALG_RS256}, {&ec, JWT_ALG_HS256}, {&foreign, JWT_ALG_HS256},
                 {nullptr, JWT_ALG_HS256}, {&oct_, JWT_ALG_NONE}};
    // Each case gets a fresh token under the fake table. Nothing is signed, verification fails,
    // and the shared counter stays at 0 across all five cases.
    for (const Case &c : cases) {
        quillon::TokenPtr jwt(jwt_new());
        jwt->key = c.key;
        jwt->alg = c.alg;
        char *sig = nullptr;
        unsigned int len = 0;
        EXPECT_NE(jwt_sign(jwt.get(), &sig, &len, "abc", 3), 0);
        EXPECT_EQ(sig, nullptr);
        EXPECT_EQ(jwt_verify_sig(jwt.get(), "abc", 3, "YWFhYQ")->error, 1);
    }
    EXPECT_EQ(pem_calls, 0);
}
