// The token builder: its operations and messages, the key checks, the steps
// of generation and how their outcome reaches the builder.
#include "jws_fixtures.h"

#include <climits>
#include <functional>
#include <sstream>

using namespace qtest;
using namespace jwstest;

namespace {

// Everything a failure must leave as it was (the error state aside).
std::string snapshot(const jwt_builder_t *b) {
    // Joins every configuration field into one '|'-separated string, so two snapshots differ
    // whenever any field changed. Keys, callbacks and contexts are printed as addresses, so a
    // swapped pointer counts as a change even when the contents match. The error flag and message
    // are left out, because a failure is expected to set them.
    std::ostringstream s;
    s << b->alg << '|' << b->key << '|' << serialize(b->claims, JWT_JSON_COMPACT) << '|'
      << serialize(b->headers, JWT_JSON_COMPACT) << '|' << b->flags << '|'
      << reinterpret_cast<void *>(b->cb) << '|' << b->cb_ctx << '|'
      << reinterpret_cast<void *>(b->jti_gen_cb) << '|' << b->jti_ctx << '|';
    // crit is a null-terminated array of names that may itself be null, so the loop stops on
    // either a null array or the terminating entry.
    for (char **name = b->crit; name && *name; name++) {
        s << *name << ',';
    }
    s << '|' << b->exp_offset << '|' << b->nbf_offset << '|' << b->format << '|' << b->sig_count;
    // Each signature entry adds its algorithm, its key address and both header objects, with "-"
    // for an absent object. Adding an entry, dropping one or touching one of its members therefore
    // changes the snapshot.
    for (jwt_signature_t *sig : quillon::entries<jwt_signature_t>(&b->sigs)) {
        s << '|' << sig->alg << ',' << sig->key << ','
          << (sig->protected_ ? serialize(sig->protected_, JWT_JSON_COMPACT) : "-") << ','
          << (sig->unprotected ? serialize(sig->unprotected, JWT_JSON_COMPACT) : "-");
    }
    // The raw payload may hold NUL bytes, so its text is taken from payload_len and not from a
    // terminator. It is written only when set, so a missing payload and an empty one are told
    // apart by the missing field.
    if (b->payload) {
        s << '|' << std::string(reinterpret_cast<const char *>(b->payload), b->payload_len);
    }
    // b64 and detached are printed with no separator between them, for example "10" for b64 on and
    // detached off. Both are 0 or 1 (see the Setters test), so the two digits cannot run together
    // ambiguously.
    s << '|' << b->b64 << b->detached;
    return s.str();
}

// The payload JSON of an unsigned or signed compact token.
std::string payload_of(const std::string &token) {
    // split() still yields a payload part when the signature part is empty, so this also works for
    // unsigned tokens ending in ".".
    return unb64url(split(token).payload);
}

// A jti generator that produces no id; generation must then fail with "jti callback returned no
// id".
char *no_jti(jwt_t *, jwt_config_t *) {
    return nullptr;
}
// A claims callback that returns nonzero; generation then stops with "User callback returned
// error".
int refuse(jwt_t *, jwt_config_t *) {
    return 1;
}
// Reads the Keys passed as ctx and switches the token to the public RSA key with RS256. The choice
// is checked again after the callback, so generation must fail on the private-key rule.
int use_public_key(jwt_t *, jwt_config_t *config) {
    config->key = static_cast<const Keys *>(config->ctx)->operator[]("rsa-pub");
    config->alg = JWT_ALG_RS256;
    return 0;
}
// Changes only the algorithm and keeps the key. With a key whose own alg is HS256, the check after
// the callback reports "Alg mismatch".
int use_hs384(jwt_t *, jwt_config_t *config) {
    config->alg = JWT_ALG_HS384;
    return 0;
}

} // namespace

// A builder with no key signs with "none": the header has no "typ", iat is the only claim, and the
// signature part after the final dot is empty.
TEST(Builder, FreshBuilderMakesUnsignedCompactToken) {
    FixedClock clock;
    Builder b(jwt_builder_new());
    ASSERT_TRUE(b);
    EXPECT_EQ(generate(b.get()), b64url(R"({"alg":"none"})") + "." +
                                     b64url(R"({"iat":)" + std::to_string(kNow) + "}") + ".");
    EXPECT_EQ(jwt_builder_error(b.get()), 0);
    // Each attempt both creates and frees its builder, so a failed attempt leaves nothing behind.
    // The attempt counts as a success only when creation returned a builder.
    allocation_failure_sweep([] {
        jwt_builder_t *fresh = jwt_builder_new();
        jwt_builder_free(fresh);
        return fresh != nullptr;
    });
}

