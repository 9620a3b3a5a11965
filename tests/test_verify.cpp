// Compact verification: splitting and decoding, the "b64", "crit" and "typ"
// rules, algorithm and key agreement, published examples, detached payloads,
// and hostile tokens.
#include "verify-fixtures.h"

#include <cstring>
#include <vector>

using namespace qtest;

namespace {

std::string header_b64(const std::string &json) {
    return b64u(json);
}

// Header with "b64":false and "b64" listed in "crit", the one form the parser accepts for an
// unencoded payload; the Messages cases build on it to reach the rules for splitting a raw
// payload.
const char kB64False[] = R"({"alg":"none","b64":false,"crit":["b64"]})";

// Gives depth opening characters followed by depth closing ones, so nested('[', ']', 3) is
// "[[[]]]"; the nesting tests use it with depth 100000 for a parser to refuse and 500 for one it
// accepts.
std::string nested(char open, char close, size_t depth) {
    return std::string(depth, open) + std::string(depth, close);
}

} // namespace

// Every way a compact token can fail to split or decode, on a checker without
// key (so unsecured tokens would otherwise pass).
TEST(Parse, Messages) {
    // Encoded headers reused by many cases, so each case differs from its neighbour only in the
    // part it exercises.
    const std::string none = header_b64(R"({"alg":"none"})");
    const std::string b64f = header_b64(kB64False);
    struct Case {
        std::string token;
        const char *msg; // "" when the token verifies
    };
    // Cases follow the parser's stages in order: split the header, decode it, read "alg", read
    // "b64", split the payload, decode it, then judge the signature text. For b64f the payload
    // runs to the last dot, so b64f + "." has no dot after the header's own dot and fails, while
    // b64f + ".a.b.c." passes with raw payload "a.b.c". For none + ".e30.x.y" the encoded payload
    // stops at its first dot, leaving "x.y" as signature text that "none" forbids.
    const Case cases[] = {
        {none + ".e30.", ""},
        {"e30", "No dot found looking for end of header"},
        {".e30.", "Error parsing header"},
        {" " + none + ".e30.", "Error parsing header"},
        {"e30!.e30.", "Error parsing header"},
        {header_b64(R"({"alg":"none"}   )") + ".e30.", ""},
        {header_b64(R"({"alg":"none"} x)") + ".e30.", "Error parsing header"},
        {header_b64(std::string(R"({"alg":"none"})") + '\0') + ".e30.", "Error parsing header"},
        {header_b64("\"x\"") + ".e30.", "Error parsing header"},
        {header_b64("[1]") + ".e30.", "Missing or invalid \"alg\" header"},
        {header_b64("{}") + ".e30.", "Missing or invalid \"alg\" header"},
        {header_b64(R"({"alg":7})") + ".e30.", "Missing or invalid \"alg\" header"},
        {header_b64(R"({"alg":"HS999"})") + ".e30.", "Invalid ALG: [HS999]"},
        {header_b64(R"({"alg":"hs256"})") + ".e30.", "Invalid ALG: [hs256]"},
        {header_b64(R"({"alg":"none","b64":0})") + ".e30.", "\"b64\" header must be a boolean"},
        {header_b64(R"({"alg":"none","b64":false})") + ".x.",
         "\"b64\":false requires \"b64\" in \"crit\" (RFC 7797)"},
        {header_b64(R"({"alg":"none","b64":false,"crit":"b64"})") + ".x.",
         "\"b64\":false requires \"b64\" in \"crit\" (RFC 7797)"},
        {header_b64(R"({"alg":"none","b64":true})") + ".e30.", ""},
        {b64f + ".", "No dot found looking for signature"},
        {b64f + ".raw", "No dot found looking for signature"},
        {b64f + ".raw.", ""},
        {b64f + "..", ""},
        {b64f + ".a.b.c.", ""},
        {none + ".e30", "No dot found looking for end of payload"},
        {none + "..", "Error parsing payload"},
        {none + ".bm90IGpzb24.", "Error parsing payload"},
        {none + ".e30=.", "Error parsing payload"},
        {none + "." + b64u("[1,2]") + ".", ""}, // payloads need not be objects
        {none + ".e30.x.y", "JWT has signature block, but no alg set"},
    };
    // The checker gets no key, so unsecured tokens verify and every message seen comes from
    // parsing rather than key handling.
    Checker c(jwt_checker_new());
    for (const Case &tc : cases) {
        // The token is streamed after the assertion so a failing row shows which input broke.
        EXPECT_EQ(verify_msg(c.get(), tc.token), tc.msg) << tc.token;
    }
}

TEST(Parse, SplitsAnUnencodedPayloadAtTheLastDot) {
    std::string head = header_b64(R"({"alg":"HS256","b64":false,"crit":["b64"]})");
    std::string token = head + ".a.b.c.sig";
    quillon::TokenPtr jwt(jwt_new());
    unsigned int input_len = 0;
    // jwt_parse returns 0 on success and writes into input_len how many bytes make up the signing
    // input.
    ASSERT_EQ(jwt_parse(jwt.get(), token.c_str(), &input_len), 0) << jwt->error_msg;
    // The signing input is the header, its dot and the raw payload "a.b.c" (1 + 5 = 6 bytes), and
    // it stops before the last dot so "sig" is the signature.
    EXPECT_EQ(input_len, head.size() + 6);
    EXPECT_EQ(jwt->b64, 0);
    EXPECT_EQ(jwt->alg, JWT_ALG_HS256);
    EXPECT_EQ(json_text(jwt->claims), "{}"); // the payload is not read as claims
    // An encoded payload ends at the next dot; the rest is the signature text.
    std::string encoded = header_b64(R"({"alg":"none"})") + ".e30.x.y";
    ASSERT_EQ(jwt_parse(jwt.get(), encoded.c_str(), &input_len), 0);
    EXPECT_EQ(jwt->b64, 1);
    // Four bytes are left out of the signing input: the dot after "e30" and the three characters
    // "x.y".
    EXPECT_EQ(input_len, encoded.size() - 4);
}

