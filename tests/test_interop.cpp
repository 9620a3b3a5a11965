// Interoperability with python3-jwcrypto, a JOSE implementation of another
// project: signed and encrypted tokens cross in both directions, in the
// compact and both JSON serializations, and spoiled tokens (wrong key,
// altered signature, payload, encrypted key, ciphertext, tag or AAD) are
// refused on both sides. Keys travel as JWK files.
#include "jwe_fixtures.h"
#include "verify-fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <vector>

using namespace qtest;

namespace {

namespace fs = std::filesystem;

// A scratch directory removed with everything in it.
class TempDir {
  public:
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is kept in a
    // writable std::string. On failure path_ stays empty, and every user asserts it is non-empty
    // before going on.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quillon-interop-XXXXXX").string();
        if (mkdtemp(tmpl.data())) {
            path_ = tmpl;
        }
    }
    // Copying is disabled so that exactly one object removes the directory, and removes it once.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // The error_code overload of remove_all keeps a failed removal from throwing out of the
    // destructor. Nothing is removed when the directory was never created.
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    const std::string &path() const { return path_; }

  private:
    // Empty when mkdtemp failed; otherwise the directory's full path.
    std::string path_;
};

// Runs the peer driver; true when it exited with 0.
bool run_peer(const char *mode, const std::string &dir) {
    // The interpreter, the driver and the directory are each wrapped in single quotes so that a
    // space in a path stays inside one argument. The mode is passed bare. std::system returns the
    // shell's status, and only 0 counts as success.
    std::string cmd = std::string("'") + QUILLON_INTEROP_PYTHON + "' '" + QUILLON_INTEROP_DRIVER +
                      "' " + mode + " '" + dir + "'";
    int rc = std::system(cmd.c_str());
    return rc == 0;
}

// One token and the verdict expected for it. algs and kids run in parallel: algs[i] is signed with
// the key named kids[i], and Crossings::add indexes both by i. Compact and flattened cases hold
// one pair; general cases may hold several.
struct Case {
    std::string name;
    std::string format;
    std::vector<std::string> algs;
    std::vector<std::string> kids;
    std::string token;
    std::string payload;
    // True when the token must verify. False for the spoiled variants: wrong key, altered
    // signature, altered payload.
    bool expect = false;
};

// Copies each element's string value, in array order.
std::vector<std::string> strings(const jwt_json_t *array) {
    std::vector<std::string> out;
    for (size_t i = 0; i < jwt_json_arr_size(array); i++) {
        out.push_back(jwt_json_str_val(jwt_json_arr_get(array, i)));
    }
    return out;
}

// EXPECT_TRUE rather than ASSERT lets a bad file show up as a failure while the test goes on. The
// braced list fills Case in member order: name, format, algs, kids, token, payload, expect. A
// "cases" entry whose expect is not JSON true becomes false.
std::vector<Case> read_cases(const std::string &path) {
    Json doc(jwt_json_parse_file(path.c_str(), 0, nullptr));
    EXPECT_TRUE(doc) << path;
    std::vector<Case> cases;
    jwt_json_t *list = jwt_json_obj_get(doc.get(), "cases");
    for (size_t i = 0; i < jwt_json_arr_size(list); i++) {
        jwt_json_t *c = jwt_json_arr_get(list, i);
        cases.push_back({str_of(c, "name"), str_of(c, "format"),
                         strings(jwt_json_obj_get(c, "algs")), strings(jwt_json_obj_get(c, "kids")),
                         str_of(c, "token"), str_of(c, "payload"),
                         jwt_json_is_true(jwt_json_obj_get(c, "expect")) != 0});
    }
    return cases;
}

// Builds a fresh JSON array of the given strings, in order, for write_cases.
jwt_json_t *string_array(const std::vector<std::string> &items) {
    jwt_json_t *array = jwt_json_create_arr();
    for (const std::string &s : items) {
        jwt_json_arr_append(array, jwt_json_create_str(s.c_str()));
    }
    return array;
}