// The expected token is built independently: HMAC over "head.payload" with the RFC 7515 key. It
// also shows that claims are serialized with sorted keys ("aud" before "sub") and that a signed
// header gains "typ":"JWT".
TEST(Builder, Hs256ByteForByte) {
    Keys keys;
    const std::string head = b64url(R"({"alg":"HS256","typ":"JWT"})");
    const std::string payload = b64url(R"({"aud":["a","b"],"sub":"x"})");
    const std::string expected =
        head + "." + payload + "." +
        b64url(hmac(JWT_ALG_HS256, rfc7515_hmac_key(), head + "." + payload));
    // Given the algorithm, or taking it from the key's "alg".
    for (const char *kid : {"oct", "oct-hs256"}) {
        Builder b(jwt_builder_new());
        // Turning iat off makes the payload fixed, so no FixedClock is needed for a byte-exact
        // comparison.
        jwt_builder_enable_iat(b.get(), 0);
        set_claims(b.get(), R"({"sub":"x","aud":["a","b"]})");
        // "oct" carries no alg, so HS256 is given explicitly. "oct-hs256" carries its own alg, so
        // JWT_ALG_NONE lets the key's algorithm apply, and both paths must give the same token.
        jwt_alg_t alg = std::string(kid) == "oct" ? JWT_ALG_HS256 : JWT_ALG_NONE;
        ASSERT_EQ(jwt_builder_setkey(b.get(), alg, keys[kid]), 0) << b->error_msg;
        EXPECT_EQ(generate(b.get()), expected) << kid;
        // Generation leaves the builder as it was: a second token is the same.
        EXPECT_EQ(generate(b.get()), expected) << kid;
    }
}

TEST(Builder, KeyAlgorithmAppliesWithAlgZero) {
    Keys keys;
    Builder b(jwt_builder_new());
    // JWT_ALG_NONE with a key whose own alg is RS256 adopts RS256. The header and a signature
    // check against the public PEM confirm it, not a byte comparison.
    ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_NONE, keys["rsa-rs256"]), 0);
    Compact c = split(generate(b.get()));
    ASSERT_TRUE(c.ok) << b->error_msg;
    EXPECT_EQ(unb64url(c.head), R"({"alg":"RS256","typ":"JWT"})");
    EXPECT_TRUE(
        verify_sig(JWT_ALG_RS256, "rsa.pub.pem", c.head + "." + c.payload, unb64url(c.sig)));
}

