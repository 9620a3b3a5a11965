// The JWS serializations as written: compact (RFC 7515, RFC 7797), flattened
// and general JSON, the signature list, and "crit". Signatures are checked
// with OpenSSL directly, never with the library's own verifier.
#include "jws_fixtures.h"

#include <set>

using namespace qtest;
using namespace jwstest;

namespace {

// Builds a token from the given header and claims JSON, releasing the ones jwt_new created. b64 is
// set to 1 so each test starts from the base64url-encoded payload form.
quillon::TokenPtr make_token(const char *headers, const char *claims) {
    quillon::TokenPtr jwt(jwt_new());
    jwt_json_release(jwt->headers);
    jwt_json_release(jwt->claims);
    jwt->headers = jwt_json_parse(headers, 0, nullptr);
    jwt->claims = jwt_json_parse(claims, 0, nullptr);
    jwt->b64 = 1;
    return jwt;
}

std::string encode(jwt_t *jwt) {
    Text out(jwt_encode_str(jwt));
    // On failure the token's error message goes into the result, so a failing assertion shows why
    // encoding stopped.
    return out ? std::string(out.get()) : std::string("<failed: ") + jwt->error_msg + ">";
}

std::string headers_of(const jwt_t *jwt) {
    // Sorted so that expected header text can be written in a fixed order.
    return serialize(jwt->headers, JWT_JSON_COMPACT | JWT_JSON_SORT_KEYS);
}

} // namespace

TEST(CompactEncoding, HeaderSetup) {
    struct Case {
        const char *template_json;
        jwt_alg_t alg;
        const char *header;
    };
    // In these cases "alg" is always written, replacing any template value. "typ":"JWT" is added
    // for HS256 when the template has no "typ", but not for "none". An existing "typ" is kept,
    // even with "none".
    const Case cases[] = {
        {"{}", JWT_ALG_NONE, R"({"alg":"none"})"},
        {R"({"alg":"RS256"})", JWT_ALG_NONE, R"({"alg":"none"})"},
        {"{}", JWT_ALG_HS256, R"({"alg":"HS256","typ":"JWT"})"},
        {R"({"typ":"at+jwt","alg":"RS256"})", JWT_ALG_ES256, R"({"alg":"ES256","typ":"at+jwt"})"},
        {R"({"typ":"x"})", JWT_ALG_NONE, R"({"alg":"none","typ":"x"})"},
    };
    for (const Case &c : cases) {
        auto jwt = make_token(c.template_json, "{}");
        jwt->alg = c.alg;
        ASSERT_EQ(jwt_head_setup(jwt.get()), 0) << c.template_json;
        EXPECT_EQ(headers_of(jwt.get()), c.header) << c.template_json;
    }
    auto jwt = make_token("{}", "{}");
    jwt->alg = static_cast<jwt_alg_t>(16); // no name to write
    // With an algorithm that has no name, the step fails and sets the message below.
    EXPECT_EQ(jwt_head_setup(jwt.get()), 1);
    EXPECT_STREQ(jwt->error_msg, "Error setting \"alg\" in header");
}

// Four cases: alg none or HS256, with the payload attached or detached. An unsigned token ends
// with an empty signature part.
TEST(CompactEncoding, FourFormsAndTheirSigningInput) {
    Keys keys;
    const std::string head = b64url(R"({"alg":"HS256","typ":"JWT"})");
    const std::string none_head = b64url(R"({"alg":"none"})");
    const std::string claims = b64url(R"({"a":1,"b":"x"})");
    // One signature serves both HS256 cases, because the signing input is header "." claims
    // whether or not the payload is written out.
    const std::string sig = b64url(hmac(JWT_ALG_HS256, rfc7515_hmac_key(), head + "." + claims));
    struct Case {
        jwt_alg_t alg;
        int detached;
        std::string text;
    };
    const Case cases[] = {
        {JWT_ALG_NONE, 0, none_head + "." + claims + "."},
        {JWT_ALG_NONE, 1, none_head + ".."},
        {JWT_ALG_HS256, 0, head + "." + claims + "." + sig},
        // The signature still covers the payload that is left out.
        {JWT_ALG_HS256, 1, head + ".." + sig},
    };
    for (const Case &c : cases) {
        // The claims are given as b then a, but the expected text has a first, so the encoder must
        // write claims with sorted keys.
        auto jwt = make_token("{}", R"({"b":"x","a":1})");
        jwt->alg = c.alg;
        // A key is given only when alg is nonzero, so the unsigned cases have a null key.
        jwt->key = c.alg ? keys["oct"] : nullptr;
        jwt->detached = c.detached;
        ASSERT_EQ(jwt_head_setup(jwt.get()), 0);
        EXPECT_EQ(encode(jwt.get()), c.text) << c.alg << " detached " << c.detached;
    }
}