// Writes the same keys that read_cases reads, under a top-level "cases" array, so both directions
// share one file layout. ASSERT_NE inside a void function leaves only this function, so the caller
// still runs the peer afterwards.
void write_cases(const std::string &path, const std::vector<Case> &cases) {
    Json doc(jwt_json_create());
    jwt_json_t *list = jwt_json_create_arr();
    for (const Case &c : cases) {
        jwt_json_t *obj = jwt_json_create();
        jwt_json_obj_set(obj, "name", jwt_json_create_str(c.name.c_str()));
        jwt_json_obj_set(obj, "format", jwt_json_create_str(c.format.c_str()));
        jwt_json_obj_set(obj, "algs", string_array(c.algs));
        jwt_json_obj_set(obj, "kids", string_array(c.kids));
        jwt_json_obj_set(obj, "token", jwt_json_create_str(c.token.c_str()));
        jwt_json_obj_set(obj, "payload", jwt_json_create_str(c.payload.c_str()));
        jwt_json_obj_set(obj, "expect", jwt_json_create_bool(c.expect));
        jwt_json_arr_append(list, obj);
    }
    jwt_json_obj_set(doc.get(), "cases", list);
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::string text = json_text(doc.get());
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Has the peer check |cases| (written to |dir|): its verdict on each, in
// order; empty when the peer failed or answered for other cases.
std::vector<bool> peer_verdicts(const std::string &dir, const std::vector<Case> &cases) {
    // The peer must be run only after the case file is written. The driver's "check" mode is then
    // expected to leave peer_results.json in the same directory.
    write_cases(dir + "/from_quillon.json", cases);
    if (!run_peer("check", dir)) {
        ADD_FAILURE() << "the jwcrypto peer failed";
        return {};
    }
    Json results(jwt_json_parse_file((dir + "/peer_results.json").c_str(), 0, nullptr));
    jwt_json_t *list = jwt_json_obj_get(results.get(), "results");
    std::vector<bool> verdicts;
    // The loop stops at the shorter of the two lists. If the peer answers fewer cases, the vector
    // comes back short, and callers catch that with ASSERT_EQ on the sizes.
    for (size_t i = 0; i < jwt_json_arr_size(list) && i < cases.size(); i++) {
        jwt_json_t *r = jwt_json_arr_get(list, i);
        // Results are matched by position, so a name mismatch means the lists are out of step.
        // Every verdict is then discarded rather than assigned to the wrong case.
        if (str_of(r, "name") != cases[i].name) {
            ADD_FAILURE() << "the peer answered for " << str_of(r, "name");
            return {};
        }
        verdicts.push_back(jwt_json_is_true(jwt_json_obj_get(r, "verified")) != 0);
    }
    return verdicts;
}

// The key types of the peer's key files and the algorithms each signs with.
const std::map<std::string, std::vector<const char *>> kKeyTypes = {
    {"oct", {"HS256", "HS384", "HS512"}},
    {"rsa", {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}},
    {"p256", {"ES256"}},
    {"p384", {"ES384"}},
    {"p521", {"ES512"}},
    {"secp256k1", {"ES256K"}},
    {"ed25519", {"EdDSA"}},
    {"ed448", {"EdDSA"}},
};
// Three serializations; expect_all_crossed requires exactly this many per algorithm label.
const char *const kFormats[] = {"compact", "flattened", "general"};

// Key files read once per kid: private ("kid.jwk") or public ("kid.pub.jwk").
class KeyFiles {
  public:
    // is_public selects the file suffix for every lookup this object makes.
    KeyFiles(std::string dir, bool is_public) : dir_(std::move(dir)), public_(is_public) {}
    // Each kid's file is read at most once and cached in sets_; later calls return the first key
    // of the cached set. For example, dir "/d", kid "p256" and is_public true give
    // "/d/keys/p256.pub.jwk". A failed load is still cached after EXPECT_TRUE reports it.
    const jwk_item_t *get(const std::string &kid) {
        auto it = sets_.find(kid);
        if (it == sets_.end()) {
            std::string path = dir_ + "/keys/" + kid + (public_ ? ".pub.jwk" : ".jwk");
            Jwks set(jwks_create_fromfile(path.c_str()));
            EXPECT_TRUE(set && jwks_error_any(set.get()) == 0) << path;
            it = sets_.emplace(kid, std::move(set)).first;
        }
        return jwks_item_get(it->second.get(), 0);
    }
    // A new set holding the given keys once each, read from their files.
    Jwks ring(const std::vector<std::string> &kids) {
        // Repeated kids are loaded only once. The "all/general" case lists 15 algorithms over 8
        // key files ("rsa" six times, "oct" three times), so its ring holds 8 keys.
        Jwks set(jwks_create(nullptr));
        std::set<std::string> seen;
        for (const std::string &kid : kids) {
            if (seen.insert(kid).second) {
                std::string path = dir_ + "/keys/" + kid + (public_ ? ".pub.jwk" : ".jwk");
                jwks_load_fromfile(set.get(), path.c_str());
            }
        }
        // Each file is expected to add exactly one key, so the ring's size must equal the number
        // of distinct kids.
        EXPECT_EQ(jwks_item_count(set.get()), seen.size());
        return set;
    }

  private:
    // Root directory; key files live in its "keys" subdirectory.
    std::string dir_;
    bool public_;
    // Cache for get(), keyed by kid; map nodes keep the returned item pointers stable across
    // insertions.
    std::map<std::string, Jwks> sets_;
};

// Which algorithms crossed in which serializations, for the test log.
class Crossings {
  public:
    // Every signature in the case counts, so a general token with a companion signature also
    // credits the companion's algorithm in "general". Requires kids to be at least as long as
    // algs.
    void add(const Case &c) {
        for (size_t i = 0; i < c.algs.size(); i++) {
            crossed_[label(c.algs[i], c.kids[i])].insert(c.format);
        }
    }
    // EdDSA is named with its curve, which the key decides.
    static std::string label(const std::string &alg, const std::string &kid) {
        // Example: ("EdDSA", "ed448") gives "EdDSA/ed448", while ("PS256", "rsa") gives "PS256".
        // The two EdDSA curves therefore count separately.
        return alg == "EdDSA" ? alg + "/" + kid : alg;
    }
    // Ordered map and set iteration print labels and formats alphabetically, for example
    // "ES256(compact,flattened,general)".
    void print(const char *direction) const {
        std::cout << "[interop] " << direction << ":";
        for (const auto &[alg, formats] : crossed_) {
            std::cout << " " << alg << "(";
            const char *sep = "";
            for (const std::string &f : formats) {
                std::cout << sep << f;
                sep = ",";
            }
            std::cout << ")";
        }
        std::cout << "\n";
    }
    // Number of distinct serializations recorded for a label; 0 when it never crossed.
    size_t count(const std::string &alg) const {
        auto it = crossed_.find(alg);
        return it == crossed_.end() ? 0 : it->second.size();
    }

  private:
    // Label to the set of formats it crossed in; the set ignores duplicates.
    std::map<std::string, std::set<std::string>> crossed_;
};

// Walks kKeyTypes and requires each label built from its algorithm and key type to have crossed in
// all three formats. The check fails if even one serialization is missing.
void expect_all_crossed(const Crossings &crossed) {
    for (const auto &[type, algs] : kKeyTypes) {
        for (const char *alg : algs) {
            EXPECT_EQ(crossed.count(Crossings::label(alg, type)), 3u)
                << alg << " with " << type << " did not cross in every serialization";
        }
    }
}

// Each test gets a fresh scratch directory, which the driver's "make" mode fills with the key
// files and from_peer.json that the test reads.
class Interop : public ::testing::Test {
  protected:
    void SetUp() override {
        // The peer is run only once the directory exists; an ASSERT failure in SetUp skips the
        // test body.
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(run_peer("make", dir_.path()))
            << "the jwcrypto peer failed (needs " << QUILLON_INTEROP_PYTHON
            << " with python3-jwcrypto; scripts/setup-deps installs it)";
    }
    TempDir dir_;
};

// Quillon verifies what jwcrypto signed.
int quillon_verdict(KeyFiles &keys, const Case &c) {
    // The checker is given iss "jwcrypto" and sub "interop", the values that claims the peer signs
    // are paired with here.
    Checker checker(jwt_checker_new());
    EXPECT_EQ(jwt_checker_claim_set(checker.get(), JWT_CLAIM_ISS, "jwcrypto"), 0);
    EXPECT_EQ(jwt_checker_claim_set(checker.get(), JWT_CLAIM_SUB, "interop"), 0);
    // Declared outside the branch so the set it holds lives until after jwt_checker_verify has
    // run.
    Jwks ring;
    // A general token is checked against the ring of all signers' public keys with
    // JWT_SIG_POLICY_ALL. The other forms carry one signature and use only the first alg and kid.
    if (c.format == "general") {
        ring = keys.ring(c.kids);
        EXPECT_EQ(jwt_checker_setkeyring(checker.get(), ring.get(), JWT_SIG_POLICY_ALL), 0);
    } else {
        EXPECT_EQ(
            jwt_checker_setkey(checker.get(), jwt_str_alg(c.algs[0].c_str()), keys.get(c.kids[0])),
            0);
    }
    int rc = jwt_checker_verify(checker.get(), c.token.c_str());
    // The return code must agree with the checker's stored error.
    EXPECT_EQ(rc, jwt_checker_error(checker.get()));
    if (rc == 0) {
        // On success, the number of signatures the checker counted must equal the number of
        // signers listed for the case.
        EXPECT_EQ(jwt_checker_sig_count(checker.get()), static_cast<int>(c.kids.size()));
    }
    return rc;
}

} // namespace