// Each bad input fails with its message and leaves the configuration as it was.
TEST(Builder, BadInputMessages) {
    Keys keys;
    // static gives these records fixed addresses that the captured key pointers in the cases can
    // refer to; the second argument of hand_key is passed as it stands.
    static jwk_item_t untyped = hand_key(JWK_KTY_NONE, 1);
    static jwk_item_t ec_public = hand_key(JWK_KTY_EC, 0);
    // Only its non-null address is used, as a context handed to a setter without a callback.
    static int ctx = 0;
    // A payload with an embedded NUL, which an unencoded (b64=false) payload must reject at
    // generation.
    const unsigned char nul_payload[] = {'a', 0, 'b'};
    const unsigned char hello[] = {'h', 'e', 'l', 'l', 'o'};
    using Step = std::function<bool(jwt_builder_t *)>;
    // Wraps jwt_builder_setkey as a Step that reports true on failure. alg and key are captured by
    // value, so each case keeps its own pair.
    auto setkey = [&](jwt_alg_t alg, const jwk_item_t *key) -> Step {
        return [=](jwt_builder_t *b) { return jwt_builder_setkey(b, alg, key) != 0; };
    };
    // jwt_builder_add_signature reports failure by returning null instead of an error code.
    auto add_sig = [&](jwt_alg_t alg, const jwk_item_t *key) -> Step {
        return [=](jwt_builder_t *b) { return jwt_builder_add_signature(b, alg, key) == nullptr; };
    };
    // Generates and releases the token through Text; a null result is the failure the case
    // expects.
    Step gen = [](jwt_builder_t *b) {
        Text out(jwt_builder_generate(b));
        return !out;
    };
    // A setup that does nothing and reports no failure.
    Step none = [](jwt_builder_t *) { return false; };
    // setup must succeed (return false), and act must then fail (return true) with exactly
    // message.
    struct Case {
        const char *what;
        Step setup;
        Step act; // true when it failed
        const char *message;
    };
    const Case cases[] = {
        // Key checks, in their order.
        {"alg without key", none, setkey(JWT_ALG_HS256, nullptr), "Cannot set alg without a key"},
        {"public key", none, setkey(JWT_ALG_RS256, keys["rsa-pub"]),
         "Signing requires a private key"},
        {"public hand-made key", none, setkey(JWT_ALG_ES256, &ec_public),
         "Signing requires a private key"},
        {"public key, alg 0", none, setkey(JWT_ALG_NONE, keys["rsa-pub"]),
         "Signing requires a private key"},
        {"no alg anywhere", none, setkey(JWT_ALG_NONE, keys["rsa"]),
         "Key provided, but could not find alg"},
        {"HMAC alg, RSA key", none, setkey(JWT_ALG_HS256, keys["rsa"]),
         "Key type does not match algorithm"},
        {"EdDSA alg, EC key", none, setkey(JWT_ALG_EDDSA, keys["p256"]),
         "Key type does not match algorithm"},
        {"reserved alg", none, setkey(static_cast<jwt_alg_t>(15), keys["oct"]),
         "Key type does not match algorithm"},
        {"reserved alg, untyped key", none, setkey(static_cast<jwt_alg_t>(16), &untyped),
         "Key type does not match algorithm"},
        {"key alg differs", none, setkey(JWT_ALG_HS384, keys["oct-hs256"]), "Alg mismatch"},
        {"replacing a key", setkey(JWT_ALG_HS256, keys["oct"]), setkey(JWT_ALG_RS256, keys["p256"]),
         "Key type does not match algorithm"},
        {"signature with none", none, add_sig(JWT_ALG_NONE, keys["oct"]),
         "A signature requires an algorithm (not \"none\")"},
        {"signature with public key", setkey(JWT_ALG_HS256, keys["oct"]),
         add_sig(JWT_ALG_RS256, keys["rsa-pub"]), "Signing requires a private key"},
        // Setters.
        {"ctx without cb", none,
         [](jwt_builder_t *b) { return jwt_builder_setcb(b, nullptr, &ctx) != 0; },
         "Setting ctx without a cb won't work"},
        {"jti ctx without cb", none,
         [](jwt_builder_t *b) { return jwt_builder_setjti(b, nullptr, &ctx) != 0; },
         "Setting ctx without a cb won't work"},
        {"crit null", none, [](jwt_builder_t *b) { return jwt_builder_setcrit(b, nullptr) != 0; },
         "Must pass a header name"},
        {"crit empty", none, [](jwt_builder_t *b) { return jwt_builder_setcrit(b, "") != 0; },
         "Must pass a header name"},
        {"typ not UTF-8", [](jwt_builder_t *b) { return jwt_builder_settyp(b, "at+jwt") != 0; },
         [](jwt_builder_t *b) { return jwt_builder_settyp(b, "\xc3\x28") != 0; },
         "Error setting \"typ\" header"},
        {"format 3", none, [](jwt_builder_t *b) { return jwt_builder_set_format(b, 3) != 0; },
         "Invalid serialization format"},
        {"format -1", none, [](jwt_builder_t *b) { return jwt_builder_set_format(b, -1) != 0; },
         "Invalid serialization format"},
        // Generation.
        {"jti callback",
         [](jwt_builder_t *b) { return jwt_builder_setjti(b, no_jti, nullptr) != 0; }, gen,
         "jti callback returned no id"},
        {"claims callback",
         [](jwt_builder_t *b) { return jwt_builder_setcb(b, refuse, nullptr) != 0; }, gen,
         "User callback returned error"},
        {"callback picks a public key",
         [&](jwt_builder_t *b) { return jwt_builder_setcb(b, use_public_key, &keys) != 0; }, gen,
         "Signing requires a private key"},
        {"callback picks another alg",
         [&](jwt_builder_t *b) {
             // The || chain stops at the first failing step and reports true, so the loop's
             // ASSERT_FALSE halts with the builder's message instead of running act on a
             // half-built setup.
             return jwt_builder_setkey(b, JWT_ALG_NONE, keys["oct-hs256"]) != 0 ||
                    jwt_builder_setcb(b, use_hs384, nullptr) != 0;
         },
         gen, "Alg mismatch"},
        {"b64=false without payload",
         [](jwt_builder_t *b) { return jwt_builder_setb64(b, 0) != 0; }, gen,
         "b64=false (RFC 7797) requires a raw payload set with jwt_builder_setpayload()"},
        {"b64=false with NUL",
         [&](jwt_builder_t *b) {
             return jwt_builder_setb64(b, 0) != 0 ||
                    jwt_builder_setpayload(b, nul_payload, sizeof(nul_payload)) != 0;
         },
         gen, "An unencoded (b64=false) payload must not contain a NUL byte"},
        {"crit names a missing header",
         [](jwt_builder_t *b) { return jwt_builder_setcrit(b, "exp") != 0; }, gen,
         "\"crit\" lists \"exp\" which is not in the header"},
        {"crit names a registered header",
         [](jwt_builder_t *b) { return jwt_builder_setcrit(b, "alg") != 0; }, gen,
         "\"crit\" cannot list registered header \"alg\""},
        {"b64 listed twice",
         [&](jwt_builder_t *b) {
             // b64=false already places "b64" in crit at generation, so listing it again through
             // setcrit produces the duplicate.
             return jwt_builder_setb64(b, 0) != 0 || jwt_builder_setpayload(b, hello, 5) != 0 ||
                    jwt_builder_setcrit(b, "b64") != 0;
         },
         gen, "\"crit\" lists \"b64\" more than once"},
        {"crit a string with b64=false",
         [&](jwt_builder_t *b) {
             // The header template's "crit" is a plain string rather than an array. b64=false and
             // a raw payload complete an otherwise valid unencoded setup.
             set_headers(b, R"({"crit":"b64"})");
             return jwt_builder_setb64(b, 0) != 0 || jwt_builder_setpayload(b, hello, 5) != 0;
         },
         gen, "\"crit\" header must be an array"},
        {"crit an object",
         [](jwt_builder_t *b) {
             // set_headers has no result to pass on, so the setup reports success unconditionally;
             // the "crit" check fires only at generation.
             set_headers(b, R"({"crit":{}})");
             return false;
         },
         gen, "\"crit\" header must be an array"},
        {"crit empty",
         [](jwt_builder_t *b) {
             set_headers(b, R"({"crit":[]})");
             return false;
         },
         gen, "\"crit\" header must not be empty"},
        {"compact with two signatures",
         [&](jwt_builder_t *b) {
             // Adding a second signature switches the format to general (see SignatureEntries), so
             // compact is set back explicitly after it.
             return jwt_builder_setkey(b, JWT_ALG_HS256, keys["oct"]) != 0 ||
                    !jwt_builder_add_signature(b, JWT_ALG_ES256, keys["p256"]) ||
                    jwt_builder_set_format(b, JWT_FORMAT_COMPACT) != 0;
         },
         gen, "Compact serialization cannot carry multiple signatures"},
        {"JSON without key",
         [](jwt_builder_t *b) { return jwt_builder_set_format(b, JWT_FORMAT_FLATTENED) != 0; }, gen,
         "No key set for JSON serialization"},
        {"flattened with two signatures",
         [&](jwt_builder_t *b) {
             return jwt_builder_setkey(b, JWT_ALG_HS256, keys["oct"]) != 0 ||
                    !jwt_builder_add_signature(b, JWT_ALG_ES256, keys["p256"]) ||
                    jwt_builder_set_format(b, JWT_FORMAT_FLATTENED) != 0;
         },
         gen, "Flattened serialization allows only one signature"},
        {"JSON with none",
         [](jwt_builder_t *b) {
             // Setting "none" with no key is accepted and clears the key; the refusal comes only
             // when a JSON serialization is generated.
             return jwt_builder_setkey(b, JWT_ALG_NONE, nullptr) != 0 ||
                    jwt_builder_set_format(b, JWT_FORMAT_GENERAL) != 0;
         },
         gen, "A JSON-serialized JWS cannot use \"none\""},
        {"kid protected and unprotected",
         [&](jwt_builder_t *b) {
             // "kid" sits in the builder's header template, which is protected, and again as an
             // unprotected member of the first signature.
             set_headers(b, R"({"kid":"k1"})");
             return jwt_builder_setkey(b, JWT_ALG_HS256, keys["oct"]) != 0 ||
                    jwt_builder_set_format(b, JWT_FORMAT_FLATTENED) != 0 ||
                    jwt_signature_add_header_json(jwt_signature_first(b), "kid", "\"k1\"") != 0;
         },
         gen, "protected and unprotected headers overlap"},
        {"crit name only in one signature's members",
         [&](jwt_builder_t *b) {
             // "x" is set only as a protected member of the first signature, not in the builder's
             // header, and the "crit" check reports it as missing from the header.
             return jwt_builder_setkey(b, JWT_ALG_HS256, keys["oct"]) != 0 ||
                    jwt_builder_set_format(b, JWT_FORMAT_FLATTENED) != 0 ||
                    jwt_signature_add_protected_json(jwt_signature_first(b), "x", "1") != 0 ||
                    jwt_builder_setcrit(b, "x") != 0;
         },
         gen, "\"crit\" lists \"x\" which is not in the header"},
    };
    // Each case starts from a fresh builder, so no state leaks from one case into the next.
    for (const Case &c : cases) {
        Builder b(jwt_builder_new());
        // The setup must leave the error clear, so the error checked below can only come from act.
        ASSERT_FALSE(c.setup(b.get())) << c.what << ": " << b->error_msg;
        ASSERT_EQ(jwt_builder_error(b.get()), 0) << c.what;
        // The snapshot is taken after setup, so act's failure has to keep setup's configuration
        // intact, not just the defaults.
        const std::string before = snapshot(b.get());
        EXPECT_TRUE(c.act(b.get())) << c.what;
        EXPECT_EQ(jwt_builder_error(b.get()), 1) << c.what;
        EXPECT_STREQ(jwt_builder_error_msg(b.get()), c.message) << c.what;
        EXPECT_EQ(snapshot(b.get()), before) << c.what;
    }
}

