// The JWE checker: published examples in every serialization, round trips
// of every algorithm pair in every serialization the rules allow, the
// messages of the compact and JSON readers, recipient selection, the
// random-CEK rule, bounded work for hostile tokens and allocation failures
// on every decryption path.
#include "jwe_fixtures.h"

#include <functional>

using namespace qtest;

namespace {

// Returns the base64url text of the raw bytes of |text|. The tests use it to build compact headers
// and "protected" members from literal JSON.
std::string b64_of(const std::string &text) {
    return to_b64(text_bytes(text));
}

const char *const kFormats[] = {"compact", "flattened", "general"};

// A token of |plaintext| for one recipient.
std::string seal(jwe_alg_t alg, jwe_enc_t enc, const jwk_item_t *key, jwe_format_t format,
                 const std::string &plaintext = "plaintext") {
    // Builder failures are recorded with non-fatal EXPECTs, so the calling test keeps running. The
    // empty string returned on failure then shows up as a mismatch when the token is opened.
    JweBuilder b(jwe_builder_new());
    EXPECT_EQ(jwe_builder_setkey(b.get(), alg, enc, key), 0) << jwe_builder_error_msg(b.get());
    EXPECT_EQ(jwe_builder_set_format(b.get(), format), 0);
    // The PBES2 count is set to 1000 for every algorithm, not only the PBES2 ones. So the builder
    // must accept the call, returning 0, for every alg passed to seal.
    EXPECT_EQ(jwe_builder_setpbes2(b.get(), 1000), 0);
    Text token(jwe_builder_generate(b.get(), plaintext.data(), plaintext.size()));
    EXPECT_TRUE(token) << jwe_builder_error_msg(b.get());
    // An empty result stands for a failed build, as the EXPECTs above have already reported.
    return token ? token.get() : "";
}

// A compact token with the header |header| (JSON text) and the other four
// parts as given.
std::string compact(const std::string &header, const std::string &rest = ".AAAA.AAAA.AAAA") {
    // With the default |rest| the token is "H..AAAA.AAAA.AAAA": five parts, with an empty
    // encrypted key. Passing "AAAA.AAAA.AAAA.AAAA" as |rest| gives "H.AAAA.AAAA.AAAA.AAAA", where
    // the encrypted key is present.
    return b64_of(header) + "." + rest;
}

// Every output form of an example: the compact text and the JSON documents.
std::vector<std::string> output_forms(jwt_json_t *doc) {
    // The order is fixed: the compact text if the example has one, then "json", then "json_flat".
    // RefusedExamples lists its per-form messages in this same order.
    std::vector<std::string> forms;
    jwt_json_t *output = jwt_json_obj_get(doc, "output");
    if (const char *text = jwt_json_str_val(jwt_json_obj_get(output, "compact"))) {
        forms.push_back(text);
    }
    for (const char *name : {"json", "json_flat"}) {
        if (jwt_json_t *json = jwt_json_obj_get(output, name)) {
            // The JSON forms are re-serialized as compact JSON text, so they can be passed to the
            // checker like any token string.
            forms.push_back(serialize(json, JWT_JSON_COMPACT));
        }
    }
    return forms;
}

// The crypto table with every slot the checker's work goes through counted.
struct Counted {
    // These counters are shared by every test that installs table(). Each measurement calls
    // reset() first, so counts from earlier tokens do not carry over.
    static inline int rng = 0, unwrap = 0, decrypt = 0;
    static void reset() { rng = unwrap = decrypt = 0; }
    // Counts the call, then forwards to the matching jwt_openssl_ops slot, so the crypto results
    // are the real ones.
    static int count_rng(unsigned char *buf, size_t len) {
        rng++;
        return jwt_openssl_ops.rng(buf, len);
    }
    static int count_unwrap(const jwk_item_t *kek, const unsigned char *in, size_t in_len,
                            unsigned char **out, size_t *out_len) {
        unwrap++;
        return jwt_openssl_ops.unwrap_aes_kw(kek, in, in_len, out, out_len);
    }
    static int count_decrypt(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                             const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                             size_t aad_len, const unsigned char *ct, size_t ct_len,
                             const unsigned char *tag, size_t tag_len, unsigned char **out,
                             size_t *out_len) {
        decrypt++;
        return jwt_openssl_ops.decrypt_aes_gcm(enc, key, key_len, iv, iv_len, aad, aad_len, ct,
                                               ct_len, tag, tag_len, out, out_len);
    }
    // Starts from a copy of jwt_openssl_ops and replaces three slots. Every other operation stays
    // as it was. The result only takes effect once it is installed with ScopedOps.
    static jwt_crypto_ops_t table() {
        jwt_crypto_ops_t ops = jwt_openssl_ops;
        ops.rng = count_rng;
        ops.unwrap_aes_kw = count_unwrap;
        ops.decrypt_aes_gcm = count_decrypt;
        return ops;
    }
};

// Swaps the character at |at| between 'A' and 'B'; any other character becomes 'A'. The text stays
// valid base64url, but the decoded bits change. |at| must be below text.size().
std::string flip_b64(const std::string &text, size_t at) {
    std::string out = text;
    out[at] = out[at] == 'A' ? 'B' : 'A';
    return out;
}

} // namespace