TEST(HeaderRules, Crit) {
    struct Case {
        const char *header;
        const char *msg;
    };
    // Rules checked in turn: "crit" is an array, not empty, of strings, each naming a member
    // present in the header, and each understood by the checker. "exp" fails because it is absent
    // from the header, not because it is a claim name. "X" fails although "x" is registered, so
    // names are compared exactly. "b64" passes without any registration.
    const Case cases[] = {
        {R"({"alg":"none","crit":"x","x":1})", "\"crit\" header must be an array"},
        {R"({"alg":"none","crit":[]})", "\"crit\" header must not be empty"},
        {R"({"alg":"none","crit":[1]})", "\"crit\" header entries must be strings"},
        {R"({"alg":"none","crit":[null]})", "\"crit\" header entries must be strings"},
        {R"({"alg":"none","crit":["b64"]})", "\"crit\" lists \"b64\" which is not in the header"},
        {R"({"alg":"none","crit":["exp"]})", "\"crit\" lists \"exp\" which is not in the header"},
        {R"({"alg":"none","crit":["x"],"x":1})", ""},
        {R"({"alg":"none","crit":["x","y"],"x":1,"y":2})", ""},
        {R"({"alg":"none","crit":["X"],"X":1})", "Unsupported critical header: \"X\""},
        {R"({"alg":"none","crit":["x","z"],"x":1,"z":2})", "Unsupported critical header: \"z\""},
        {R"({"alg":"none","b64":true,"crit":["b64"]})", ""},
    };
    Checker c(jwt_checker_new());
    // Registers "x" and "y" as understood names; 0 means the registration succeeded.
    ASSERT_EQ(jwt_checker_understands(c.get(), "x"), 0);
    ASSERT_EQ(jwt_checker_understands(c.get(), "y"), 0);
    for (const Case &tc : cases) {
        // Every header is paired with an empty-object payload, so only the header rules decide
        // each row.
        EXPECT_EQ(verify_msg(c.get(), compact(tc.header, "{}")), tc.msg) << tc.header;
    }
    // RFC 7515 appendix E: an extension the recipient does not understand.
    // Its payload is no JSON, which the parser meets before "crit" is judged.
    Json vectors = load_json("rfc7515-jws.json");
    std::string e = str_of(vector_case(vectors.get(), "E"), "compact");
    EXPECT_EQ(verify_msg(c.get(), e), "Error parsing payload");
    quillon::TokenPtr jwt(jwt_new());
    unsigned int input_len = 0;
    // The parse fails on the payload and returns 1, but the header has already been read into jwt.
    EXPECT_EQ(jwt_parse(jwt.get(), e.c_str(), &input_len), 1);
    // Resets the error state so the result of jwt_check_crit can be read by itself and is not
    // masked by the parse failure.
    jwt->error = 0;
    jwt->error_msg[0] = '\0';
    // Runs the "crit" rule directly against the checker's list of understood names, which the
    // checker stores as non-const strings; the extension name in the example is not among them, so
    // 1 is returned with that name in the message.
    EXPECT_EQ(jwt_check_crit(jwt.get(), const_cast<const char **>(c->crit)), 1);
    EXPECT_STREQ(jwt->error_msg, "Unsupported critical header: \"http://example.com/UNDEFINED\"");
}

TEST(HeaderRules, TypAndAlgorithmPolicy) {
    struct Case {
        const char *expect;
        const char *header;
        bool ok;
    };
    // Matching ignores case and treats an "application/" prefix as optional on either side: "jwt"
    // meets "application/JWT" and "AT+JWT" meets "Application/at+jwt". A missing "typ", a
    // non-string one, a different media type, a truncated one and one without the slash all fail.
    const Case cases[] = {
        {"JWT", R"({"alg":"none","typ":"JWT"})", true},
        {"JWT", R"({"alg":"none","typ":"jwt"})", true},
        {"JWT", R"({"alg":"none","typ":"application/jwt"})", true},
        {"JWT", R"({"alg":"none","typ":"APPLICATION/Jwt"})", true},
        {"application/JWT", R"({"alg":"none","typ":"jwt"})", true},
        {"Application/at+jwt", R"({"alg":"none","typ":"AT+JWT"})", true},
        {"JWT", R"({"alg":"none"})", false},
        {"JWT", R"({"alg":"none","typ":["JWT"]})", false},
        {"JWT", R"({"alg":"none","typ":"at+jwt"})", false},
        {"JWT", R"({"alg":"none","typ":"application/jw"})", false},
        {"JWT", R"({"alg":"none","typ":"applicationJWT"})", false},
    };
    for (const Case &tc : cases) {
        // A new checker for each row so one expected "typ" does not carry into the next case.
        Checker c(jwt_checker_new());
        ASSERT_EQ(jwt_checker_expect_typ(c.get(), tc.expect), 0);
        // The policy has a single message covering both "typ" and algorithm, so rows cannot tell
        // which part refused.
        EXPECT_EQ(verify_msg(c.get(), compact(tc.header, "{}")),
                  tc.ok ? "" : "Token rejected by \"typ\" or algorithm policy")
            << tc.expect << " " << tc.header;
    }
    // The policy is judged before the claims.
    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_expect_typ(c.get(), "JWT"), 0);
    EXPECT_EQ(verify_msg(c.get(), unsigned_token(R"({"exp":1})")),
              "Token rejected by \"typ\" or algorithm policy");
}

namespace {

// The final stage run by itself with a chosen configuration, as the checker
// would run it after its own checks.
std::string complete(const std::string &token, const jwk_item_t *key, jwt_alg_t alg) {
    // A fresh checker whose only job is to be attached to the token, since the final stage reads
    // checker settings through the token.
    Checker c(jwt_checker_new());
    quillon::TokenPtr jwt(jwt_new());
    unsigned int input_len = 0;
    // Parse failures get a "parse: " prefix so they cannot be confused with messages from the
    // final stage.
    if (jwt_parse(jwt.get(), token.c_str(), &input_len) != 0) {
        return std::string("parse: ") + jwt->error_msg;
    }
    jwt->checker = c.get();
    // The configuration carries the key and the algorithm chosen by the row; its third field is
    // left null.
    jwt_config_t config{key, alg, nullptr};
    // The final stage is handed the same token text and signing-input length that parsing
    // produced, and returns the token it was given.
    jwt_t *out = jwt_verify_complete(jwt.get(), &config, token.c_str(), input_len);
    EXPECT_EQ(out, jwt.get());
    // An empty string means the final stage accepted the pairing of token, key and algorithm.
    return out->error ? out->error_msg : "";
}

} // namespace

TEST(FinalStage, AlgorithmAndKeyAgreement) {
    Jwks keys = sign_keys();
    // This key declares "alg" RS256, so it can stand in for the algorithm when the configuration
    // gives JWT_ALG_NONE.
    const jwk_item_t *rs256 = key_by_kid(keys, "rsa"); // "alg": "RS256"
    // The same RSA key exported without "alg", reloaded as a separate set that must outlive rsa.
    Jwks bare = load_keys(public_jwk(rs256, false));
    const jwk_item_t *rsa = jwks_item_get(bare.get(), 0); // no "alg"
    // A bare EC item that still claims RS256, so the algorithm checks pass and only the key-type
    // check can refuse it.
    jwk_item_t ec_claiming_rs256{};
    ec_claiming_rs256.kty = JWK_KTY_EC;
    ec_claiming_rs256.alg = JWT_ALG_RS256;

    // Both tokens are signed with the same RSA key, under RS256 and RS384, so any refusal comes
    // from algorithm policy and not from the key bytes.
    std::string t256 = sign_compact(R"({"alg":"RS256"})", "{}", rs256, JWT_ALG_RS256);
    std::string t384 = sign_compact(R"({"alg":"RS384"})", "{}", rs256, JWT_ALG_RS384);
    struct Case {
        const std::string &token;
        const jwk_item_t *key;
        jwt_alg_t alg;
        const char *msg;
    };
    // With JWT_ALG_NONE in the configuration the key's own "alg" decides; a key without "alg" then
    // leaves nothing to match and fails. A configured algorithm must equal the token's, and must
    // agree with the key's "alg" when it has one (PS256 against RS256 fails). A signed token needs
    // a key, and an unsigned token is refused whenever a key or an algorithm is expected, even one
    // whose header names RS256.
    const Case cases[] = {
        {t256, rs256, JWT_ALG_NONE, ""},
        {t256, rs256, JWT_ALG_RS256, ""},
        {t256, rsa, JWT_ALG_RS256, ""},
        {t384, rsa, JWT_ALG_RS384, ""},
        {t384, rs256, JWT_ALG_NONE, "Key alg does not match JWT"},
        {t256, rsa, JWT_ALG_NONE, "Key alg does not match JWT"}, // a key without "alg"
        {t384, rs256, JWT_ALG_RS256, "Config alg does not match JWT"},
        {t384, rsa, JWT_ALG_RS256, "Config alg does not match JWT"},
        {t256, rs256, JWT_ALG_PS256, "Config and key alg does not match"},
        {t256, &ec_claiming_rs256, JWT_ALG_NONE, "Key type does not match JWT alg"},
        {t256, nullptr, JWT_ALG_NONE, "JWT has signature, but no key was given"},
        {unsigned_token("{}"), rs256, JWT_ALG_NONE, "Expected a signature, but JWT has none"},
        {unsigned_token("{}"), nullptr, JWT_ALG_RS256, "Expected a signature, but JWT has none"},
        {compact(R"({"alg":"RS256"})", "{}"), nullptr, JWT_ALG_NONE,
         "Expected a signature, but JWT has none"},
    };
    for (const Case &tc : cases) {
        EXPECT_EQ(complete(tc.token, tc.key, tc.alg), tc.msg) << tc.msg;
    }
    // Through the checker: RS384 under a key whose "alg" is RS256.
    Checker c(jwt_checker_new());
    // Same RS384 token through the full checker: the key's RS256 refuses it when the configuration
    // is JWT_ALG_NONE.
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_NONE, rs256), 0);
    EXPECT_EQ(verify_msg(c.get(), t384), "Key alg does not match JWT");
    // Once the configuration names RS256 the configured algorithm is compared first, so the
    // message changes to the configuration one.
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_RS256, rs256), 0);
    EXPECT_EQ(verify_msg(c.get(), t384), "Config alg does not match JWT");
    // Claims come before the signature: expired and badly signed says "claims".
    std::string expired = sign_compact(R"({"alg":"RS256"})", R"({"exp":1})", rs256, JWT_ALG_RS256);
    // Five characters from the end is inside the signature, which is far longer than five
    // characters, and "exp":1 is long past; the claims message shows the claims were judged first.
    EXPECT_EQ(verify_msg(c.get(), flip_char(expired, expired.size() - 5)),
              "Failed one or more claims");
}