// A non-UTF-8 value is refused in both replace modes, for claims and headers, as a single string
// or inside a JSON object. The setters return JWT_VALUE_ERR_INVALID without raising the builder's
// error flag and leave the builder unchanged.
TEST(Builder, NonUtf8ValuesAreRefused) {
    Builder b(jwt_builder_new());
    set_claims(b.get(), R"({"sub":"x"})");
    set_headers(b.get(), R"({"kid":"k"})");
    const std::string before = snapshot(b.get());
    for (int replace : {0, 1}) {
        jwt_value_t v{};
        v.type = JWT_VALUE_STR;
        v.name = "iss";
        v.str_val = "\xff\xfe";
        v.replace = replace;
        EXPECT_EQ(jwt_builder_claim_set(b.get(), &v), JWT_VALUE_ERR_INVALID);
        EXPECT_EQ(jwt_builder_header_set(b.get(), &v), JWT_VALUE_ERR_INVALID);
        // With the JSON type, name is null and json_val carries a whole object whose members are
        // merged in.
        v.type = JWT_VALUE_JSON;
        v.name = nullptr;
        // json_val is a non-const char pointer, hence the const_cast; the text is only read.
        v.json_val = const_cast<char *>("{\"sub\":\"\xc3\x28\"}");
        EXPECT_EQ(jwt_builder_claim_set(b.get(), &v), JWT_VALUE_ERR_INVALID);
        EXPECT_EQ(jwt_builder_header_set(b.get(), &v), JWT_VALUE_ERR_INVALID);
    }
    EXPECT_EQ(snapshot(b.get()), before);
    EXPECT_EQ(jwt_builder_error(b.get()), 0);
}

