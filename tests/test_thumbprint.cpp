// RFC 7638 key thumbprints, their RFC 9278 URI form, and finding a key in a
// set by thumbprint.
#include "helpers.h"
#include "jwt-private.h"

#include <cstring>

using namespace qtest;

namespace {

// Member |member| (a string) of the case |id| of a vector file.
std::string vector_text(const char *file, const char *id, const char *member) {
    // The parsed file is owned by doc and freed on return, so each string handed back is a
    // std::string copy of text that lives inside that document.
    Json doc(jwt_json_parse_file(data_path(file).c_str(), 0, nullptr));
    jwt_json_t *cases = jwt_json_obj_get(doc.get(), "cases");
    // Cases are searched in file order and the first whose "id" equals the requested one is used.
    for (size_t i = 0; i < jwt_json_arr_size(cases); i++) {
        jwt_json_t *c = jwt_json_arr_get(cases, i);
        if (std::strcmp(jwt_json_str_val(jwt_json_obj_get(c, "id")), id) == 0) {
            jwt_json_t *v = jwt_json_obj_get(c, member);
            // A string member comes back as its raw text. Any other value, such as a JWK object,
            // is serialized compactly so that a caller can feed it to jwt_json_parse or
            // jwks_create.
            return jwt_json_is_string(v) ? jwt_json_str_val(v) : serialize(v, JWT_JSON_COMPACT);
        }
    }
    // A missing case records a non-fatal failure and returns an empty string, so the calling test
    // goes on and fails at its own comparisons.
    ADD_FAILURE() << file << " has no case " << id;
    return "";
}

// Text takes ownership of the library-allocated result and frees it when t leaves scope. A null
// result becomes "<null>", so every refusal shows up as an ordinary string mismatch in EXPECT_EQ.
std::string text_of(char *owned) {
    Text t(owned);
    return t ? std::string(t.get()) : std::string("<null>");
}

// The hash arrives as an int and is cast to the enum, so callers can pass plain values.
std::string item_thumbprint(const jwk_item_t *item, int hash) {
    return text_of(jwks_item_thumbprint(item, static_cast<jwk_thumbprint_hash_t>(hash)));
}

// A thumbprint URI is this prefix, the lowercase hash name, a colon and the thumbprint. FindInASet
// builds its near misses by altering each of these parts.
constexpr char kUriPrefix[] = "urn:ietf:params:oauth:jwk-thumbprint:";

} // namespace

// Each published vector is checked through two entry points. jwt_jwk_thumbprint gets a parsed JSON
// object with an explicit key type and 256 bits. jwks_item_thumbprint gets item 0 of a set built
// from the same text. Both must give the published base64url value.
TEST(Thumbprint, PublishedVectors) {
    // RFC 7638 section 3.1 (RSA), RFC 8037 A.3 (OKP) and the RFC 9278 URI.
    struct Case {
        const char *file;
        const char *id;
        jwk_kty_t kty;
    } cases[] = {{"rfc7638-thumbprint.json", "3.1", JWK_KTY_RSA},
                 {"rfc8037-okp.json", "A.3", JWK_KTY_OKP}};
    for (const Case &c : cases) {
        std::string jwk = vector_text(c.file, c.id, "jwk");
        std::string expected = vector_text(c.file, c.id, "thumbprint_b64u");
        Json doc(jwt_json_parse(jwk.c_str(), 0, nullptr));
        EXPECT_EQ(text_of(jwt_jwk_thumbprint(doc.get(), c.kty, 256)), expected) << c.id;
        // The vector's text is a single key object, and the test expects that key at index 0 of
        // the set.
        Jwks set(jwks_create(jwk.c_str()));
        EXPECT_EQ(item_thumbprint(jwks_item_get(set.get(), 0), JWK_THUMBPRINT_SHA256), expected);
    }
    // The URI vector is compared whole, so the prefix, the hash name and the thumbprint all have
    // to agree.
    std::string jwk = vector_text("rfc9278-uri.json", "3", "jwk");
    Jwks set(jwks_create(jwk.c_str()));
    EXPECT_EQ(text_of(jwks_item_thumbprint_uri(jwks_item_get(set.get(), 0),
                                               JWK_THUMBPRINT_SHA256)),
              vector_text("rfc9278-uri.json", "3", "uri"));
}

