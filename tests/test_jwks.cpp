// Key sets: loading JWK and JWK Set documents, the members of a JWK, item
// errors, "x5c", and the set operations and accessors.
#include "helpers.h"
#include "jwt-private.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

using namespace qtest;

namespace {

// A 16-byte "oct" key that loads without error; the tables below mutate it.
constexpr char kOct[] = R"({"kty":"oct","k":"AAECAwQFBgcICQoLDA0ODw","kid":"k1","alg":"HS256"})";

// |base| with member |name| replaced by the JSON text |value| (removed when
// |value| is null).
std::string mutate(const char *base, const char *name, const char *value) {
    Json doc(jwt_json_parse(base, 0, nullptr));
    EXPECT_TRUE(doc);
    if (value) {
        // The base is parsed with flags 0, but the value is parsed with JWT_JSON_DECODE_ANY so
        // that rows can pass bare scalars such as "5", "1" or "null" as the new member's JSON
        // text.
        jwt_json_t *v = jwt_json_parse(value, JWT_JSON_DECODE_ANY, nullptr);
        EXPECT_NE(v, nullptr) << value;
        jwt_json_obj_set(doc.get(), name, v);
    } else {
        // A null value removes the member, which is how the tables write their "(absent)" rows.
        jwt_json_obj_del(doc.get(), name);
    }
    // Compact output is used so the result can be handed straight to jwks_create or spliced into a
    // "keys" array.
    return serialize(doc.get(), JWT_JSON_COMPACT);
}

// Loads |text| as a set that must hold exactly one item.
struct OneItem {
    Jwks set;
    const jwk_item_t *item = nullptr;
    // If creation fails, item stays null, so callers must ASSERT_NE on it before dereferencing.
    explicit OneItem(const std::string &text) : set(jwks_create(text.c_str())) {
        EXPECT_TRUE(set);
        if (set) {
            // Only the set-level error is checked here; item errors are left for each test to
            // inspect, which lets OneItem load keys that are meant to be flagged.
            EXPECT_EQ(jwks_error(set.get()), 0) << jwks_error_msg(set.get());
            EXPECT_EQ(jwks_item_count(set.get()), 1u) << text;
            item = jwks_item_get(set.get(), 0);
        }
    }
};

// Looks up the case whose "id" is "B" in the data file and returns its "jwk" member as compact
// text.
std::string rfc7517_b_key() {
    Json doc(jwt_json_parse_file(data_path("rfc7517-keys.json").c_str(), 0, nullptr));
    jwt_json_t *cases = jwt_json_obj_get(doc.get(), "cases");
    for (size_t i = 0; i < jwt_json_arr_size(cases); i++) {
        jwt_json_t *c = jwt_json_arr_get(cases, i);
        if (std::strcmp(jwt_json_str_val(jwt_json_obj_get(c, "id")), "B") == 0) {
            return serialize(jwt_json_obj_get(c, "jwk"), JWT_JSON_COMPACT);
        }
    }
    // ADD_FAILURE marks the test failed but lets callers go on, so an empty object is returned for
    // them to load.
    ADD_FAILURE() << "RFC 7517 appendix B missing";
    return "{}";
}

// SHA-256 of the appendix B certificate, base64url; computed with
//   base64 -d | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d =
constexpr char kRfc7517BX5tS256[] = "pJm2BBpkB8y7tCqrWM0X37WOmQTO8zQw-VpxVgBb21I";

} // namespace