TEST(Builder, ErrorTransfer) {
    Keys keys;
    Builder b(jwt_builder_new());
    // A successful generation clears an earlier error.
    jwt_builder_setcrit(b.get(), nullptr);
    EXPECT_FALSE(generate(b.get()).empty());
    EXPECT_EQ(jwt_builder_error(b.get()), 0);
    EXPECT_STREQ(jwt_builder_error_msg(b.get()), "");

    // Failures of the builder's own steps keep the first message.
    jwt_builder_setcrit(b.get(), nullptr);
    // The failed setcrit raises the error again before generation. The jti callback's failure
    // during generation then keeps the earlier "Must pass a header name" instead of writing its
    // own message.
    jwt_builder_setjti(b.get(), no_jti, nullptr);
    EXPECT_TRUE(generate(b.get()).empty());
    EXPECT_STREQ(jwt_builder_error_msg(b.get()), "Must pass a header name");
    // Removes the failing jti callback so the next generation reaches the "crit" check.
    jwt_builder_setjti(b.get(), nullptr, nullptr);

    // The token's outcome replaces it, cut to 255 characters.
    const std::string long_name(300, 'n');
    jwt_builder_setcrit(b.get(), long_name.c_str());
    EXPECT_TRUE(generate(b.get()).empty());
    EXPECT_EQ(std::string(jwt_builder_error_msg(b.get())),
              ("\"crit\" lists \"" + long_name).substr(0, 255));
    jwt_builder_error_clear(b.get());
    EXPECT_EQ(jwt_builder_error(b.get()), 0);
    EXPECT_STREQ(jwt_builder_error_msg(b.get()), "");

    // A failure without a message still leaves the builder in error.
    Builder json(jwt_builder_new());
    const char not_utf8[] = "\xff\xfe";
    jwt_builder_setkey(json.get(), JWT_ALG_HS256, keys["oct"]);
    jwt_builder_set_format(json.get(), JWT_FORMAT_FLATTENED);
    jwt_builder_setb64(json.get(), 0);
    jwt_builder_setpayload(json.get(), not_utf8, 2);
    EXPECT_TRUE(generate(json.get()).empty());
    EXPECT_EQ(jwt_builder_error(json.get()), 1);

    // A null builder counts as in error and has no message; clearing it and generating from it are
    // tolerated and return nothing.
    EXPECT_EQ(jwt_builder_error(nullptr), 1);
    EXPECT_EQ(jwt_builder_error_msg(nullptr), nullptr);
    jwt_builder_error_clear(nullptr);
    EXPECT_EQ(jwt_builder_generate(nullptr), nullptr);
}

TEST(Builder, AutomaticClaims) {
    FixedClock clock;
    const std::string now = std::to_string(kNow);
    struct Case {
        const char *what;
        std::function<void(jwt_builder_t *)> setup;
        std::string payload;
    };
    const Case cases[] = {
        {"template iat replaced", [](jwt_builder_t *b) { set_claims(b, R"({"iat":5})"); },
         R"({"iat":)" + now + "}"},
        {"iat off keeps the template's",
         [](jwt_builder_t *b) {
             // jwt_builder_enable_iat returns the previous setting: 1 on the first call, because
             // iat starts enabled, and 0 on the second.
             set_claims(b, R"({"iat":5})");
             EXPECT_EQ(jwt_builder_enable_iat(b, 0), 1);
             EXPECT_EQ(jwt_builder_enable_iat(b, 0), 0);
         },
         R"({"iat":5})"},
        {"exp and nbf",
         [](jwt_builder_t *b) {
             // The template's exp and nbf are replaced by now plus offset, for example exp = kNow
             // + 60. Claims come out in sorted order: exp, iat, nbf.
             set_claims(b, R"({"exp":1,"nbf":2})");
             jwt_builder_time_offset(b, JWT_CLAIM_EXP, 60);
             jwt_builder_time_offset(b, JWT_CLAIM_NBF, 10);
         },
         R"({"exp":)" + std::to_string(kNow + 60) + R"(,"iat":)" + now + R"(,"nbf":)" +
             std::to_string(kNow + 10) + "}"},
        {"offset 0 turns exp off",
         [](jwt_builder_t *b) {
             // After offset 60, an offset of 0 removes exp again, and the negative nbf offset adds
             // no nbf, so only iat remains.
             jwt_builder_time_offset(b, JWT_CLAIM_EXP, 60);
             jwt_builder_time_offset(b, JWT_CLAIM_EXP, 0);
             jwt_builder_time_offset(b, JWT_CLAIM_NBF, -5);
         },
         R"({"iat":)" + now + "}"},
        // An offset past the range gives the last time, never one that wrapped.
        {"huge offset",
         [](jwt_builder_t *b) { jwt_builder_time_offset(b, JWT_CLAIM_EXP, LONG_MAX); },
         R"({"exp":)" + std::to_string(INT64_MAX) + R"(,"iat":)" + now + "}"},
    };
    // Each case runs on a fresh builder under the fixed clock, so kNow-based payloads compare
    // exactly.
    for (const Case &c : cases) {
        Builder b(jwt_builder_new());
        c.setup(b.get());
        EXPECT_EQ(payload_of(generate(b.get())), c.payload) << c.what;
    }
    Builder b(jwt_builder_new());
    // iat takes no offset: the call returns 1 without raising the builder's error. A null builder
    // also gives 1 here, while enable_iat reports -1 for null.
    EXPECT_EQ(jwt_builder_time_offset(b.get(), JWT_CLAIM_IAT, 5), 1);
    EXPECT_EQ(jwt_builder_time_offset(nullptr, JWT_CLAIM_EXP, 5), 1);
    EXPECT_EQ(jwt_builder_error(b.get()), 0);
    EXPECT_EQ(jwt_builder_enable_iat(nullptr, 1), -1);
}