TEST(CompactEncoding, RawPayloadReplacesClaims) {
    auto jwt = make_token(R"({"alg":"none"})", R"({"ignored":true})");
    // The payload is raw bytes instead of claims JSON. The expected string is built with its
    // length, 3, so it holds every byte of the array.
    const unsigned char bytes[] = {0xff, 0x00, 0x7f};
    jwt->payload = bytes;
    jwt->payload_len = sizeof(bytes);
    EXPECT_EQ(encode(jwt.get()),
              b64url(R"({"alg":"none"})") + "." + b64url(std::string("\xff\x00\x7f", 3)) + ".");
}

// The examples of RFC 7797 section 4, written from their header and payload.
TEST(CompactEncoding, Rfc7797Examples) {
    Keys keys;
    Json doc(jwt_json_parse_file(data_path("jws/rfc7797-b64.json").c_str(), 0, nullptr));
    ASSERT_TRUE(doc);
    jwt_json_t *cases = jwt_json_obj_get(doc.get(), "cases");
    ASSERT_EQ(jwt_json_arr_size(cases), 2u);
    // Case 0 keeps the encoded payload set by make_token. Case 1 is the unencoded example and is
    // checked both detached and attached.
    for (size_t i = 0; i < 2; i++) {
        jwt_json_t *c = jwt_json_arr_get(cases, i);
        std::string payload = str_member(c, "payload");
        // The token is declared after payload, so it is destroyed first and its payload pointer
        // never outlives the string.
        auto jwt = make_token(str_member(c, "protected_header").c_str(), "{}");
        jwt->alg = JWT_ALG_HS256;
        jwt->key = keys["oct"];
        jwt->payload = reinterpret_cast<const unsigned char *>(payload.data());
        jwt->payload_len = payload.size();
        if (i == 0) {
            EXPECT_EQ(encode(jwt.get()), str_member(c, "compact"));
            continue;
        }
        jwt->b64 = 0;
        jwt->detached = 1;
        EXPECT_EQ(encode(jwt.get()), str_member(c, "compact_detached"));
        // Attached, the raw payload stands between the dots, as it is signed.
        jwt->detached = 0;
        EXPECT_EQ(encode(jwt.get()),
                  str_member(c, "signing_input") + "." + str_member(c, "signature_b64u"));
    }
}

TEST(CompactEncoding, B64Header) {
    struct Case {
        const char *template_json;
        const char *result; // header after the step, or the message
    };
    // The step sets "b64" to false, replacing any value, and adds "b64" to "crit" while keeping
    // existing entries, even non-string ones. The second case shows that an existing "b64" entry
    // is not added again. A "crit" that is not an array is an error.
    const Case cases[] = {
        {"{}", R"({"b64":false,"crit":["b64"]})"},
        {R"({"crit":["b64"],"b64":true})", R"({"b64":false,"crit":["b64"]})"},
        {R"({"crit":["x",7],"x":1})", R"({"b64":false,"crit":["x",7,"b64"],"x":1})"},
        {R"({"crit":"b64"})", "\"crit\" header must be an array"},
    };
    for (const Case &c : cases) {
        auto jwt = make_token(c.template_json, "{}");
        int ret = jwt_apply_b64_header(jwt.get());
        EXPECT_EQ(ret ? std::string(jwt->error_msg) : headers_of(jwt.get()), c.result)
            << c.template_json;
        // In each case the return value matches the token's error flag, whether the step failed or
        // not.
        EXPECT_EQ(ret, jwt->error);
    }
}