TEST(JwksLoad, NullInputs) {
    // A null text gives an empty set with no error and an empty message, whereas every other null
    // input below gives null.
    Jwks empty(jwks_create(nullptr));
    ASSERT_TRUE(empty);
    EXPECT_EQ(jwks_item_count(empty.get()), 0u);
    EXPECT_EQ(jwks_error_any(empty.get()), 0);
    EXPECT_STREQ(jwks_error_msg(empty.get()), "");

    // Unlike jwks_create(nullptr), the strn creator returns null for a null pointer even with a
    // length of zero.
    EXPECT_EQ(jwks_create_strn(nullptr, 0), nullptr);
    // The loaders return null instead of the set on null input; the count check at the end shows
    // the set was left unchanged.
    EXPECT_EQ(jwks_load(empty.get(), nullptr), nullptr);
    EXPECT_EQ(jwks_load_strn(empty.get(), nullptr, 4), nullptr);
    EXPECT_EQ(jwks_load_fromfile(empty.get(), nullptr), nullptr);
    EXPECT_EQ(jwks_create_fromfile(nullptr), nullptr);
    EXPECT_EQ(jwks_load_fromfp(empty.get(), nullptr), nullptr);
    EXPECT_EQ(jwks_create_fromfp(nullptr), nullptr);
    EXPECT_EQ(__jwks_load_strn(nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(jwks_item_count(empty.get()), 0u);
}

TEST(JwksLoad, DocumentShapes) {
    struct Case {
        const char *text;
        size_t items;
        int error_any;
    } cases[] = {
        {R"({"keys":[]})", 0, 0},
        {R"({"keys":"x"})", 0, 0},
        {R"({"keys":{"kty":"oct","k":"AQ"}})", 0, 0},
        {R"({"kty":"oct","k":"AQ"})", 1, 0},                       // a bare JWK
        {R"([{"kty":"oct","k":"AQ"}])", 1, 1},                     // an array is one (bad) JWK
        {R"("text")", 1, 1},                                       // any top-level value
        {R"({"keys":[{"kty":"oct","k":"AQ"},{"kty":"ec"}]})", 2, 1}, // one good, one bad
        {R"({"keys":[1,{"kty":"oct","k":"AQ"},null]})", 3, 2},
    };
    // The last row shows that jwks_error_any returns a count of bad items, not a flag: [1, good,
    // null] gives 3 items, 2 of them in error.
    for (const Case &c : cases) {
        Jwks set(jwks_create(c.text));
        ASSERT_TRUE(set) << c.text;
        EXPECT_EQ(jwks_item_count(set.get()), c.items) << c.text;
        // In every row the set-level flag stays 0, because item problems are visible only through
        // jwks_error_any.
        EXPECT_EQ(jwks_error(set.get()), 0) << c.text;
        EXPECT_EQ(jwks_error_any(set.get()), c.error_any) << c.text;
    }
    // An array read as a bare JWK fails at its first lookup, so its message is the missing-kty
    // one.
    Jwks arr(jwks_create(R"([{"kty":"oct","k":"AQ"}])"));
    EXPECT_STREQ(jwks_item_error_msg(jwks_item_get(arr.get(), 0)),
                 "Invalid JWK: missing kty value");
}

TEST(JwksLoad, ParseErrorIsSetLevel) {
    const char *text = R"({"keys":[{"kty":"oct","k":"AQ"})";
    jwt_json_error_t expect{};
    // The expected message is built from the parser's own error, so the set's message must be
    // exactly "source: text" from that same failure.
    ASSERT_EQ(jwt_json_parse_buf(text, std::strlen(text), JWT_JSON_DECODE_ANY, &expect), nullptr);

    Jwks set(jwks_create(text));
    ASSERT_TRUE(set);
    EXPECT_EQ(jwks_error(set.get()), 1);
    EXPECT_EQ(jwks_error_any(set.get()), 1);
    EXPECT_EQ(jwks_item_count(set.get()), 0u);
    EXPECT_EQ(std::string(jwks_error_msg(set.get())),
              std::string(expect.source) + ": " + expect.text);

    // A flagged set goes on loading and keeps its first message.
    std::string first = jwks_error_msg(set.get());
    // A load that fails again on an already-flagged set still returns the set, and the following
    // good load still appends its item.
    EXPECT_EQ(jwks_load(set.get(), "not json"), set.get());
    EXPECT_EQ(jwks_load(set.get(), kOct), set.get());
    EXPECT_EQ(jwks_item_count(set.get()), 1u);
    // The message compared is still the first one, so neither the second failure nor the
    // successful load replaced it.
    EXPECT_EQ(jwks_error_msg(set.get()), first);
    // Clearing resets both the flag and the message, and the message becomes an empty string
    // rather than null.
    jwks_error_clear(set.get());
    EXPECT_EQ(jwks_error(set.get()), 0);
    EXPECT_STREQ(jwks_error_msg(set.get()), "");

    // A missing file still yields a set, not null, with the set-level flag raised and the path
    // included in its message.
    Jwks missing(jwks_create_fromfile("/nonexistent/keys.json"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(jwks_error(missing.get()), 1);
    EXPECT_NE(std::strstr(jwks_error_msg(missing.get()), "/nonexistent/keys.json"), nullptr)
        << jwks_error_msg(missing.get());
}

TEST(JwksLoad, LoadersAppendInOrder) {
    // strn reads only the length it is given.
    std::string text = std::string(kOct) + "trailing garbage";
    // Only strlen(kOct) bytes are given, so the trailing text is never read; an error_any of 0
    // proves this.
    Jwks set(jwks_create_strn(text.c_str(), std::strlen(kOct)));
    ASSERT_TRUE(set);
    EXPECT_EQ(jwks_error_any(set.get()), 0);

    const char *two = R"({"keys":[{"kty":"oct","k":"AQ","kid":"two"}]})";
    EXPECT_EQ(jwks_load_strn(set.get(), two, std::strlen(two)), set.get());
    std::string path = data_path("sign-keys.json");
    EXPECT_EQ(jwks_load_fromfile(set.get(), path.c_str()), set.get());
    FILE *fp = std::fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(jwks_load_fromfp(set.get(), fp), set.get());
    std::fclose(fp);

    Jwks file = load_jwks("sign-keys.json");
    size_t n = jwks_item_count(file.get());
    // Requiring more than 10 items makes the order checks below cover many positions.
    ASSERT_GT(n, 10u);
    // 1 item from kOct, 1 from two, n from the file path and n from the FILE* path; for example, n
    // = 12 gives 26 items.
    ASSERT_EQ(jwks_item_count(set.get()), 2 + 2 * n);
    EXPECT_STREQ(jwks_item_kid(jwks_item_get(set.get(), 0)), "k1");
    EXPECT_STREQ(jwks_item_kid(jwks_item_get(set.get(), 1)), "two");
    for (size_t i = 0; i < n; i++) {
        const char *kid = jwks_item_kid(jwks_item_get(file.get(), i));
        // File items sit at 2+i and the FILE* copies at 2+n+i, so every loader appended in call
        // order.
        EXPECT_STREQ(jwks_item_kid(jwks_item_get(set.get(), 2 + i)), kid);
        EXPECT_STREQ(jwks_item_kid(jwks_item_get(set.get(), 2 + n + i)), kid);
    }
    EXPECT_EQ(jwks_error_any(set.get()), 0);

    // jwks_process_array appends the JWKs of an array (the import path).
    Json arr(jwt_json_parse(R"([{"kty":"oct","k":"AQ"},{"kty":"oct","k":"Ag","kid":"last"}])", 0,
                            nullptr));
    // Two more items are appended, at 2+2n and 3+2n; only the second has a kid.
    EXPECT_EQ(jwks_process_array(set.get(), arr.get()), set.get());
    EXPECT_STREQ(jwks_item_kid(jwks_item_get(set.get(), 3 + 2 * n)), "last");
}

namespace {

// Allocation hooks that look, in every buffer freed, for texts that must
// have been wiped first.
struct ScanningAlloc {
    // The lists are inline statics because the hooks are plain function pointers and can reach no
    // other state.
    static inline std::vector<std::string> texts;
    static inline std::set<std::string> seen;
    static void *malloc_hook(size_t size) {
        // Each block gets a header of sizeof(max_align_t) bytes in front of it, which holds the
        // requested size and keeps the returned pointer aligned.
        auto *p = static_cast<size_t *>(std::malloc(size + sizeof(max_align_t)));
        if (!p) {
            return nullptr;
        }
        *p = size;
        return reinterpret_cast<char *>(p) + sizeof(max_align_t);
    }
    static void free_hook(void *ptr) {
        if (!ptr) {
            return;
        }
        char *p = static_cast<char *>(ptr) - sizeof(max_align_t);
        // The view covers exactly the bytes the caller asked for, read back from the header, so
        // header bytes and slack are never scanned.
        std::string_view bytes(static_cast<char *>(ptr), *reinterpret_cast<size_t *>(p));
        for (const std::string &t : texts) {
            if (bytes.find(t) != std::string_view::npos) {
                seen.insert(t);
            }
        }
        // The real block starts at the header, so that is what must be freed.
        std::free(p);
    }
};

} // namespace

TEST(JwksLoad, PrivateMembersAreWipedBeforeTheirMemoryIsFreed) {
    // The secret "k" and EC "d", and a public "x" that is freed as it is.
    const std::string k = "GawgguFyGrWKav7AX4VKUg";
    const std::string d = "870MB6gfuTJ4HtUnUvYMyJpr5eUZNP4Bk43bVdj3eAE";
    const std::string x = "MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4";
    const std::string text = R"({"keys":[{"kty":"oct","k":")" + k +
                             R"("},{"kty":"EC","crv":"P-256","x":")" + x +
                             R"(","y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM","d":")" + d +
                             R"("}]})";
    std::string path = ::testing::TempDir() + "wiped-members.json";
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);

    // x is public and freed without wiping, so finding it proves the scan sees freed buffers; k
    // and d must never be seen.
    ScanningAlloc::texts = {k, d, x};
    for (int from_file = 0; from_file < 2; from_file++) {
        SCOPED_TRACE(from_file ? "from a file" : "from text");
        ScanningAlloc::seen.clear();
        jwt_set_alloc(ScanningAlloc::malloc_hook, ScanningAlloc::free_hook);
        // The set is created and freed while the hooks are installed, because blocks from
        // malloc_hook carry a header and must go back through free_hook.
        jwks_t *set = from_file ? jwks_create_fromfile(path.c_str()) : jwks_create(text.c_str());
        // The result is computed before freeing and checked only after the hooks are removed, so a
        // failed ASSERT cannot leave the hooks in place. jwks_free accepts null, as
        // ErrorStateOfNullSets shows.
        bool loaded = set && jwks_item_count(set) == 2 && !jwks_error_any(set);
        jwks_free(set);
        jwt_set_alloc(nullptr, nullptr);
        ASSERT_TRUE(loaded);
        // Exact equality with {x} checks both halves: the scan worked, and neither secret reached
        // free unwiped.
        EXPECT_EQ(ScanningAlloc::seen, std::set<std::string>{x});
    }
    std::remove(path.c_str());
}