// For every key, the SHA-256 thumbprint must equal the entry stored under the item's kid. Looking
// that thumbprint up in the set must then return the very same item pointer.
TEST(Thumbprint, EveryKeyTypeAgreesWithAnIndependentComputation) {
    // sign-keys-thumbprints.json was computed by the generator with hashlib.
    Jwks set = load_jwks("sign-keys.json");
    Json expected(jwt_json_parse_file(data_path("sign-keys-thumbprints.json").c_str(), 0, nullptr));
    ASSERT_TRUE(expected);
    size_t n = jwks_item_count(set.get());
    // The key count is pinned, so a key added to or removed from the data file fails the test
    // until the expected thumbprints are regenerated.
    ASSERT_EQ(n, 13u);
    for (size_t i = 0; i < n; i++) {
        const jwk_item_t *item = jwks_item_get(set.get(), i);
        const char *want = jwt_json_str_val(jwt_json_obj_get(expected.get(), jwks_item_kid(item)));
        // A kid with no expected entry stops the test here, before anything is compared with a
        // null pointer.
        ASSERT_NE(want, nullptr) << jwks_item_kid(item);
        EXPECT_EQ(item_thumbprint(item, JWK_THUMBPRINT_SHA256), want) << jwks_item_kid(item);
        EXPECT_EQ(jwks_find_bythumbprint(set.get(), JWK_THUMBPRINT_SHA256, want), item);
    }
}

// The second object lists the members in reverse order and adds kid, use, alg and an unknown
// member, yet it must give the same thumbprint. So only the members the key type requires are
// hashed, in a fixed order.
TEST(Thumbprint, OnlyTheRequiredMembersCount) {
    const char *base = R"({"kty":"EC","crv":"P-256",
        "x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4",
        "y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM"})";
    const char *permuted = R"({"y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM",
        "x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4","crv":"P-256","kty":"EC",
        "kid":"1","use":"enc","alg":"ES256","x-extra":[1]})";
    Json a(jwt_json_parse(base, 0, nullptr));
    Json b(jwt_json_parse(permuted, 0, nullptr));
    std::string tp = text_of(jwt_jwk_thumbprint(a.get(), JWK_KTY_EC, 256));
    // 43 is the unpadded base64url length of a 32-byte SHA-256 digest: 30 bytes make 10 groups of
    // 4 characters, and the last 2 bytes add 3 more.
    EXPECT_EQ(tp.size(), 43u);
    EXPECT_EQ(text_of(jwt_jwk_thumbprint(b.get(), JWK_KTY_EC, 256)), tp);
    // The same members under the wrong key type, or with another value, differ.
    EXPECT_EQ(text_of(jwt_jwk_thumbprint(a.get(), JWK_KTY_OKP, 256)).size(), 43u);
    EXPECT_NE(text_of(jwt_jwk_thumbprint(a.get(), JWK_KTY_OKP, 256)), tp);
}