TEST(JweChecker, PublishedExamplesDecrypt) {
    // RFC 7516 A.1 (RSA-OAEP, A256GCM) and A.3 (A128KW, A128CBC-HS256),
    // compact; A.4 general, opened through its A128KW recipient (the other
    // is RSA1_5); A.5 flattened.
    for (const char *id : {"A.1", "A.3"}) {
        Json doc;
        jwt_json_t *c = vector_case(&doc, "rfc7516-jwe.json", id);
        Jwks key = jwk_set(serialize(jwt_json_obj_get(c, "jwk"), JWT_JSON_COMPACT));
        // jwe_open yields the plaintext, or "<error: " + message + ">" on failure, as the expected
        // values in the later tests show. So one EXPECT_EQ covers both outcomes.
        EXPECT_EQ(jwe_open(member(c, "compact"), jwe_str_alg(member(c, "alg")),
                           jwe_str_enc(member(c, "enc")), first(key)),
                  member(c, "plaintext"))
            << id;
    }
    // A.4 and A.5 are both opened with the key taken from A.5's case. The test therefore relies on
    // A.4's A128KW recipient using that same key.
    Json a4_doc, a5_doc;
    jwt_json_t *a4 = vector_case(&a4_doc, "rfc7516-jwe.json", "A.4");
    jwt_json_t *a5 = vector_case(&a5_doc, "rfc7516-jwe.json", "A.5");
    Jwks kid7 = jwk_set(serialize(jwt_json_obj_get(a5, "jwk"), JWT_JSON_COMPACT));
    for (jwt_json_t *c : {a4, a5}) {
        // The "jwe_json" member is serialized back to text, so that the JSON reader parses it from
        // scratch.
        EXPECT_EQ(jwe_open(serialize(jwt_json_obj_get(c, "jwe_json"), JWT_JSON_COMPACT),
                           JWE_ALG_A128KW, JWE_ENC_A128CBC_HS256, first(kid7)),
                  "Live long and prosper.");
    }

    // RFC 7520 section 5 in every output form, with extra AAD (5.10) and
    // header members in the unprotected header (5.11).
    std::vector<const char *> files(std::begin(kCookbookJwe), std::end(kCookbookJwe));
    files.push_back("jwe-5_10.including_additional_authentication_data.json");
    files.push_back("jwe-5_11.protecting_specific_header_fields.json");
    for (const char *file : files) {
        Json doc = cookbook(file);
        jwt_json_t *input = jwt_json_obj_get(doc.get(), "input");
        Jwks key = cookbook_key(input);
        const char *aad = jwt_json_str_val(jwt_json_obj_get(input, "aad"));
        std::vector<std::string> forms = output_forms(doc.get());
        // Every cookbook example here must give at least two forms, so a file missing its JSON
        // outputs does not pass unnoticed.
        EXPECT_GE(forms.size(), 2u) << file;
        for (const std::string &token : forms) {
            // A fresh checker for each form keeps the AAD stored by one form from being seen when
            // the next form is checked.
            JweChecker c(jwe_checker_new());
            ASSERT_EQ(jwe_checker_setkey(c.get(), jwe_str_alg(member(input, "alg")),
                                         jwe_str_enc(member(input, "enc")), first(key)),
                      0)
                << file << ": " << jwe_checker_error_msg(c.get());
            size_t len = 0;
            Text plaintext(jwe_checker_decrypt_all(c.get(), token.c_str(), &len));
            ASSERT_TRUE(plaintext) << file << ": " << jwe_checker_error_msg(c.get()) << "\n"
                                   << token;
            EXPECT_EQ(std::string(plaintext.get(), len), member(input, "plaintext")) << file;
            // The AAD of a JSON form is readable afterwards.
            size_t aad_len = 99;
            const unsigned char *got = jwe_checker_get_aad(c.get(), &aad_len);
            // Only a JSON form, whose first character is '{', can carry an AAD. A compact token,
            // or an example without "aad", must leave the getter returning nullptr.
            if (aad && token[0] == '{') {
                ASSERT_NE(got, nullptr) << file;
                EXPECT_EQ(std::string(got, got + aad_len), aad);
            } else {
                EXPECT_EQ(got, nullptr) << file;
                EXPECT_EQ(aad_len, 0u);
            }
        }
    }

    // RFC 7520 5.13: three recipients; the ECDH-ES+A256KW and A256GCMKW ones
    // open (the first is RSA1_5; the example's "enc" input has a typo).
    Json multi = cookbook("jwe-5_13.encrypting_to_multiple_recipients.json");
    jwt_json_t *input = jwt_json_obj_get(multi.get(), "input");
    // This is the first form output_forms finds. Each recipient below opens it with its own key,
    // so the checker must pick the recipient whose "alg" matches its setting.
    std::string token = output_forms(multi.get()).at(0);
    const struct {
        jwe_alg_t alg;
        const char *kid;
    } recipients[] = {{JWE_ALG_ECDH_ES_A256KW, "peregrin.took@tuckborough.example"},
                      {JWE_ALG_A256GCMKW, "18ec08e1-bfa9-4d95-b205-2b4dd1d4321d"}};
    for (const auto &r : recipients) {
        Jwks key = cookbook_key(input, r.kid);
        EXPECT_EQ(jwe_open(token, r.alg, JWE_ENC_A128CBC_HS256, first(key)),
                  member(input, "plaintext"))
            << r.kid;
    }
}

// Each case gives one expected message per form, in output_forms order: compact, general,
// flattened.
TEST(JweChecker, RefusedExamples) {
    struct Case {
        const char *file;
        jwe_alg_t alg; // what the checker is set to
        jwe_enc_t enc;
        std::vector<std::string> messages; // per output form
    };
    // For the RSA1_5 example, the compact form names its alg directly and fails the alg/enc match.
    // The JSON forms have no RSA-OAEP recipient, so they fail with the generic authentication
    // message, as "no recipient for the alg" does in JsonMessages.
    const Case cases[] = {
        // RSA1_5 is not offered: a checker for RSA-OAEP meets another "alg".
        {"jwe-5_1.key_encryption_using_rsa_v15_and_aes-hmac-sha2.json",
         JWE_ALG_RSA_OAEP,
         JWE_ENC_A128CBC_HS256,
         {"JWE alg/enc does not match expected", "JWE authentication/decryption failed",
          "JWE authentication/decryption failed"}},
        // Compressed content is not offered.
        {"jwe-5_9.compressed_content.json",
         JWE_ALG_A128KW,
         JWE_ENC_A128GCM,
         {"JWE \"zip\" is not supported", "JWE \"zip\" is not supported",
          "JWE \"zip\" is not supported"}},
        // No protected header: "enc" unprotected.
        {"jwe-5_12.protecting_content_only.json",
         JWE_ALG_A128KW,
         JWE_ENC_A128GCM,
         {"JWE JSON missing \"protected\"", "JWE JSON missing \"protected\""}},
    };
    for (const Case &c : cases) {
        Json doc = cookbook(c.file);
        jwt_json_t *input = jwt_json_obj_get(doc.get(), "input");
        Jwks key = cookbook_key(input);
        std::vector<std::string> forms = output_forms(doc.get());
        // Asserting the two sizes are equal keeps c.messages[i] within range in the loop below.
        ASSERT_EQ(forms.size(), c.messages.size()) << c.file;
        for (size_t i = 0; i < forms.size(); i++) {
            EXPECT_EQ(jwe_open(forms[i], c.alg, c.enc, first(key)),
                      "<error: " + c.messages[i] + ">")
                << c.file << " form " << i;
        }
    }
}