TEST(JwkMembers, OctKeyAndOptionalMembers) {
    OneItem one(kOct);
    const jwk_item_t *item = one.item;
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(jwks_item_error(item), 0);
    EXPECT_STREQ(jwks_item_error_msg(item), "");
    EXPECT_EQ(jwks_item_kty(item), JWK_KTY_OCT);
    EXPECT_EQ(jwks_item_is_private(item), 1);
    // 16 decoded bytes times 8 gives 128 bits.
    EXPECT_EQ(jwks_item_key_bits(item), 128u);
    EXPECT_EQ(jwks_item_alg(item), JWT_ALG_HS256);
    EXPECT_EQ(jwks_item_use(item), JWK_USE_NONE);
    EXPECT_EQ(jwks_item_key_ops(item), 0u);
    EXPECT_STREQ(jwks_item_kid(item), "k1");
    EXPECT_EQ(jwks_item_curve(item), nullptr);
    EXPECT_EQ(jwks_item_pem(item), nullptr);
    EXPECT_EQ(item->provider, JWK_PROVIDER_RAW);
    const unsigned char *bytes = nullptr;
    size_t len = 0;
    ASSERT_EQ(jwks_item_key_oct(item, &bytes, &len), 0);
    ASSERT_EQ(len, 16u);
    for (size_t i = 0; i < len; i++) {
        // The loop checks that each decoded byte equals its own index.
        EXPECT_EQ(bytes[i], i);
    }
    // The document copy is kept whole, unknown members included.
    OneItem extra(mutate(kOct, "x-private", R"({"a":[1,2]})"));
    // The stored document keeps the unknown member, and the expected text lists its keys in sorted
    // order.
    EXPECT_EQ(serialize(extra.item->json, 160),
              R"({"alg":"HS256","k":"AAECAwQFBgcICQoLDA0ODw","kid":"k1","kty":"oct",)"
              R"("x-private":{"a":[1,2]}})");

    struct Case {
        const char *member;
        const char *value;
        jwt_alg_t alg;
        jwk_use_t use;
        unsigned int key_ops;
        const char *kid;
    } cases[] = {
        {"alg", R"("RS256")", JWT_ALG_RS256, JWK_USE_NONE, 0, "k1"}, // not checked against kty
        {"alg", R"("A128KW")", JWT_ALG_INVAL, JWK_USE_NONE, 0, "k1"},
        {"alg", nullptr, JWT_ALG_NONE, JWK_USE_NONE, 0, "k1"},
        {"use", R"("sig")", JWT_ALG_HS256, JWK_USE_SIG, 0, "k1"},
        {"use", R"("enc")", JWT_ALG_HS256, JWK_USE_ENC, 0, "k1"},
        {"use", R"("SIG")", JWT_ALG_HS256, JWK_USE_NONE, 0, "k1"},
        {"use", "1", JWT_ALG_HS256, JWK_USE_NONE, 0, "k1"},
        {"key_ops", R"(["sign",7,"verify","enc"])", JWT_ALG_HS256, JWK_USE_NONE, 0x03, "k1"},
        {"key_ops",
         R"(["sign","verify","encrypt","decrypt","wrapKey","unwrapKey","deriveKey","deriveBits"])",
         JWT_ALG_HS256, JWK_USE_NONE, 0xFF, "k1"},
        {"key_ops", R"("sign")", JWT_ALG_HS256, JWK_USE_NONE, 0, "k1"},
        {"key_ops", R"(["Sign","wrapkey"])", JWT_ALG_HS256, JWK_USE_NONE, 0, "k1"},
        {"kid", R"("")", JWT_ALG_HS256, JWK_USE_NONE, 0, nullptr},
        {"kid", "5", JWT_ALG_HS256, JWK_USE_NONE, 0, nullptr},
        {"kid", nullptr, JWT_ALG_HS256, JWK_USE_NONE, 0, nullptr},
    };
    // The rows show these rules: unknown "alg" names give JWT_ALG_INVAL and absent ones
    // JWT_ALG_NONE, neither of them an item error. "use" is matched case-sensitively and ignored
    // when it is not a string. "key_ops" must be an array; non-string or unknown entries are
    // skipped, so ["sign",7,"verify","enc"] gives 0x03. An empty or non-string "kid" reads as
    // null.
    for (const Case &c : cases) {
        OneItem m(mutate(kOct, c.member, c.value));
        ASSERT_NE(m.item, nullptr);
        SCOPED_TRACE(std::string(c.member) + "=" + (c.value ? c.value : "(absent)"));
        EXPECT_EQ(jwks_item_error(m.item), 0);
        EXPECT_EQ(jwks_item_alg(m.item), c.alg);
        EXPECT_EQ(jwks_item_use(m.item), c.use);
        EXPECT_EQ(jwks_item_key_ops(m.item), c.key_ops);
        if (c.kid) {
            EXPECT_STREQ(jwks_item_kid(m.item), c.kid);
        } else {
            EXPECT_EQ(jwks_item_kid(m.item), nullptr);
        }
    }
}