TEST(Crit, WritingAndValidation) {
    struct Case {
        const char *header;
        std::vector<const char *> names; // the builder's list
        const char *result;              // "crit" afterwards, or the message
    };
    // The builder's names are merged after any "crit" already in the header; for example, ["a"]
    // plus b gives ["a","b"]. Each listed name must be in the header, must not be registered, and
    // must appear once across both lists. With no names at all, no "crit" is written.
    const Case cases[] = {
        {"{}", {}, "<none>"},
        {R"({"exp":1})", {"exp"}, R"(["exp"])"},
        {R"({"a":1,"b":2,"crit":["a"]})", {"b"}, R"(["a","b"])"},
        {R"({"b64":false})", {"b64"}, R"(["b64"])"},
        {R"({"crit":5})", {}, "\"crit\" header must be an array"},
        {R"({"crit":5})", {"exp"}, "\"crit\" header must be an array"},
        {R"({"crit":[]})", {}, "\"crit\" header must not be empty"},
        {R"({"crit":["x",1],"x":1})", {}, "\"crit\" header entries must be strings"},
        {R"({"kid":"k","crit":["kid"]})", {}, "\"crit\" cannot list registered header \"kid\""},
        {"{}", {"exp"}, "\"crit\" lists \"exp\" which is not in the header"},
        {R"({"exp":1,"crit":["exp"]})", {"exp"}, "\"crit\" lists \"exp\" more than once"},
        // The first failing entry decides.
        {R"({"crit":["nope",5]})", {}, "\"crit\" lists \"nope\" which is not in the header"},
    };
    for (const Case &c : cases) {
        auto jwt = make_token(c.header, "{}");
        std::vector<char *> names;
        for (const char *n : c.names) {
            names.push_back(const_cast<char *>(n));
        }
        // The list is null-terminated. An empty list is passed as null instead.
        names.push_back(nullptr);
        int ret = jwt_write_crit(jwt.get(), c.names.empty() ? nullptr : names.data());
        jwt_json_t *crit = jwt_json_obj_get(jwt->headers, "crit");
        std::string got = ret    ? jwt->error_msg
                          : crit ? serialize(crit, JWT_JSON_COMPACT)
                                 : "<none>";
        EXPECT_EQ(got, c.result) << c.header;
    }
}

TEST(Crit, EveryRegisteredNameIsRefused) {
    std::set<std::string> names(std::begin(jwt_registered_headers),
                                std::end(jwt_registered_headers));
    // Checking both the count and each name makes any added or dropped entry in the table fail.
    EXPECT_EQ(names.size(), 20u);
    for (const char *expected :
         {"alg",  "jku", "jwk", "kid", "x5u", "x5c", "x5t", "x5t#S256", "typ", "cty",
          "crit", "enc", "zip", "epk", "apu", "apv", "iv",  "tag",      "p2s", "p2c"}) {
        EXPECT_EQ(names.count(expected), 1u) << expected;
    }
    for (const std::string &name : names) {
        auto jwt = make_token("{}", "{}");
        // Each name is first put in the header, so the refusal cannot come from the "not in the
        // header" rule. Only the registered-name rule is left to fail.
        jwt_json_obj_set(jwt->headers, name.c_str(), jwt_json_create_int(1));
        Json crit(jwt_json_create_arr());
        jwt_json_arr_append(crit.get(), jwt_json_create_str(name.c_str()));
        EXPECT_EQ(jwt_validate_crit(jwt.get(), crit.get()), 1) << name;
        EXPECT_EQ(std::string(jwt->error_msg),
                  "\"crit\" cannot list registered header \"" + name + "\"");
    }
}