// ---------------------------------------------------------------------------
// Published examples
// ---------------------------------------------------------------------------

namespace {

// The verification key of a vector case and the checker set up with it.
struct VectorKey {
    // Owns the loaded key set; the checker only keeps a pointer into it.
    Jwks set;
    // Declared after set so it is destroyed first, before the key it points to is freed.
    Checker checker{jwt_checker_new()};
};

void set_up(VectorKey &v, const jwt_json_t *jwk, jwt_alg_t alg) {
    // The vector's single JWK is loaded as a set and its first item becomes the checker's key.
    v.set = load_keys(json_text(jwk));
    // alg comes from the vector, so the checker compares it with the token's header.
    ASSERT_EQ(jwt_checker_setkey(v.checker.get(), alg, jwks_item_get(v.set.get(), 0)), 0);
    // A.1's "exp" lies in 2011.
    ASSERT_EQ(jwt_checker_time_leeway(v.checker.get(), JWT_CLAIM_EXP, -1), 0);
}

// Positions of one character in each part of a compact token.
std::vector<size_t> one_per_part(const std::string &token) {
    // Assumes exactly two dots: for "aaaa.bbbb.cccc" (14 bytes) d1 is 4 and d2 is 9, giving
    // positions 2, 6 and 11, one in each of header, payload and signature.
    size_t d1 = token.find('.');
    size_t d2 = token.rfind('.');
    return {d1 / 2, (d1 + d2) / 2, (d2 + token.size()) / 2};
}

} // namespace

TEST(Vectors, Rfc7515CompactExamples) {
    Json doc = load_json("rfc7515-jws.json");
    for (const char *id : {"A.1", "A.2", "A.3"}) {
        jwt_json_t *tc = vector_case(doc.get(), id);
        VectorKey v;
        // The algorithm is read from the vector, so A.1, A.2 and A.3 each set up the checker for
        // their own signature type.
        set_up(v, jwt_json_obj_get(tc, "jwk"), jwt_str_alg(str_of(tc, "alg").c_str()));
        std::string token = str_of(tc, "compact");
        EXPECT_EQ(verify_msg(v.checker.get(), token), "") << id;
        // Records that signature 0 was verified with the very key item that was set.
        EXPECT_EQ(jwt_checker_sig_key(v.checker.get(), 0), jwks_item_get(v.set.get(), 0));
        for (size_t pos : one_per_part(token)) {
            // Changing any one part must break verification, since the signature covers header and
            // payload alike.
            EXPECT_NE(verify_msg(v.checker.get(), flip_char(token, pos)), "") << id << " " << pos;
        }
    }
}

TEST(Vectors, Rfc7515JsonExamples) {
    Json doc = load_json("rfc7515-jws.json");
    // A.6: general form; the "kid" values sit in unprotected headers, which
    // are not consulted, so every key of the ring is tried.
    jwt_json_t *a6 = vector_case(doc.get(), "A.6");
    // verification_keys is an array, so it is wrapped under "keys" to give load_keys a set it
    // accepts.
    Json ring_doc(jwt_json_create());
    jwt_json_obj_set(ring_doc.get(), "keys",
                     jwt_json_clone(jwt_json_obj_get(a6, "verification_keys")));
    Jwks ring = load_keys(json_text(ring_doc.get()));
    Checker c(jwt_checker_new());
    // JWT_SIG_POLICY_ALL demands that every signature entry verifies with some key of the ring.
    ASSERT_EQ(jwt_checker_setkeyring(c.get(), ring.get(), JWT_SIG_POLICY_ALL), 0);
    ASSERT_EQ(jwt_checker_time_leeway(c.get(), JWT_CLAIM_EXP, -1), 0);
    std::string general = json_text(jwt_json_obj_get(a6, "jws_json"));
    EXPECT_EQ(verify_msg(c.get(), general), "");
    // Both entries of A.6 verify, and each is matched to the ring key in the same position.
    EXPECT_EQ(jwt_checker_sig_count(c.get()), 2);
    EXPECT_EQ(jwt_checker_sig_key(c.get(), 0), jwks_item_get(ring.get(), 0));
    EXPECT_EQ(jwt_checker_sig_key(c.get(), 1), jwks_item_get(ring.get(), 1));

    // A.7: flattened form with the EC key.
    jwt_json_t *a7 = vector_case(doc.get(), "A.7");
    VectorKey v;
    // ES256 is given outright here, rather than taken from the vector as the compact examples do.
    set_up(v, jwt_json_obj_get(a7, "verification_key"), JWT_ALG_ES256);
    std::string flat = json_text(jwt_json_obj_get(a7, "jws_json"));
    EXPECT_EQ(verify_msg(v.checker.get(), flat), "");
    EXPECT_EQ(jwt_checker_sig_count(v.checker.get()), 1);

    // One character of signature, protected header or payload changed.
    for (const char *member : {"signature", "protected", "payload"}) {
        // A fresh copy for each member so only one member is changed at a time.
        Json copy(jwt_json_clone(jwt_json_obj_get(a7, "jws_json")));
        std::string text = str_of(copy.get(), member);
        jwt_json_obj_set(copy.get(), member,
                         jwt_json_create_str(flip_char(text, text.size() / 2).c_str()));
        EXPECT_NE(verify_msg(v.checker.get(), json_text(copy.get())), "") << member;
    }
    Json copy(jwt_json_clone(jwt_json_obj_get(a6, "jws_json")));
    // The second entry of the signatures array, whose signature is changed at index 7 below.
    jwt_json_t *second = jwt_json_arr_get(jwt_json_obj_get(copy.get(), "signatures"), 1);
    std::string sig = str_of(second, "signature");
    jwt_json_obj_set(second, "signature", jwt_json_create_str(flip_char(sig, 7).c_str()));
    // Under the ALL policy one good entry is not enough, and the message reports the counts: 1 of
    // 2.
    EXPECT_EQ(verify_msg(c.get(), json_text(copy.get())),
              "Signature policy not met (1 of 2 verified)");
}