// Verdicts come from Quillon; the peer only produced the tokens and the expected answers.
TEST_F(Interop, JwcryptoSignsQuillonVerifies) {
    std::vector<Case> cases = read_cases(dir_.path() + "/from_peer.json");
    // More than 100 cases guards against a peer that wrote an almost empty list.
    ASSERT_GT(cases.size(), 100u);
    KeyFiles keys(dir_.path(), true);
    Crossings crossed;
    size_t refused = 0;
    for (const Case &c : cases) {
        int rc = quillon_verdict(keys, c);
        // A verdict that disagrees with the expectation fails here; crossings and refusals below
        // count only agreeing verdicts.
        EXPECT_EQ(rc == 0, c.expect) << c.name;
        if (rc == 0 && c.expect) {
            crossed.add(c);
        }
        // Adds 1 for each spoiled token that was refused.
        refused += !c.expect && rc != 0;
    }
    expect_all_crossed(crossed);
    crossed.print("jwcrypto -> quillon");
    std::cout << "[interop] jwcrypto -> quillon: " << refused << " spoiled tokens refused\n";
}

namespace {

std::string claims_for(const std::string &label) {
    // The label is inserted without escaping; the labels used here contain only names and slashes.
    // Example: "HS256/oct/compact" gives
    // {"iss":"quillon","sub":"interop","what":"HS256/oct/compact"}.
    return R"({"iss":"quillon","sub":"interop","what":")" + label + "\"}";
}

std::string sign_with(KeyFiles &keys, const std::string &payload, const std::string &format,
                      const std::vector<std::string> &kids, const std::vector<std::string> &algs) {
    // The first pair sets the builder's key, and each later pair adds a signature. The general
    // tokens in this file therefore carry one signature per listed pair.
    Builder b(jwt_builder_new());
    EXPECT_EQ(jwt_builder_setkey(b.get(), jwt_str_alg(algs[0].c_str()), keys.get(kids[0])), 0)
        << jwt_builder_error_msg(b.get());
    for (size_t i = 1; i < kids.size(); i++) {
        EXPECT_NE(
            jwt_builder_add_signature(b.get(), jwt_str_alg(algs[i].c_str()), keys.get(kids[i])),
            nullptr);
    }
    // Any format other than "compact" or "flattened" is taken as general.
    int format_id = format == "compact"     ? JWT_FORMAT_COMPACT
                    : format == "flattened" ? JWT_FORMAT_FLATTENED
                                            : JWT_FORMAT_GENERAL;
    EXPECT_EQ(jwt_builder_set_format(b.get(), format_id), 0);
    EXPECT_EQ(jwt_builder_setpayload(b.get(), payload.data(), payload.size()), 0);
    Text token(jwt_builder_generate(b.get()));
    EXPECT_TRUE(token) << jwt_builder_error_msg(b.get());
    // A failed build yields an empty token. The case is still sent to the peer, whose verdict then
    // mismatches and gets reported.
    return token ? token.get() : "";
}