// Bad JWKs: each row is one mutation of the valid fixture and the exact item
// message it must produce. The item is still in the set; nothing else fails.
TEST(JwkMembers, BadJwksGiveTheirItemMessage) {
    struct Case {
        const char *member;
        const char *value; // JSON text; null removes the member
        const char *message;
    } cases[] = {
        {"kty", nullptr, "Invalid JWK: missing kty value"},
        {"kty", "5", "Invalid JWK: missing kty value"},
        {"kty", R"("ec")", "Unknown or unsupported kty type 'ec'"},
        {"kty", R"("OCT")", "Unknown or unsupported kty type 'OCT'"},
        {"kty", R"("")", "Unknown or unsupported kty type ''"},
        {"k", nullptr, "Invalid JWK: missing `k`"},
        {"k", "[]", "Invalid JWK: missing `k`"},
        {"k", R"("")", "Invalid JWK: invalid `k`"},
        {"k", R"("A")", "Invalid JWK: failed to decode `k`"},
        {"k", R"("AAEC+/8")", "Invalid JWK: failed to decode `k`"},
        {"k", R"("AAECAw==")", "Invalid JWK: failed to decode `k`"},
        {"k", R"("AAEC Aw")", "Invalid JWK: failed to decode `k`"},
        {"alg", "256", "Invalid alg type"},
        {"alg", "null", "Invalid alg type"},
        {"x5c", R"("MIIB")", "Invalid JWK: \"x5c\" is not an array"},
        {"x5c", R"({"0":"MIIB"})", "Invalid JWK: \"x5c\" is not an array"},
        {"x5c", "[1]", "Invalid JWK: \"x5c\" entry is not a string"},
        {"x5c", R"([""])", "Invalid JWK: \"x5c\" entry is not valid base64"},
        {"x5c", R"(["-_-_"])", "Invalid JWK: \"x5c\" entry is not valid base64"},
        {"x5c", R"(["MIIB!"])", "Invalid JWK: \"x5c\" entry is not valid base64"},
        {"x5c", R"(["MIIB","MI=I"])", "Invalid JWK: \"x5c\" entry is not valid base64"},
    };
    for (const Case &c : cases) {
        std::string jwk = mutate(kOct, c.member, c.value);
        // The bad JWK comes first and a valid kOct second, so the test can show that the error
        // stays on item 0 and item 1 is untouched.
        std::string text = R"({"keys":[)" + jwk + "," + kOct + "]}";
        Jwks set(jwks_create(text.c_str()));
        ASSERT_TRUE(set) << jwk;
        ASSERT_EQ(jwks_item_count(set.get()), 2u) << jwk;
        const jwk_item_t *bad = jwks_item_get(set.get(), 0);
        EXPECT_EQ(jwks_item_error(bad), 1) << jwk;
        // The rows show that "k" is base64url without padding ('+', '/', '=' and spaces fail),
        // while "x5c" entries reject "-_-_". An explicit JSON null for "alg" is an error, unlike
        // an absent "alg".
        EXPECT_STREQ(jwks_item_error_msg(bad), c.message) << jwk;
        EXPECT_EQ(jwks_error(set.get()), 0) << jwk;
        EXPECT_EQ(jwks_error_any(set.get()), 1) << jwk;
        EXPECT_EQ(jwks_item_error(jwks_item_get(set.get(), 1)), 0) << jwk;
    }
}

