// The JWE builder: its configuration and messages, generation in the three
// serializations with members where they belong, empty content, and
// allocation failures all through generation.
#include "jwe_fixtures.h"

#include <functional>

using namespace qtest;

namespace {

std::string decoded(const std::string &b64_text) {
    // Decodes with the b64 helper and keeps the bytes as a std::string for comparison.
    Bytes bytes = b64(b64_text.c_str());
    return std::string(bytes.begin(), bytes.end());
}

std::string generate(jwe_builder_t *b, const std::string &plaintext) {
    // Records a failure with the builder's message and returns "" when no token is made.
    Text token(jwe_builder_generate(b, plaintext.data(), plaintext.size()));
    EXPECT_TRUE(token) << jwe_builder_error_msg(b);
    return token ? token.get() : "";
}

// A table that makes every random byte fail, for the backend messages.
int no_random(unsigned char *, size_t) {
    return 1;
}

} // namespace

TEST(JweBuilder, ConfigurationMessages) {
    JweKeys keys;
    // The "x5c" member is a number, so the set's item is in error and its message carries over
    // into setkey's.
    Jwks in_error(jwks_create(R"({"kty":"oct","k":"AQIDBAUGBwgJCgsMDQ4PEA","x5c":5})"));
    struct Case {
        const char *what;
        std::function<int(jwe_builder_t *)> call; // 0 for success
        const char *message;                      // "" for success
    };
    const Case cases[] = {
        {"setkey alg 0",
         [&](jwe_builder_t *b) {
             return jwe_builder_setkey(b, JWE_ALG_NONE, JWE_ENC_A128GCM, keys["oct16"]);
         },
         "Invalid JWE key management alg"},
        {"setkey alg 17",
         [&](jwe_builder_t *b) {
             return jwe_builder_setkey(b, JWE_ALG_INVAL, JWE_ENC_A128GCM, keys["oct16"]);
         },
         "Invalid JWE key management alg"},
        {"setkey enc 7, also without a key",
         [&](jwe_builder_t *b) {
             // The enc is checked before the key, so the message names the enc, not the missing
             // key.
             return jwe_builder_setkey(b, JWE_ALG_A128KW, JWE_ENC_INVAL, nullptr);
         },
         "Invalid JWE content encryption enc"},
        {"setkey without a key",
         [&](jwe_builder_t *b) {
             return jwe_builder_setkey(b, JWE_ALG_A128KW, JWE_ENC_A128GCM, nullptr);
         },
         "JWE requires a key"},
        {"setkey with a key of another type",
         [&](jwe_builder_t *b) {
             // The key's type decides: an RSA key is refused, and the message states the key that
             // A128KW needs.
             return jwe_builder_setkey(b, JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["rsa"]);
         },
         "A128KW needs an \"oct\" key of 16 bytes"},
        {"setkey with an item in error",
         [&](jwe_builder_t *b) {
             return jwe_builder_setkey(b, JWE_ALG_A128KW, JWE_ENC_A128GCM, first(in_error));
         },
         "Key item is in error: Invalid JWK: \"x5c\" is not an array"},
        {"add_recipient alg 0",
         [&](jwe_builder_t *b) {
             // add_recipient returns a pointer; the lambda turns null into 1 so it fits the 0/1
             // column.
             return jwe_builder_add_recipient(b, JWE_ALG_NONE, keys["oct16"]) ? 0 : 1;
         },
         "Invalid JWE key management alg"},
        {"add_recipient without a key",
         [&](jwe_builder_t *b) {
             return jwe_builder_add_recipient(b, JWE_ALG_RSA_OAEP, nullptr) ? 0 : 1;
         },
         "JWE requires a key"},
        {"dir added to a builder with a recipient",
         [&](jwe_builder_t *b) {
             EXPECT_EQ(jwe_builder_setkey(b, JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"]), 0);
             // A builder that already has a recipient from setkey refuses "dir".
             return jwe_builder_add_recipient(b, JWE_ALG_DIR, keys["oct16"]) ? 0 : 1;
         },
         "dir/ECDH-ES Direct cannot be combined with other recipients"},
        {"any recipient added after ECDH-ES",
         [&](jwe_builder_t *b) {
             EXPECT_EQ(jwe_builder_setkey(b, JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, keys["p256"]), 0);
             // After ECDH-ES direct, no recipient of any alg can be added.
             return jwe_builder_add_recipient(b, JWE_ALG_A128KW, keys["oct16"]) ? 0 : 1;
         },
         "dir/ECDH-ES Direct cannot be combined with other recipients"},
        {"a header member without value",
         [](jwe_builder_t *b) { return jwe_builder_add_protected_json(b, "kid", nullptr); },
         "Header key and value are required"},
        {"a reserved name",
         [](jwe_builder_t *b) { return jwe_builder_add_protected_json(b, "alg", "\"x\""); },
         "Header parameter \"alg\" is reserved by the library"},
        {"\"p2c\", which PBES2 writes",
         [](jwe_builder_t *b) { return jwe_builder_add_unprotected_json(b, "p2c", "1"); },
         "Header parameter \"p2c\" is reserved by the library"},
        {"another case is another name",
         [](jwe_builder_t *b) { return jwe_builder_add_protected_json(b, "Alg", "\"x\""); }, ""},
        {"a value that is no JSON",
         [](jwe_builder_t *b) { return jwe_builder_add_unprotected_json(b, "kid", "seven"); },
         "Could not parse header value as JSON"},
        {"a name set twice",
         [](jwe_builder_t *b) {
             EXPECT_EQ(jwe_builder_add_protected_json(b, "kid", "\"7\""), 0);
             return jwe_builder_add_protected_json(b, "kid", "\"8\"");
         },
         "Header parameter \"kid\" is already set"},
        {"any JSON value",
         [](jwe_builder_t *b) {
             // ORing the two results makes either failure show as 1.
             return jwe_builder_add_protected_json(b, "x", "[1,{\"y\":null}]") |
                    jwe_builder_add_unprotected_json(b, "z", "false");
         },
         ""},
        {"format 3",
         [](jwe_builder_t *b) { return jwe_builder_set_format(b, static_cast<jwe_format_t>(3)); },
         "Invalid JWE serialization format"},
        {"an AAD too long",
         [](jwe_builder_t *b) { return jwe_builder_set_aad(b, "x", 2147483648u); },
         "Error storing JWE AAD"},
        {"no AAD clears it", [](jwe_builder_t *b) { return jwe_builder_set_aad(b, "x", 0); }, ""},
        {"party information too long",
         [](jwe_builder_t *b) { return jwe_builder_set_partyinfo(b, "x", 2147483648u, "y", 1); },
         "Error encoding apu/apv"},
    };
    // A fresh builder for each case, since a builder keeps its first message.
    for (const Case &c : cases) {
        JweBuilder b(jwe_builder_new());
        // The return, the message and the error flag must all agree: 1 with the message, or 0 with
        // "".
        EXPECT_EQ(c.call(b.get()), c.message[0] ? 1 : 0) << c.what;
        EXPECT_STREQ(jwe_builder_error_msg(b.get()), c.message) << c.what;
        EXPECT_EQ(jwe_builder_error(b.get()), c.message[0] ? 1 : 0) << c.what;
    }
}

TEST(JweBuilder, ReservedNamesAreTheMembersGenerationWrites) {
    // These nine names are refused in the protected header with a message naming each one.
    for (const char *name : {"alg", "enc", "epk", "apu", "apv", "iv", "tag", "p2s", "p2c"}) {
        JweBuilder b(jwe_builder_new());
        EXPECT_EQ(jwe_builder_add_protected_json(b.get(), name, "1"), 1) << name;
        EXPECT_EQ(jwe_builder_error_msg(b.get()),
                  "Header parameter \"" + std::string(name) + "\" is reserved by the library");
    }
    JweBuilder b(jwe_builder_new());
    // One builder takes all six, since the names are distinct.
    for (const char *name : {"zip", "crit", "kid", "cty", "typ", "jku"}) {
        EXPECT_EQ(jwe_builder_add_protected_json(b.get(), name, "1"), 0) << name;
    }
}

TEST(JweBuilder, FirstMessageStaysAndNullObjects) {
    JweKeys keys;
    JweBuilder b(jwe_builder_new());
    EXPECT_EQ(jwe_builder_set_format(b.get(), static_cast<jwe_format_t>(-1)), 1);
    // This call fails too, but its message does not replace the first.
    EXPECT_EQ(jwe_builder_add_protected_json(b.get(), "enc", "1"), 1);
    // Succeeds, yet the error flag and the first message remain.
    EXPECT_EQ(jwe_builder_setkey(b.get(), JWE_ALG_DIR, JWE_ENC_A128GCM, keys["oct16"]), 0);
    EXPECT_EQ(jwe_builder_error(b.get()), 1);
    EXPECT_STREQ(jwe_builder_error_msg(b.get()), "Invalid JWE serialization format");
    // Clearing resets the flag to 0 and the message to "".
    jwe_builder_error_clear(b.get());
    EXPECT_EQ(jwe_builder_error(b.get()), 0);
    EXPECT_STREQ(jwe_builder_error_msg(b.get()), "");

    // A null builder reports an error and a null message; the other calls fail with 1 or null, and
    // clear and free accept null.
    EXPECT_EQ(jwe_builder_error(nullptr), 1);
    EXPECT_EQ(jwe_builder_error_msg(nullptr), nullptr);
    EXPECT_EQ(jwe_builder_setkey(nullptr, JWE_ALG_DIR, JWE_ENC_A128GCM, keys["oct16"]), 1);
    EXPECT_EQ(jwe_builder_add_recipient(nullptr, JWE_ALG_A128KW, keys["oct16"]), nullptr);
    EXPECT_EQ(jwe_builder_generate(nullptr, "x", 1), nullptr);
    EXPECT_EQ(jwe_recipient_set_partyinfo(nullptr, nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(jwe_recipient_add_header_json(nullptr, "kid", "1"), 1);
    jwe_builder_error_clear(nullptr);
    jwe_builder_free(nullptr);
}

TEST(JweBuilder, RecipientsFormatAndPartyInformation) {
    JweKeys keys;
    const std::string text = "for two";
    JweBuilder b(jwe_builder_new());
    // Party information before any key makes the first recipient, which
    // setkey then completes; a second setkey keeps it.
    EXPECT_EQ(jwe_builder_set_partyinfo(b.get(), "Alice", 5, "Bob", 3), 0);
    // Reads the builder's internal list: party information alone must have made exactly one
    // recipient.
    jwe_recipient_t *r1 = b->list.recipient_count == 1 ? jwe_recipient_first(&b->list) : nullptr;
    ASSERT_NE(r1, nullptr);
    // That recipient has no alg until setkey supplies one.
    EXPECT_EQ(r1->alg, JWE_ALG_NONE);
    EXPECT_EQ(jwe_builder_setkey(b.get(), JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"]), 0);
    // The second setkey replaces the alg, enc and key of the same recipient; the count stays 1.
    EXPECT_EQ(jwe_builder_setkey(b.get(), JWE_ALG_ECDH_ES_A128KW, JWE_ENC_A256GCM, keys["p384"]),
              0);
    EXPECT_EQ(b->list.recipient_count, 1);
    // The party information set before either setkey is still there, in encoded form.
    EXPECT_STREQ(r1->apu, "QWxpY2U");
    EXPECT_STREQ(r1->apv, "Qm9i");
    // A second recipient turns the format general, whatever was set.
    EXPECT_EQ(jwe_builder_set_format(b.get(), JWE_FORMAT_FLATTENED), 0);
    jwe_recipient_t *r2 = jwe_builder_add_recipient(b.get(), JWE_ALG_RSA_OAEP_256, keys["rsa"]);
    ASSERT_NE(r2, nullptr);
    // Two recipients turn the flattened format into general.
    EXPECT_EQ(b->format, JWE_FORMAT_GENERAL);
    EXPECT_EQ(jwe_recipient_add_header_json(r2, "kid", "\"rsa\""), 0);
    EXPECT_EQ(jwe_recipient_add_header_json(r2, "kid", "\"again\""), 1);
    // "kid" cannot be set twice on a recipient, and "epk" is reserved there as in the shared
    // headers.
    EXPECT_EQ(jwe_recipient_add_header_json(r2, "epk", "{}"), 1);
    std::string token = generate(b.get(), text);
    Json doc = parse(token);
    jwt_json_t *recipients = jwt_json_obj_get(doc.get(), "recipients");
    ASSERT_EQ(jwt_json_arr_size(recipients), 2u);
    jwt_json_t *h1 = jwt_json_obj_get(jwt_json_arr_get(recipients, 0), "header");
    jwt_json_t *h2 = jwt_json_obj_get(jwt_json_arr_get(recipients, 1), "header");
    // Party information goes into the first recipient's own header, and "kid" into the second's.
    EXPECT_STREQ(jwt_json_str_val(jwt_json_obj_get(h1, "apu")), "QWxpY2U");
    EXPECT_STREQ(jwt_json_str_val(jwt_json_obj_get(h2, "kid")), "rsa");
    // Each recipient opens the token with its own alg and key.
    EXPECT_EQ(jwe_open(token, JWE_ALG_ECDH_ES_A128KW, JWE_ENC_A256GCM, keys["p384"]), text);
    EXPECT_EQ(jwe_open(token, JWE_ALG_RSA_OAEP_256, JWE_ENC_A256GCM, keys["rsa"]), text);

    // Cleared party information leaves the next token: nothing of an
    // earlier generation stays in a recipient's header.
    EXPECT_EQ(jwe_recipient_set_partyinfo(r1, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(r1->apu, nullptr);
    token = generate(b.get(), text);
    doc = parse(token);
    h1 = jwt_json_obj_get(jwt_json_arr_get(jwt_json_obj_get(doc.get(), "recipients"), 0), "header");
    EXPECT_EQ(jwt_json_obj_get(h1, "apu"), nullptr);
    EXPECT_EQ(jwe_open(token, JWE_ALG_ECDH_ES_A128KW, JWE_ENC_A256GCM, keys["p384"]), text);

    // Back to compact, which carries one recipient.
    EXPECT_EQ(jwe_builder_set_format(b.get(), JWE_FORMAT_COMPACT), 0);
    // Compact carries one recipient, so with two the format is accepted but generation fails.
    EXPECT_EQ(jwe_builder_generate(b.get(), "x", 1), nullptr);
    EXPECT_STREQ(jwe_builder_error_msg(b.get()),
                 "Compact Serialization supports only one recipient");
}

TEST(JweBuilder, GenerationMessages) {
    JweKeys keys;
    // A 1024-bit modulus leaves RSA-OAEP-256 room for 62 bytes, less than a
    // 64-byte CEK.
    Json small_jwk = parse(jwk_by_kid("rsa-sizes.json", "rsa-1024"));
    // The "alg" member is dropped from the 1024-bit key before it is put in a set of its own.
    jwt_json_obj_del(small_jwk.get(), "alg");
    Jwks small_rsa = jwk_set(serialize(small_jwk.get(), JWT_JSON_COMPACT));
    // A copy of the backend whose random source always fails.
    jwt_crypto_ops_t no_rng = *jwt_ops;
    no_rng.rng = no_random;
    struct Case {
        const char *what;
        std::function<void(jwe_builder_t *)> setup;
        const char *message;
        const char *plaintext = "content";
        size_t len = 7;
        const jwt_crypto_ops_t *ops = nullptr;
    };
    // key() builds a setup that calls setkey with the given alg, enc and key name, keeping |keys|
    // by reference.
    auto key = [&](jwe_alg_t alg, jwe_enc_t enc, const char *kid) {
        return [=, &keys](jwe_builder_t *b) {
            EXPECT_EQ(jwe_builder_setkey(b, alg, enc, keys[kid]), 0);
        };
    };
    // two() sets up an A128KW and an A256KW recipient and then the format.
    auto two = [&](jwe_format_t format) {
        return [=, &keys](jwe_builder_t *b) {
            EXPECT_EQ(jwe_builder_setkey(b, JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"]), 0);
            EXPECT_NE(jwe_builder_add_recipient(b, JWE_ALG_A256KW, keys["oct32"]), nullptr);
            EXPECT_EQ(jwe_builder_set_format(b, format), 0);
        };
    };
    // json_with() sets one A128KW key, general format, and then runs |more|.
    auto json_with = [&](std::function<void(jwe_builder_t *)> more) {
        return [=, &keys](jwe_builder_t *b) {
            EXPECT_EQ(jwe_builder_setkey(b, JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"]), 0);
            EXPECT_EQ(jwe_builder_set_format(b, JWE_FORMAT_GENERAL), 0);
            more(b);
        };
    };
    const Case cases[] = {
        {"no key", [](jwe_builder_t *) {}, "No key/algorithm set"},
        {"party information alone",
         [](jwe_builder_t *b) { EXPECT_EQ(jwe_builder_set_partyinfo(b, "A", 1, nullptr, 0), 0); },
         "No key/algorithm set"},
        {"no plaintext", key(JWE_ALG_DIR, JWE_ENC_A128GCM, "oct16"), "No plaintext given", nullptr},
        {"2^31 bytes", key(JWE_ALG_DIR, JWE_ENC_A128GCM, "oct16"), "Plaintext too large", "content",
         2147483648u},
        {"dir made the first of two recipients",
         [&](jwe_builder_t *b) {
             two(JWE_FORMAT_GENERAL)(b);
             // setkey on the first of two recipients succeeds; the conflict is found only in
             // generation.
             EXPECT_EQ(jwe_builder_setkey(b, JWE_ALG_DIR, JWE_ENC_A128GCM, keys["oct16"]), 0);
         },
         "dir/ECDH-ES Direct cannot be combined with other recipients"},
        {"compact with an unprotected member",
         [&](jwe_builder_t *b) {
             key(JWE_ALG_DIR, JWE_ENC_A128GCM, "oct16")(b);
             EXPECT_EQ(jwe_builder_add_unprotected_json(b, "kid", "1"), 0);
         },
         "Compact Serialization cannot carry unprotected header or aad"},
        {"compact with an AAD",
         [&](jwe_builder_t *b) {
             key(JWE_ALG_DIR, JWE_ENC_A128GCM, "oct16")(b);
             EXPECT_EQ(jwe_builder_set_aad(b, "aad", 3), 0);
         },
         "Compact Serialization cannot carry unprotected header or aad"},
        {"compact with a recipient's own member",
         [&](jwe_builder_t *b) {
             // The recipient added first is the one that setkey completes, and its own header
             // member rules out compact.
             jwe_recipient_t *r = jwe_builder_add_recipient(b, JWE_ALG_A128KW, keys["oct16"]);
             EXPECT_EQ(jwe_builder_setkey(b, JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"]), 0);
             EXPECT_EQ(jwe_recipient_add_header_json(r, "kid", "1"), 0);
         },
         "Compact Serialization cannot carry unprotected header or aad"},
        {"compact with two recipients", two(JWE_FORMAT_COMPACT),
         "Compact Serialization supports only one recipient"},
        {"flattened with two recipients", two(JWE_FORMAT_FLATTENED),
         "Flattened JSON Serialization supports only one recipient"},
        {"protected and unprotected share a name", json_with([](jwe_builder_t *b) {
             EXPECT_EQ(jwe_builder_add_protected_json(b, "kid", "1"), 0);
             EXPECT_EQ(jwe_builder_add_unprotected_json(b, "kid", "2"), 0);
         }),
         "JWE header parameters are not disjoint"},
        {"a recipient shares a name with the unprotected header", json_with([&](jwe_builder_t *b) {
             EXPECT_EQ(jwe_builder_add_unprotected_json(b, "kid", "2"), 0);
             jwe_recipient_t *r = jwe_builder_add_recipient(b, JWE_ALG_A256KW, keys["oct32"]);
             EXPECT_EQ(jwe_recipient_add_header_json(r, "kid", "3"), 0);
         }),
         "JWE header parameters are not disjoint"},
        {"\"crit\" unprotected", json_with([](jwe_builder_t *b) {
             EXPECT_EQ(jwe_builder_add_unprotected_json(b, "crit", "[\"x\"]"), 0);
         }),
         "JWE \"crit\" and \"zip\" must be in the protected header"},
        {"\"zip\" in a recipient's header", json_with([&](jwe_builder_t *b) {
             jwe_recipient_t *r = jwe_builder_add_recipient(b, JWE_ALG_A256KW, keys["oct32"]);
             EXPECT_EQ(jwe_recipient_add_header_json(r, "zip", "\"DEF\""), 0);
         }),
         "JWE \"crit\" and \"zip\" must be in the protected header"},
        {"recipients but no setkey",
         [&](jwe_builder_t *b) {
             // A recipient without setkey leaves the builder with no enc, so the header cannot be
             // built.
             EXPECT_NE(jwe_builder_add_recipient(b, JWE_ALG_A128KW, keys["oct16"]), nullptr);
         },
         "Error building JWE header"},
        {"dir key of another length than the CEK", key(JWE_ALG_DIR, JWE_ENC_A128GCM, "oct32"),
         "dir key length does not match enc"},
        {"a PBES2 count above the limit",
         [&](jwe_builder_t *b) {
             key(JWE_ALG_PBES2_HS256_A128KW, JWE_ENC_A128GCM, "oct16")(b);
             // setpbes2 accepts a count above jwe_pbes2_max_count; the limit is enforced when the
             // key is wrapped.
             EXPECT_EQ(jwe_builder_setpbes2(b, jwe_pbes2_max_count + 1), 0);
         },
         "PBES2 key wrap failed"},
        {"an RSA key too small for the CEK",
         [&](jwe_builder_t *b) {
             EXPECT_EQ(jwe_builder_setkey(b, JWE_ALG_RSA_OAEP_256, JWE_ENC_A256CBC_HS512,
                                          first(small_rsa)),
                       0);
         },
         "Could not encrypt the CEK"},
        {"no random bytes for the CEK", key(JWE_ALG_A128KW, JWE_ENC_A128GCM, "oct16"),
         "Could not generate CEK", "content", 7, &no_rng},
        {"no random bytes for the IV", key(JWE_ALG_DIR, JWE_ENC_A128GCM, "oct16"),
         "JWE not supported by crypto backend", "content", 7, &no_rng},
    };
    for (const Case &c : cases) {
        JweBuilder b(jwe_builder_new());
        c.setup(b.get());
        // The setup must leave no error, so the message checked is the one from generation.
        ASSERT_EQ(jwe_builder_error(b.get()), 0)
            << c.what << ": " << jwe_builder_error_msg(b.get());
        // Each case runs on its own backend; the default is jwt_ops.
        ScopedOps ops(c.ops ? c.ops : jwt_ops);
        EXPECT_EQ(jwe_builder_generate(b.get(), c.plaintext, c.len), nullptr) << c.what;
        EXPECT_STREQ(jwe_builder_error_msg(b.get()), c.message) << c.what;
    }
}

TEST(JweBuilder, CompactLayout) {
    JweKeys keys;
    JweBuilder b(jwe_builder_new());
    ASSERT_EQ(jwe_builder_setkey(b.get(), JWE_ALG_DIR, JWE_ENC_A128GCM, keys["oct16"]), 0);
    std::string token = generate(b.get(), "Live long and prosper.");
    std::vector<std::string> parts = split(token);
    ASSERT_EQ(parts.size(), 5u) << token;
    // With "dir" the protected header holds just alg and enc.
    EXPECT_EQ(decoded(parts[0]), R"({"alg":"dir","enc":"A128GCM"})");
    // "dir" has no encrypted key, so the second part is empty.
    EXPECT_EQ(parts[1], "");
    // A 12-byte IV, a ciphertext as long as the 22-byte plaintext, and a 16-byte tag.
    EXPECT_EQ(b64(parts[2].c_str()).size(), 12u);
    EXPECT_EQ(b64(parts[3].c_str()).size(), 22u);
    EXPECT_EQ(b64(parts[4].c_str()).size(), 16u);
    // A fresh IV every time.
    EXPECT_NE(split(generate(b.get(), "Live long and prosper."))[2], parts[2]);

    // Key management members go into the protected header, sorted.
    ASSERT_EQ(jwe_builder_setkey(b.get(), JWE_ALG_PBES2_HS256_A128KW, JWE_ENC_A128CBC_HS256,
                                 keys["oct24"]),
              0);
    ASSERT_EQ(jwe_builder_setpbes2(b.get(), 1000), 0);
    ASSERT_EQ(jwe_builder_add_protected_json(b.get(), "kid", "\"k\""), 0);
    token = generate(b.get(), "x");
    parts = split(token);
    ASSERT_EQ(parts.size(), 5u);
    Json head = parse(decoded(parts[0]));
    // The header equals its own compact, sorted serialization, so it was written sorted.
    EXPECT_EQ(serialize(head.get(), JWT_JSON_COMPACT | JWT_JSON_SORT_KEYS), decoded(parts[0]));
    EXPECT_EQ(jwt_json_int_val(jwt_json_obj_get(head.get(), "p2c")), 1000);
    EXPECT_STREQ(jwt_json_str_val(jwt_json_obj_get(head.get(), "kid")), "k");
    // A 32-byte CEK for A128CBC-HS256, plus the 8 bytes that AES key wrap adds, makes 40.
    EXPECT_EQ(b64(parts[1].c_str()).size(), 40u); // a 32-byte CEK wrapped
    EXPECT_EQ(jwe_open(token, JWE_ALG_PBES2_HS256_A128KW, JWE_ENC_A128CBC_HS256, keys["oct24"]),
              "x");
}

TEST(JweBuilder, JsonLayout) {
    JweKeys keys;
    JweBuilder b(jwe_builder_new());
    ASSERT_EQ(jwe_builder_setkey(b.get(), JWE_ALG_A128KW, JWE_ENC_A256GCM, keys["oct16"]), 0);
    ASSERT_NE(jwe_builder_add_recipient(b.get(), JWE_ALG_RSA_OAEP, keys["rsa"]), nullptr);
    ASSERT_EQ(jwe_builder_add_protected_json(b.get(), "cty", "\"text/plain\""), 0);
    ASSERT_EQ(jwe_builder_add_unprotected_json(b.get(), "jku", "\"https://example.com/k\""), 0);
    // Two bytes, the first of them NUL, so the length decides what the AAD is.
    ASSERT_EQ(jwe_builder_set_aad(b.get(), "\x00\x01", 2), 0);
    std::string token = generate(b.get(), "two recipients");
    // Members in the order written.
    const char *order[] = {"{\"protected\":",
                           ",\"unprotected\":{\"jku\":",
                           ",\"aad\":\"AAE\"",
                           ",\"iv\":",
                           ",\"ciphertext\":",
                           ",\"tag\":",
                           ",\"recipients\":[{\"header\":{\"alg\":\"A128KW\"},\"encrypted_key\":",
                           "},{\"header\":{\"alg\":\"RSA-OAEP\"},\"encrypted_key\":"};
    size_t at = 0;
    for (const char *piece : order) {
        size_t found = token.find(piece, at);
        EXPECT_NE(found, std::string::npos) << piece << " in " << token;
        // |at| moves only when a piece is found, so a missing piece fails alone without hiding the
        // later ones.
        at = found == std::string::npos ? at : found;
    }
    Json doc = parse(token);
    // The recipients' algs differ, so "alg" is left out of the protected header and goes into each
    // recipient's header.
    EXPECT_EQ(decoded(member(doc.get(), "protected")), R"({"cty":"text/plain","enc":"A256GCM"})");
    for (auto [alg, kid] : {std::pair{JWE_ALG_A128KW, "oct16"}, {JWE_ALG_RSA_OAEP, "rsa"}}) {
        EXPECT_EQ(jwe_open(token, alg, JWE_ENC_A256GCM, keys[kid]), "two recipients") << kid;
    }
    // The same builder makes the next token too.
    EXPECT_EQ(jwe_open(generate(b.get(), "again"), JWE_ALG_RSA_OAEP, JWE_ENC_A256GCM, keys["rsa"]),
              "again");

    // Flattened: the recipient's members in the document itself; "dir" has
    // no encrypted key.
    JweBuilder f(jwe_builder_new());
    ASSERT_EQ(jwe_builder_setkey(f.get(), JWE_ALG_DIR, JWE_ENC_A128CBC_HS256, keys["oct32"]), 0);
    ASSERT_EQ(jwe_builder_set_format(f.get(), JWE_FORMAT_FLATTENED), 0);
    token = generate(f.get(), "one");
    EXPECT_EQ(token.find("\"recipients\""), std::string::npos);
    EXPECT_EQ(token.find("\"encrypted_key\""), std::string::npos);
    // In flattened form the recipient's header is the last member, right before the closing brace.
    EXPECT_NE(token.find(",\"header\":{\"alg\":\"dir\"}}"), std::string::npos) << token;
    EXPECT_EQ(jwe_open(token, JWE_ALG_DIR, JWE_ENC_A128CBC_HS256, keys["oct32"]), "one");
}

TEST(JweBuilder, EmptyContentUnderEveryEnc) {
    JweKeys keys;
    // Walks every enc from A128GCM through A256CBC-HS512 by enum value.
    for (int e = JWE_ENC_A128GCM; e <= JWE_ENC_A256CBC_HS512; e++) {
        auto enc = static_cast<jwe_enc_t>(e);
        for (jwe_format_t format : {JWE_FORMAT_COMPACT, JWE_FORMAT_FLATTENED}) {
            JweBuilder b(jwe_builder_new());
            ASSERT_EQ(jwe_builder_setkey(b.get(), JWE_ALG_A256KW, enc, keys["oct32"]), 0);
            ASSERT_EQ(jwe_builder_set_format(b.get(), format), 0);
            // A null plaintext with length 0 is empty content, not the "No plaintext given" error.
            Text token(jwe_builder_generate(b.get(), nullptr, 0));
            ASSERT_TRUE(token) << e << ": " << jwe_builder_error_msg(b.get());
            // GCM keeps the length: an empty ciphertext part.
            if (e <= JWE_ENC_A256GCM) {
                // A nonzero format is flattened, where an empty "ciphertext" member is searched
                // for; in compact, empty ciphertext shows as two adjacent dots.
                EXPECT_NE(std::string(token.get()).find(format ? "\"ciphertext\":\"\"" : ".."),
                          std::string::npos)
                    << token.get();
            }
            EXPECT_EQ(jwe_open(token.get(), JWE_ALG_A256KW, enc, keys["oct32"]), "") << e;
        }
    }
}

TEST(JweBuilder, AllocationFailuresInGeneration) {
    JweKeys keys;
    struct Case {
        const char *what;
        std::function<void(jwe_builder_t *)> setup;
    };
    const Case cases[] = {
        {"compact dir",
         [&](jwe_builder_t *b) {
             EXPECT_EQ(jwe_builder_setkey(b, JWE_ALG_DIR, JWE_ENC_A128GCM, keys["oct16"]), 0);
         }},
        {"compact ECDH-ES with party information",
         [&](jwe_builder_t *b) {
             EXPECT_EQ(
                 jwe_builder_setkey(b, JWE_ALG_ECDH_ES, JWE_ENC_A256CBC_HS512, keys["x25519"]), 0);
             EXPECT_EQ(jwe_builder_set_partyinfo(b, "A", 1, "B", 1), 0);
         }},
        {"flattened PBES2",
         [&](jwe_builder_t *b) {
             EXPECT_EQ(
                 jwe_builder_setkey(b, JWE_ALG_PBES2_HS384_A192KW, JWE_ENC_A192GCM, keys["oct16"]),
                 0);
             EXPECT_EQ(jwe_builder_setpbes2(b, 1000), 0);
             EXPECT_EQ(jwe_builder_set_format(b, JWE_FORMAT_FLATTENED), 0);
         }},
        {"general, every kind of key wrap, AAD and headers",
         [&](jwe_builder_t *b) {
             EXPECT_EQ(
                 jwe_builder_setkey(b, JWE_ALG_A128GCMKW, JWE_ENC_A128CBC_HS256, keys["oct16"]), 0);
             jwe_recipient_t *r = jwe_builder_add_recipient(b, JWE_ALG_RSA_OAEP_256, keys["rsa"]);
             EXPECT_EQ(jwe_recipient_add_header_json(r, "kid", "\"rsa\""), 0);
             EXPECT_NE(jwe_builder_add_recipient(b, JWE_ALG_ECDH_ES_A192KW, keys["p256"]), nullptr);
             EXPECT_NE(jwe_builder_add_recipient(b, JWE_ALG_A192KW, keys["oct24"]), nullptr);
             EXPECT_EQ(jwe_builder_add_protected_json(b, "cty", "\"x\""), 0);
             EXPECT_EQ(jwe_builder_add_unprotected_json(b, "jku", "\"y\""), 0);
             EXPECT_EQ(jwe_builder_set_aad(b, "aad", 3), 0);
         }},
    };
    for (const Case &c : cases) {
        JweBuilder b(jwe_builder_new());
        // Setup runs once; only generation is swept.
        c.setup(b.get());
        long calls = allocation_failure_sweep([&] {
            // Cleared each run, since a builder keeps its first message and an earlier run's
            // failure would otherwise remain.
            jwe_builder_error_clear(b.get());
            Text token(jwe_builder_generate(b.get(), "swept", 5));
            // Every failure says what failed.
            EXPECT_NE(token != nullptr, jwe_builder_error(b.get()) == 1) << c.what;
            if (!token) {
                EXPECT_STRNE(jwe_builder_error_msg(b.get()), "") << c.what;
            }
            return token != nullptr;
        });
        // The sweep's returned count must be above zero for each case.
        EXPECT_GT(calls, 0) << c.what;
    }
    // The builder itself.
    allocation_failure_sweep([&] {
        // Creating a builder is swept too: each run makes a builder or fails to.
        JweBuilder b(jwe_builder_new());
        return b != nullptr;
    });
}