TEST(Vectors, Rfc7797UnencodedPayload) {
    Json doc = load_json("rfc7797-b64.json");
    jwt_json_t *tc = vector_case(doc.get(), "4.2");
    VectorKey v;
    set_up(v, jwt_json_obj_get(tc, "jwk"), JWT_ALG_HS256);
    jwt_checker_t *c = v.checker.get();
    const std::string payload = str_of(tc, "payload"); // "$.02"
    // The detached call takes bytes and a length rather than a string.
    auto bytes = reinterpret_cast<const unsigned char *>(payload.data());
    // A compact token whose middle part is empty, so the payload must be passed separately.
    std::string detached = str_of(tc, "compact_detached");

    // Returns 0 on success; the checker's message is shown if it fails.
    EXPECT_EQ(jwt_checker_verify_detached(c, detached.c_str(), bytes, payload.size()), 0)
        << jwt_checker_error_msg(c);
    // The same token with the payload in place: it holds a dot.
    std::string attached = str_of(tc, "signing_input") + "." + str_of(tc, "signature_b64u");
    EXPECT_EQ(verify_msg(c, attached), "");
    std::string flat = json_text(jwt_json_obj_get(tc, "jws_json_flattened"));
    EXPECT_EQ(verify_msg(c, flat), "");
    // Another payload, or one character of the signature changed.
    EXPECT_EQ(jwt_checker_verify_detached(c, detached.c_str(),
                                          reinterpret_cast<const unsigned char *>("$.03"), 4),
              1);
    // Four from the end lies in the signature; index 3 lies in the header.
    EXPECT_NE(verify_msg(c, flip_char(attached, attached.size() - 4)), "");
    EXPECT_NE(verify_msg(c, flip_char(attached, 3)), "");

    // 4.1 is the same payload base64url-encoded, which is not JSON claims.
    jwt_json_t *encoded = vector_case(doc.get(), "4.1");
    // The encoded payload is a text value, not a JSON object of claims, so the checker stops at
    // the payload.
    EXPECT_EQ(verify_msg(c, str_of(encoded, "compact")), "Error parsing payload");
}

// Examples whose payload is text: the checker reads payloads as claims and
// refuses them, while the token core verifies their signatures.
TEST(Vectors, TextPayloadsFailAsClaimsButTheirSignaturesVerify) {
    struct Case {
        const char *file;
        const char *id; // case of an RFC file, or nullptr for a cookbook file
    };
    // One case from the RFC 7515 file and four cookbook files whose payloads are plain text, which
    // the checker refuses as claims.
    const Case cases[] = {
        {"rfc7515-jws.json", "A.4"},
        {"rfc7520-cookbook/jws-4_1.rsa_v15_signature.json", nullptr},
        {"rfc7520-cookbook/jws-4_2.rsa-pss_signature.json", nullptr},
        {"rfc7520-cookbook/jws-4_3.ecdsa_signature.json", nullptr},
        {"rfc7520-cookbook/jws-4_4.hmac-sha2_integrity_protection.json", nullptr},
    };
    for (const Case &tc : cases) {
        Json doc = load_json(tc.file);
        const jwt_json_t *jwk;
        std::string alg, token;
        // The two file layouts keep the key, algorithm and token under different member names.
        if (tc.id) {
            jwt_json_t *v = vector_case(doc.get(), tc.id);
            jwk = jwt_json_obj_get(v, "jwk");
            alg = str_of(v, "alg");
            token = str_of(v, "compact");
        } else {
            jwt_json_t *input = jwt_json_obj_get(doc.get(), "input");
            jwk = jwt_json_obj_get(input, "key");
            alg = str_of(input, "alg");
            token = str_of(jwt_json_obj_get(doc.get(), "output"), "compact");
        }
        VectorKey v;
        set_up(v, jwk, jwt_str_alg(alg.c_str()));
        // The checker stops before any signature is tried, so the second half checks the
        // signatures directly.
        EXPECT_EQ(verify_msg(v.checker.get(), token), "Error parsing payload") << tc.file;

        // Everything before the last dot is the signing input, and its length is passed as the
        // input length below.
        size_t dot = token.rfind('.');
        // Runs once with the signature as published and once with one middle character changed,
        // expecting error 0 and then 1.
        for (bool intact : {true, false}) {
            std::string sig = token.substr(dot + 1);
            if (!intact) {
                sig = flip_char(sig, sig.size() / 2);
            }
            quillon::TokenPtr jwt(jwt_new());
            // The key and algorithm are set on the token by hand, so no checker policy is
            // involved.
            jwt->key = jwks_item_get(v.set.get(), 0);
            jwt->alg = jwt_str_alg(alg.c_str());
            jwt_verify_sig(jwt.get(), token.c_str(), static_cast<unsigned int>(dot), sig.c_str());
            EXPECT_EQ(jwt->error, intact ? 0 : 1) << tc.file << " " << jwt->error_msg;
        }
    }
}

// ---------------------------------------------------------------------------
// Detached payloads
// ---------------------------------------------------------------------------

namespace {

class Detached : public ::testing::Test {
  protected:
    // Each test gets a fresh key set and a checker bound to the HS256 key, so state from one test
    // never carries into another.
    void SetUp() override {
        keys_ = sign_keys();
        key_ = key_by_kid(keys_, "hs256");
        ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_HS256, key_), 0);
    }
    int verify(const std::string &token, const std::string &payload) {
        // The payload is passed as raw bytes and length, so embedded NUL bytes reach the library.
        int rc = jwt_checker_verify_detached(
            c_.get(), token.c_str(), reinterpret_cast<const unsigned char *>(payload.data()),
            payload.size());
        // The returned code must always agree with the checker's stored error flag.
        EXPECT_EQ(rc, jwt_checker_error(c_.get()));
        return rc;
    }
    std::string msg() { return jwt_checker_error_msg(c_.get()); }
    // The compact token with the payload part emptied.
    static std::string detach(const std::string &token) {
        // Keeps the header with its dot and everything from the last dot on, so "H.P.S" becomes
        // "H..S".
        return token.substr(0, token.find('.') + 1) + token.substr(token.rfind('.'));
    }

    // Owns the keys that key_ points into.
    Jwks keys_;
    const jwk_item_t *key_ = nullptr;
    // Declared last, so it is destroyed before keys_ and never holds a freed key.
    Checker c_{jwt_checker_new()};
};

} // namespace

TEST_F(Detached, CompactFormMatchesTheAttachedToken) {
    const std::string claims = R"({"sub":"x"})";
    std::string token = sign_compact(R"({"alg":"HS256"})", claims, key_, JWT_ALG_HS256);
    EXPECT_EQ(verify_msg(c_.get(), token), "");
    // The detached form verifies with the same claims as the full token, through the same checker
    // and key.
    EXPECT_EQ(verify(detach(token), claims), 0) << msg();
    EXPECT_EQ(jwt_checker_sig_key(c_.get(), 0), key_);
    // Whatever stands between the dots is ignored.
    EXPECT_EQ(verify(token, claims), 0) << msg();
    // A different payload fails the signature, and an empty one fails earlier because it is not
    // JSON.
    EXPECT_EQ(verify(detach(token), R"({"sub":"y"})"), 1);
    EXPECT_EQ(verify(detach(token), ""), 1);
    EXPECT_EQ(msg(), "Error parsing payload");
    // One dot or none cannot be a detached compact token, which needs three parts.
    EXPECT_EQ(verify("abc.def", claims), 1);
    EXPECT_EQ(msg(), "Not a detached Compact Serialization");
    EXPECT_EQ(verify("abc", claims), 1);
    EXPECT_EQ(msg(), "Not a detached Compact Serialization");
    // A null payload is refused even though a length of 3 is given.
    EXPECT_EQ(jwt_checker_verify_detached(c_.get(), detach(token).c_str(), nullptr, 3), 1);
    EXPECT_EQ(msg(), "Must pass a payload");
    // Clears the previous failure so the next check starts from a clean flag.
    jwt_checker_error_clear(c_.get());
    // With both an empty token and a null payload, the token is reported, so it is checked first.
    EXPECT_EQ(jwt_checker_verify_detached(c_.get(), "", nullptr, 0), 1);
    EXPECT_EQ(msg(), "Must pass a token");
}