std::string alter_signature(const std::string &token, const std::string &format) {
    if (format == "compact") {
        // Aims at the midpoint between the last dot and the end, which is inside the signature.
        // For example, a 100-character token whose last dot is at index 60 has index 80 changed.
        return flip_char(token, (token.rfind('.') + token.size()) / 2);
    }
    Json doc(jwt_json_parse(token.c_str(), 0, nullptr));
    jwt_json_t *sigs = jwt_json_obj_get(doc.get(), "signatures");
    // General tokens keep signatures in a "signatures" array, and only the first is altered.
    // Flattened tokens hold "signature" at the top level.
    jwt_json_t *first = sigs ? jwt_json_arr_get(sigs, 0) : doc.get();
    std::string sig = str_of(first, "signature");
    jwt_json_obj_set(first, "signature",
                     jwt_json_create_str(flip_char(sig, sig.size() / 2).c_str()));
    return json_text(doc.get());
}

std::string alter_payload(const std::string &token, const std::string &format) {
    // The substituted payload carries different claims, so any signature over the original payload
    // no longer matches it.
    std::string other = b64u(claims_for("altered"));
    if (format == "compact") {
        size_t d1 = token.find('.');
        size_t d2 = token.rfind('.');
        // The header segment with its dot is kept, and substr(d2) keeps the last dot and the
        // signature, so only the middle segment changes.
        return token.substr(0, d1 + 1) + other + token.substr(d2);
    }
    Json doc(jwt_json_parse(token.c_str(), 0, nullptr));
    // Both JSON serializations hold "payload" at the top level, so one replacement covers both.
    jwt_json_obj_set(doc.get(), "payload", jwt_json_create_str(other.c_str()));
    return json_text(doc.get());
}

} // namespace

// Each algorithm yields four cases per format (good, wrong key, altered signature, altered
// payload), which gives 15 × 3 × 4 = 180 cases. One all-algorithm token is added at the end.
TEST_F(Interop, QuillonSignsJwcryptoVerifies) {
    KeyFiles keys(dir_.path(), false);
    std::vector<Case> cases;
    for (const auto &[type, algs] : kKeyTypes) {
        for (const char *alg : algs) {
            // General tokens get a second signature from another key type: HMAC algorithms pair
            // with ES256 on "p256", and all others pair with HS256 on "oct".
            std::vector<std::string> companion = type == "oct"
                                                     ? std::vector<std::string>{"p256", "ES256"}
                                                     : std::vector<std::string>{"oct", "HS256"};
            for (const char *format : kFormats) {
                bool general = std::string(format) == "general";
                std::vector<std::string> kids{type}, use_algs{alg};
                if (general) {
                    kids.push_back(companion[0]);
                    use_algs.push_back(companion[1]);
                }
                std::string label = std::string(alg) + "/" + type + "/" + format;
                std::string payload = claims_for(label);
                std::string good = sign_with(keys, payload, format, kids, use_algs);
                Case base{label, format, use_algs, kids, good, payload, true};
                cases.push_back(base);
                std::vector<std::string> wrong_kids = kids;
                // The token is signed with the "-other" key, while c keeps base's kids, so the
                // peer checks it against the original key and must refuse it.
                wrong_kids[0] += "-other";
                Case c = base;
                c.name += "/wrong-key";
                c.token = sign_with(keys, payload, format, wrong_kids, use_algs);
                c.expect = false;
                cases.push_back(c);
                // The name is rebuilt from label because c.name still ends in "/wrong-key". expect
                // stays false from the previous case.
                c.name = label + "/altered-signature";
                c.token = alter_signature(good, format);
                cases.push_back(c);
                c.name = label + "/altered-payload";
                c.token = alter_payload(good, format);
                cases.push_back(c);
            }
        }
    }
    // One general token carrying a signature of every algorithm.
    Case all{"all/general", "general", {}, {}, "", claims_for("all"), true};
    // One signature per entry of kKeyTypes, 15 in all, with key files repeated across algorithms.
    for (const auto &[type, algs] : kKeyTypes) {
        for (const char *alg : algs) {
            all.kids.push_back(type);
            all.algs.push_back(alg);
        }
    }
    all.token = sign_with(keys, all.payload, "general", all.kids, all.algs);
    cases.push_back(all);

    std::vector<bool> verdicts = peer_verdicts(dir_.path(), cases);
    // peer_verdicts returns an empty or short vector on failure, so a size mismatch stops the test
    // before verdicts are indexed.
    ASSERT_EQ(verdicts.size(), cases.size());
    Crossings crossed;
    size_t refused = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        bool verified = verdicts[i];
        EXPECT_EQ(verified, cases[i].expect) << cases[i].name;
        if (verified && cases[i].expect) {
            crossed.add(cases[i]);
        }
        // Counts spoiled tokens that the peer refused.
        refused += !verified && !cases[i].expect;
    }
    expect_all_crossed(crossed);
    crossed.print("quillon -> jwcrypto");
    std::cout << "[interop] quillon -> jwcrypto: " << refused << " spoiled tokens refused\n";
}