TEST(Thumbprint, NoThumbprint) {
    Json ec(jwt_json_parse(R"({"kty":"EC","crv":"P-256","x":"AA","y":5})", 0, nullptr));
    Json oct(jwt_json_parse(R"({"kty":"oct","k":"AQID"})", 0, nullptr));
    EXPECT_EQ(jwt_jwk_thumbprint(ec.get(), JWK_KTY_EC, 256), nullptr); // "y" not a string
    EXPECT_EQ(jwt_jwk_thumbprint(oct.get(), JWK_KTY_EC, 256), nullptr); // members missing
    EXPECT_EQ(jwt_jwk_thumbprint(oct.get(), JWK_KTY_NONE, 256), nullptr);
    EXPECT_EQ(jwt_jwk_thumbprint(oct.get(), static_cast<jwk_kty_t>(9), 256), nullptr);
    EXPECT_EQ(jwt_jwk_thumbprint(nullptr, JWK_KTY_OCT, 256), nullptr);
    // 256 is accepted above; none of these sizes is. 255 shows that a value close to a supported
    // size is not rounded to it.
    for (int bits : {0, 128, 224, 255}) {
        EXPECT_EQ(jwt_jwk_thumbprint(oct.get(), JWK_KTY_OCT, bits), nullptr) << bits;
    }

    // Item 0 is a valid oct key. Items 1 to 3 each fail to load: a non-string "y", an empty "k",
    // and an unknown kty.
    Jwks set(jwks_create(R"({"keys":[{"kty":"oct","k":"AQID"},
        {"kty":"EC","crv":"P-256","x":"AA","y":5},{"kty":"oct","k":""},{"kty":"xyz"}]})"));
    const jwk_item_t *good = jwks_item_get(set.get(), 0);
    // Hash values outside the accepted ones, negative and large included, give neither a
    // thumbprint nor a URI, even for a key that loaded.
    for (int hash : {3, -1, 100}) {
        EXPECT_EQ(jwks_item_thumbprint(good, static_cast<jwk_thumbprint_hash_t>(hash)), nullptr);
        EXPECT_EQ(jwks_item_thumbprint_uri(good, static_cast<jwk_thumbprint_hash_t>(hash)),
                  nullptr);
    }
    for (size_t i = 1; i < 4; i++) {
        const jwk_item_t *bad = jwks_item_get(set.get(), i);
        EXPECT_EQ(jwks_item_error(bad), 1);
        EXPECT_EQ(jwks_item_thumbprint(bad, JWK_THUMBPRINT_SHA256), nullptr) << i;
        EXPECT_EQ(jwks_item_thumbprint_uri(bad, JWK_THUMBPRINT_SHA256), nullptr) << i;
    }
    EXPECT_EQ(jwks_item_thumbprint(nullptr, JWK_THUMBPRINT_SHA256), nullptr);
    EXPECT_EQ(jwks_item_thumbprint_uri(nullptr, JWK_THUMBPRINT_SHA256), nullptr);
    // Nothing is written into the error state of the set or its items.
    EXPECT_EQ(jwks_error(set.get()), 0);
    // jwks_error_any still reports 3 while the set's own error stays 0, the same figures the three
    // bad items left when the set was loaded.
    EXPECT_EQ(jwks_error_any(set.get()), 3);

    // A table without the sha slot gives no thumbprint.
    jwt_crypto_ops_t no_sha = jwt_openssl_ops;
    no_sha.sha = nullptr;
    const jwt_crypto_ops_t *saved = jwt_ops;
    jwt_ops = &no_sha;
    EXPECT_EQ(jwks_item_thumbprint(good, JWK_THUMBPRINT_SHA256), nullptr);
    jwt_ops = saved;
}

// Thumbprint lengths follow from digest sizes: 48 bytes is 16 groups, giving 64 characters; 64
// bytes is 21 groups plus 1 byte, giving 84 + 2 = 86.
TEST(Thumbprint, HashSizesAndUris) {
    Jwks set(jwks_create(vector_text("rfc7638-thumbprint.json", "3.1", "jwk").c_str()));
    const jwk_item_t *item = jwks_item_get(set.get(), 0);
    struct Case {
        jwk_thumbprint_hash_t hash;
        const char *name;
        size_t len;
    } cases[] = {{JWK_THUMBPRINT_SHA256, "sha-256", 43},
                 {JWK_THUMBPRINT_SHA384, "sha-384", 64},
                 {JWK_THUMBPRINT_SHA512, "sha-512", 86}};
    for (const Case &c : cases) {
        std::string tp = item_thumbprint(item, c.hash);
        EXPECT_EQ(tp.size(), c.len) << c.name;
        std::string uri = text_of(jwks_item_thumbprint_uri(item, c.hash));
        EXPECT_EQ(uri, std::string(kUriPrefix) + c.name + ":" + tp);
        // A lookup by raw thumbprint needs its hash named. A lookup by URI needs no hash argument,
        // because the URI names the hash itself. Both must find this item.
        EXPECT_EQ(jwks_find_bythumbprint(set.get(), c.hash, tp.c_str()), item);
        EXPECT_EQ(jwks_find_bythumbprint_uri(set.get(), uri.c_str()), item);
    }
    // The body must survive the URI call returning null, which Text allows, and it reports to the
    // sweep only whether a URI came back.
    allocation_failure_sweep([&] {
        Text uri(jwks_item_thumbprint_uri(item, JWK_THUMBPRINT_SHA384));
        return uri != nullptr;
    });
}