TEST_F(Detached, UnencodedPayloadWithANulByteIsRefused) {
    const char kHead[] = R"({"alg":"HS256","b64":false,"crit":["b64"]})";
    // Built with an explicit length of 5, because a literal with a NUL would otherwise stop at
    // "ab".
    const std::string with_nul("ab\0cd", 5);
    // A signature over "ab" alone: a copy cut at the NUL would verify it.
    std::string sig = core_signature(b64u(kHead) + ".ab", key_, JWT_ALG_HS256);
    ASSERT_FALSE(sig.empty());
    // The two dots leave the payload part empty, as a detached compact token needs.
    std::string token = b64u(kHead) + ".." + sig;
    EXPECT_EQ(verify(token, "ab"), 0) << msg();
    EXPECT_EQ(verify(token, with_nul), 1);
    EXPECT_EQ(msg(), "An unencoded (b64=false) payload must not contain a NUL byte");
    // Flattened JSON with no "payload" member, carrying the same header and signature.
    std::string json = R"({"protected":")" + b64u(kHead) + R"(","signature":")" + sig +
                       R"("})";
    EXPECT_EQ(verify(json, "ab"), 0) << msg();
    EXPECT_EQ(verify(json, with_nul), 1);
    EXPECT_EQ(msg(), "An unencoded (b64=false) payload must not contain a NUL byte");
    // Given 0 as its first argument, the helper gives no payload part at all for bytes that hold a
    // NUL.
    EXPECT_EQ(detached_payload_part(0, reinterpret_cast<const unsigned char *>(with_nul.data()),
                                    with_nul.size()),
              nullptr);
}

TEST_F(Detached, JsonForms) {
    const std::string claims = R"({"sub":"x"})";
    std::string token = sign_compact(R"({"alg":"HS256"})", claims, key_, JWT_ALG_HS256);
    // Header and signature are taken from the compact token to build JSON forms that carry no
    // payload.
    std::string head = token.substr(0, token.find('.'));
    std::string sig = token.substr(token.rfind('.') + 1);
    std::string flat = R"({"protected":")" + head + R"(","signature":")" + sig + R"("})";
    EXPECT_EQ(verify(flat, claims), 0) << msg();
    EXPECT_EQ(verify(flat, R"({"sub":"y"})"), 1);
    // In JSON form a failed signature reports policy counts, 0 of 1, rather than a signature
    // message.
    EXPECT_EQ(msg(), "Signature policy not met (0 of 1 verified)");
    // A "payload" already present is replaced.
    std::string with_payload =
        R"({"payload":"e30","protected":")" + head + R"(","signature":")" + sig + R"("})";
    EXPECT_EQ(verify(with_payload, claims), 0) << msg();
    std::string general =
        R"( {"signatures":[{"protected":")" + head + R"(","signature":")" + sig + R"("}]})";
    EXPECT_EQ(verify(general, claims), 0) << msg();
    EXPECT_EQ(verify("{bad", claims), 1);
    EXPECT_EQ(msg(), "Invalid JWS JSON Serialization");
    // Duplicate member names make the whole serialization invalid, as in the hostile tests below.
    EXPECT_EQ(verify(R"({"a":1,"a":2})", claims), 1);
    EXPECT_EQ(msg(), "Invalid JWS JSON Serialization");

    // RFC 7797 4.2 in flattened form without its payload.
    Json doc = load_json("rfc7797-b64.json");
    jwt_json_t *tc = vector_case(doc.get(), "4.2");
    Json copy(jwt_json_clone(jwt_json_obj_get(tc, "jws_json_flattened")));
    // With the payload removed, the detached bytes are the only source of the payload.
    jwt_json_obj_del(copy.get(), "payload");
    Jwks key = load_keys(json_text(jwt_json_obj_get(tc, "jwk")));
    // Replaces the fixture's key with the vector's key for the rest of the test.
    ASSERT_EQ(jwt_checker_setkey(c_.get(), JWT_ALG_HS256, jwks_item_get(key.get(), 0)), 0);
    EXPECT_EQ(verify(json_text(copy.get()), "$.02"), 0) << msg();
    EXPECT_EQ(verify(json_text(copy.get()), "$.03"), 1);
}

// Every failure of a detached verification, lack of memory included, leaves
// its flag set, and nothing leaks.
TEST_F(Detached, AllocationFailureSweep) {
    const std::string claims = R"({"sub":"x"})";
    std::string token = sign_compact(R"({"alg":"HS256"})", claims, key_, JWT_ALG_HS256);
    std::string head = token.substr(0, token.find('.'));
    std::string sig = token.substr(token.rfind('.') + 1);
    std::string flat = R"({"protected":")" + head + R"(","signature":")" + sig + R"("})";
    // Both the compact detached form and the flattened JSON form run under the sweep.
    for (const std::string &form : {detach(token), flat}) {
        // The lambda checks that the code agrees with the flag on every run and reports success,
        // so a completed run can be told from a failed one.
        allocation_failure_sweep([&] {
            int rc = jwt_checker_verify_detached(
                c_.get(), form.c_str(), reinterpret_cast<const unsigned char *>(claims.data()),
                claims.size());
            EXPECT_EQ(rc, jwt_checker_error(c_.get()));
            return rc == 0;
        });
    }
    // A raw payload that is not UTF-8 cannot travel in a JSON serialization.
    std::string raw_head = b64u(R"({"alg":"HS256","b64":false,"crit":["b64"]})");
    // The signature value is never reached; the payload is refused first.
    std::string raw = R"({"protected":")" + raw_head + R"(","signature":"AAAA"})";
    EXPECT_EQ(verify(raw, "\xff\xfe"), 1);
    EXPECT_EQ(msg(), "Error setting the detached payload");
}

// ---------------------------------------------------------------------------
// Hostile tokens
// ---------------------------------------------------------------------------

namespace {

class Hostile : public ::testing::Test {
  protected:
    // Every hostile test starts from a freshly loaded signing key set.
    void SetUp() override { keys_ = sign_keys(); }
    Jwks keys_;
};

} // namespace