// Keys imported from the openssl command's PEM files and keys generated
// here sign tokens that jwcrypto verifies with the public JWKs this library
// exports for them; altered signatures are refused. The private JWKs go
// through export and loading again before they sign.
TEST(InteropKeys, ImportedAndGeneratedKeysSignForJwcrypto) {
    // This test does not run the peer's "make" mode, so it creates its own "keys" directory for
    // the exported files.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    fs::create_directories(dir.path() + "/keys");
    const std::vector<const char *> kRsaAlgs = {"RS256", "RS384", "RS512",
                                                "PS256", "PS384", "PS512"};
    struct Source {
        std::string kid;
        Jwks set;
        std::vector<const char *> algs;
    };
    std::vector<Source> sources;
    // Keys read from PEM test data, each with the algorithms tried on it. The "rsa-pss" key is
    // tried only with PS256.
    const std::map<std::string, std::vector<const char *>> imported = {
        {"rsa", kRsaAlgs},      {"rsa-pss", {"PS256"}}, {"p256", {"ES256"}},
        {"p384", {"ES384"}},    {"p521", {"ES512"}},    {"secp256k1", {"ES256K"}},
        {"ed25519", {"EdDSA"}}, {"ed448", {"EdDSA"}}};
    for (const auto &[name, algs] : imported) {
        std::string path = data_path("import/" + name + ".pem");
        // Kids are prefixed "imported-" so their files cannot clash with the generated keys
        // written alongside.
        sources.push_back(
            {"imported-" + name, Jwks(jwks_create_fromkey_file(path.c_str(), 0)), algs});
    }
    // A name, key type, an optional curve or parameter string, and the algorithms to try, for each
    // freshly generated key.
    const struct {
        const char *name;
        jwk_kty_t kty;
        const char *param;
        std::vector<const char *> algs;
    } generated[] = {
        {"rsa", JWK_KTY_RSA, nullptr, kRsaAlgs},
        {"p256", JWK_KTY_EC, nullptr, {"ES256"}},
        {"p384", JWK_KTY_EC, "P-384", {"ES384"}},
        {"p521", JWK_KTY_EC, "P-521", {"ES512"}},
        {"secp256k1", JWK_KTY_EC, "secp256k1", {"ES256K"}},
        {"ed25519", JWK_KTY_OKP, nullptr, {"EdDSA"}},
        {"ed448", JWK_KTY_OKP, "Ed448", {"EdDSA"}},
    };
    for (const auto &g : generated) {
        // Kids are prefixed "generated-" and written next to the imported keys.
        sources.push_back({std::string("generated-") + g.name,
                           Jwks(jwks_create_generate(g.kty, g.param, JWT_ALG_NONE, 0)), g.algs});
    }
    for (const Source &s : sources) {
        // Each source must hold exactly one key with no recorded error before it is exported.
        ASSERT_TRUE(s.set && jwks_item_count(s.set.get()) == 1 && !jwks_error_any(s.set.get()))
            << s.kid;
        // 1 writes the private JWK as "kid.jwk" and 0 writes the public JWK as "kid.pub.jwk", the
        // two names KeyFiles reads. Signing later uses the re-loaded private file.
        for (int with_private : {1, 0}) {
            Text text(jwks_item_export(jwks_item_get(s.set.get(), 0), with_private));
            std::string path = dir.path() + "/keys/" + s.kid + (with_private ? ".jwk" : ".pub.jwk");
            std::FILE *f = std::fopen(path.c_str(), "w");
            ASSERT_TRUE(text && f) << path;
            std::fputs(text.get(), f);
            std::fclose(f);
        }
    }

    KeyFiles keys(dir.path(), false);
    KeyFiles public_keys(dir.path(), true);
    std::vector<Case> cases;
    for (const Source &s : sources) {
        for (const char *alg : s.algs) {
            std::string label = std::string(alg) + "/" + s.kid;
            std::string payload = claims_for(label);
            Case good{label, "compact", {alg}, {s.kid}, "", payload, true};
            good.token = sign_with(keys, payload, "compact", good.kids, good.algs);
            // Quillon must verify each token with the exported public key before the peer is
            // asked. This separates an export fault from a cross-library mismatch.
            Checker checker(jwt_checker_new());
            ASSERT_EQ(jwt_checker_setkey(checker.get(), jwt_str_alg(alg), public_keys.get(s.kid)),
                      0);
            EXPECT_EQ(jwt_checker_verify(checker.get(), good.token.c_str()), 0)
                << label << ": " << jwt_checker_error_msg(checker.get());
            cases.push_back(good);
            Case altered = good;
            altered.name += "/altered-signature";
            // Only the compact form is tested here, with one altered-signature case per good
            // token.
            altered.token = alter_signature(good.token, "compact");
            altered.expect = false;
            cases.push_back(altered);
        }
    }
    std::vector<bool> verdicts = peer_verdicts(dir.path(), cases);
    ASSERT_EQ(verdicts.size(), cases.size());
    size_t crossed = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(verdicts[i], cases[i].expect) << cases[i].name;
        // Counts good tokens that the peer verified; mismatches have already failed on the line
        // above.
        crossed += verdicts[i] && cases[i].expect;
    }
    std::cout << "[interop] imported and generated keys -> jwcrypto: " << crossed
              << " tokens verified\n";
}

// ---------------------------------------------------------------------------
// JWE
// ---------------------------------------------------------------------------