TEST(SignatureList, OrderCountAndFirst) {
    Builder b(jwt_builder_new());
    // An empty builder has no first signature, and every list call on a null builder gives null.
    EXPECT_EQ(jwt_signature_first(b.get()), nullptr);
    EXPECT_EQ(jwt_signature_first(nullptr), nullptr);
    EXPECT_EQ(jwt_signature_append(nullptr), nullptr);
    EXPECT_EQ(jwt_signature_first_or_add(nullptr), nullptr);
    jwt_signature_t *first = jwt_signature_first_or_add(b.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(b->sig_count, 1);
    // first_or_add adds an entry only when the list is empty. The second call returns the same
    // entry and leaves the count at 1.
    EXPECT_EQ(jwt_signature_first_or_add(b.get()), first);
    jwt_signature_t *second = jwt_signature_append(b.get());
    jwt_signature_t *third = jwt_signature_append(b.get());
    EXPECT_EQ(b->sig_count, 3);
    std::vector<jwt_signature_t *> order;
    for (jwt_signature_t *sig : quillon::entries<jwt_signature_t>(&b->sigs)) {
        order.push_back(sig);
    }
    // Entries are kept in the order they were added, with the one from first_or_add first.
    EXPECT_EQ(order, (std::vector<jwt_signature_t *>{first, second, third}));
    // A fresh entry starts with no algorithm, key or headers, and is not verified.
    EXPECT_EQ(second->alg, JWT_ALG_NONE);
    EXPECT_EQ(second->key, nullptr);
    EXPECT_EQ(second->protected_, nullptr);
    EXPECT_EQ(second->verified, 0);
    // Freeing null must be harmless.
    jwt_signature_free(nullptr);
    // The builder frees every entry with its members (the sanitizer run).
    EXPECT_EQ(jwt_signature_add_header_json(third, "kid", "\"k\""), 0);
    allocation_failure_sweep([] {
        jwt_builder_t *owner = jwt_builder_new();
        // owner is freed whether or not the appends succeeded. ok records whether all three
        // allocations did.
        bool ok = owner && jwt_signature_append(owner) && jwt_signature_append(owner);
        jwt_builder_free(owner);
        return ok;
    });
}

TEST(SignatureList, MemberRules) {
    Builder b(jwt_builder_new());
    jwt_signature_t *sig = jwt_signature_append(b.get());
    // A value that does not parse leaves no empty object behind.
    EXPECT_EQ(jwt_signature_add_header_json(sig, "kid", "k1"), 1);
    EXPECT_EQ(sig->unprotected, nullptr);
    EXPECT_EQ(jwt_signature_add_header_json(sig, "kid", "\"k1\""), 0);
    // A member name can be added only once, and "alg" is refused in the unprotected header.
    EXPECT_EQ(jwt_signature_add_header_json(sig, "kid", "\"k2\""), 1);
    EXPECT_EQ(jwt_signature_add_header_json(sig, "alg", "\"HS256\""), 1);
    EXPECT_EQ(jwt_signature_add_header_json(sig, "n", "5"), 0);
    EXPECT_EQ(jwt_signature_add_header_json(sig, "a", "[1,{\"b\":null}]"), 0);
    // Members are written in the order they were added, not sorted.
    EXPECT_EQ(serialize(sig->unprotected, JWT_JSON_COMPACT),
              R"({"kid":"k1","n":5,"a":[1,{"b":null}]})");
    // "alg" is refused in the protected header as well, and a duplicate protected name fails like
    // an unprotected one.
    EXPECT_EQ(jwt_signature_add_protected_json(sig, "alg", "\"none\""), 1);
    EXPECT_EQ(jwt_signature_add_protected_json(sig, "cty", "\"x\""), 0);
    EXPECT_EQ(jwt_signature_add_protected_json(sig, "cty", "\"y\""), 1);
    EXPECT_EQ(serialize(sig->protected_, JWT_JSON_COMPACT), R"({"cty":"x"})");
    // A null signature, name or value each return 1.
    EXPECT_EQ(jwt_signature_add_protected_json(nullptr, "a", "1"), 1);
    EXPECT_EQ(jwt_signature_add_protected_json(sig, nullptr, "1"), 1);
    EXPECT_EQ(jwt_signature_add_header_json(sig, "b", nullptr), 1);

    Json a(jwt_json_parse(R"({"x":1,"y":2})", 0, nullptr));
    Json b1(jwt_json_parse(R"({"z":1})", 0, nullptr));
    Json b2(jwt_json_parse(R"({"z":1,"y":0})", 0, nullptr));
    // Overlap is 1 when any member name appears in both objects, such as "y" in a and b2, in
    // either argument order. It is 0 against null.
    EXPECT_EQ(jwt_header_params_overlap(a.get(), b1.get()), 0);
    EXPECT_EQ(jwt_header_params_overlap(a.get(), b2.get()), 1);
    EXPECT_EQ(jwt_header_params_overlap(b2.get(), a.get()), 1);
    EXPECT_EQ(jwt_header_params_overlap(a.get(), nullptr), 0);
}

// Flattened HS256: the whole document byte for byte, the HMAC computed here.
TEST(JsonSerialization, FlattenedMembersInOrder) {
    // FixedClock and the disabled iat keep the payload to {"sub":"x"}, so the expected text can be
    // built here.
    FixedClock clock;
    Keys keys;
    Builder b(jwt_builder_new());
    jwt_builder_enable_iat(b.get(), 0);
    set_claims(b.get(), R"({"sub":"x"})");
    ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_HS256, keys["oct"]), 0);
    ASSERT_EQ(jwt_builder_set_format(b.get(), JWT_FORMAT_FLATTENED), 0);
    const std::string head = b64url(R"({"alg":"HS256","typ":"JWT"})");
    const std::string payload = b64url(R"({"sub":"x"})");
    // The signature is recomputed here over the protected header and the payload, both base64url,
    // joined by a dot.
    const std::string sig = b64url(hmac(JWT_ALG_HS256, rfc7515_hmac_key(), head + "." + payload));
    EXPECT_EQ(generate(b.get()), R"({"payload":")" + payload + R"(","protected":")" + head +
                                     R"(","signature":")" + sig + R"("})");
    // An unprotected member goes between "protected" and "signature".
    ASSERT_EQ(jwt_signature_add_header_json(jwt_signature_first(b.get()), "kid", "\"k1\""), 0);
    EXPECT_EQ(generate(b.get()), R"({"payload":")" + payload + R"(","protected":")" + head +
                                     R"(","header":{"kid":"k1"},"signature":")" + sig + R"("})");
    // Detached: no "payload" at all, the same signature.
    jwt_builder_set_detached(b.get(), 1);
    // The signature is unchanged because the signing input still contains the payload.
    EXPECT_EQ(generate(b.get()), R"({"protected":")" + head +
                                     R"(","header":{"kid":"k1"},"signature":")" + sig + R"("})");
}