namespace {

// Records what the jti and claims callbacks are given; switch_to is the key the claims callback
// substitutes.
struct Seen {
    int jti_calls = 0;
    jwt_config_t jti_config{};
    jwt_config_t cb_config{};
    const jwk_item_t *switch_to = nullptr;
};

// Counts calls and copies the config it was offered, then returns a freshly duplicated id "id-1".
char *make_jti(jwt_t *, jwt_config_t *config) {
    auto *seen = static_cast<Seen *>(config->ctx);
    seen->jti_calls++;
    seen->jti_config = *config;
    return jwt_str_dup("id-1");
}

// Adds a "cb" claim and a "typ" header to the token, then replaces the signing key with switch_to
// and the algorithm with RS256.
int change_token(jwt_t *token, jwt_config_t *config) {
    auto *seen = static_cast<Seen *>(config->ctx);
    seen->cb_config = *config;
    jwt_value_t v{};
    v.type = JWT_VALUE_INT;
    v.name = "cb";
    v.int_val = 1;
    jwt_claim_set(token, &v);
    v.type = JWT_VALUE_STR;
    v.name = "typ";
    v.str_val = "at+jwt";
    jwt_header_set(token, &v);
    config->key = seen->switch_to;
    config->alg = JWT_ALG_RS256;
    return 0;
}

} // namespace

TEST(Builder, Callbacks) {
    FixedClock clock;
    Keys keys;
    Seen seen;
    seen.switch_to = keys["rsa"];
    Builder b(jwt_builder_new());
    // The template's "jti" is replaced by the generated id, which the payload check below shows as
    // "id-1".
    set_claims(b.get(), R"({"jti":"old"})");
    // The key is set with JWT_ALG_NONE, so its own HS256 applies; the callback is expected to be
    // offered that algorithm.
    ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_NONE, keys["oct-hs256"]), 0);
    ASSERT_EQ(jwt_builder_setjti(b.get(), make_jti, &seen), 0);
    ASSERT_EQ(jwt_builder_setcb(b.get(), change_token, &seen), 0);
    EXPECT_EQ(jwt_builder_getctx(b.get()), &seen);
    Compact c = split(generate(b.get()));
    ASSERT_TRUE(c.ok) << b->error_msg;
    EXPECT_EQ(seen.jti_calls, 1);
    // The jti generator is offered neither a key nor an algorithm, and it runs once per
    // generation.
    EXPECT_EQ(seen.jti_config.key, nullptr);
    EXPECT_EQ(seen.jti_config.alg, JWT_ALG_NONE);
    // The claims callback is offered the key's own algorithm, and its choice
    // of key and algorithm signs the token.
    EXPECT_EQ(seen.cb_config.key, keys["oct-hs256"]);
    EXPECT_EQ(seen.cb_config.alg, JWT_ALG_HS256);
    // The header shows the callback's RS256 and its "typ" replacing "JWT". The signature verifies
    // with the RSA public PEM, so the substituted key really signed the token.
    EXPECT_EQ(unb64url(c.head), R"({"alg":"RS256","typ":"at+jwt"})");
    EXPECT_EQ(unb64url(c.payload),
              R"({"cb":1,"iat":)" + std::to_string(kNow) + R"(,"jti":"id-1"})");
    EXPECT_TRUE(
        verify_sig(JWT_ALG_RS256, "rsa.pub.pem", c.head + "." + c.payload, unb64url(c.sig)));

    // A null callback with a context replaces only the context; with none it
    // clears both.
    int other = 0;
    // A null callback with a context changes only the context; the earlier callback stays in
    // place.
    EXPECT_EQ(jwt_builder_setcb(b.get(), nullptr, &other), 0);
    EXPECT_EQ(jwt_builder_getctx(b.get()), &other);
    EXPECT_EQ(b->cb, change_token);
    // Null for both clears the callback and the context together.
    EXPECT_EQ(jwt_builder_setcb(b.get(), nullptr, nullptr), 0);
    EXPECT_EQ(b->cb, nullptr);
    EXPECT_EQ(jwt_builder_getctx(b.get()), nullptr);
    EXPECT_EQ(jwt_builder_setjti(b.get(), nullptr, nullptr), 0);
    EXPECT_EQ(b->jti_gen_cb, nullptr);
    EXPECT_EQ(jwt_builder_getctx(nullptr), nullptr);
    EXPECT_EQ(jwt_builder_setcb(nullptr, change_token, nullptr), 1);
}