namespace {

// One JWE token and the outcome expected for it.
struct JweCase {
    std::string name;
    std::string format;
    std::string enc;
    // The first pair is the one whose alg/enc crossing is recorded; any later pair is a companion
    // recipient.
    std::vector<std::pair<std::string, std::string>> recipients; // alg, kid
    std::string token;
    std::string plaintext;
    const char *aad = nullptr; // the run's AAD in the JSON forms
    bool expect = false;
};

// SetUp runs the driver's "jwe-make" mode and keeps the parsed jwe_from_peer.json in doc_. It also
// keeps the run's AAD string and the plan of alg/enc/kid triples that both tests iterate.
class JweInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(run_peer("jwe-make", dir_.path()))
            << "the jwcrypto peer failed (needs " << QUILLON_INTEROP_PYTHON
            << " with python3-jwcrypto; scripts/setup-deps installs it)";
        // doc_ stays alive for the whole test because JwcryptoEncryptsQuillonDecrypts reads its
        // "cases" array.
        doc_.reset(jwt_json_parse_file((dir_.path() + "/jwe_from_peer.json").c_str(), 0, nullptr));
        ASSERT_TRUE(doc_);
        aad_ = str_of(doc_.get(), "aad");
        jwt_json_t *plan = jwt_json_obj_get(doc_.get(), "plan");
        for (size_t i = 0; i < jwt_json_arr_size(plan); i++) {
            jwt_json_t *p = jwt_json_arr_get(plan, i);
            plan_.push_back({str_of(p, "alg"), str_of(p, "enc"), str_of(p, "kid")});
        }
    }
    // One planned combination: key-management algorithm, content encryption, and the key file
    // used.
    struct Pair {
        std::string alg, enc, kid;
    };
    TempDir dir_;
    Json doc_;
    std::string aad_;
    std::vector<Pair> plan_;
};

// Which pairs crossed in which serializations; the pairs of the plan that
// did not cross in all three are named.
class JweCrossings {
  public:
    // The pair of a case is that of its first recipient (a second one is
    // a companion of another algorithm).
    void add(const JweCase &c) { crossed_[c.recipients[0].first + "/" + c.enc].insert(c.format); }
    // Every planned pair must have crossed in exactly three formats, and whole counts those that
    // did. For example, a 10-pair plan with one pair missing "general" prints "9 of 10".
    void check_and_print(const std::vector<std::string> &plan, const char *direction,
                         size_t refused) const {
        size_t whole = 0;
        for (const std::string &pair : plan) {
            auto it = crossed_.find(pair);
            size_t formats = it == crossed_.end() ? 0 : it->second.size();
            EXPECT_EQ(formats, 3u)
                << pair << " did not cross " << direction << " in every serialization";
            whole += formats == 3;
        }
        std::cout << "[interop] JWE " << direction << ": " << whole << " of " << plan.size()
                  << " alg/enc pairs crossed in the compact, flattened and general "
                     "serializations; "
                  << refused << " spoiled tokens refused\n";
    }

  private:
    // Pair name ("alg/enc") to the formats it crossed in.
    std::map<std::string, std::set<std::string>> crossed_;
};

// Joins the parallel vectors index by index, giving for example "RSA-OAEP/A256GCM". Both must be
// the same length.
std::vector<std::string> pair_names(const std::vector<std::string> &algs,
                                    const std::vector<std::string> &encs) {
    std::vector<std::string> out;
    for (size_t i = 0; i < algs.size(); i++) {
        out.push_back(algs[i] + "/" + encs[i]);
    }
    return out;
}

// Quillon opens what jwcrypto encrypted: every listed recipient's key gives
// the plaintext, and the AAD of a JSON token is read back.
bool quillon_opens(KeyFiles &keys, const JweCase &c) {
    // A new checker for each recipient, so every listed key has to open the token on its own.
    for (const auto &[alg, kid] : c.recipients) {
        JweChecker checker(jwe_checker_new());
        EXPECT_EQ(jwe_checker_setkey(checker.get(), jwe_str_alg(alg.c_str()),
                                     jwe_str_enc(c.enc.c_str()), keys.get(kid)),
                  0)
            << c.name << ": " << jwe_checker_error_msg(checker.get());
        size_t len = 0;
        Text out(jwe_checker_decrypt_all(checker.get(), c.token.c_str(), &len));
        // A failed decryption or a differing plaintext returns false at once, and later recipients
        // are not tried.
        if (!out || std::string(out.get(), len) != c.plaintext) {
            return false;
        }
        size_t aad_len = 0;
        const unsigned char *aad = jwe_checker_get_aad(checker.get(), &aad_len);
        std::string got = aad ? std::string(aad, aad + aad_len) : "<none>";
        // An AAD mismatch fails the test but does not change the returned verdict.
        EXPECT_EQ(got, c.aad ? c.aad : "<none>") << c.name;
    }
    return true;
}

} // namespace