TEST_F(Hostile, AlgNoneAgainstACheckerWithAKey) {
    const jwk_item_t *hs = key_by_kid(keys_, "hs256");
    const jwk_item_t *rs = key_by_kid(keys_, "rsa");
    for (const jwk_item_t *key : {hs, rs}) {
        Checker c(jwt_checker_new());
        // JWT_ALG_NONE in the configuration lets the key's own "alg" decide, for the HMAC key and
        // the RSA key alike.
        ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_NONE, key), 0);
        std::string none = unsigned_token(R"({"admin":true})");
        // A token declaring "none" is refused as soon as a key is configured.
        EXPECT_EQ(verify_msg(c.get(), none), "Expected a signature, but JWT has none");
        // With a signature borrowed from a real token.
        std::string real = sign_compact(R"({"alg":"HS256"})", "{}", hs, JWT_ALG_HS256);
        // Gluing a real signature onto the unsigned token gives "none" a signature block, which is
        // refused on its own terms.
        EXPECT_EQ(verify_msg(c.get(), none + real.substr(real.rfind('.') + 1)),
                  "JWT has signature block, but no alg set");
        // Only the exact lowercase "none" is a known algorithm name; other spellings are invalid
        // names.
        for (const char *alg : {"None", "NONE", "nOnE"}) {
            EXPECT_EQ(verify_msg(c.get(), compact(std::string(R"({"alg":")") + alg + "\"}", "{}")),
                      std::string("Invalid ALG: [") + alg + "]");
        }
        // In JSON form "none" with an empty signature is refused as an invalid algorithm for a
        // signature entry.
        std::string flat = R"({"payload":"e30","protected":")" + b64u(R"({"alg":"none"})") +
                           R"(","signature":""})";
        EXPECT_EQ(verify_msg(c.get(), flat), "JWS signature has an invalid \"alg\"");
    }
}

// The classic confusion: an RSA public key's bytes used as an HMAC secret.
TEST_F(Hostile, RsaPublicKeyAsHmacSecretNeverVerifies) {
    const jwk_item_t *rs = key_by_kid(keys_, "rsa");
    // Public key with "alg" RS256; rsa_bare below is the same key without "alg".
    Jwks pub = load_keys(public_jwk(rs));
    const jwk_item_t *rsa_pub = jwks_item_get(pub.get(), 0);
    Jwks bare = load_keys(public_jwk(rs, false));
    const jwk_item_t *rsa_bare = jwks_item_get(bare.get(), 0);
    // The PEM text of the public key becomes, after encoding, the "k" of an HMAC key, so its bytes
    // are the shared secret.
    const char *pem = jwks_item_pem(rsa_pub);
    ASSERT_NE(pem, nullptr);
    Jwks forged_key =
        load_keys(std::string(R"({"kty":"oct","alg":"HS256","k":")") + b64u(pem) + "\"}");
    const jwk_item_t *hmac = jwks_item_get(forged_key.get(), 0);
    // A token signed with that HMAC key, claiming admin rights.
    std::string forged =
        sign_compact(R"({"alg":"HS256"})", R"({"admin":true})", hmac, JWT_ALG_HS256);

    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_RS256, rsa_pub), 0);
    // The configured RS256 differs from the token's HS256.
    EXPECT_EQ(verify_msg(c.get(), forged), "Config alg does not match JWT");
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_NONE, rsa_pub), 0);
    // With JWT_ALG_NONE the key's RS256 decides and still differs from the token's HS256.
    EXPECT_EQ(verify_msg(c.get(), forged), "Key alg does not match JWT");
    jwt_checker_error_clear(c.get());
    // Pairing HS256 with an RSA key is refused when the key is set, returning 1, before any token
    // is seen.
    EXPECT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_HS256, rsa_bare), 1);
    EXPECT_STREQ(jwt_checker_error_msg(c.get()), "Key type does not match algorithm");
    // A callback that trusts the token's "alg" still meets the key type check.
    ASSERT_EQ(jwt_checker_setcb(
                  c.get(),
                  [](jwt_t *t, jwt_config_t *config) {
                      // The callback copies the token's own algorithm into the configuration,
                      // which would make the algorithm comparison always agree.
                      config->alg = t->alg;
                      return 0;
                  },
                  nullptr),
              0);
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_RS256, rsa_bare), 0);
    // Even so the key-type check refuses an RSA key for HS256.
    EXPECT_EQ(verify_msg(c.get(), forged), "Key type does not match algorithm");
    // JSON serialization: the RSA key is never tried for an HMAC entry.
    Checker ring(jwt_checker_new());
    // The ring holds only the RSA key without "alg", and ANY would accept a single verified entry.
    ASSERT_EQ(jwt_checker_setkeyring(ring.get(), bare.get(), JWT_SIG_POLICY_ANY), 0);
    std::string flat = R"({"payload":")" + b64u(R"({"admin":true})") + R"(","protected":")" +
                       b64u(R"({"alg":"HS256"})") + R"(","signature":")" +
                       forged.substr(forged.rfind('.') + 1) + R"("})";
    // No entry verifies, since an RSA key is not tried for an HS256 entry.
    EXPECT_EQ(verify_msg(ring.get(), flat), "Signature policy not met (0 of 1 verified)");
    // And the token core refuses the pair outright.
    quillon::TokenPtr jwt(jwt_new());
    // The key and algorithm are set on the token directly, bypassing checker and callback.
    jwt->key = rsa_bare;
    jwt->alg = JWT_ALG_HS256;
    size_t dot = forged.rfind('.');
    // The signing input runs up to the last dot, and the signature text starts just after it.
    jwt_verify_sig(jwt.get(), forged.c_str(), static_cast<unsigned int>(dot),
                   forged.c_str() + dot + 1);
    EXPECT_EQ(jwt->error, 1);
}

TEST_F(Hostile, UnpinnedEmbeddedKeyIsNotTrusted) {
    const jwk_item_t *mine = key_by_kid(keys_, "p256");
    // A second P-256 key with its private part, loaded from inline text rather than from the
    // fixture set.
    Jwks attacker_p256 = load_keys(
        R"({"kty":"EC","crv":"P-256","alg":"ES256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0","d":"jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI"})");
    const jwk_item_t *evil = jwks_item_get(attacker_p256.get(), 0);
    // The header carries that key's public half under "jwk", and the token is signed with its
    // private half.
    std::string token = sign_compact(R"({"alg":"ES256","jwk":)" + public_jwk(evil) + "}",
                                     R"({"admin":true})", evil, JWT_ALG_ES256);
    // A checker with its own key ignores the header's key.
    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_ES256, mine), 0);
    // The embedded key is not used, and a failed verification records no signature.
    EXPECT_NE(verify_msg(c.get(), token), "");
    EXPECT_EQ(jwt_checker_sig_count(c.get()), 0);
    // Trust pinned to my key's thumbprint refuses it.
    Text tp(jwks_item_thumbprint(mine, JWK_THUMBPRINT_SHA256));
    // Enables embedded keys but pins trust to the thumbprint of the checker's own key, which the
    // embedded key's thumbprint does not match.
    ASSERT_EQ(jwt_checker_enable_embedded_jwk(c.get(), JWK_THUMBPRINT_SHA256, tp.get()), 0);
    EXPECT_EQ(verify_msg(c.get(), token), "Embedded JWK is missing or not confirmed");
    // Same thumbprint text under another digest does not match either.
    Text tp384(jwks_item_thumbprint(evil, JWK_THUMBPRINT_SHA384));
    // The SHA-384 thumbprint of the embedded key is given as a SHA-256 pin, so the digest type
    // takes part in the comparison.
    ASSERT_EQ(jwt_checker_enable_embedded_jwk(c.get(), JWK_THUMBPRINT_SHA256, tp384.get()), 0);
    EXPECT_EQ(verify_msg(c.get(), token), "Embedded JWK is missing or not confirmed");
}

TEST_F(Hostile, CritNamingSomethingNotUnderstood) {
    const jwk_item_t *hs = key_by_kid(keys_, "hs256");
    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_HS256, hs), 0);
    // "exp" is present in the header here, so the only rule it breaks is that no one has
    // registered it as understood.
    std::string token =
        sign_compact(R"({"alg":"HS256","crit":["exp"],"exp":1})", "{}", hs, JWT_ALG_HS256);
    EXPECT_EQ(verify_msg(c.get(), token), "Unsupported critical header: \"exp\"");
    // The same header in flattened JSON, reusing the compact token's signature, gets the same
    // refusal.
    std::string flat = R"({"payload":"e30","protected":")" +
                       b64u(R"({"alg":"HS256","crit":["exp"],"exp":1})") + R"(","signature":")" +
                       token.substr(token.rfind('.') + 1) + R"("})";
    EXPECT_EQ(verify_msg(c.get(), flat), "Unsupported critical header: \"exp\"");
}