TEST(Builder, Setters) {
    Builder b(jwt_builder_new());
    // A repeated name is ignored, so "exp" appears once. The list keeps insertion order and ends
    // with a null entry.
    EXPECT_EQ(jwt_builder_setcrit(b.get(), "exp"), 0);
    EXPECT_EQ(jwt_builder_setcrit(b.get(), "exp"), 0);
    EXPECT_EQ(jwt_builder_setcrit(b.get(), "nbf"), 0);
    ASSERT_NE(b->crit, nullptr);
    EXPECT_STREQ(b->crit[0], "exp");
    EXPECT_STREQ(b->crit[1], "nbf");
    EXPECT_EQ(b->crit[2], nullptr);

    // A second typ replaces the first, and null removes the header member, leaving an empty
    // object.
    EXPECT_EQ(jwt_builder_settyp(b.get(), "a"), 0);
    EXPECT_EQ(jwt_builder_settyp(b.get(), "b"), 0);
    EXPECT_EQ(serialize(b->headers, JWT_JSON_COMPACT), R"({"typ":"b"})");
    EXPECT_EQ(jwt_builder_settyp(b.get(), nullptr), 0);
    EXPECT_EQ(serialize(b->headers, JWT_JSON_COMPACT), "{}");

    const char data[] = "abc";
    // The payload is copied into the builder's own buffer, so the pointer differs from the
    // caller's data.
    EXPECT_EQ(jwt_builder_setpayload(b.get(), data, 3), 0);
    EXPECT_NE(b->payload, reinterpret_cast<const unsigned char *>(data));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b->payload), b->payload_len), "abc");
    // A length of 0 clears the payload to null whatever data points to.
    EXPECT_EQ(jwt_builder_setpayload(b.get(), data, 0), 0);
    EXPECT_EQ(b->payload, nullptr);
    EXPECT_EQ(b->payload_len, 0u);

    // Any nonzero value is stored as 1, for both b64 and detached.
    EXPECT_EQ(jwt_builder_setb64(b.get(), 7), 0);
    EXPECT_EQ(b->b64, 1);
    EXPECT_EQ(jwt_builder_set_detached(b.get(), 9), 0);
    EXPECT_EQ(b->detached, 1);
    EXPECT_EQ(jwt_builder_set_format(b.get(), JWT_FORMAT_GENERAL), 0);
    EXPECT_EQ(b->format, JWT_FORMAT_GENERAL);
    EXPECT_EQ(jwt_builder_error(b.get()), 0);

    // Each setter returns 1 for a null builder. add_signature signals the same by returning null,
    // and freeing null is tolerated.
    for (auto op : std::vector<std::function<int()>>{
             [] { return jwt_builder_setkey(nullptr, JWT_ALG_NONE, nullptr); },
             [] { return jwt_builder_setcrit(nullptr, "a"); },
             [] { return jwt_builder_settyp(nullptr, "a"); },
             [] { return jwt_builder_set_format(nullptr, 0); },
             [] { return jwt_builder_setpayload(nullptr, "a", 1); },
             [] { return jwt_builder_setb64(nullptr, 1); },
             [] { return jwt_builder_set_detached(nullptr, 1); },
             [] { return jwt_builder_setjti(nullptr, nullptr, nullptr); },
         }) {
        EXPECT_EQ(op(), 1);
    }
    EXPECT_EQ(jwt_builder_add_signature(nullptr, JWT_ALG_HS256, nullptr), nullptr);
    jwt_builder_free(nullptr);
}

TEST(Builder, SignatureEntries) {
    Keys keys;
    Builder b(jwt_builder_new());
    // The first entry mirrors the primary key, replaced by a later setkey.
    ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_HS256, keys["oct"]), 0);
    ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_RS256, keys["rsa"]), 0);
    EXPECT_EQ(b->sig_count, 1);
    EXPECT_EQ(jwt_signature_first(b.get())->alg, JWT_ALG_RS256);
    EXPECT_EQ(jwt_signature_first(b.get())->key, keys["rsa"]);
    EXPECT_EQ(b->format, JWT_FORMAT_COMPACT);
    // A second entry raises the count to 2 and switches the format from compact to general.
    jwt_signature_t *second = jwt_builder_add_signature(b.get(), JWT_ALG_ES256, keys["p256"]);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->alg, JWT_ALG_ES256);
    EXPECT_EQ(b->sig_count, 2);
    EXPECT_EQ(b->format, JWT_FORMAT_GENERAL);

    // A signature added to a builder without a key is its primary key, so a
    // compact token is signed with it rather than left unsigned.
    Builder only(jwt_builder_new());
    jwt_builder_enable_iat(only.get(), 0);
    // On a builder without a key, the added signature becomes the primary key: the format stays
    // compact and the token is signed. With iat off the payload is "{}".
    ASSERT_NE(jwt_builder_add_signature(only.get(), JWT_ALG_HS256, keys["oct"]), nullptr);
    EXPECT_EQ(only->format, JWT_FORMAT_COMPACT);
    const std::string head = b64url(R"({"alg":"HS256","typ":"JWT"})");
    const std::string payload = b64url("{}");
    EXPECT_EQ(generate(only.get()),
              head + "." + payload + "." +
                  b64url(hmac(JWT_ALG_HS256, rfc7515_hmac_key(), head + "." + payload)));
}

// RFC 7797 and detached payloads in the compact form.
TEST(Builder, UnencodedAndDetachedCompact) {
    Keys keys;
    const std::string key = rfc7515_hmac_key();
    // Whether the template is empty or already holds crit ["b64"] and b64 true, the header comes
    // out the same: b64 false, "b64" listed once in crit, keys sorted alg, b64, crit, typ.
    for (const char *template_json : {"{}", R"({"crit":["b64"],"b64":true})"}) {
        Builder b(jwt_builder_new());
        set_headers(b.get(), template_json);
        ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_HS256, keys["oct"]), 0);
        jwt_builder_setb64(b.get(), 0);
        jwt_builder_setpayload(b.get(), "hello", 5);
        const std::string head =
            b64url(R"({"alg":"HS256","b64":false,"crit":["b64"],"typ":"JWT"})");
        // With b64=false the raw payload "hello" appears in the token unencoded, and the HMAC is
        // taken over head + ".hello".
        EXPECT_EQ(generate(b.get()),
                  head + ".hello." + b64url(hmac(JWT_ALG_HS256, key, head + ".hello")))
            << template_json;
    }
    FixedClock clock;
    Builder b(jwt_builder_new());
    ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_HS256, keys["oct"]), 0);
    // A detached payload leaves the middle part empty (".."), yet the HMAC still covers the
    // base64url-encoded payload.
    jwt_builder_set_detached(b.get(), 1);
    const std::string head = b64url(R"({"alg":"HS256","typ":"JWT"})");
    const std::string payload = b64url(R"({"iat":)" + std::to_string(kNow) + "}");
    EXPECT_EQ(generate(b.get()),
              head + ".." + b64url(hmac(JWT_ALG_HS256, key, head + "." + payload)));
}