TEST_F(JweInterop, JwcryptoEncryptsQuillonDecrypts) {
    jwt_json_t *list = jwt_json_obj_get(doc_.get(), "cases");
    // The peer's file must hold six cases for each planned pair.
    ASSERT_EQ(jwt_json_arr_size(list), plan_.size() * 6);
    // Private keys, kept under the "jwe" subdirectory, decrypt what the peer encrypted to the
    // public ones.
    KeyFiles keys(dir_.path() + "/jwe", false);
    JweCrossings crossed;
    size_t refused = 0;
    for (size_t i = 0; i < jwt_json_arr_size(list); i++) {
        jwt_json_t *j = jwt_json_arr_get(list, i);
        // The braced list fills name, format, enc, an empty recipients list, token and plaintext
        // in member order; aad and expect are set below.
        JweCase c{str_of(j, "name"),  str_of(j, "format"),   str_of(j, "enc"), {},
                  str_of(j, "token"), str_of(j, "plaintext")};
        c.aad = jwt_json_str_val(jwt_json_obj_get(j, "aad"));
        c.expect = jwt_json_is_true(jwt_json_obj_get(j, "expect")) != 0;
        jwt_json_t *recipients = jwt_json_obj_get(j, "recipients");
        for (size_t r = 0; r < jwt_json_arr_size(recipients); r++) {
            jwt_json_t *rec = jwt_json_arr_get(recipients, r);
            c.recipients.emplace_back(str_of(rec, "alg"), str_of(rec, "kid"));
        }
        bool opened = quillon_opens(keys, c);
        EXPECT_EQ(opened, c.expect) << c.name;
        if (opened && c.expect) {
            crossed.add(c);
        }
        refused += !opened && !c.expect;
    }
    // The expected pairs come from the plan, so a pair with no successful case at all still fails
    // in check_and_print.
    std::vector<std::string> algs, encs;
    for (const Pair &p : plan_) {
        algs.push_back(p.alg);
        encs.push_back(p.enc);
    }
    crossed.check_and_print(pair_names(algs, encs), "jwcrypto -> quillon", refused);
}

namespace {

// Flips one character in the middle of |part| of a token.
std::string spoil_jwe(const std::string &token, const std::string &format,
                      const std::string &part) {
    // A compact JWE is split on dots into header, encrypted key, IV, ciphertext and tag, keeping
    // empty segments. For example, "h..i.c.t" gives ["h", "", "i", "c", "t"]. Any part name not
    // listed, such as "tag", maps to index 4.
    if (format == "compact") {
        std::vector<std::string> parts(1);
        for (char ch : token) {
            if (ch == '.') {
                parts.emplace_back();
            } else {
                parts.back().push_back(ch);
            }
        }
        size_t index = part == "encrypted_key" ? 1
                       : part == "iv"          ? 2
                       : part == "ciphertext"  ? 3
                                               : 4;
        parts[index] = flip_char(parts[index], parts[index].size() / 2);
        std::string out = parts[0];
        for (size_t i = 1; i < parts.size(); i++) {
            out += "." + parts[i];
        }
        return out;
    }
    Json doc(jwt_json_parse(token.c_str(), 0, nullptr));
    jwt_json_t *recipients = jwt_json_obj_get(doc.get(), "recipients");
    // In general tokens the encrypted key sits in the first recipient. Every other part, and every
    // part of a flattened token, is a top-level member with the part's own name.
    jwt_json_t *holder =
        part == "encrypted_key" && recipients ? jwt_json_arr_get(recipients, 0) : doc.get();
    std::string text = str_of(holder, part.c_str());
    jwt_json_obj_set(holder, part.c_str(),
                     jwt_json_create_str(flip_char(text, text.size() / 2).c_str()));
    return json_text(doc.get());
}

// What Quillon makes for jwcrypto: compact with a protected "kid"; the JSON
// forms with an unprotected header and the AAD; general ones with a second
// recipient (with its "kid") where the algorithm allows.
std::string quillon_encrypts(KeyFiles &keys, const JweCase &c, const std::string &aad) {
    // The first recipient sets the builder's key and enc; later recipients are added below.
    JweBuilder b(jwe_builder_new());
    jwe_enc_t enc = jwe_str_enc(c.enc.c_str());
    const auto &[alg, kid] = c.recipients[0];
    EXPECT_EQ(jwe_builder_setkey(b.get(), jwe_str_alg(alg.c_str()), enc, keys.get(kid)), 0)
        << c.name << ": " << jwe_builder_error_msg(b.get());
    int format = c.format == "compact"     ? JWE_FORMAT_COMPACT
                 : c.format == "flattened" ? JWE_FORMAT_FLATTENED
                                           : JWE_FORMAT_GENERAL;
    EXPECT_EQ(jwe_builder_set_format(b.get(), static_cast<jwe_format_t>(format)), 0);
    EXPECT_EQ(jwe_builder_setpbes2(b.get(), 2000), 0);
    // The compact form carries the kid in the protected header and has no AAD. The JSON forms
    // carry an unprotected "cty" and the run's AAD instead.
    if (format == JWE_FORMAT_COMPACT) {
        EXPECT_EQ(jwe_builder_add_protected_json(b.get(), "kid", ("\"" + kid + "\"").c_str()), 0);
    } else {
        EXPECT_EQ(jwe_builder_add_unprotected_json(b.get(), "cty", "\"text/plain\""), 0);
        EXPECT_EQ(jwe_builder_set_aad(b.get(), aad.data(), aad.size()), 0);
    }
    // Each extra recipient gets its own "kid" header so the peer can pick its key.
    for (size_t i = 1; i < c.recipients.size(); i++) {
        const auto &[other_alg, other_kid] = c.recipients[i];
        jwe_recipient_t *r =
            jwe_builder_add_recipient(b.get(), jwe_str_alg(other_alg.c_str()), keys.get(other_kid));
        EXPECT_EQ(jwe_recipient_add_header_json(r, "kid", ("\"" + other_kid + "\"").c_str()), 0);
    }
    // A failed build gives an empty token, which the peer then fails to open, so the failure is
    // reported against the case.
    Text token(jwe_builder_generate(b.get(), c.plaintext.data(), c.plaintext.size()));
    EXPECT_TRUE(token) << c.name << ": " << jwe_builder_error_msg(b.get());
    return token ? token.get() : "";
}

} // namespace