namespace {

// One signing setup for the checks: the algorithm, the key's name in Keys, and the public key
// file. A null pem marks an HMAC key.
struct Signer {
    jwt_alg_t alg;
    const char *kid;
    const char *pem; // public key, or null for the HMAC key
};

// Checks one signature of a JSON-serialized token: its protected header
// names |alg|, and the signature verifies over H "." payload part.
void check_signature(jwt_json_t *entry, const std::string &payload_part, const Signer &s) {
    // The protected header stays base64url for the signing input and is decoded only to read
    // "alg".
    std::string head = str_member(entry, "protected");
    std::string sig = unb64url(str_member(entry, "signature"));
    Json decoded(jwt_json_parse(unb64url(head).c_str(), 0, nullptr));
    ASSERT_TRUE(decoded) << head;
    EXPECT_EQ(str_member(decoded.get(), "alg"), jwt_alg_str(s.alg));
    // payload_part is the payload exactly as it appears in the signing input: base64url text
    // normally, raw text when b64 is false.
    std::string input = head + "." + payload_part;
    // HMAC signatures are recomputed and compared; other signatures are verified against the
    // public key file.
    if (!s.pem) {
        EXPECT_EQ(sig, hmac(s.alg, rfc7515_hmac_key(), input)) << s.kid;
    } else {
        EXPECT_TRUE(verify_sig(s.alg, s.pem, input, sig)) << jwt_alg_str(s.alg);
    }
}

} // namespace