TEST(JwkMembers, WhereReadingStopsOrGoesOn) {
    // A bad "k" does not stop the reading; a bad "alg" does.
    OneItem empty_k(mutate(mutate(kOct, "k", R"("")").c_str(), "use", R"("sig")"));
    // The member order is kOct's with "use" added, yet "use" and "kid" were still read after the
    // bad "k".
    EXPECT_STREQ(jwks_item_error_msg(empty_k.item), "Invalid JWK: invalid `k`");
    EXPECT_EQ(jwks_item_use(empty_k.item), JWK_USE_SIG);
    EXPECT_STREQ(jwks_item_kid(empty_k.item), "k1");
    // A "k" that fails leaves no key material behind: the provider is NONE and the item does not
    // count as private.
    EXPECT_EQ(empty_k.item->provider, JWK_PROVIDER_NONE);
    EXPECT_EQ(jwks_item_is_private(empty_k.item), 0);

    OneItem both(mutate(mutate(kOct, "k", R"("")").c_str(), "alg", "7"));
    // The first message is kept although "alg" also failed; reading stopped there, so "kid" was
    // never read.
    EXPECT_STREQ(jwks_item_error_msg(both.item), "Invalid JWK: invalid `k`");
    EXPECT_EQ(jwks_item_alg(both.item), JWT_ALG_NONE);
    EXPECT_EQ(jwks_item_kid(both.item), nullptr); // stopped at "alg"

    OneItem unknown(mutate(kOct, "kty", R"("ec")"));
    // An unsupported kty stops reading before any other member, so kid and alg keep their
    // defaults.
    EXPECT_EQ(jwks_item_kty(unknown.item), JWK_KTY_NONE);
    EXPECT_EQ(jwks_item_kid(unknown.item), nullptr);
    EXPECT_EQ(jwks_item_alg(unknown.item), JWT_ALG_NONE);
}