TEST_F(JweInterop, QuillonEncryptsJwcryptoDecrypts) {
    // Public keys, because Quillon encrypts to the peer, which holds the private ones.
    KeyFiles keys(dir_.path() + "/jwe", true);
    // Spoils rotate across the whole loop by turn: cases 0, 1, 2, 3 and 4 get wrong-key,
    // ciphertext, encrypted_key, aad and wrong-key again.
    const char *const spoils[] = {"wrong-key", "ciphertext", "encrypted_key", "aad"};
    std::vector<JweCase> cases;
    size_t turn = 0;
    for (const Pair &p : plan_) {
        for (const char *format : kFormats) {
            JweCase c{p.alg + "/" + p.enc + "/" + format, format, p.enc, {{p.alg, p.kid}}, "", ""};
            // These two algorithms produce no encrypted key, so they get no companion recipient
            // and cannot have an encrypted key spoiled.
            bool direct = p.alg == "dir" || p.alg == "ECDH-ES";
            if (c.format == "general" && !direct) {
                // As the peer's: a key that no pair uses.
                c.recipients.emplace_back(p.alg == "A128KW" ? "A128GCMKW" : "A128KW", "companion");
            }
            // The plaintext includes a non-ASCII character (U+2013), so multi-byte UTF-8 text has
            // to cross intact.
            c.plaintext = "Quillon encrypted this with " + c.name + " \u2013 " + p.kid;
            c.token = quillon_encrypts(keys, c, aad_);
            c.expect = true;
            cases.push_back(c);
            std::string kind = spoils[turn++ % 4];
            JweCase bad = c;
            bad.expect = false;
            // Spoiled cases name only the first recipient, so the peer tries a single key.
            bad.recipients.resize(1);
            if (kind == "wrong-key") {
                JweCase other = c;
                other.recipients[0].second += "-other";
                // Encrypted to the "-other" public key, while bad still names the original kid.
                bad.token = quillon_encrypts(keys, other, aad_);
            } else {
                // A direct algorithm's empty encrypted key is replaced by the tag, and a compact
                // token's missing AAD by the IV. For example, turn 3 on a compact token produces
                // the "/iv" case.
                kind = kind == "encrypted_key" && direct        ? "tag"
                       : kind == "aad" && c.format == "compact" ? "iv"
                                                                : kind;
                bad.token = spoil_jwe(c.token, c.format, kind);
            }
            bad.name += "/" + kind;
            cases.push_back(bad);
        }
    }
    // The cases as the peer reads them.
    Json out(jwt_json_create());
    // Each case is written with name, token, plaintext and recipients; format, enc, AAD and
    // expectation are not included.
    jwt_json_t *list = jwt_json_create_arr();
    for (const JweCase &c : cases) {
        jwt_json_t *obj = jwt_json_create();
        jwt_json_obj_set(obj, "name", jwt_json_create_str(c.name.c_str()));
        jwt_json_obj_set(obj, "token", jwt_json_create_str(c.token.c_str()));
        jwt_json_obj_set(obj, "plaintext", jwt_json_create_str(c.plaintext.c_str()));
        jwt_json_t *recipients = jwt_json_create_arr();
        for (const auto &[alg, kid] : c.recipients) {
            jwt_json_t *rec = jwt_json_create();
            jwt_json_obj_set(rec, "alg", jwt_json_create_str(alg.c_str()));
            jwt_json_obj_set(rec, "kid", jwt_json_create_str(kid.c_str()));
            jwt_json_arr_append(recipients, rec);
        }
        jwt_json_obj_set(obj, "recipients", recipients);
        jwt_json_arr_append(list, obj);
    }
    jwt_json_obj_set(out.get(), "cases", list);
    {
        std::FILE *f = std::fopen((dir_.path() + "/jwe_from_quillon.json").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string text = json_text(out.get());
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // The peer is run only after jwe_from_quillon.json is closed; its results are read from
    // jwe_peer_results.json.
    ASSERT_TRUE(run_peer("jwe-check", dir_.path()));
    Json results(jwt_json_parse_file((dir_.path() + "/jwe_peer_results.json").c_str(), 0, nullptr));
    jwt_json_t *verdicts = jwt_json_obj_get(results.get(), "results");
    ASSERT_EQ(jwt_json_arr_size(verdicts), cases.size());
    JweCrossings crossed;
    size_t refused = 0;
    std::vector<std::string> algs, encs;
    for (const Pair &p : plan_) {
        algs.push_back(p.alg);
        encs.push_back(p.enc);
    }
    for (size_t i = 0; i < cases.size(); i++) {
        jwt_json_t *r = jwt_json_arr_get(verdicts, i);
        // Results must follow the case order exactly, so a name mismatch stops the test rather
        // than pairing verdicts with the wrong cases.
        ASSERT_EQ(str_of(r, "name"), cases[i].name);
        bool opened = jwt_json_is_true(jwt_json_obj_get(r, "opened")) != 0;
        EXPECT_EQ(opened, cases[i].expect) << cases[i].name;
        if (opened && cases[i].expect) {
            crossed.add(cases[i]);
        }
        refused += !opened && !cases[i].expect;
    }
    // Uses the same plan-derived pair list as the other direction, so both must cover every
    // planned pair in all three formats.
    crossed.check_and_print(pair_names(algs, encs), "quillon -> jwcrypto", refused);
}