TEST(JsonSerialization, GeneralWithSeveralAlgorithms) {
    FixedClock clock;
    Keys keys;
    const Signer signers[] = {
        {JWT_ALG_HS256, "oct", nullptr},
        {JWT_ALG_ES256, "p256", "p256.pub.pem"},
        {JWT_ALG_RS256, "rsa", "rsa.pub.pem"},
    };
    for (size_t count : {2u, 3u}) {
        Builder b(jwt_builder_new());
        set_claims(b.get(), R"({"iss":"me"})");
        ASSERT_EQ(jwt_builder_setkey(b.get(), signers[0].alg, keys[signers[0].kid]), 0);
        // Adding signatures after setkey gives 2 or 3 entries. The format check below shows the
        // builder switched to general form with no set_format call.
        for (size_t i = 1; i < count; i++) {
            ASSERT_NE(jwt_builder_add_signature(b.get(), signers[i].alg, keys[signers[i].kid]),
                      nullptr);
        }
        EXPECT_EQ(b->format, JWT_FORMAT_GENERAL);
        std::string text = generate(b.get());
        Json doc(jwt_json_parse(text.c_str(), 0, nullptr));
        ASSERT_TRUE(doc) << b->error_msg;
        EXPECT_EQ(member_names(doc.get()), (std::vector<std::string>{"payload", "signatures"}));
        jwt_json_t *list = jwt_json_obj_get(doc.get(), "signatures");
        ASSERT_EQ(jwt_json_arr_size(list), count);
        std::string payload = str_member(doc.get(), "payload");
        // iat is on by default here, and FixedClock pins it to kNow; it is written before iss.
        EXPECT_EQ(unb64url(payload), R"({"iat":)" + std::to_string(kNow) + R"(,"iss":"me"})");
        for (size_t i = 0; i < count; i++) {
            jwt_json_t *entry = jwt_json_arr_get(list, i);
            // With no unprotected members, an entry has only these two, and each protected header
            // carries its own alg.
            EXPECT_EQ(member_names(entry), (std::vector<std::string>{"protected", "signature"}));
            EXPECT_EQ(canonical(unb64url(str_member(entry, "protected"))),
                      std::string(R"({"alg":")") + jwt_alg_str(signers[i].alg) +
                          R"(","typ":"JWT"})");
            check_signature(entry, payload, signers[i]);
        }
    }
}

TEST(JsonSerialization, PerSignatureMembers) {
    FixedClock clock;
    Keys keys;
    Builder b(jwt_builder_new());
    // The template's "cty" goes into a signature's protected header unless the signature sets its
    // own: the second entry shows "ec", not "t".
    set_headers(b.get(), R"({"cty":"t"})");
    ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_HS256, keys["oct"]), 0);
    jwt_signature_t *ec = jwt_builder_add_signature(b.get(), JWT_ALG_ES256, keys["p256"]);
    ASSERT_EQ(jwt_signature_add_protected_json(ec, "cty", "\"ec\""), 0);
    ASSERT_EQ(jwt_signature_add_protected_json(ec, "typ", "\"at+jwt\""), 0);
    ASSERT_EQ(jwt_signature_add_header_json(ec, "kid", "\"p256\""), 0);
    // A header much longer than the first, then a short one again: the
    // signing inputs share one buffer that must grow and be reused.
    const std::string x5u = "https://example.com/" + std::string(200, 'u');
    ASSERT_EQ(jwt_signature_add_protected_json(ec, "x5u", ("\"" + x5u + "\"").c_str()), 0);
    ASSERT_NE(jwt_builder_add_signature(b.get(), JWT_ALG_RS256, keys["rsa"]), nullptr);
    jwt_builder_set_detached(b.get(), 1);
    std::string text = generate(b.get());
    Json doc(jwt_json_parse(text.c_str(), 0, nullptr));
    ASSERT_TRUE(doc) << b->error_msg;
    EXPECT_EQ(member_names(doc.get()), (std::vector<std::string>{"signatures"}));
    jwt_json_t *list = jwt_json_obj_get(doc.get(), "signatures");
    jwt_json_t *first = jwt_json_arr_get(list, 0);
    jwt_json_t *second = jwt_json_arr_get(list, 1);
    EXPECT_EQ(unb64url(str_member(first, "protected")), R"({"alg":"HS256","cty":"t","typ":"JWT"})");
    EXPECT_EQ(unb64url(str_member(second, "protected")),
              R"({"alg":"ES256","cty":"ec","typ":"at+jwt","x5u":")" + x5u + "\"}");
    // The unprotected member places "header" between "protected" and "signature", as in the
    // flattened form.
    EXPECT_EQ(member_names(second), (std::vector<std::string>{"protected", "header", "signature"}));
    EXPECT_EQ(serialize(jwt_json_obj_get(second, "header"), JWT_JSON_COMPACT), R"({"kid":"p256"})");
    // Detached: the signatures cover the payload that is not in the document.
    const std::string payload = b64url(R"({"iat":)" + std::to_string(kNow) + "}");
    check_signature(first, payload, {JWT_ALG_HS256, "oct", nullptr});
    check_signature(second, payload, {JWT_ALG_ES256, "p256", "p256.pub.pem"});
    check_signature(jwt_json_arr_get(list, 2), payload, {JWT_ALG_RS256, "rsa", "rsa.pub.pem"});
    // The third entry, added with no members of its own, is still present and signed.
    EXPECT_EQ(jwt_json_arr_size(list), 3u);
}

