// Inputs the fuzz targets (fuzz/) found, each kept with the behaviour that
// fixed it (the same inputs sit in fuzz/corpus as crash-* files), and every
// seed of every target replayed through the targets' own checks, so that the
// ordinary test run holds the invariants too. An input that breaks one aborts
// the test program, which fails that test.
#include "helpers.h"

#define QUILLON_FUZZ_REPLAY 1
#include "../fuzz/jwe_common.h"

#include <openssl/decoder.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each target, compiled here under its own names (libFuzzer is not linked).
#define LLVMFuzzerInitialize verify_compact_init
#define LLVMFuzzerTestOneInput verify_compact_one
namespace replay_verify_compact {
#include "../fuzz/verify_compact.cpp"
}
#undef LLVMFuzzerInitialize
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerInitialize verify_json_init
#define LLVMFuzzerTestOneInput verify_json_one
namespace replay_verify_json {
#include "../fuzz/verify_json.cpp"
}
#undef LLVMFuzzerInitialize
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerInitialize verify_detached_init
#define LLVMFuzzerTestOneInput verify_detached_one
namespace replay_verify_detached {
#include "../fuzz/verify_detached.cpp"
}
#undef LLVMFuzzerInitialize
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput jwks_load_one
namespace replay_jwks_load {
#include "../fuzz/jwks_load.cpp"
}
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput key_import_one
namespace replay_key_import {
#include "../fuzz/key_import.cpp"
}
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput base64url_one
namespace replay_base64url {
#include "../fuzz/base64url.cpp"
}
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput json_roundtrip_one
namespace replay_json_roundtrip {
#include "../fuzz/json_roundtrip.cpp"
}
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerInitialize jwe_compact_init
#define LLVMFuzzerTestOneInput jwe_compact_one
namespace replay_jwe_compact {
#include "../fuzz/jwe_compact.cpp"
}
#undef LLVMFuzzerInitialize
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerInitialize jwe_json_init
#define LLVMFuzzerTestOneInput jwe_json_one
namespace replay_jwe_json {
#include "../fuzz/jwe_json.cpp"
}
#undef LLVMFuzzerInitialize
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerInitialize jwe_epk_init
#define LLVMFuzzerTestOneInput jwe_epk_one
namespace replay_jwe_epk {
#include "../fuzz/jwe_epk.cpp"
}
#undef LLVMFuzzerInitialize
#undef LLVMFuzzerTestOneInput

using namespace qtest;

namespace {

// The P-256 key of the fuzz targets, with "d" left for each case.
std::string p256_jwk(const std::string &d) {
    return R"({"kty":"EC","crv":"P-256","x":"ftfVtsH8o5QhDzpkDoC5lRfNbINNKtS-Jauyjp30j6s",)"
           R"("y":"MGSKxR-mj8QEBNscg5R6udY6yUymhxC2nIa1dspZZuw","d":")" +
           d + R"("})";
}

} // namespace

// jwks_load found an EC private key whose "d" (33 bytes) exceeds the order of
// P-256: it loaded without an error, yet could neither sign nor be written as
// PEM. A scalar outside [1, n-1] now flags the item like an undecodable "d".
TEST(FuzzRegressions, EcPrivateScalarOutsideTheGroupOrderIsFlagged) {
    struct Case {
        const char *what;
        const char *d;
        bool usable;
    };
    const Case cases[] = {
        {"found by the fuzzer: one byte too many", "unnnHVB5qqsslVKjEG-WJhyVfQid37Mbj3DwGG2Zb3dk",
         false},
        {"zero", "AA", false},
        {"the order n", "_____wAAAAD__________7zm-q2nF56E87nKwvxjJVE", false},
        {"n + 1", "_____wAAAAD__________7zm-q2nF56E87nKwvxjJVI", false},
        {"the key's own scalar", "unnnHVB5qqsslVKjEG-WJhyVfQid37Mbj3DGG2Zb3dk", true},
    };
    for (const Case &c : cases) {
        Jwks set(jwks_create(p256_jwk(c.d).c_str()));
        ASSERT_TRUE(set) << c.what;
        const jwk_item_t *item = jwks_item_get(set.get(), 0);
        ASSERT_NE(item, nullptr) << c.what;
        if (!c.usable) {
            EXPECT_EQ(jwks_item_error(item), 1) << c.what;
            EXPECT_STREQ(jwks_item_error_msg(item), "Error parsing component d") << c.what;
            EXPECT_EQ(jwks_item_pem(item), nullptr) << c.what;
            continue;
        }
        EXPECT_EQ(jwks_item_error(item), 0) << c.what << ": " << jwks_item_error_msg(item);
        ASSERT_NE(jwks_item_pem(item), nullptr) << c.what;
        EXPECT_NE(std::string(jwks_item_pem(item)).find("PRIVATE KEY"), std::string::npos);
        // Usable means it signs a token that its own public half verifies.
        jwt_builder_t *b = jwt_builder_new();
        ASSERT_EQ(jwt_builder_setkey(b, JWT_ALG_ES256, item), 0);
        Text token(jwt_builder_generate(b));
        EXPECT_TRUE(token) << jwt_builder_error_msg(b);
        jwt_builder_free(b);
        jwt_checker_t *checker = jwt_checker_new();
        ASSERT_EQ(jwt_checker_setkey(checker, JWT_ALG_ES256, item), 0);
        EXPECT_EQ(jwt_checker_verify(checker, token ? token.get() : ""), 0)
            << jwt_checker_error_msg(checker);
        jwt_checker_free(checker);
    }
}