TEST(JwkMembers, X5cAndItsThumbprint) {
    std::string key = rfc7517_b_key();
    OneItem plain(key);
    ASSERT_NE(plain.item, nullptr);
    EXPECT_EQ(jwks_item_error(plain.item), 0) << jwks_item_error_msg(plain.item);
    ASSERT_EQ(jwks_item_x5c_count(plain.item), 1u);
    size_t len = 0;
    const unsigned char *der = jwks_item_x5c(plain.item, 0, &len);
    ASSERT_NE(der, nullptr);
    // The decoded DER certificate is 838 bytes long.
    EXPECT_EQ(len, 838u);
    EXPECT_EQ(der[0], 0x30); // a DER SEQUENCE
    // A null length pointer is accepted and returns the same buffer, while index 1 is past the
    // only entry and gives null.
    EXPECT_EQ(jwks_item_x5c(plain.item, 0, nullptr), der);
    EXPECT_EQ(jwks_item_x5c(plain.item, 1, &len), nullptr);
    EXPECT_EQ(jwks_item_x5t(plain.item), nullptr);
    EXPECT_EQ(jwks_item_x5t_s256(plain.item), nullptr);

    std::string quoted = std::string("\"") + kRfc7517BX5tS256 + "\"";
    OneItem good(mutate(key.c_str(), "x5t#S256", quoted.c_str()));
    EXPECT_EQ(jwks_item_error(good.item), 0) << jwks_item_error_msg(good.item);
    EXPECT_STREQ(jwks_item_x5t_s256(good.item), kRfc7517BX5tS256);

    // Any changed character flags the item; the item is still returned whole.
    for (size_t pos : {size_t{0}, size_t{20}, std::strlen(kRfc7517BX5tS256) - 1}) {
        std::string wrong = quoted;
        // The +1 skips the opening quote. Swapping to 'A', or to 'B' when the character is already
        // 'A', always changes it, so the first, a middle and the last characters are each tested.
        wrong[pos + 1] = wrong[pos + 1] == 'A' ? 'B' : 'A';
        OneItem bad(mutate(key.c_str(), "x5t#S256", wrong.c_str()));
        EXPECT_EQ(jwks_item_error(bad.item), 1) << wrong;
        EXPECT_STREQ(jwks_item_error_msg(bad.item),
                     "\"x5t#S256\" does not match the \"x5c\" leaf certificate");
        // The mismatch flags the item, yet it keeps its kty and can still give a PEM.
        EXPECT_EQ(jwks_item_kty(bad.item), JWK_KTY_RSA);
        EXPECT_NE(jwks_item_pem(bad.item), nullptr);
    }
    // Without "x5c" nothing is tested; a non-string "x5t#S256" is ignored.
    OneItem alone(mutate(kOct, "x5t#S256", R"("nothing-to-compare")"));
    EXPECT_EQ(jwks_item_error(alone.item), 0);
    OneItem odd(mutate(key.c_str(), "x5t#S256", "5"));
    EXPECT_EQ(jwks_item_error(odd.item), 0);
    OneItem x5t(mutate(kOct, "x5t", R"("abc")"));
    // "x5t" is stored as given, with no certificate to compare it to.
    EXPECT_STREQ(jwks_item_x5t(x5t.item), "abc");
    // An empty array is no certificate at all.
    OneItem none(mutate(kOct, "x5c", "[]"));
    EXPECT_EQ(jwks_item_error(none.item), 0);
    EXPECT_EQ(jwks_item_x5c_count(none.item), 0u);
    EXPECT_EQ(jwks_item_x5c(none.item, 0, &len), nullptr);
}

TEST(JwkMembers, OneMegabyteKey) {
    // No size limit: a 1 MB secret loads, signs and is wiped on free.
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); i++) {
        // The product is truncated to a char, filling the megabyte with varying byte values.
        bytes[i] = static_cast<char>(i * 131 + 7);
    }
    char *b64 = nullptr;
    ASSERT_GT(jwt_base64uri_encode(&b64, bytes.data(), static_cast<int>(bytes.size())), 0);
    Text owned(b64);
    std::string jwk = std::string(R"({"kty":"oct","k":")") + b64 + R"("})";
    OneItem big(jwk);
    ASSERT_NE(big.item, nullptr);
    EXPECT_EQ(jwks_item_error(big.item), 0);
    // 1 << 20 bytes times 8 gives 8 << 20 = 8388608 bits.
    EXPECT_EQ(jwks_item_key_bits(big.item), 8u << 20);
    const unsigned char *key = nullptr;
    size_t len = 0;
    ASSERT_EQ(jwks_item_key_oct(big.item, &key, &len), 0);
    EXPECT_EQ(len, bytes.size());
    EXPECT_EQ(std::memcmp(key, bytes.data(), len), 0);

    quillon::TokenPtr jwt(jwt_new());
    // The token borrows the set's item; jwt is declared after big, so it is destroyed first.
    jwt->key = big.item;
    jwt->alg = JWT_ALG_HS512;
    char *sig = nullptr;
    unsigned int sig_len = 0;
    ASSERT_EQ(jwt_sign(jwt.get(), &sig, &sig_len, "a.b", 3), 0);
    Text sig_owned(sig);
    // HS512 gives a 64-byte signature.
    EXPECT_EQ(sig_len, 64u);

    // One bad character at the very end of the same text.
    jwk[jwk.size() - 3] = '*';
    OneItem bad(jwk);
    EXPECT_STREQ(jwks_item_error_msg(bad.item), "Invalid JWK: failed to decode `k`");
}