TEST(JsonSerialization, UnencodedPayload) {
    Keys keys;
    // The text is not JSON, so it can reach the token only unchanged, never as claims.
    const std::string raw = "$.02 is {not} JSON";
    for (int format : {JWT_FORMAT_FLATTENED, JWT_FORMAT_GENERAL}) {
        Builder b(jwt_builder_new());
        ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_HS512, keys["oct"]), 0);
        // The result of set_format is not checked here; the general case is told apart below by
        // its "signatures" array.
        jwt_builder_set_format(b.get(), format);
        jwt_builder_setb64(b.get(), 0);
        jwt_builder_setpayload(b.get(), raw.data(), raw.size());
        std::string text = generate(b.get());
        Json doc(jwt_json_parse(text.c_str(), 0, nullptr));
        ASSERT_TRUE(doc) << b->error_msg;
        // With b64 false the "payload" member holds the raw text. The signing input is the encoded
        // header, a dot and that raw text.
        EXPECT_EQ(str_member(doc.get(), "payload"), raw);
        jwt_json_t *entry = format == JWT_FORMAT_GENERAL
                                ? jwt_json_arr_get(jwt_json_obj_get(doc.get(), "signatures"), 0)
                                : doc.get();
        // The unencoded form adds "b64":false and lists "b64" in "crit".
        EXPECT_EQ(unb64url(str_member(entry, "protected")),
                  R"({"alg":"HS512","b64":false,"crit":["b64"],"typ":"JWT"})");
        check_signature(entry, raw, {JWT_ALG_HS512, "oct", nullptr});
    }
}

// Every algorithm in every serialization, each signature checked by OpenSSL.
TEST(JsonSerialization, EveryAlgorithmInEveryForm) {
    Keys keys;
    // 15 setups times 3 forms gives 45 tokens. The two EdDSA rows differ only by key.
    const Signer signers[] = {
        {JWT_ALG_HS256, "oct", nullptr},
        {JWT_ALG_HS384, "oct", nullptr},
        {JWT_ALG_HS512, "oct", nullptr},
        {JWT_ALG_RS256, "rsa", "rsa.pub.pem"},
        {JWT_ALG_RS384, "rsa", "rsa.pub.pem"},
        {JWT_ALG_RS512, "rsa", "rsa.pub.pem"},
        {JWT_ALG_PS256, "rsa", "rsa.pub.pem"},
        {JWT_ALG_PS384, "rsa", "rsa.pub.pem"},
        {JWT_ALG_PS512, "rsa", "rsa.pub.pem"},
        {JWT_ALG_ES256, "p256", "p256.pub.pem"},
        {JWT_ALG_ES384, "p384", "p384.pub.pem"},
        {JWT_ALG_ES512, "p521", "p521.pub.pem"},
        {JWT_ALG_ES256K, "secp256k1", "secp256k1.pub.pem"},
        {JWT_ALG_EDDSA, "ed25519", "ed25519.pub.pem"},
        {JWT_ALG_EDDSA, "ed448", "ed448.pub.pem"},
    };
    for (const Signer &s : signers) {
        for (int format : {JWT_FORMAT_COMPACT, JWT_FORMAT_FLATTENED, JWT_FORMAT_GENERAL}) {
            SCOPED_TRACE(std::string(s.kid) + " " + jwt_alg_str(s.alg) + " format " +
                         std::to_string(format));
            Builder b(jwt_builder_new());
            ASSERT_EQ(jwt_builder_setkey(b.get(), s.alg, keys[s.kid]), 0) << b->error_msg;
            jwt_builder_set_format(b.get(), format);
            set_claims(b.get(), R"({"sub":"every"})");
            std::string text = generate(b.get());
            ASSERT_FALSE(text.empty()) << b->error_msg;
            if (format == JWT_FORMAT_COMPACT) {
                // The compact text is split into its three parts and packed into an entry object,
                // so one checker serves all three forms.
                Compact c = split(text);
                ASSERT_TRUE(c.ok) << text;
                Json entry(jwt_json_create());
                jwt_json_obj_set(entry.get(), "protected", jwt_json_create_str(c.head.c_str()));
                jwt_json_obj_set(entry.get(), "signature", jwt_json_create_str(c.sig.c_str()));
                check_signature(entry.get(), c.payload, s);
                continue;
            }
            Json doc(jwt_json_parse(text.c_str(), 0, nullptr));
            ASSERT_TRUE(doc) << text;
            // For flattened form the token itself is the entry; for general form it is the first
            // element of "signatures".
            jwt_json_t *entry = format == JWT_FORMAT_GENERAL
                                    ? jwt_json_arr_get(jwt_json_obj_get(doc.get(), "signatures"), 0)
                                    : doc.get();
            check_signature(entry, str_member(doc.get(), "payload"), s);
        }
    }
}