TEST_F(Hostile, DuplicateMemberNames) {
    const jwk_item_t *hs = key_by_kid(keys_, "hs256");
    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_HS256, hs), 0);
    struct Case {
        std::string token;
        const char *msg;
    };
    // Duplicate members are refused wherever they appear: in the header, in the claims, in a
    // nested claim object, in the serialization itself and in a JSON protected header, each with
    // the message of the stage that parsed it.
    const Case cases[] = {
        {sign_compact(R"({"alg":"HS256","alg":"none"})", "{}", hs, JWT_ALG_HS256),
         "Error parsing header"},
        {sign_compact(R"({"alg":"HS256"})", R"({"sub":"a","sub":"b"})", hs, JWT_ALG_HS256),
         "Error parsing payload"},
        {sign_compact(R"({"alg":"HS256"})", R"({"x":{"k":1,"k":2}})", hs, JWT_ALG_HS256),
         "Error parsing payload"},
        {R"({"payload":"e30","payload":"e30","protected":"x","signature":"y"})",
         "Invalid JWS JSON Serialization"},
        {R"({"payload":"e30","protected":")" + b64u(R"({"alg":"HS256","alg":"HS384"})") +
             R"(","signature":"c2ln"})",
         "JWS protected header is not valid JSON"},
    };
    for (const Case &tc : cases) {
        EXPECT_EQ(verify_msg(c.get(), tc.token), tc.msg) << tc.token;
    }
}

TEST_F(Hostile, TruncatedAndOverlongSignatures) {
    for (const char *kid :
         {"hs256", "rsa", "rsa-pss", "p256", "p521", "secp256k1", "ed25519", "ed448"}) {
        const jwk_item_t *key = key_by_kid(keys_, kid);
        // The algorithm comes from the key itself, so each kid is tested under its own signature
        // scheme.
        jwt_alg_t alg = jwks_item_alg(key);
        std::string head = std::string(R"({"alg":")") + jwt_alg_str(alg) + "\"}";
        std::string token = sign_compact(head, R"({"sub":"x"})", key, alg);
        Checker c(jwt_checker_new());
        ASSERT_EQ(jwt_checker_setkey(c.get(), alg, key), 0);
        ASSERT_EQ(verify_msg(c.get(), token), "") << kid;
        // Variants drop one or four characters, keep only two signature characters, append one or
        // four "A", append a second copy of the signature, append "=" padding, or add a fourth
        // part.
        const std::string variants[] = {
            token.substr(0, token.size() - 1),
            token.substr(0, token.size() - 4),
            token.substr(0, token.rfind('.') + 3),
            token + "A",
            token + "AAAA",
            token + token.substr(token.rfind('.') + 1),
            token + "=",
            token + ".x",
        };
        for (const std::string &bad : variants) {
            std::string msg = verify_msg(c.get(), bad);
            EXPECT_NE(msg, "") << kid << " " << bad.size();
            // A failed verification leaves no signature counted.
            EXPECT_EQ(jwt_checker_sig_count(c.get()), 0);
        }
    }
}

TEST_F(Hostile, OneMegabyteTokens) {
    const jwk_item_t *es = key_by_kid(keys_, "p256");
    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_ES256, es), 0);
    // 1 << 20 is 1048576 bytes of 'a' placed in a claim value.
    const std::string big(1 << 20, 'a');
    std::string token =
        sign_compact(R"({"alg":"ES256"})", R"({"blob":")" + big + "\"}", es, JWT_ALG_ES256);
    ASSERT_GT(token.size(), size_t{1} << 20);
    EXPECT_EQ(verify_msg(c.get(), token), "");
    // Changing the middle character of a valid megabyte token still breaks verification.
    EXPECT_NE(verify_msg(c.get(), flip_char(token, token.size() / 2)), "");
    struct Case {
        std::string token;
        const char *msg;
    };
    // Inputs of a megabyte that each stop at a different stage: no dot at all, an empty header
    // before the first of many dots, no dot after the payload, a signature of a megabyte, and a
    // JSON object that never closes.
    const Case cases[] = {
        {std::string(1 << 20, 'A'), "No dot found looking for end of header"},
        {std::string(1 << 20, '.'), "Error parsing header"},
        {b64u(R"({"alg":"ES256"})") + "." + std::string(1 << 20, 'A'),
         "No dot found looking for end of payload"},
        {b64u(R"({"alg":"ES256"})") + ".e30." + std::string(1 << 20, 'A'), ""},
        {"{" + std::string(1 << 20, ' '), "Invalid JWS JSON Serialization"},
    };
    for (const Case &tc : cases) {
        std::string msg = verify_msg(c.get(), tc.token);
        // An empty message in the table means only that some refusal is expected.
        if (tc.msg[0]) {
            EXPECT_EQ(msg, tc.msg);
        } else {
            EXPECT_NE(msg, ""); // a signature that is far too long
        }
    }
    // A general serialization of 1 MB with thousands of signature entries is
    // refused before any entry is read.
    const jwk_item_t *hs = key_by_kid(keys_, "hs256");
    // The checker is switched to the HMAC key to match the HS256 entries built below.
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_HS256, hs), 0);
    std::string entry = R"({"protected":")" + b64u(R"({"alg":"HS256"})") +
                        R"(","signature":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
    // Entries are appended until the text reaches 1 << 20 bytes, so count ends well above 100.
    std::string general = R"({"payload":"e30","signatures":[)" + entry;
    size_t count = 1;
    while (general.size() < (1u << 20)) {
        general += "," + entry;
        count++;
    }
    general += "]}";
    EXPECT_GT(count, 100u);
    // The entry count is refused as a whole, before any signature is tried.
    EXPECT_EQ(verify_msg(c.get(), general), "JWS JSON Serialization has more than 100 signatures");
    EXPECT_EQ(jwt_checker_sig_count(c.get()), 0);
}

TEST_F(Hostile, DeeplyNestedJson) {
    const jwk_item_t *hs = key_by_kid(keys_, "hs256");
    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_HS256, hs), 0);
    // Depth 100000 gives 200000 bracket characters in each nested value.
    const size_t depth = 100000;
    std::string deep_array = nested('[', ']', depth);
    std::string deep_claim = R"({"x":)" + deep_array + "}";
    struct Case {
        std::string token;
        const char *msg;
    };
    // Deep nesting is refused in the header, in a header member, in the claims, as a JSON
    // serialization, in a JSON protected header and in an unprotected header, each with its own
    // stage's message.
    const Case cases[] = {
        {compact(deep_array, "{}", "c2ln"), "Error parsing header"},
        {compact(R"({"alg":"HS256","x":)" + deep_array + "}", "{}", "c2ln"),
         "Error parsing header"},
        {sign_compact(R"({"alg":"HS256"})", deep_claim, hs, JWT_ALG_HS256),
         "Error parsing payload"},
        {deep_claim, "Invalid JWS JSON Serialization"},
        {R"({"payload":"e30","protected":")" + b64u(deep_claim) + R"(","signature":"c2ln"})",
         "JWS protected header is not valid JSON"},
        {R"({"payload":"e30","protected":")" + b64u(R"({"alg":"HS256"})") + R"(","header":)" +
             deep_claim + R"(,"signature":"c2ln"})",
         "Invalid JWS JSON Serialization"},
    };
    for (const Case &tc : cases) {
        EXPECT_EQ(verify_msg(c.get(), tc.token), tc.msg) << tc.msg;
    }
    // Nesting that the parser accepts is carried through untouched.
    std::string moderate = R"({"x":)" + nested('[', ']', 500) + "}";
    EXPECT_EQ(verify_msg(c.get(), sign_compact(R"({"alg":"HS256"})", moderate, hs, JWT_ALG_HS256)),
              "");
}