TEST(JweChecker, EveryAlgorithmPairInEverySerialization) {
    JweKeys keys;
    const char *const ecdh[] = {"p256", "p384", "p521", "x25519", "x448"};
    // Returns the symmetric key whose name is "oct" followed by a byte length; for example,
    // oct(24) looks up "oct24".
    auto oct = [&](size_t len) { return keys[("oct" + std::to_string(len)).c_str()]; };
    // Picks a key of the right kind for the key-management family of |alg|. A direct key has the
    // CEK length of |enc|, and the default case, which covers the key-wrap families, uses the KEK
    // length of |alg|.
    auto key_for = [&](jwe_alg_t alg, jwe_enc_t enc) -> const jwk_item_t * {
        const quillon::JweAlg *info = quillon::jwe_alg_info(alg);
        switch (info->kind) {
        case quillon::JweKeyMgmt::kDirect:
            return oct(quillon::jwe_enc_cek_len(enc));
        case quillon::JweKeyMgmt::kRsaOaep:
            return keys["rsa"];
        case quillon::JweKeyMgmt::kEcdhDirect:
        case quillon::JweKeyMgmt::kEcdhKw:
            // ECDH keys rotate over five curves by (alg + enc) % 5, so different pairs exercise
            // different curves. For example, alg 5 with enc 2 gives index 7 % 5 = 2, "p521".
            return keys[ecdh[(alg + enc) % 5]];
        case quillon::JweKeyMgmt::kPbes2:
            // PBES2 uses the 24-byte symmetric key as its password.
            return keys["oct24"];
        default:
            return oct(info->kek_len);
        }
    };
    int opened = 0;
    for (int a = JWE_ALG_DIR; a < JWE_ALG_INVAL; a++) {
        auto alg = static_cast<jwe_alg_t>(a);
        for (int e = JWE_ENC_A128GCM; e < JWE_ENC_INVAL; e++) {
            auto enc = static_cast<jwe_enc_t>(e);
            const jwk_item_t *key = key_for(alg, enc);
            for (int f = JWE_FORMAT_COMPACT; f <= JWE_FORMAT_GENERAL; f++) {
                std::string what =
                    std::string(jwe_alg_str(alg)) + " " + jwe_enc_str(enc) + " " + kFormats[f];
                std::string text = "content of " + what;
                std::string token = seal(alg, enc, key, static_cast<jwe_format_t>(f), text);
                EXPECT_EQ(jwe_open(token, alg, enc, key), text) << what;
                // The token is opened a second time, only to count successes; the EXPECT above
                // already reports which pair failed.
                opened += jwe_open(token, alg, enc, key) == text;
                if (f == JWE_FORMAT_COMPACT) {
                    JweChecker c(jwe_checker_new());
                    ASSERT_EQ(jwe_checker_setkey(c.get(), alg, enc, key), 0);
                    // This also checks jwe_checker_decrypt directly, with a null length pointer,
                    // so that pointer must be optional.
                    Text plaintext(jwe_checker_decrypt(c.get(), token.c_str(), nullptr));
                    EXPECT_TRUE(plaintext && plaintext.get() == text) << what;
                }
            }
        }
    }
    // Pins the loops to 16 algs × 6 encs × 3 formats = 288 successful opens. A missing pair or a
    // changed enum range also makes the count differ.
    EXPECT_EQ(opened, 16 * 6 * 3);

    // One general token for a recipient of every algorithm that wraps a CEK,
    // each with its own key; every one of them opens it.
    for (int e = JWE_ENC_A128GCM; e < JWE_ENC_INVAL; e += 3) {
        auto enc = static_cast<jwe_enc_t>(e);
        JweBuilder b(jwe_builder_new());
        // The builder's own key is the first recipient, A128KW. The loop below adds every later
        // alg except the direct ones, whose CEK cannot be shared with other recipients.
        ASSERT_EQ(jwe_builder_setkey(b.get(), JWE_ALG_A128KW, enc, keys["oct16"]), 0);
        ASSERT_EQ(jwe_builder_setpbes2(b.get(), 1000), 0);
        std::vector<jwe_alg_t> algs;
        for (int a = JWE_ALG_A192KW; a < JWE_ALG_INVAL; a++) {
            if (!jwe_alg_is_direct(static_cast<jwe_alg_t>(a))) {
                algs.push_back(static_cast<jwe_alg_t>(a));
                ASSERT_NE(
                    jwe_builder_add_recipient(b.get(), algs.back(), key_for(algs.back(), enc)),
                    nullptr);
            }
        }
        Text token(jwe_builder_generate(b.get(), "to all", 6));
        ASSERT_TRUE(token) << jwe_builder_error_msg(b.get());
        // The extra one in the count is the A128KW recipient from setkey, which is not in |algs|.
        EXPECT_EQ(jwt_json_arr_size(jwt_json_obj_get(parse(token.get()).get(), "recipients")),
                  algs.size() + 1);
        for (jwe_alg_t alg : algs) {
            EXPECT_EQ(jwe_open(token.get(), alg, enc, key_for(alg, enc)), "to all")
                << jwe_alg_str(alg);
        }
    }
}