TEST(Thumbprint, FindInASet) {
    // The set is one key that fails to load (empty "k"), followed by the same RSA key text twice.
    // The lookup must pass over the failed item and return index 1, the first match, not index 2.
    std::string rsa = vector_text("rfc7638-thumbprint.json", "3.1", "jwk");
    // Two identical keys but for "kid", after a bad one.
    std::string text = R"({"keys":[{"kty":"oct","k":""},)" + rsa + "," + rsa + "]}";
    Jwks set(jwks_create(text.c_str()));
    // The failed item still counts, which is why the two RSA keys sit at indexes 1 and 2.
    ASSERT_EQ(jwks_item_count(set.get()), 3u);
    const jwk_item_t *first = jwks_item_get(set.get(), 1);
    std::string tp = vector_text("rfc7638-thumbprint.json", "3.1", "thumbprint_b64u");
    std::string uri = vector_text("rfc9278-uri.json", "3", "uri");
    EXPECT_EQ(jwks_find_bythumbprint(set.get(), JWK_THUMBPRINT_SHA256, tp.c_str()), first);
    EXPECT_EQ(jwks_find_bythumbprint_uri(set.get(), uri.c_str()), first);

    // The prefix length plus 8, the length of "sha-256:", leaves only the thumbprint text.
    std::string tail = uri.substr(std::strlen(kUriPrefix) + 8); // after "sha-256:"
    // Every variant must miss: an unknown hash name, the name in uppercase, a missing colon, a
    // hash that does not produce this text, a "-" where the prefix has ":", an empty thumbprint,
    // the prefix alone, an empty string, and one trailing character.
    const std::string misses[] = {
        std::string(kUriPrefix) + "sha-1:" + tail,
        std::string(kUriPrefix) + "SHA-256:" + tail,
        std::string(kUriPrefix) + "sha-256" + tail,
        std::string(kUriPrefix) + "sha-384:" + tail, // right text, wrong hash
        std::string("urn:ietf:params:oauth:jwk-thumbprint-") + "sha-256:" + tail,
        std::string(kUriPrefix) + "sha-256:",
        std::string(kUriPrefix),
        "",
        uri + "x",
    };
    for (const std::string &m : misses) {
        EXPECT_EQ(jwks_find_bythumbprint_uri(set.get(), m.c_str()), nullptr) << m;
    }
    EXPECT_EQ(jwks_find_bythumbprint_uri(set.get(), nullptr), nullptr);
    EXPECT_EQ(jwks_find_bythumbprint_uri(nullptr, uri.c_str()), nullptr);
    EXPECT_EQ(jwks_find_bythumbprint(nullptr, JWK_THUMBPRINT_SHA256, tp.c_str()), nullptr);
    EXPECT_EQ(jwks_find_bythumbprint(set.get(), JWK_THUMBPRINT_SHA256, nullptr), nullptr);
    // The SHA-256 thumbprint looked up as SHA-384 finds no key, since no key has that text under
    // SHA-384.
    EXPECT_EQ(jwks_find_bythumbprint(set.get(), JWK_THUMBPRINT_SHA384, tp.c_str()), nullptr);
    EXPECT_EQ(jwks_find_bythumbprint(set.get(), static_cast<jwk_thumbprint_hash_t>(3),
                                     tp.c_str()),
              nullptr);
}