namespace {

// Sums the sizes requested through the hook. Frees are not counted, so the total is gross
// allocation, not peak use.
struct ByteCount {
    static inline size_t bytes = 0;
    static void *malloc_hook(size_t size) {
        bytes += size;
        return std::malloc(size);
    }
};

// Bytes allocated through the hooks by one generation, and the token's length.
std::pair<size_t, size_t> generation_bytes(jwt_builder_t *b) {
    // The counter is static, so it is reset for each measurement.
    ByteCount::bytes = 0;
    // The hooks are installed only around generate, so allocations made by the rest of the test
    // are left out.
    jwt_set_alloc(ByteCount::malloc_hook, std::free);
    char *out = jwt_builder_generate(b);
    size_t bytes = ByteCount::bytes;
    jwt_set_alloc(nullptr, nullptr);
    // The length is taken before the token is freed. A failed generation counts as 0.
    size_t len = out ? std::strlen(out) : 0;
    __jwt_freemem(out);
    return {bytes, len};
}

} // namespace

// A generation allocates in proportion to the token: further signatures cost
// their own header and signature, never another copy of the payload.
TEST(JsonSerialization, AllocationFollowsTokenSize) {
    Keys keys;
    // 3 << 19 = 1,572,864 bytes. Base64url turns that into 1,572,864 * 4 / 3 = 2,097,152
    // characters.
    std::string payload(3 << 19, '\0'); // 1.5 MiB, 2 MiB once encoded
    for (size_t i = 0; i < payload.size(); i++) {
        payload[i] = static_cast<char>(i * 131 + 7);
    }
    Builder b(jwt_builder_new());
    ASSERT_EQ(jwt_builder_setkey(b.get(), JWT_ALG_HS256, keys["oct"]), 0);
    jwt_builder_setpayload(b.get(), payload.data(), payload.size());
    auto compact = generation_bytes(b.get());
    jwt_builder_set_format(b.get(), JWT_FORMAT_GENERAL);
    // The same builder is measured three times: compact, general with one signature, then general
    // with three.
    auto one = generation_bytes(b.get());
    jwt_builder_add_signature(b.get(), JWT_ALG_HS384, keys["oct"]);
    jwt_builder_add_signature(b.get(), JWT_ALG_HS512, keys["oct"]);
    auto three = generation_bytes(b.get());
    // These checks make sure the payload is in the token and the added signatures are present, so
    // the bounds below compare real sizes.
    ASSERT_GT(compact.second, payload.size());
    ASSERT_GT(three.second, one.second);
    // The JSON text is grown by doubling inside the JSON library, hence the
    // larger factor of the JSON form.
    EXPECT_LT(compact.first, 4 * compact.second);
    EXPECT_LT(one.first, 8 * one.second);
    // The two extra signatures may allocate less than 1,572,864 / 8 = 196,608 bytes, under a tenth
    // of the 2,097,152-character encoded payload, so any further copy of it fails.
    EXPECT_LT(three.first - one.first, payload.size() / 8);
}