TEST(JwksSet, ErrorStateOfNullSets) {
    // For a null set, the error queries report 1 and the message is null rather than empty.
    EXPECT_EQ(jwks_error(nullptr), 1);
    EXPECT_EQ(jwks_error_any(nullptr), 1);
    EXPECT_EQ(jwks_error_msg(nullptr), nullptr);
    jwks_error_clear(nullptr);
    jwks_free(nullptr);
    EXPECT_EQ(jwks_item_get(nullptr, 0), nullptr);
    // The free functions report 0 items freed for a null set.
    EXPECT_EQ(jwks_item_free(nullptr, 0), 0);
    EXPECT_EQ(jwks_item_free_all(nullptr), 0);
}

TEST(JwksSet, PositionsLookupsAndFreeing) {
    Jwks set(jwks_create(R"({"keys":[
        {"kty":"oct","k":"AQ","kid":"a"},
        {"kty":"oct","k":"Ag","kid":"b"},
        {"kty":"oct","k":"","kid":"bad"},
        {"kty":"oct","k":"Aw","kid":"a"},
        {"kty":"oct","k":"BA"}]})"));
    ASSERT_TRUE(set);
    ASSERT_EQ(jwks_item_count(set.get()), 5u);
    // Index 5 is one past the end and gives null.
    EXPECT_EQ(jwks_item_get(set.get(), 5), nullptr);
    EXPECT_EQ(jwks_error(set.get()), 0);
    EXPECT_EQ(jwks_error_any(set.get()), 1);

    // The first of two items with the same "kid".
    EXPECT_EQ(jwks_find_bykid(set.get(), "a"), jwks_item_get(set.get(), 0));
    EXPECT_EQ(jwks_find_bykid(set.get(), "bad"), jwks_item_get(set.get(), 2));
    EXPECT_EQ(jwks_find_bykid(set.get(), "A"), nullptr);
    EXPECT_EQ(jwks_find_bykid(set.get(), ""), nullptr);

    // Clearing the set's error leaves the items' errors alone.
    jwks_error_clear(set.get());
    EXPECT_EQ(jwks_error_any(set.get()), 1);

    // Only the "k":"" item is removed, leaving a, b, a and the kid-less item, so no item errors
    // remain.
    EXPECT_EQ(jwks_item_free_bad(set.get()), 1);
    EXPECT_EQ(jwks_error_any(set.get()), 0);
    ASSERT_EQ(jwks_item_count(set.get()), 4u);
    EXPECT_EQ(jwks_item_free_bad(set.get()), 0);

    const jwk_item_t *second = jwks_item_get(set.get(), 1);
    // Freeing shifts later items down: the former index 1 ("b") is now at 0, and with 3 items left
    // index 3 is out of range.
    EXPECT_EQ(jwks_item_free(set.get(), 0), 1);
    EXPECT_EQ(jwks_item_get(set.get(), 0), second);
    EXPECT_EQ(jwks_item_free(set.get(), 3), 0);
    // The remaining "a" moved from index 2 to index 1.
    EXPECT_EQ(jwks_find_bykid(set.get(), "a"), jwks_item_get(set.get(), 1));

    EXPECT_EQ(jwks_item_free(set.get(), 2), 1); // the last one
    EXPECT_EQ(jwks_item_count(set.get()), 2u);
    // free_all returns how many items it removed: here, "a" and "b".
    EXPECT_EQ(jwks_item_free_all(set.get()), 2);
    EXPECT_EQ(jwks_item_count(set.get()), 0u);
    EXPECT_EQ(jwks_item_get(set.get(), 0), nullptr);
    EXPECT_EQ(jwks_item_free(set.get(), 0), 0);
    EXPECT_EQ(jwks_item_free_bad(set.get()), 0);

    // The set is usable again after being emptied.
    EXPECT_EQ(jwks_load(set.get(), kOct), set.get());
    EXPECT_EQ(jwks_item_count(set.get()), 1u);
}