// ---------------------------------------------------------------------------
// Tokens from the builder
// ---------------------------------------------------------------------------

namespace {

// Eleven kids; each is looked up by "kid" in the signing set and in the public ring.
const char *const kSigningKids[] = {"hs256", "hs384", "hs512",     "rsa",     "rsa-pss", "p256",
                                    "p384",  "p521",  "secp256k1", "ed25519", "ed448"};

// The public half of every signing key, as one set that keeps the "kid"s.
Jwks public_ring(const Jwks &keys) {
    // Each public key is followed by a comma, and the last comma is then overwritten with "]"
    // before "}" closes the set.
    std::string text = R"({"keys":[)";
    for (const char *kid : kSigningKids) {
        text += public_jwk(key_by_kid(keys, kid)) + ",";
    }
    text.back() = ']';
    return load_keys(text + "}");
}

std::string generate(jwt_builder_t *b) {
    // Text owns the generated string; a null result records a failure with the builder's message.
    Text token(jwt_builder_generate(b));
    EXPECT_TRUE(token) << jwt_builder_error_msg(b);
    // Returns "" on failure, so later steps fail instead of reading a null pointer.
    return token ? token.get() : "";
}

} // namespace

TEST(BuilderTokens, EveryAlgorithmAndSerializationVerifies) {
    Jwks keys = sign_keys();
    Jwks ring = public_ring(keys);
    for (const char *kid : kSigningKids) {
        const jwk_item_t *key = key_by_kid(keys, kid);
        const jwk_item_t *pub = key_by_kid(ring, kid);
        // Every key is tried in all three formats.
        for (int format : {JWT_FORMAT_COMPACT, JWT_FORMAT_FLATTENED, JWT_FORMAT_GENERAL}) {
            Builder b(jwt_builder_new());
            // JWT_ALG_NONE lets the builder take the algorithm from the key.
            ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_NONE, key), 0) << kid;
            ASSERT_EQ(jwt_builder_set_format(b.get(), format), 0);
            std::string token = generate(b.get());
            Checker c(jwt_checker_new());
            ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_NONE, pub), 0);
            EXPECT_EQ(verify_msg(c.get(), token), "") << kid << " " << format;
            EXPECT_EQ(jwt_checker_sig_key(c.get(), 0), pub);
            // Format 0 ends in the signature; the JSON forms end in '"}'.
            size_t sig_at = format == JWT_FORMAT_COMPACT ? token.size() - 5 : token.size() - 8;
            EXPECT_NE(verify_msg(c.get(), flip_char(token, sig_at)), "") << kid << " " << format;
        }
    }
}

TEST(BuilderTokens, SeveralSignaturesUnderAKeyRing) {
    Jwks keys = sign_keys();
    Jwks ring = public_ring(keys);
    Builder b(jwt_builder_new());
    // The first signature, under the rsa-pss key, gets no "kid".
    ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_NONE, key_by_kid(keys, "rsa-pss")), 0);
    for (const char *kid : {"p384", "ed448", "hs512"}) {
        const jwk_item_t *key = key_by_kid(keys, kid);
        jwt_signature_t *sig = jwt_builder_add_signature(b.get(), jwks_item_alg(key), key);
        ASSERT_NE(sig, nullptr) << jwt_builder_error_msg(b.get());
        std::string kid_json = std::string("\"") + kid + "\"";
        // Each added signature names its key in the protected header, so the checker can pick it
        // from the ring.
        ASSERT_EQ(jwt_signature_add_protected_json(sig, "kid", kid_json.c_str()), 0);
    }
    std::string token = generate(b.get());
    Checker c(jwt_checker_new());
    ASSERT_EQ(jwt_checker_setkeyring(c.get(), ring.get(), JWT_SIG_POLICY_ALL), 0);
    EXPECT_EQ(verify_msg(c.get(), token), "");
    // One signature from setkey plus three added ones.
    ASSERT_EQ(jwt_checker_sig_count(c.get()), 4);
    // The first entry has no "kid": the ring is tried, in order.
    EXPECT_EQ(jwt_checker_sig_key(c.get(), 0), key_by_kid(ring, "rsa-pss"));
    EXPECT_EQ(jwt_checker_sig_key(c.get(), 1), key_by_kid(ring, "p384"));
    EXPECT_EQ(jwt_checker_sig_key(c.get(), 2), key_by_kid(ring, "ed448"));
    EXPECT_EQ(jwt_checker_sig_key(c.get(), 3), key_by_kid(ring, "hs512"));
}

TEST(BuilderTokens, UnencodedAndDetachedPayloads) {
    Jwks keys = sign_keys();
    const jwk_item_t *key = key_by_kid(keys, "p256");
    const std::string payload = "raw $.02 payload";
    auto bytes = reinterpret_cast<const unsigned char *>(payload.data());
    // 3 formats × 2 encodings × 2 detached settings give 12 tokens.
    for (int format : {JWT_FORMAT_COMPACT, JWT_FORMAT_FLATTENED, JWT_FORMAT_GENERAL}) {
        for (int b64 : {0, 1}) {
            for (int detached : {0, 1}) {
                Builder b(jwt_builder_new());
                ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_ES256, key), 0);
                ASSERT_EQ(jwt_builder_set_format(b.get(), format), 0);
                ASSERT_EQ(jwt_builder_setpayload(b.get(), payload.data(), payload.size()), 0);
                ASSERT_EQ(jwt_builder_setb64(b.get(), b64), 0);
                ASSERT_EQ(jwt_builder_set_detached(b.get(), detached), 0);
                std::string token = generate(b.get());
                Checker c(jwt_checker_new());
                ASSERT_EQ(jwt_checker_setkey(c.get(), JWT_ALG_ES256, key), 0);
                std::string where = std::to_string(format) + "/" + std::to_string(b64) + "/" +
                                    std::to_string(detached);
                // The detached call is used on every token, including attached ones, whose payload
                // part it ignores.
                int rc = jwt_checker_verify_detached(c.get(), token.c_str(), bytes, payload.size());
                // A text payload is no JSON claims unless it travels unencoded.
                EXPECT_EQ(jwt_checker_error_msg(c.get()),
                          std::string(b64 ? "Error parsing payload" : ""))
                    << where;
                // With an encoded payload the text fails as claims; unencoded, the raw bytes
                // verify.
                EXPECT_EQ(rc, b64 ? 1 : 0) << where;
                // Only the unencoded, attached compact token is checked through the ordinary path
                // as well.
                if (!b64 && !detached && format == JWT_FORMAT_COMPACT) {
                    EXPECT_EQ(verify_msg(c.get(), token), "") << where;
                }
                if (!b64) {
                    // A payload of the same 16 bytes with one digit changed must fail the
                    // signature.
                    EXPECT_EQ(jwt_checker_verify_detached(
                                  c.get(), token.c_str(),
                                  reinterpret_cast<const unsigned char *>("raw $.03 payload"),
                                  payload.size()),
                              1)
                        << where;
                }
            }
        }
    }
}