namespace {

struct Target {
    const char *name;
    int (*init)(int *, char ***);
    int (*one)(const uint8_t *, size_t);
};

std::vector<std::string> corpus_files(const std::string &target) {
    std::string dir = std::string(QUILLON_TEST_DATA) + "/../../fuzz/corpus/" + target;
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        files.push_back(entry.path().string());
    }
    return files;
}

} // namespace

TEST(FuzzRegressions, EverySeedKeepsTheTargetsInvariants) {
    const Target targets[] = {
        {"verify_compact", replay_verify_compact::verify_compact_init,
         replay_verify_compact::verify_compact_one},
        {"verify_json", replay_verify_json::verify_json_init, replay_verify_json::verify_json_one},
        {"verify_detached", replay_verify_detached::verify_detached_init,
         replay_verify_detached::verify_detached_one},
        {"jwks_load", nullptr, replay_jwks_load::jwks_load_one},
        {"key_import", nullptr, replay_key_import::key_import_one},
        {"base64url", nullptr, replay_base64url::base64url_one},
        {"json_roundtrip", nullptr, replay_json_roundtrip::json_roundtrip_one},
        {"jwe_compact", replay_jwe_compact::jwe_compact_init, replay_jwe_compact::jwe_compact_one},
        {"jwe_json", replay_jwe_json::jwe_json_init, replay_jwe_json::jwe_json_one},
        {"jwe_epk", replay_jwe_epk::jwe_epk_init, replay_jwe_epk::jwe_epk_one},
    };
    // The targets fix the library's clock; it is restored afterwards.
    auto saved_clock = quillon::now_source;
    for (const Target &t : targets) {
        if (t.init) {
            t.init(nullptr, nullptr);
        }
        std::vector<std::string> files = corpus_files(t.name);
        EXPECT_GE(files.size(), 20u) << t.name;
        for (const std::string &path : files) {
            std::ifstream in(path, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
            SCOPED_TRACE(path);
            EXPECT_EQ(t.one(bytes.data(), bytes.size()), 0);
        }
    }
    quillon::now_source = saved_clock;
}

std::string read_seed(const std::string &target, const std::string &name) {
    std::ifstream in(std::string(QUILLON_TEST_DATA) + "/../../fuzz/corpus/" + target + "/" + name,
                     std::ios::binary);
    EXPECT_TRUE(in.good()) << target << "/" << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The JWE targets' invariants hold for every token only if the tokens the
// builder made for them open: each checker opens its seeds of every
// serialization, and the harness's own decryption with OpenSSL opens them
// to the same plaintext; the ECDH-ES headers derive a key on both sides.
TEST(FuzzRegressions, BuilderSeedsOpenInEveryJweTarget) {
    fuzz::CountedOps counted;
    for (const fuzz::JweCase &c : fuzz::kJweCases) {
        SCOPED_TRACE(c.name);
        std::string compact = read_seed("jwe_compact", std::string("gen-") + c.name);
        fuzz::Opened opened = fuzz::decrypt(c, compact, false);
        EXPECT_TRUE(opened.ok) << opened.message;
        fuzz::Outcome own = fuzz::oracle_compact(c, compact);
        EXPECT_EQ(own.verdict, fuzz::Verdict::kOpened);
        EXPECT_EQ(own.plaintext, opened.plaintext);
        for (const char *form : {"gen-flattened-", "gen-general-"}) {
            fuzz::Opened json =
                fuzz::decrypt(c, read_seed("jwe_json", form + std::string(c.name)), true);
            EXPECT_TRUE(json.ok) << form << ": " << json.message;
            EXPECT_EQ(json.plaintext, opened.plaintext) << form;
        }
        if (c.km == fuzz::Km::kEcdhEs || c.km == fuzz::Km::kEcdhEsKw) {
            std::string header = read_seed("jwe_epk", std::string("gen-") + c.name);
            fuzz::JsonDoc doc(json_loads(header.c_str(), 0, nullptr));
            EXPECT_TRUE(fuzz::ecdh_derive(c.key, doc.get(), "A128GCM", 16));
        }
    }
}

// key_import found a key file whose "EC PARAMETERS" block, ahead of a P-384
// key, holds no parameters. The import skips parameters blocks unread, as
// OpenSSL's PEM key readers do, and the key in the file carries its own
// curve: the file gives the key it holds, also beside the parameters of
// another curve. (The harness had decoded the file in one go, stopping at the
// broken block; it now decodes each block on its own.)
TEST(FuzzRegressions, KeyFileParametersBlockIsSkippedWhateverItHolds) {
    const std::string found = read_seed("key_import", "crash-ec-parameters-garbled");
    const std::string key = found.substr(found.find("-----BEGIN EC PRIVATE KEY"));
    const std::string p256_params = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n"
                                    "-----END EC PARAMETERS-----\n";
    Jwks alone(jwks_create_fromkey(key.data(), key.size(), JWK_IMPORT_KID));
    ASSERT_TRUE(alone && !jwks_error(alone.get())) << jwks_error_msg(alone.get());
    const char *kid = jwks_item_kid(jwks_item_get(alone.get(), 0));
    ASSERT_NE(kid, nullptr);
    EXPECT_STREQ(jwks_item_curve(jwks_item_get(alone.get(), 0)), "P-384");
    for (const std::string &file : {found, p256_params + key}) {
        Jwks set(jwks_create_fromkey(file.data(), file.size(), JWK_IMPORT_KID));
        ASSERT_TRUE(set);
        EXPECT_EQ(jwks_error(set.get()), 0) << jwks_error_msg(set.get());
        ASSERT_EQ(jwks_item_count(set.get()), 1u);
        EXPECT_STREQ(jwks_item_kid(jwks_item_get(set.get(), 0)), kid);
    }
}