TEST(JwksSet, FreesUrlState) {
    // Nothing in the library sets it, but a set that has it frees it.
    jwks_t *set = jwks_new();
    ASSERT_NE(set, nullptr);
    // Both the cache and its strings come from the library's allocators, so jwks_free can release
    // them with the matching free.
    set->url_cache = static_cast<jwks_url_cache_t *>(jwt_malloc(sizeof(jwks_url_cache_t)));
    set->url_cache->url = jwt_str_dup("https://example.com/jwks");
    set->url_cache->body = jwt_str_dup("{}");
    jwks_free(set);
}

TEST(JwksSet, UrlEntryPointsLoadNothing) {
    EXPECT_EQ(jwks_create_fromurl("https://example.com/jwks.json", 1), nullptr);
    Jwks set(jwks_create(kOct));
    EXPECT_EQ(jwks_load_fromurl(set.get(), "https://example.com/jwks.json", 0), nullptr);
    EXPECT_EQ(jwks_load_fromurl_cached(set.get(), "https://example.com/", 1, "/tmp/x"), nullptr);
    // Refresh returns the set unchanged, while the create and load forms return null; the set
    // keeps its one item and has no error.
    EXPECT_EQ(jwks_refresh_fromurl(set.get(), 1), set.get());
    EXPECT_EQ(jwks_refresh_fromurl(nullptr, 0), nullptr);
    EXPECT_EQ(jwks_item_count(set.get()), 1u);
    EXPECT_EQ(jwks_error_any(set.get()), 0);
}

TEST(JwksLoad, AllocationFailures) {
    // Every failed allocation ends in a set or item error (never in an item
    // that looks whole but lacks part of its document) and leaks nothing.
    std::string text = R"({"keys":[{"kty":"oct","k":"AQID","kid":"oct-kid"},)" +
                       mutate(rfc7517_b_key().c_str(), "x5t#S256",
                              (std::string("\"") + kRfc7517BX5tS256 + "\"").c_str()) +
                       R"(,{"kty":"EC","crv":"P-256","kid":"ec",
                            "x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4",
                            "y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM"}]})";
    std::set<std::string> messages;
    allocation_failure_sweep([&] {
        jwks_t *set = jwks_create(text.c_str());
        if (!set) {
            return false;
        }
        // A load counts as whole only when neither the set nor any item has an error; the lambda
        // reports that result.
        bool whole = jwks_error_any(set) == 0;
        if (jwks_error(set)) {
            messages.insert(jwks_error_msg(set));
        }
        for (size_t i = 0; i < jwks_item_count(set); i++) {
            const jwk_item_t *item = jwks_item_get(set, i);
            // The error fields are read directly so every failure message the sweep produced is
            // collected.
            if (item->error) {
                messages.insert(item->error_msg);
            }
        }
        if (whole) {
            EXPECT_EQ(jwks_item_count(set), 3u);
            const jwk_item_t *rsa = jwks_item_get(set, 1);
            EXPECT_STREQ(jwks_item_kid(jwks_item_get(set, 0)), "oct-kid");
            EXPECT_EQ(jwks_item_x5c_count(rsa), 1u);
            // The PEM text is written when asked for, and may itself run out
            // of memory: null then, the text on a later call.
            const char *pem = jwks_item_pem(rsa);
            // The PEM is either null or starts with the 11 characters "-----BEGIN ".
            EXPECT_TRUE(pem == nullptr || std::strncmp(pem, "-----BEGIN ", 11) == 0);
            EXPECT_STREQ(jwks_item_kid(jwks_item_get(set, 2)), "ec");
        }
        jwks_free(set);
        return whole;
    });
    for (const char *expected :
         {"Error allocating memory for jwk_item_t", "Error allocating memory for kid",
          "Error allocating memory for x5c",
          "\"x5t#S256\" does not match the \"x5c\" leaf certificate"}) {
        // A std::set holds each text at most once, so a count of 1 means that message appeared at
        // least once during the sweep.
        EXPECT_EQ(messages.count(expected), 1u) << expected;
    }
}

TEST(JwkMembers, BackendWithoutKeySlots) {
    // A table that cannot hold RSA keys flags RSA items instead of crashing.
    jwt_crypto_ops_t no_rsa = jwt_openssl_ops;
    no_rsa.process_rsa = nullptr;
    const jwt_crypto_ops_t *saved = jwt_ops;
    // The stub table is swapped in only for the load and restored straight after, before any
    // ASSERT, so the global never keeps pointing at this local copy.
    jwt_ops = &no_rsa;
    Jwks set(jwks_create(R"({"kty":"RSA","n":"AQAB","e":"AQAB","kid":"r"})"));
    jwt_ops = saved;
    const jwk_item_t *item = jwks_item_get(set.get(), 0);
    EXPECT_STREQ(jwks_item_error_msg(item), "Key type not supported by the crypto backend");
    // The backend failure flags the item, but reading still went on to "kid".
    EXPECT_STREQ(jwks_item_kid(item), "r");
}