namespace {

// A sweep over one generation: every failure is flagged on the builder and
// leaves nothing behind (the sanitizer run checks the leaks).
void sweep_generation(jwt_builder_t *b) {
    // The reference token is produced without forced failures and must succeed; otherwise the
    // sweep would have nothing to compare.
    const std::string expected = generate(b);
    ASSERT_FALSE(expected.empty()) << b->error_msg;
    const std::string before = snapshot(b);
    // Every attempt either yields a token or returns null with the builder's error flag raised.
    allocation_failure_sweep([&] {
        Text out(jwt_builder_generate(b));
        if (!out) {
            EXPECT_EQ(jwt_builder_error(b), 1);
        }
        return out != nullptr;
    });
    // After the sweep the configuration is unchanged, and a normal generation gives the same
    // token, so no failed attempt left partial state in the builder.
    EXPECT_EQ(snapshot(b), before);
    EXPECT_EQ(generate(b), expected);
}

} // namespace

TEST(Builder, AllocationFailureSweeps) {
    FixedClock clock;
    Keys keys;
    {
        SCOPED_TRACE("compact HS256 with exp, nbf, jti and crit");
        Builder b(jwt_builder_new());
        set_claims(b.get(), R"({"sub":"x","aud":["a","b"]})");
        set_headers(b.get(), R"({"kid":"k","x":1})");
        // The four configurations cover compact with automatic claims and "crit", unencoded
        // detached compact, flattened with an unprotected member, and general with three
        // signatures.
        jwt_builder_setkey(b.get(), JWT_ALG_HS256, keys["oct"]);
        jwt_builder_time_offset(b.get(), JWT_CLAIM_EXP, 60);
        jwt_builder_time_offset(b.get(), JWT_CLAIM_NBF, 1);
        // The jti generator returns a fresh "j" on each call, so every attempt gets its own
        // string.
        jwt_builder_setjti(
            b.get(), [](jwt_t *, jwt_config_t *) { return jwt_str_dup("j"); }, nullptr);
        // "x" is in the header template, so this "crit" entry passes the generation check.
        jwt_builder_setcrit(b.get(), "x");
        sweep_generation(b.get());
    }
    {
        SCOPED_TRACE("compact b64=false, detached");
        Builder b(jwt_builder_new());
        jwt_builder_setkey(b.get(), JWT_ALG_EDDSA, keys["ed25519"]);
        jwt_builder_setb64(b.get(), 0);
        jwt_builder_set_detached(b.get(), 1);
        jwt_builder_setpayload(b.get(), "$.02", 4);
        sweep_generation(b.get());
    }
    {
        SCOPED_TRACE("flattened RS256 with an unprotected member");
        Builder b(jwt_builder_new());
        jwt_builder_setkey(b.get(), JWT_ALG_RS256, keys["rsa"]);
        jwt_builder_set_format(b.get(), JWT_FORMAT_FLATTENED);
        // "kid" becomes an unprotected member of the only signature, which flattened JSON places
        // outside the protected header.
        jwt_signature_add_header_json(jwt_signature_first(b.get()), "kid", "\"r\"");
        sweep_generation(b.get());
    }
    {
        SCOPED_TRACE("general HS256 + EdDSA + RS256, b64=false");
        Builder b(jwt_builder_new());
        jwt_builder_setkey(b.get(), JWT_ALG_HS256, keys["oct"]);
        // The second and third entries carry a protected "cty" and an unprotected "kid", so both
        // member kinds pass through the general form.
        jwt_signature_t *ed = jwt_builder_add_signature(b.get(), JWT_ALG_EDDSA, keys["ed25519"]);
        jwt_signature_add_protected_json(ed, "cty", "\"x\"");
        jwt_signature_t *rs = jwt_builder_add_signature(b.get(), JWT_ALG_RS256, keys["rsa"]);
        jwt_signature_add_header_json(rs, "kid", "\"r\"");
        jwt_builder_setb64(b.get(), 0);
        jwt_builder_setpayload(b.get(), "payload", 7);
        sweep_generation(b.get());
    }
    // Configuring a builder cleans up after itself too.
    allocation_failure_sweep([&] {
        jwt_builder_t *b = jwt_builder_new();
        bool ok = b && jwt_builder_setkey(b, JWT_ALG_HS256, keys["oct"]) == 0 &&
                  jwt_builder_add_signature(b, JWT_ALG_ES256, keys["p256"]) &&
                  jwt_builder_setcrit(b, "a") == 0 && jwt_builder_setcrit(b, "b") == 0 &&
                  jwt_builder_settyp(b, "t") == 0 && jwt_builder_setpayload(b, "p", 1) == 0 &&
                  jwt_signature_add_header_json(jwt_signature_first(b), "kid", "\"k\"") == 0;
        jwt_builder_free(b);
        return ok;
    });
}