TEST(JweChecker, CompactMessages) {
    JweKeys keys;
    const std::string good =
        seal(JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"], JWE_FORMAT_COMPACT);
    // |head| is the header part. |rest| starts at the first dot and keeps that dot, so head + rest
    // == good.
    const std::string head = good.substr(0, good.find('.'));
    const std::string rest = good.substr(good.find('.'));
    const std::string dir = seal(JWE_ALG_DIR, JWE_ENC_A256GCM, keys["oct32"], JWE_FORMAT_COMPACT);
    // The header is left without its closing brace, so each case can append members and then "}".
    const std::string kw = R"({"alg":"A128KW","enc":"A128GCM")";
    struct Case {
        const char *what;
        std::string token;
        const char *message;
        jwe_alg_t alg = JWE_ALG_A128KW;
        jwe_enc_t enc = JWE_ENC_A128GCM;
        const char *kid = "oct16";
    };
    // Three nested find calls locate the third dot, which precedes the ciphertext. Adding 2 gives
    // the ciphertext's second character.
    const size_t ct_at = good.find('.', good.find('.', good.find('.') + 1) + 1) + 2;
    const Case cases[] = {
        {"the token", good, "plaintext"},
        {"three dots", head + ".a.b.c", "JWE must have exactly 5 parts (4 dots)"},
        {"five dots", good + ".", "JWE must have exactly 5 parts (4 dots)"},
        {"empty parts", "a....", "Error decoding JWE header"},
        {"a header of no base64url", "*" + rest, "Error decoding JWE header"},
        {"a header of no JSON", compact("alg"), "Error parsing JWE header"},
        {"bytes after a NUL", compact(kw + std::string("}\0x", 3)), "Error parsing JWE header"},
        {"a member twice", compact(kw + R"(,"alg":"dir"})"), "Error parsing JWE header"},
        {"no enc", compact(R"({"alg":"A128KW"})"), "Not a JWE: missing alg/enc header"},
        {"alg not a string", compact(R"({"alg":1,"enc":"A128GCM"})"),
         "Not a JWE: missing alg/enc header"},
        {"zip", compact(kw + R"(,"zip":"DEF"})"), "JWE \"zip\" is not supported"},
        {"zip null", compact(kw + R"(,"zip":null})"), "JWE \"zip\" is not supported"},
        {"enc not a string", compact(R"({"alg":"A128KW","enc":["A128GCM"]})"),
         "Not a JWE: missing alg/enc header"},
        {"a header array", compact("[1]"), "Not a JWE: missing alg/enc header"},
        // Headers that pass their checks: the one left for this token is
        // its missing encrypted key.
        {"an escaped member name", compact(R"({"al\u0067":"A128KW","enc":"A128GCM"})"),
         "Key management requires an Encrypted Key"},
        {"a string beyond ASCII", compact(kw + R"(,"x":"é"})"),
         "Key management requires an Encrypted Key"},
        {"a real number", compact(kw + R"(,"x":1.5,"y":{"z":[1]}})"),
         "Key management requires an Encrypted Key"},
        {"crit not an array", compact(kw + R"(,"crit":"x"})"),
         "JWE \"crit\" header must be an array"},
        {"crit empty", compact(kw + R"(,"crit":[]})"), "JWE \"crit\" header must not be empty"},
        {"crit of a number", compact(kw + R"(,"crit":[7,"x"]})"),
         "JWE \"crit\" header entries must be strings"},
        {"crit naming a member", compact(kw + R"(,"crit":["x",7],"x":1})"),
         "Unsupported critical JWE header: \"x\""},
        {"another alg", good, "JWE alg/enc does not match expected", JWE_ALG_A256KW,
         JWE_ENC_A128GCM, "oct32"},
        {"another enc", good, "JWE alg/enc does not match expected", JWE_ALG_A128KW,
         JWE_ENC_A256GCM},
        {"dir with an encrypted key",
         compact(R"({"alg":"dir","enc":"A256GCM"})", "AAAA.AAAA.AAAA.AAAA"),
         "dir must have an empty Encrypted Key", JWE_ALG_DIR, JWE_ENC_A256GCM, "oct32"},
        {"dir key shorter than the CEK", dir, "dir key length does not match enc", JWE_ALG_DIR,
         JWE_ENC_A256GCM, "oct16"},
        {"ECDH-ES with an encrypted key",
         compact(R"({"alg":"ECDH-ES","enc":"A128GCM"})", "AAAA.AAAA.AAAA.AAAA"),
         "ECDH-ES (Direct) must have an empty Encrypted Key", JWE_ALG_ECDH_ES, JWE_ENC_A128GCM,
         "p256"},
        {"ECDH-ES+A128KW without one", compact(R"({"alg":"ECDH-ES+A128KW","enc":"A128GCM"})"),
         "ECDH-ES+A*KW requires an Encrypted Key", JWE_ALG_ECDH_ES_A128KW, JWE_ENC_A128GCM, "p256"},
        {"ECDH-ES without epk", compact(R"({"alg":"ECDH-ES","enc":"A128GCM"})"),
         "ECDH-ES key agreement failed", JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, "p256"},
        {"an epk on another curve",
         compact(R"({"alg":"ECDH-ES","enc":"A128GCM","epk":{"kty":"OKP","crv":"X25519",)"
                 R"("x":"3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08"}})"),
         "ECDH-ES key agreement failed", JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, "p256"},
        // A sender's count that would cost minutes is refused at once, as
        // any other key that does not unwrap.
        {"a p2c of 10^9",
         compact(R"({"alg":"PBES2-HS256+A128KW","enc":"A128GCM","p2s":"AAAAAAAAAAA",)"
                 R"("p2c":1000000000})",
                 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.AAAAAAAAAAAAAAAA.AAAA."
                 "AAAAAAAAAAAAAAAAAAAAAA"),
         "JWE authentication/decryption failed", JWE_ALG_PBES2_HS256_A128KW},
        {"A128GCMKW without one", compact(R"({"alg":"A128GCMKW","enc":"A128GCM"})"),
         "AES-GCM key wrap requires an Encrypted Key", JWE_ALG_A128GCMKW},
        {"PBES2 without one", compact(R"({"alg":"PBES2-HS256+A128KW","enc":"A128GCM"})"),
         "PBES2 requires an Encrypted Key", JWE_ALG_PBES2_HS256_A128KW},
        {"A128KW without one", compact(kw + "}"), "Key management requires an Encrypted Key"},
        {"an IV of no base64url",
         head + rest.substr(0, rest.find('.', 1)) + ".*" +
             rest.substr(rest.find('.', rest.find('.', 1) + 1)),
         "Error decoding JWE components"},
        {"an empty tag", good.substr(0, good.rfind('.') + 1), "Error decoding JWE components"},
        // RFC 7516 section 11.5: a damaged encrypted key fails as damaged
        // content does.
        {"a damaged encrypted key", flip_b64(good, head.size() + 5),
         "JWE authentication/decryption failed"},
        {"an encrypted key of no base64url", head + ".*" + rest.substr(rest.find('.', 1)),
         "JWE authentication/decryption failed"},
        {"a damaged ciphertext", flip_b64(good, ct_at), "JWE authentication/decryption failed"},
        {"a damaged tag", flip_b64(good, good.size() - 3), "JWE authentication/decryption failed"},
        {"the wrong key", good, "JWE authentication/decryption failed", JWE_ALG_A128KW,
         JWE_ENC_A128GCM, "oct16x"},
    };
    // A 16-byte key of value 9 in every byte, chosen by the kid "oct16x" to stand for the wrong
    // key.
    Jwks other = jwk_set(oct_jwk(Bytes(16, 9)));
    for (const Case &c : cases) {
        const jwk_item_t *key = std::string(c.kid) == "oct16x" ? first(other) : keys[c.kid];
        std::string got = jwe_open(c.token, c.alg, c.enc, key);
        // Only the success case has a message starting with lowercase 'p'. Every error message
        // starts otherwise; "PBES2..." starts with a capital.
        EXPECT_EQ(got, c.message[0] == 'p' ? std::string(c.message)
                                           : "<error: " + std::string(c.message) + ">")
            << c.what;
        // The compact entry point gives the same verdict.
        JweChecker checker(jwe_checker_new());
        ASSERT_EQ(jwe_checker_setkey(checker.get(), c.alg, c.enc, key), 0);
        Text out(jwe_checker_decrypt(checker.get(), c.token.c_str(), nullptr));
        // Only failures are compared. The success case is covered by the jwe_open check above.
        if (!out) {
            EXPECT_EQ("<error: " + std::string(jwe_checker_error_msg(checker.get())) + ">", got)
                << c.what;
        }
    }
}

TEST(JweChecker, OpeningChecksAndState) {
    JweKeys keys;
    JweChecker c(jwe_checker_new());
    // Decrypting before any setkey fails, and the error stays set until jwe_checker_error_clear.
    // So each check below clears it first.
    EXPECT_EQ(jwe_checker_decrypt(c.get(), "a.b.c.d.e", nullptr), nullptr);
    EXPECT_STREQ(jwe_checker_error_msg(c.get()), "No key/algorithm set");
    jwe_checker_error_clear(c.get());
    // setkey reports failure with 1 and a message; 0 means success.
    EXPECT_EQ(jwe_checker_setkey(c.get(), JWE_ALG_RSA_OAEP, JWE_ENC_A128GCM, nullptr), 1);
    EXPECT_STREQ(jwe_checker_error_msg(c.get()), "JWE requires a key");
    jwe_checker_error_clear(c.get());
    Jwks rsa_pub = load_jwks("jws/keys.json");
    EXPECT_EQ(jwe_checker_setkey(c.get(), JWE_ALG_RSA_OAEP, JWE_ENC_A128GCM,
                                 jwks_find_bykid(rsa_pub.get(), "rsa-pub")),
              1);
    EXPECT_STREQ(jwe_checker_error_msg(c.get()), "JWE decryption requires a private key");
    jwe_checker_error_clear(c.get());
    EXPECT_EQ(jwe_checker_setkey(c.get(), JWE_ALG_A128KW, JWE_ENC_INVAL, keys["oct16"]), 1);
    EXPECT_STREQ(jwe_checker_error_msg(c.get()), "Invalid JWE content encryption enc");
    jwe_checker_error_clear(c.get());

    ASSERT_EQ(jwe_checker_setkey(c.get(), JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"]), 0);
    // Both a null pointer and an empty string count as no token.
    for (const char *empty : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(jwe_checker_decrypt_all(c.get(), empty, nullptr), nullptr);
        EXPECT_STREQ(jwe_checker_error_msg(c.get()), "Must pass a token");
        jwe_checker_error_clear(c.get());
    }
    // A JSON token with an AAD leaves it readable until the next call.
    JweBuilder b(jwe_builder_new());
    ASSERT_EQ(jwe_builder_setkey(b.get(), JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"]), 0);
    ASSERT_EQ(jwe_builder_set_format(b.get(), JWE_FORMAT_GENERAL), 0);
    ASSERT_EQ(jwe_builder_set_aad(b.get(), "a\0d", 3), 0);
    Text json(jwe_builder_generate(b.get(), "x", 1));
    ASSERT_TRUE(json);
    size_t len = 0;
    // White space before a JSON document is skipped, so the token is still read as JSON.
    Text plaintext(
        jwe_checker_decrypt_all(c.get(), (" \n\t\r" + std::string(json.get())).c_str(), &len));
    ASSERT_TRUE(plaintext) << jwe_checker_error_msg(c.get());
    EXPECT_EQ(len, 1u);
    // |len| is reused: the AAD length overwrites the plaintext length read above.
    const unsigned char *aad = jwe_checker_get_aad(c.get(), &len);
    ASSERT_NE(aad, nullptr);
    EXPECT_EQ(std::string(aad, aad + len), std::string("a\0d", 3));
    // The compact entry point reads compact tokens only.
    EXPECT_EQ(jwe_checker_decrypt(c.get(), json.get(), nullptr), nullptr);
    EXPECT_STREQ(jwe_checker_error_msg(c.get()), "JWE must have exactly 5 parts (4 dots)");
    EXPECT_EQ(jwe_checker_get_aad(c.get(), &len), nullptr);
    EXPECT_EQ(len, 0u);
    // A compact token preceded by white space goes whole to the compact
    // reader.
    std::string token = seal(JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"], JWE_FORMAT_COMPACT);
    jwe_checker_error_clear(c.get());
    // The leading space is used only to detect JSON. A compact token after it is passed whole,
    // space included, to the compact reader, which then fails to decode the header.
    EXPECT_EQ(jwe_checker_decrypt_all(c.get(), (" " + token).c_str(), nullptr), nullptr);
    EXPECT_STREQ(jwe_checker_error_msg(c.get()), "Error decoding JWE header");
    // Success does not clear an earlier error.
    plaintext.reset(jwe_checker_decrypt_all(c.get(), token.c_str(), nullptr));
    EXPECT_TRUE(plaintext);
    EXPECT_EQ(jwe_checker_error(c.get()), 1);

    // On a null checker, every entry point returns its failure value, and clear and free return
    // without effect.
    EXPECT_EQ(jwe_checker_error(nullptr), 1);
    EXPECT_EQ(jwe_checker_error_msg(nullptr), nullptr);
    EXPECT_EQ(jwe_checker_get_aad(nullptr, &len), nullptr);
    EXPECT_EQ(jwe_checker_decrypt(nullptr, token.c_str(), nullptr), nullptr);
    EXPECT_EQ(jwe_checker_decrypt_all(nullptr, token.c_str(), nullptr), nullptr);
    EXPECT_EQ(jwe_checker_setkey(nullptr, JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"]), 1);
    jwe_checker_error_clear(nullptr);
    jwe_checker_free(nullptr);
}

namespace {

// |token| (a JSON document) after |edit|.
std::string edited(const std::string &token, const std::function<void(jwt_json_t *)> &edit) {
    // The token is parsed, edited in place, then serialized again as compact JSON text.
    Json doc = parse(token);
    edit(doc.get());
    return serialize(doc.get(), JWT_JSON_COMPACT);
}

// The object |where| names in a JSON token: "doc", "unprotected",
// "recipient N" or "header N" (recipient N's own header).
jwt_json_t *locate(jwt_json_t *doc, const std::string &where) {
    // "doc" is the whole document. "unprotected" is its shared unprotected header.
    if (where == "doc" || where == "unprotected") {
        return where == "doc" ? doc : jwt_json_obj_get(doc, "unprotected");
    }
    // Only the last character is read as the index, so N runs from 0 to 9. For example, "header 1"
    // gives recipients[1].header.
    size_t n = static_cast<size_t>(where.back() - '0');
    jwt_json_t *r = jwt_json_arr_get(jwt_json_obj_get(doc, "recipients"), n);
    // A name starting with "header" selects the recipient's own header. Any other name, such as
    // "recipient 0", selects the recipient object.
    return where.rfind("header", 0) == 0 ? jwt_json_obj_get(r, "header") : r;
}

} // namespace

TEST(JweChecker, JsonMessages) {
    JweKeys keys;
    JweBuilder b(jwe_builder_new());
    ASSERT_EQ(jwe_builder_setkey(b.get(), JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"]), 0);
    // |good| is a general token: A128KW with oct16 first, then RSA-OAEP, plus an unprotected "jku"
    // and an AAD of "aad".
    ASSERT_NE(jwe_builder_add_recipient(b.get(), JWE_ALG_RSA_OAEP, keys["rsa"]), nullptr);
    ASSERT_EQ(jwe_builder_add_unprotected_json(b.get(), "jku", "\"https://example.com\""), 0);
    ASSERT_EQ(jwe_builder_set_aad(b.get(), "aad", 3), 0);
    Text made(jwe_builder_generate(b.get(), "general", 7));
    ASSERT_TRUE(made) << jwe_builder_error_msg(b.get());
    const std::string good = made.get();
    // |good| with member |name| of |where| set to the JSON text |json|, or
    // removed when |json| is null.
    auto put = [&](const char *where, const char *name, const char *json) {
        return edited(good, [=](jwt_json_t *d) {
            jwt_json_t *object = locate(d, where);
            if (json) {
                // JWT_JSON_DECODE_ANY lets |json| be any JSON value, not only an object, so
                // members of the wrong type can be put in.
                jwt_json_obj_set(object, name, jwt_json_parse(json, JWT_JSON_DECODE_ANY, nullptr));
            } else {
                jwt_json_obj_del(object, name);
            }
        });
    };
    auto with_protected = [&](const std::string &header) {
        // The new header is base64url-encoded and quoted, so "protected" stays a string.
        return put("doc", "protected", ("\"" + b64_of(header) + "\"").c_str());
    };
    std::string flat_dir = seal(JWE_ALG_DIR, JWE_ENC_A128GCM, keys["oct16"], JWE_FORMAT_FLATTENED);
    // The insert after the opening '{' gives a flattened dir token a non-empty encrypted key.
    flat_dir.insert(1, "\"encrypted_key\":\"AAAA\",");
    struct Case {
        const char *what;
        std::string token;
        const char *message;
        jwe_alg_t alg = JWE_ALG_A128KW;
        jwe_enc_t enc = JWE_ENC_A128GCM;
    };
    const Case cases[] = {
        {"the token", good, ""},
        {"the token through its second recipient", good, "", JWE_ALG_RSA_OAEP},
        {"no JSON", "{\"iv\":", "Error parsing JWE JSON"},
        {"a member twice", "{\"iv\":\"AAAA\",\"iv\":\"AAAA\"}", "Error parsing JWE JSON"},
        {"no protected header", put("doc", "protected", nullptr), "JWE JSON missing \"protected\""},
        {"a protected header of another type", put("doc", "protected", "5"),
         "JWE JSON \"protected\" is not a string"},
        {"an empty protected header", put("doc", "protected", "\"\""),
         "Error decoding JWE protected header"},
        {"a protected header of no JSON", with_protected("enc"),
         "Error parsing JWE protected header"},
        {"no enc", with_protected(R"({"alg":"A128KW"})"), "Not a JWE: missing enc header"},
        {"zip", with_protected(R"({"enc":"A128GCM","zip":"DEF"})"), "JWE \"zip\" is not supported"},
        {"crit", with_protected(R"({"enc":"A128GCM","crit":["x"],"x":1})"),
         "Unsupported critical JWE header: \"x\""},
        {"another enc", good, "JWE enc does not match expected", JWE_ALG_A128KW, JWE_ENC_A256GCM},
        {"unprotected not an object", put("doc", "unprotected", "\"x\""),
         "JWE JSON \"unprotected\" is not an object"},
        {"recipients with a flattened encrypted_key", put("doc", "encrypted_key", "\"AAAA\""),
         "JWE JSON has both General and Flattened members"},
        {"recipients with a flattened header", put("doc", "header", "{}"),
         "JWE JSON has both General and Flattened members"},
        {"no recipient", put("doc", "recipients", "[]"),
         "JWE JSON \"recipients\" must be a non-empty array"},
        {"recipients of an object", put("doc", "recipients", "{}"),
         "JWE JSON \"recipients\" must be a non-empty array"},
        {"a later recipient's header not an object", put("recipient 1", "header", "\"x\""),
         "JWE JSON recipient \"header\" is not an object"},
        {"a recipient not an object",
         edited(good,
                [](jwt_json_t *d) {
                    jwt_json_arr_append(jwt_json_obj_get(d, "recipients"), jwt_json_create_int(5));
                }),
         "JWE JSON recipient is not an object"},
        {"a recipient and the unprotected header share a name", put("header 1", "jku", "\"y\""),
         "JWE header parameters are not disjoint"},
        {"the protected and unprotected headers share a name",
         put("unprotected", "enc", "\"A128GCM\""), "JWE header parameters are not disjoint"},
        // What must be integrity protected is refused anywhere else.
        {"zip unprotected", put("unprotected", "zip", "\"DEF\""), "JWE \"zip\" is not supported"},
        {"zip in a recipient's header", put("header 1", "zip", "\"DEF\""),
         "JWE \"zip\" is not supported"},
        {"crit unprotected", put("unprotected", "crit", "[\"jku\"]"),
         "JWE \"crit\" header must be integrity protected"},
        {"no iv", put("doc", "iv", nullptr), "JWE JSON missing \"iv\""},
        {"no iv and no tag",
         edited(put("doc", "tag", nullptr), [](jwt_json_t *d) { jwt_json_obj_del(d, "iv"); }),
         "JWE JSON missing \"iv\""},
        {"a ciphertext of another type", put("doc", "ciphertext", "1"),
         "JWE JSON \"ciphertext\" is not a string"},
        {"an aad of another type", put("doc", "aad", "1"), "JWE JSON \"aad\" is not a string"},
        {"an aad of no base64url", put("doc", "aad", "\"*\""), "Error decoding JWE aad"},
        {"no recipient for the alg", good, "JWE authentication/decryption failed", JWE_ALG_A256KW},
        {"an encrypted key of another type", put("recipient 0", "encrypted_key", "7"),
         "JWE JSON \"encrypted_key\" is not a string"},
        {"no encrypted key", put("recipient 0", "encrypted_key", nullptr),
         "Key management requires an Encrypted Key"},
        {"dir with an encrypted key", flat_dir, "dir must have an empty Encrypted Key",
         JWE_ALG_DIR},
        {"another aad", put("doc", "aad", "\"YWFl\""), "JWE authentication/decryption failed"},
        {"an aad taken away", put("doc", "aad", nullptr), "JWE authentication/decryption failed"},
        {"a protected header changed", with_protected(R"({"enc":"A128GCM","kid":"x"})"),
         "JWE authentication/decryption failed"},
    };
    for (const Case &c : cases) {
        // RSA-OAEP uses the RSA key, A256KW uses the 32-byte key, and every other alg, dir
        // included, uses the 16-byte key.
        const jwk_item_t *key = c.alg == JWE_ALG_RSA_OAEP ? keys["rsa"]
                                : c.alg == JWE_ALG_A256KW ? keys["oct32"]
                                                          : keys["oct16"];
        std::string got = jwe_open(c.token, c.alg, c.enc, key);
        // An empty message means success. The expected plaintext is "general", except for a dir
        // token made by seal, whose default plaintext is "plaintext".
        EXPECT_EQ(got, c.message[0] ? "<error: " + std::string(c.message) + ">"
                                    : std::string(c.alg == JWE_ALG_DIR ? "plaintext" : "general"))
            << c.what << "\n"
            << c.token;
    }
}

TEST(JweChecker, TheFirstRecipientOfTheAlgIsTheOneTried) {
    JweKeys keys;
    Jwks other = jwk_set(oct_jwk(Bytes(16, 3)));
    JweBuilder b(jwe_builder_new());
    ASSERT_EQ(jwe_builder_setkey(b.get(), JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"]), 0);
    // Both recipients use A128KW: the first with oct16, the second with the other key.
    ASSERT_NE(jwe_builder_add_recipient(b.get(), JWE_ALG_A128KW, first(other)), nullptr);
    Text token(jwe_builder_generate(b.get(), "same alg", 8));
    ASSERT_TRUE(token);
    EXPECT_EQ(jwe_open(token.get(), JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"]), "same alg");
    // The second key is not accepted, even though the second recipient was wrapped with it. Only
    // the first recipient whose alg matches is tried.
    EXPECT_EQ(jwe_open(token.get(), JWE_ALG_A128KW, JWE_ENC_A128GCM, first(other)),
              "<error: JWE authentication/decryption failed>");
}

TEST(JweChecker, DamagedKeysCostWhatDamagedContentCosts) {
    JweKeys keys;
    Jwks other = jwk_set(oct_jwk(Bytes(16, 3)));
    const std::string good =
        seal(JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"], JWE_FORMAT_COMPACT);
    // The first dot plus 3 is the third character of the encrypted key.
    const size_t ek_at = good.find('.') + 3;
    // The inner rfind finds the dot before the ciphertext, so +3 is the ciphertext's third
    // character.
    const size_t ct_at = good.rfind('.', good.rfind('.') - 1) + 3;
    jwt_crypto_ops_t counted = Counted::table();
    ScopedOps ops(&counted);
    struct Case {
        const char *what;
        std::string token;
        const jwk_item_t *key;
        // Every case counts the same number of random CEK draws, unwraps and content decryptions,
        // so a failed unwrap costs as much as a good one.
        int work; // random CEKs, unwraps and content decryptions, each
    };
    const Case cases[] = {
        {"the token", good, keys["oct16"], 1},
        {"another key", good, first(other), 1},
        {"a damaged encrypted key", flip_b64(good, ek_at), keys["oct16"], 1},
        {"a damaged ciphertext", flip_b64(good, ct_at), keys["oct16"], 1},
        // Refused before any key is touched.
        {"another alg", compact(R"({"alg":"A256KW","enc":"A128GCM"})", "AAAA.AAAA.AAAA.AAAA"),
         keys["oct16"], 0},
    };
    for (const Case &c : cases) {
        Counted::reset();
        // The checker is always set to A128KW/A128GCM; only the token and the key change between
        // cases.
        std::string got = jwe_open(c.token, JWE_ALG_A128KW, JWE_ENC_A128GCM, c.key);
        EXPECT_EQ(got == "plaintext", c.token == good && c.key == keys["oct16"]) << c.what;
        // A random CEK is drawn even for a good token. After a failed unwrap, content decryption
        // still runs once, so a bad key cannot be told from bad content by the work done.
        EXPECT_EQ(Counted::rng, c.work) << c.what;
        EXPECT_EQ(Counted::unwrap, c.work) << c.what;
        EXPECT_EQ(Counted::decrypt, c.work) << c.what;
    }
}

namespace {

// A general token of |n| recipients whose "alg" is |alg|, with |members|
// further members in each of the protected and the unprotected header.
std::string crowd(size_t n, size_t members, const char *alg) {
    // The protected header holds "enc" plus p0..p(members-1), and the unprotected header holds "s"
    // plus u0..u(members-1). No name is shared, so the headers pass the disjointness check.
    std::string head = R"({"enc":"A128GCM")", shared = R"({"s":0)";
    for (size_t i = 0; i < members; i++) {
        head += ",\"p" + std::to_string(i) + "\":" + std::to_string(i);
        shared += ",\"u" + std::to_string(i) + "\":" + std::to_string(i);
    }
    std::string doc = "{\"protected\":\"" + b64_of(head + "}") + "\",\"unprotected\":" + shared +
                      "},\"recipients\":[";
    for (size_t i = 0; i < n; i++) {
        // Every recipient has its own "kid" and the same dummy encrypted key, so none of them can
        // unwrap with a real key.
        doc += std::string(i ? "," : "") + R"({"header":{"alg":")" + alg + R"(","kid":")" +
               std::to_string(i) + R"("},"encrypted_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
    }
    return doc + R"(],"iv":"AAAAAAAAAAAAAAAA","ciphertext":"AAAA","tag":"AAAAAAAAAAAAAAAAAAAAAA"})";
}

// The allocations a checker for A128KW makes on |token|.
long allocations(const std::string &token, const jwk_item_t *key) {
    // Counting starts after setkey, so only allocations made by the decryption itself are counted.
    JweChecker c(jwe_checker_new());
    EXPECT_EQ(jwe_checker_setkey(c.get(), JWE_ALG_A128KW, JWE_ENC_A128GCM, key), 0);
    ScopedCountingAlloc count;
    Text out(jwe_checker_decrypt_all(c.get(), token.c_str(), nullptr));
    // Every token passed here must fail with the authentication message, or the count would
    // describe another path.
    EXPECT_FALSE(out);
    EXPECT_STREQ(jwe_checker_error_msg(c.get()), "JWE authentication/decryption failed");
    return count.calls();
}

} // namespace

TEST(JweChecker, ManyRecipientsCostInProportionToTheToken) {
    JweKeys keys;
    // Each further recipient costs its own JSON and lookups, whatever the
    // size of the headers it is judged against.
    long per_recipient[2];
    size_t header_sizes[2] = {2, 400};
    for (int i = 0; i < 2; i++) {
        // With the checker set to A128KW, A256KW recipients never match, so only the reading and
        // the lookups are measured.
        long small = allocations(crowd(1000, header_sizes[i], "A256KW"), keys["oct16"]);
        long large = allocations(crowd(3000, header_sizes[i], "A256KW"), keys["oct16"]);
        // The two tokens differ by 2000 recipients. For example, 50000 − 20000 allocations gives
        // 30000 / 2000 = 15 per recipient.
        per_recipient[i] = (large - small) / 2000;
    }
    EXPECT_LE(per_recipient[0], 20);
    // Headers with 400 members may cost at most one allocation more per recipient than headers
    // with 2. So the disjointness check does not allocate in proportion to header size for each
    // recipient.
    EXPECT_LE(per_recipient[1], per_recipient[0] + 1);
    // Thousands of recipients for the alg, none with the key: one is tried.
    jwt_crypto_ops_t counted = Counted::table();
    ScopedOps ops(&counted);
    Counted::reset();
    allocations(crowd(3000, 2, "A128KW"), keys["oct16"]);
    // Out of 3000 matching recipients, only the first is unwrapped, and content decryption runs
    // once.
    EXPECT_EQ(Counted::unwrap, 1);
    EXPECT_EQ(Counted::decrypt, 1);
}

TEST(JweChecker, AllocationFailuresOnEveryPath) {
    JweKeys keys;
    struct Case {
        const char *what;
        std::function<void(jwe_builder_t *)> setup;
        jwe_alg_t alg;
        jwe_enc_t enc;
        const char *kid;
        // Chooses jwe_checker_decrypt over jwe_checker_decrypt_all, so the compact entry point
        // also gets a sweep.
        bool compact_entry;
    };
    const Case cases[] = {
        {"compact A128KW",
         [&](jwe_builder_t *b) {
             EXPECT_EQ(jwe_builder_setkey(b, JWE_ALG_A128KW, JWE_ENC_A128CBC_HS256, keys["oct16"]),
                       0);
         },
         JWE_ALG_A128KW, JWE_ENC_A128CBC_HS256, "oct16", true},
        {"compact dir",
         [&](jwe_builder_t *b) {
             EXPECT_EQ(jwe_builder_setkey(b, JWE_ALG_DIR, JWE_ENC_A192GCM, keys["oct24"]), 0);
         },
         JWE_ALG_DIR, JWE_ENC_A192GCM, "oct24", false},
        {"compact ECDH-ES",
         [&](jwe_builder_t *b) {
             EXPECT_EQ(jwe_builder_setkey(b, JWE_ALG_ECDH_ES, JWE_ENC_A256GCM, keys["p521"]), 0);
             EXPECT_EQ(jwe_builder_set_partyinfo(b, "A", 1, "B", 1), 0);
         },
         JWE_ALG_ECDH_ES, JWE_ENC_A256GCM, "p521", false},
        {"flattened PBES2 with an AAD",
         [&](jwe_builder_t *b) {
             EXPECT_EQ(
                 jwe_builder_setkey(b, JWE_ALG_PBES2_HS512_A256KW, JWE_ENC_A128GCM, keys["oct16"]),
                 0);
             EXPECT_EQ(jwe_builder_setpbes2(b, 1000), 0);
             EXPECT_EQ(jwe_builder_set_format(b, JWE_FORMAT_FLATTENED), 0);
             EXPECT_EQ(jwe_builder_set_aad(b, "aad", 3), 0);
         },
         JWE_ALG_PBES2_HS512_A256KW, JWE_ENC_A128GCM, "oct16", false},
        {"general, through its later recipients",
         [&](jwe_builder_t *b) {
             EXPECT_EQ(jwe_builder_setkey(b, JWE_ALG_A128KW, JWE_ENC_A256CBC_HS512, keys["oct16"]),
                       0);
             // The checker below opens this token through the second recipient, the one with its
             // own "kid" header. The third recipient sits after it.
             jwe_recipient_t *r = jwe_builder_add_recipient(b, JWE_ALG_A192GCMKW, keys["oct24"]);
             EXPECT_EQ(jwe_recipient_add_header_json(r, "kid", "\"k\""), 0);
             EXPECT_NE(jwe_builder_add_recipient(b, JWE_ALG_ECDH_ES_A256KW, keys["x448"]), nullptr);
             EXPECT_EQ(jwe_builder_add_unprotected_json(b, "cty", "\"t\""), 0);
         },
         JWE_ALG_A192GCMKW, JWE_ENC_A256CBC_HS512, "oct24", false},
    };
    for (const Case &c : cases) {
        JweBuilder b(jwe_builder_new());
        c.setup(b.get());
        Text token(jwe_builder_generate(b.get(), "swept", 5));
        ASSERT_TRUE(token) << c.what << ": " << jwe_builder_error_msg(b.get());
        JweChecker checker(jwe_checker_new());
        ASSERT_EQ(jwe_checker_setkey(checker.get(), c.alg, c.enc, keys[c.kid]), 0);
        long calls = allocation_failure_sweep([&] {
            // Each attempt clears the error first, so the message checked below belongs to this
            // attempt.
            jwe_checker_error_clear(checker.get());
            size_t len = 0;
            Text out(c.compact_entry ? jwe_checker_decrypt(checker.get(), token.get(), &len)
                                     : jwe_checker_decrypt_all(checker.get(), token.get(), &len));
            if (!out) {
                // Every failed attempt must leave a non-empty error message.
                EXPECT_STRNE(jwe_checker_error_msg(checker.get()), "") << c.what;
                return false;
            }
            EXPECT_EQ(std::string(out.get(), len), "swept") << c.what;
            return true;
        });
        // The sweep must have counted allocation calls on this path.
        EXPECT_GT(calls, 0) << c.what;
    }
    // This sweep covers creating the checker and setting its key. A null checker from a failed
    // allocation makes the callback return false.
    allocation_failure_sweep([&] {
        JweChecker c(jwe_checker_new());
        return c &&
               jwe_checker_setkey(c.get(), JWE_ALG_A128KW, JWE_ENC_A128GCM, keys["oct16"]) == 0;
    });
}
