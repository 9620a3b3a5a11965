// make_seeds.cpp: writes the seed corpora of the fuzz targets: valid tokens
// made by the library's own builder with the fixed keys and clock, and
// near-valid inputs written by hand. Usage: fuzz_make_seeds CORPUS_DIR
// [TARGET...] (normally fuzz/corpus; all targets when none is named); the
// output is committed, so run it only after changing it, for the targets
// whose seeds changed.
#include "jwe_common.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <utility>

namespace {

// Root of the corpus, taken from argv[1] in main before any maker runs. write_seed puts every file
// under it, one directory per target.
std::string g_root;

// Writes one seed to g_root/target/name, replacing any file of that name. The content may hold NUL
// or non-UTF-8 bytes, as the detached and codec seeds do, because std::string keeps its full
// length.
void write_seed(const std::string &target, const std::string &name, const std::string &content) {
    std::string dir = g_root + "/" + target;
    // The result is ignored because every seed after a target's first finds the directory already
    // there. If the directory cannot be made at all, the open below fails and the check after the
    // write stops the run.
    mkdir(dir.c_str(), 0755);
    // Binary mode writes the bytes as they are, so "\r\n" inside a seed is not translated on
    // platforms that translate text.
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << content;
    // good() is false when the open or any write failed, so a missing or short seed stops the run
    // instead of being left behind silently.
    FUZZ_CHECK(out.good());
}

// ---------------------------------------------------------------------------
// Keys and builder helpers
// ---------------------------------------------------------------------------

struct Keys {
    // Each member is a one-key set loaded when main builds its single Keys object. That happens
    // after fix_clock and before any maker, and the object lives for the whole run, so the item
    // pointers handed out below stay valid.
    fuzz::Jwks hs = fuzz::load_keys(fuzz::kHmacJwk);
    // The same secret without "alg", so that HS384 and HS512 can be made.
    fuzz::Jwks hs_any =
        fuzz::load_keys(R"({"kty":"oct","k":"BCTTj4r5CK531joKkET658NO1RGtKUPjSTk_JcklTNw"})");
    // A second secret, different from hs's, for tokens that are well formed but signed by a key
    // other than hs.
    fuzz::Jwks other = fuzz::load_keys(R"({"kty":"oct","k":"b3RoZXItc2VjcmV0LW90aGVyLXNlY3JldA"})");
    // The private halves of the EC and Ed keys, which the builder needs in order to sign. The
    // public JWKs of the same keys are embedded or listed elsewhere.
    fuzz::Jwks ec = fuzz::load_keys(fuzz::kEcPrivateJwk);
    fuzz::Jwks ed = fuzz::load_keys(fuzz::kEdPrivateJwk);
    // Each accessor returns item 0 of its set. The item is owned by the set and is not copied, so
    // it must not outlive the Keys object.
    const jwk_item_t *hs_item() const { return jwks_item_get(hs.get(), 0); }
    const jwk_item_t *hs_any_item() const { return jwks_item_get(hs_any.get(), 0); }
    const jwk_item_t *other_item() const { return jwks_item_get(other.get(), 0); }
    const jwk_item_t *ec_item() const { return jwks_item_get(ec.get(), 0); }
    const jwk_item_t *ed_item() const { return jwks_item_get(ed.get(), 0); }
};

// Lets std::unique_ptr free a builder with jwt_builder_free, so each block in the seed functions
// releases its builder when it ends.
struct BuilderDeleter {
    void operator()(jwt_builder_t *b) const { jwt_builder_free(b); }
};
using Builder = std::unique_ptr<jwt_builder_t, BuilderDeleter>;

// Returns a fresh builder. With a key it is bound to |alg| and |key|. With a null key no key is
// set, and callers then pass JWT_ALG_NONE, either for an unsigned token or because add_sig
// supplies each signature later.
Builder builder(jwt_alg_t alg, const jwk_item_t *key) {
    Builder b(jwt_builder_new());
    FUZZ_CHECK(b);
    if (key) {
        // Any refusal of the algorithm and key pair stops the run. This way no seed is written
        // under a name that claims an algorithm the builder did not use.
        FUZZ_CHECK(jwt_builder_setkey(b.get(), alg, key) == 0);
    }
    return b;
}

// A value that replaces a member of the same name; the caller fills in its
// content.
jwt_value_t value(jwt_value_type_t type, const char *name) {
    // Value-initialised, so every field this helper and its callers leave unset is zero or null.
    jwt_value_t v{};
    v.type = type;
    v.name = name;
    // With replace set, a second set of the same name overwrites the first. For example,
    // gen-hs256-jti-replayed first gets "jti":"j-1" from usual_claims and then "replayed".
    v.replace = 1;
    return v;
}

// Stops the run unless the builder accepted the claim. |v| is passed by value and only its address
// is lent for the call.
void claim(jwt_builder_t *b, jwt_value_t v) {
    FUZZ_CHECK(jwt_builder_claim_set(b, &v) == JWT_VALUE_ERR_NONE);
}

// Same as claim, for the protected header of the builder's token.
void header(jwt_builder_t *b, jwt_value_t v) {
    FUZZ_CHECK(jwt_builder_header_set(b, &v) == JWT_VALUE_ERR_NONE);
}

// Only the pointer is stored. Callers pass string literals, which live for the whole program, so
// the text is still there when the builder reads it.
jwt_value_t str_value(const char *name, const char *text) {
    jwt_value_t v = value(JWT_VALUE_STR, name);
    v.str_val = text;
    return v;
}

// The text goes in as JSON rather than as a string. For example, "aud" given
// R"(["other","fuzz-aud"])" becomes an array member. The const_cast only matches the field's
// non-const type.
jwt_value_t json_value(const char *name, const char *json) {
    jwt_value_t v = value(JWT_VALUE_JSON, name);
    v.json_val = const_cast<char *>(json);
    return v;
}

void claim_str(jwt_builder_t *b, const char *name, const char *text) {
    claim(b, str_value(name, text));
}

// A 64-bit integer member. usual_claims uses it for "exp" and "nbf" counted from fuzz::kNow.
void claim_int(jwt_builder_t *b, const char *name, int64_t number) {
    jwt_value_t v = value(JWT_VALUE_INT, name);
    v.int_val = number;
    claim(b, v);
}

void claim_json(jwt_builder_t *b, const char *name, const char *json) {
    claim(b, json_value(name, json));
}

void header_str(jwt_builder_t *b, const char *name, const char *text) {
    header(b, str_value(name, text));
}

void header_json(jwt_builder_t *b, const char *name, const char *json) {
    header(b, json_value(name, json));
}

// The usual claims of a token the strict checker accepts.
void usual_claims(jwt_builder_t *b) {
    // Subject, issuer, audience and id are fixed strings, so every seed built with these claims
    // carries the same ones.
    claim_str(b, "sub", "fuzz-sub");
    claim_str(b, "iss", "fuzz-iss");
    claim_str(b, "aud", "fuzz-aud");
    claim_str(b, "jti", "j-1");
    // "exp" is one hour after fuzz::kNow and "nbf" ten seconds before it, so the time checks pass
    // at the fixed clock's time.
    claim_int(b, "exp", fuzz::kNow + 3600);
    claim_int(b, "nbf", fuzz::kNow - 10);
}

// Returns the signed token as text. If the builder gives none, its error message goes to stderr
// before the check stops the run, so the failing seed can be told apart.
std::string generate(jwt_builder_t *b) {
    fuzz::Text text(jwt_builder_generate(b));
    if (!text) {
        std::fprintf(stderr, "builder: %s\n", jwt_builder_error_msg(b));
    }
    FUZZ_CHECK(text);
    // Copied into a std::string because |text| releases the library's buffer when the function
    // returns.
    return text.get();
}

// base64url without padding of any bytes, used for headers, payloads and MACs.
std::string b64(const std::string &s) {
    return fuzz::b64url_encode(s);
}

// Builds an HS256 compact token by hand. The header JSON is encoded here. |payload_part| is used
// exactly as passed, so callers can pass raw bytes such as "a.b" for the b64-false seeds. The MAC
// is computed over "header.payload" with fuzz::kHmacSecret, so each hand seed is wrong only in
// what it changes.
std::string hmac_token(const std::string &header, const std::string &payload_part) {
    std::string input = b64(header) + "." + payload_part;
    // EVP_MAX_MD_SIZE holds any digest's MAC. For SHA-256, |mac_len| comes back as 32.
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t mac_len = 0;
    // EVP_Q_mac computes the HMAC in one call. A zero return stops the run rather than writing a
    // token with a bad signature.
    FUZZ_CHECK(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, fuzz::kHmacSecret,
                         sizeof(fuzz::kHmacSecret),
                         reinterpret_cast<const unsigned char *>(input.data()), input.size(), mac,
                         sizeof(mac), &mac_len));
    // The third part is the base64url of the 32 MAC bytes, which is 43 characters since 32 bytes
    // make 256 bits and ceil(256 / 6) is 43.
    return input + "." + b64(std::string(reinterpret_cast<char *>(mac), mac_len));
}

// ---------------------------------------------------------------------------
// Compact tokens
// ---------------------------------------------------------------------------

void compact_seeds(const Keys &k) {
    // Every seed below goes to the verify_compact directory.
    const std::string t = "verify_compact";
    {
        // The fully valid token: hs key, HS256 and all the usual claims.
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        usual_claims(b.get());
        write_seed(t, "gen-hs256-strict", generate(b.get()));
    }
    {
        // "aud" is an array that holds the expected audience second, and the header has a "kid",
        // with no "exp" or "nbf".
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        claim_str(b.get(), "sub", "s");
        claim_json(b.get(), "aud", R"(["other","fuzz-aud"])");
        claim_str(b.get(), "iss", "fuzz-iss");
        header_str(b.get(), "kid", "hs");
        write_seed(t, "gen-hs256-aud-array-kid", generate(b.get()));
    }
    {
        // Only an "exp" that lies 30 seconds before the fixed time.
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        claim_int(b.get(), "exp", fuzz::kNow - 30);
        write_seed(t, "gen-hs256-expired-within-leeway", generate(b.get()));
    }
    {
        // Both time checks are wrong at once: it expired an hour ago and is not valid until an
        // hour from now.
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        claim_int(b.get(), "exp", fuzz::kNow - 3600);
        claim_int(b.get(), "nbf", fuzz::kNow + 3600);
        write_seed(t, "gen-hs256-expired-premature", generate(b.get()));
    }
    {
        // The header member is set first and then listed in "crit", so the token's "crit" names a
        // member that is present.
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        usual_claims(b.get());
        header_str(b.get(), "x-crit", "1");
        FUZZ_CHECK(jwt_builder_setcrit(b.get(), "x-crit") == 0);
        write_seed(t, "gen-hs256-crit", generate(b.get()));
    }
    {
        // With b64 off, the payload is signed and carried as raw text. This one holds dots, which
        // split a compact token.
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        jwt_builder_setb64(b.get(), 0);
        const char payload[] = "an.unencoded.payload";
        // sizeof minus one drops the literal's terminating NUL: 21 - 1 = 20 bytes for
        // "an.unencoded.payload".
        jwt_builder_setpayload(b.get(), payload, sizeof(payload) - 1);
        write_seed(t, "gen-hs256-b64-false", generate(b.get()));
    }
    {
        // Starts from the usual claims and then replaces "jti" through value's replace flag. It
        // also sets "typ" to a media type.
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        usual_claims(b.get());
        claim_str(b.get(), "jti", "replayed");
        jwt_builder_settyp(b.get(), "application/jwt");
        write_seed(t, "gen-hs256-jti-replayed", generate(b.get()));
    }
    {
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        // The literal holds an embedded NUL and 0xff. sizeof counts every byte: 1 + 1 + 9 + 1 =
        // 12, minus 1 gives 11, so the NUL at the start is kept.
        const char payload[] = "\x00\xff not json";
        jwt_builder_setpayload(b.get(), payload, sizeof(payload) - 1);
        write_seed(t, "gen-hs256-raw-payload", generate(b.get()));
    }
    // Uses hs_any_item because hs's key is tied to one "alg", as the Keys comment says. Each seed
    // is named from jwt_alg_str.
    for (jwt_alg_t alg : {JWT_ALG_HS384, JWT_ALG_HS512}) {
        auto b = builder(alg, k.hs_any_item());
        usual_claims(b.get());
        write_seed(t, std::string("gen-") + jwt_alg_str(alg), generate(b.get()));
    }
    {
        // Valid in every way except the signing secret, which is other's rather than hs's.
        auto b = builder(JWT_ALG_HS256, k.other_item());
        usual_claims(b.get());
        write_seed(t, "gen-hs256-other-key", generate(b.get()));
    }
    {
        // Signed with the private P-256 key.
        auto b = builder(JWT_ALG_ES256, k.ec_item());
        usual_claims(b.get());
        write_seed(t, "gen-es256", generate(b.get()));
    }
    for (jwt_alg_t alg : {JWT_ALG_ES256, JWT_ALG_ES384}) {
        auto b = builder(alg, k.ec_item());
        usual_claims(b.get());
        // The header carries the public JWK of the same key that signs.
        header_json(b.get(), "jwk", fuzz::kEcPublicJwk);
        Builder probe(jwt_builder_new());
        if (alg != JWT_ALG_ES256 && jwt_builder_setkey(probe.get(), alg, k.ec_item()) != 0) {
            continue;
        }
        // Written only when the probe above did not skip this algorithm.
        write_seed(t, std::string("gen-") + jwt_alg_str(alg) + "-embedded-jwk", generate(b.get()));
    }
    {
        // The embedded key is the Ed25519 public key while the token is signed with the EC key, so
        // the embedded key does not match the signature. No claims are set.
        auto b = builder(JWT_ALG_ES256, k.ec_item());
        header_json(b.get(), "jwk", fuzz::kEdPublicJwk);
        write_seed(t, "gen-es256-embedded-other-jwk", generate(b.get()));
    }
    {
        auto b = builder(JWT_ALG_EDDSA, k.ed_item());
        usual_claims(b.get());
        write_seed(t, "gen-eddsa", generate(b.get()));
    }
    {
        // No key and algorithm "none": an unsigned token with the usual claims.
        auto b = builder(JWT_ALG_NONE, nullptr);
        usual_claims(b.get());
        write_seed(t, "gen-none", generate(b.get()));
    }

    // By hand: near-valid tokens, each wrong in one way.
    const std::string claims = b64(R"({"sub":"s","exp":1700003600})");
    // Hand seeds as name and text pairs. |claims| is the base64url payload shared by most of them.
    // The tokens built with hmac_token carry a valid HS256 MAC over whatever header they hold.
    const std::pair<const char *, std::string> hand[] = {
        {"hand-no-dot", b64(R"({"alg":"HS256"})")},
        {"hand-one-dot", b64(R"({"alg":"HS256"})") + "." + claims},
        {"hand-empty-header", "." + claims + ".c2ln"},
        {"hand-alg-number", hmac_token(R"({"alg":256})", claims)},
        {"hand-alg-unknown", hmac_token(R"({"alg":"HS257"})", claims)},
        {"hand-alg-duplicate", hmac_token(R"({"alg":"HS256","alg":"none"})", claims)},
        {"hand-b64-string", hmac_token(R"({"alg":"HS256","b64":"false"})", claims)},
        {"hand-b64-false-no-crit", hmac_token(R"({"alg":"HS256","b64":false})", "a.b")},
        {"hand-b64-false-crit",
         hmac_token(R"({"alg":"HS256","b64":false,"crit":["b64"]})", "$.02.x")},
        {"hand-crit-empty", hmac_token(R"({"alg":"HS256","crit":[]})", claims)},
        {"hand-crit-absent", hmac_token(R"({"alg":"HS256","crit":["x-crit"]})", claims)},
        {"hand-crit-number", hmac_token(R"({"alg":"HS256","crit":[1],"1":1})", claims)},
        {"hand-crit-object", hmac_token(R"({"alg":"HS256","crit":{"b64":1}})", claims)},
        {"hand-crit-unknown", hmac_token(R"({"alg":"HS256","crit":["zz"],"zz":1})", claims)},
        {"hand-payload-array", hmac_token(R"({"alg":"HS256"})", b64(R"([1,2])"))},
        {"hand-payload-not-json", hmac_token(R"({"alg":"HS256"})", b64("{nope"))},
        {"hand-exp-string", hmac_token(R"({"alg":"HS256"})", b64(R"({"exp":"1700003600"})"))},
        {"hand-exp-real", hmac_token(R"({"alg":"HS256"})", b64(R"({"exp":1700003600.5})"))},
        {"hand-exp-huge", hmac_token(R"({"alg":"HS256"})", b64(R"({"exp":9223372036854775807})"))},
        {"hand-nbf-negative",
         hmac_token(R"({"alg":"HS256"})", b64(R"({"nbf":-9223372036854775807})"))},
        {"hand-typ", hmac_token(R"({"alg":"HS256","typ":"Application/JWT"})",
                                b64(R"({"sub":"s","iss":"fuzz-iss","aud":"fuzz-aud"})"))},
        {"hand-none-with-sig", b64(R"({"alg":"none"})") + "." + claims + ".c2ln"},
        {"hand-none-empty", b64(R"({"alg":"none"})") + "." + claims + "."},
        {"hand-leading-space", " " + hmac_token(R"({"alg":"HS256"})", claims)},
        {"hand-extra-dot", hmac_token(R"({"alg":"HS256"})", claims) + ".x"},
        {"hand-padded-sig", hmac_token(R"({"alg":"HS256"})", claims) + "="},
        {"hand-jwk-not-object", b64(R"({"alg":"ES256","jwk":"x"})") + "." + claims + ".c2ln"},
        {"hand-jwk-oct",
         b64(R"({"alg":"ES256","jwk":{"kty":"oct","k":"AAAA"}})") + "." + claims + ".c2ln"},
    };
    // Structured bindings split each pair into the file name and the token text.
    for (const auto &[name, text] : hand) {
        write_seed(t, name, text);
    }
}

// ---------------------------------------------------------------------------
// JSON serializations
// ---------------------------------------------------------------------------

void add_sig(jwt_builder_t *b, jwt_alg_t alg, const jwk_item_t *key, const char *kid) {
    // Adds one more signature with its own algorithm and key, next to the builder's own. A null
    // result prints the builder's error and stops the run.
    jwt_signature_t *sig = jwt_builder_add_signature(b, alg, key);
    if (!sig) {
        std::fprintf(stderr, "builder: %s\n", jwt_builder_error_msg(b));
    }
    FUZZ_CHECK(sig);
    // |kid| is JSON text, so callers pass it quoted, as R"("ec")". A null |kid| leaves the
    // signature's protected header without one.
    if (kid) {
        FUZZ_CHECK(jwt_signature_add_protected_json(sig, "kid", kid) == 0);
    }
}

void json_seeds(const Keys &k) {
    // Every seed below goes to the verify_json directory.
    const std::string t = "verify_json";
    {
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        usual_claims(b.get());
        // The flattened JSON form, which holds exactly one signature.
        jwt_builder_set_format(b.get(), JWT_FORMAT_FLATTENED);
        write_seed(t, "gen-flattened-hs256", generate(b.get()));
    }
    {
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        usual_claims(b.get());
        jwt_builder_set_format(b.get(), JWT_FORMAT_GENERAL);
        // The builder's own HS256 signature gets kid "hs". Then ES256 is added with kid "ec", and
        // EdDSA with no kid, for three signatures in all.
        jwt_signature_t *first = jwt_signature_first_or_add(b.get());
        FUZZ_CHECK(first && jwt_signature_add_protected_json(first, "kid", R"("hs")") == 0);
        add_sig(b.get(), JWT_ALG_ES256, k.ec_item(), R"("ec")");
        add_sig(b.get(), JWT_ALG_EDDSA, k.ed_item(), nullptr);
        write_seed(t, "gen-general-three", generate(b.get()));
    }
    {
        // The first signature uses other's secret under kid "hs", so it cannot verify, while the
        // added ES256 one can.
        auto b = builder(JWT_ALG_HS256, k.other_item());
        usual_claims(b.get());
        jwt_builder_set_format(b.get(), JWT_FORMAT_GENERAL);
        jwt_signature_t *first = jwt_signature_first_or_add(b.get());
        FUZZ_CHECK(first && jwt_signature_add_protected_json(first, "kid", R"("hs")") == 0);
        add_sig(b.get(), JWT_ALG_ES256, k.ec_item(), nullptr);
        write_seed(t, "gen-general-one-bad", generate(b.get()));
    }
    {
        auto b = builder(JWT_ALG_HS384, k.hs_any_item());
        usual_claims(b.get());
        jwt_builder_set_format(b.get(), JWT_FORMAT_GENERAL);
        jwt_signature_t *first = jwt_signature_first_or_add(b.get());
        FUZZ_CHECK(first && jwt_signature_add_protected_json(first, "kid", R"("hs")") == 0);
        // An unprotected header member next to the protected "kid", on the HS384 signature.
        FUZZ_CHECK(jwt_signature_add_header_json(first, "x-note", R"("unprotected")") == 0);
        add_sig(b.get(), JWT_ALG_ES384, k.ec_item(), R"("ec")");
        write_seed(t, "gen-general-hs384-es384", generate(b.get()));
    }
    {
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        jwt_builder_set_format(b.get(), JWT_FORMAT_FLATTENED);
        // Flattened form with b64 off, so the payload is the raw text and not base64url.
        jwt_builder_setb64(b.get(), 0);
        const char payload[] = "unencoded payload";
        jwt_builder_setpayload(b.get(), payload, sizeof(payload) - 1);
        write_seed(t, "gen-flattened-b64-false", generate(b.get()));
    }
    {
        auto b = builder(JWT_ALG_EDDSA, k.ed_item());
        // Expired one second before the fixed time, with no other claims.
        claim_int(b.get(), "exp", fuzz::kNow - 1);
        jwt_builder_set_format(b.get(), JWT_FORMAT_FLATTENED);
        write_seed(t, "gen-flattened-eddsa-expired", generate(b.get()));
    }
    {
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        // "x-crit" is listed in "crit" on the builder's own signature. The added ES256 signature
        // has its own protected header.
        header_str(b.get(), "x-crit", "true");
        FUZZ_CHECK(jwt_builder_setcrit(b.get(), "x-crit") == 0);
        jwt_builder_set_format(b.get(), JWT_FORMAT_GENERAL);
        add_sig(b.get(), JWT_ALG_ES256, k.ec_item(), R"("ec")");
        write_seed(t, "gen-general-crit", generate(b.get()));
    }

    // One signature per key choice: "kid" of each key, none, the wrong one.
    struct One {
        // Seed name, signing algorithm, key, and kid as JSON text, or null for none.
        const char *name;
        jwt_alg_t alg;
        const jwk_item_t *key;
        const char *kid;
    };
    const One ones[] = {
        {"gen-flattened-hs512-kid", JWT_ALG_HS512, k.hs_any_item(), R"("hs")"},
        {"gen-flattened-es256-kid", JWT_ALG_ES256, k.ec_item(), R"("ec")"},
        {"gen-flattened-es256-no-kid", JWT_ALG_ES256, k.ec_item(), nullptr},
        {"gen-flattened-es256-wrong-kid", JWT_ALG_ES256, k.ec_item(), R"("hs")"},
        {"gen-flattened-eddsa-no-kid", JWT_ALG_EDDSA, k.ed_item(), nullptr},
        {"gen-flattened-hs256-unknown-kid", JWT_ALG_HS256, k.hs_item(), R"("nobody")"},
    };
    // The builder starts with no key, so the only signature is the one add_sig adds. This lets the
    // loop choose each signature's algorithm, key and kid freely.
    for (const One &o : ones) {
        auto b = builder(JWT_ALG_NONE, nullptr);
        usual_claims(b.get());
        jwt_builder_set_format(b.get(), JWT_FORMAT_FLATTENED);
        add_sig(b.get(), o.alg, o.key, o.kid);
        write_seed(t, o.name, generate(b.get()));
    }
    {
        // General form over raw bytes, with an HS256 signature and an ES256 signature over the
        // same unencoded payload.
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        jwt_builder_set_format(b.get(), JWT_FORMAT_GENERAL);
        jwt_builder_setb64(b.get(), 0);
        const char payload[] = "two signatures over raw bytes";
        jwt_builder_setpayload(b.get(), payload, sizeof(payload) - 1);
        add_sig(b.get(), JWT_ALG_ES256, k.ec_item(), R"("ec")");
        write_seed(t, "gen-general-b64-false", generate(b.get()));
    }

    // A protected header with "alg" and "kid", and a small payload, both base64url, reused by the
    // hand seeds below.
    const std::string p = b64(R"({"alg":"HS256","kid":"hs"})");
    const std::string pl = b64(R"({"sub":"s"})");
    // Each row is {name, text}. These are JSON documents built by string concatenation, so
    // duplicate members, such as the second "payload" in hand-duplicate, reach the file as
    // written.
    const std::string hand[][2] = {
        {"hand-empty-signatures", R"({"payload":")" + pl + R"(","signatures":[]})"},
        {"hand-signatures-object", R"({"payload":")" + pl + R"(","signatures":{}})"},
        {"hand-mixed", R"({"payload":")" + pl + R"(","header":{},"signatures":[{"protected":")" +
                           p + R"(","signature":"c2ln"}]})"},
        {"hand-no-payload", R"({"protected":")" + p + R"(","signature":"c2ln"})"},
        {"hand-no-protected", R"({"payload":")" + pl + R"(","signature":"c2ln"})"},
        {"hand-alg-none", R"({"payload":")" + pl + R"(","protected":")" + b64(R"({"alg":"none"})") +
                              R"(","signature":""})"},
        {"hand-overlap", R"({"payload":")" + pl + R"(","protected":")" + p +
                             R"(","header":{"alg":"HS256"},"signature":"c2ln"})"},
        {"hand-header-array", R"({"payload":")" + pl + R"(","protected":")" + p +
                                  R"(","header":[],"signature":"c2ln"})"},
        {"hand-protected-array",
         R"({"payload":")" + pl + R"(","protected":")" + b64("[1]") + R"(","signature":"c2ln"})"},
        {"hand-duplicate", R"({"payload":")" + pl + R"(","payload":"","protected":")" + p +
                               R"(","signature":"c2ln"})"},
        {"hand-b64-mixed", R"({"payload":"x","signatures":[{"protected":")" +
                               b64(R"({"alg":"HS256","b64":false,"crit":["b64"]})") +
                               R"(","signature":"c2ln"},{"protected":")" + p +
                               R"(","signature":"c2ln"}]})"},
        {"hand-array", std::string("[{\"payload\":\"") + pl + "\"}]"},
        {"hand-whitespace",
         "\n\t {\"payload\":\"\",\"protected\":\"" + p + "\",\"signature\":\"c2ln\"}"},
    };
    // h[0] is the file name and h[1] the JSON text.
    for (const auto &h : hand) {
        write_seed(t, h[0], h[1]);
    }
}

// ---------------------------------------------------------------------------
// Detached payloads: token, NUL, payload
// ---------------------------------------------------------------------------

void detached_seeds(const Keys &k) {
    // Every seed below goes to the verify_detached directory.
    const std::string t = "verify_detached";
    const std::string claims = R"({"sub":"s","exp":1700003600})";
    const std::string raw = "raw.payload.bytes";
    const std::string empty;
    // The explicit length keeps all 5 bytes. Built from the char pointer alone, the string would
    // end at the first byte, which is NUL, and be empty.
    const std::string binary("\x00\x01\xff.\x00", 5);
    struct Form {
        // |payload| points at one of the strings above, which live until the function returns.
        const char *name;
        int format;
        int b64;
        const std::string *payload;
    };
    // Each format appears with and without base64url encoding. The empty and binary payloads are
    // compact only.
    const Form forms[] = {
        {"gen-compact", JWT_FORMAT_COMPACT, 1, &claims},
        {"gen-compact-b64-false", JWT_FORMAT_COMPACT, 0, &raw},
        {"gen-flattened", JWT_FORMAT_FLATTENED, 1, &claims},
        {"gen-flattened-b64-false", JWT_FORMAT_FLATTENED, 0, &raw},
        {"gen-general", JWT_FORMAT_GENERAL, 1, &claims},
        {"gen-general-b64-false", JWT_FORMAT_GENERAL, 0, &raw},
        {"gen-compact-empty", JWT_FORMAT_COMPACT, 1, &empty},
        {"gen-compact-binary", JWT_FORMAT_COMPACT, 1, &binary},
    };
    // Each form gives two seeds: the token with the payload it was signed over, and the same token
    // with "other" after the NUL.
    for (const Form &f : forms) {
        auto b = builder(JWT_ALG_HS256, k.hs_item());
        jwt_builder_set_format(b.get(), f.format);
        jwt_builder_setb64(b.get(), f.b64);
        jwt_builder_setpayload(b.get(), f.payload->data(), f.payload->size());
        // Detached: the token leaves the payload out, so the seed supplies it after a NUL, as the
        // section heading describes.
        jwt_builder_set_detached(b.get(), 1);
        // The general form gets a second signature, HS512 with hs_any, so it holds two signatures
        // over the detached payload.
        if (f.format == JWT_FORMAT_GENERAL) {
            add_sig(b.get(), JWT_ALG_HS512, k.hs_any_item(), nullptr);
        }
        std::string token = generate(b.get());
        // std::string(1, '\0') is needed because a "\0" literal would add nothing to the string.
        write_seed(t, f.name, token + std::string(1, '\0') + *f.payload);
        write_seed(t, std::string(f.name) + "-wrong-payload",
                   token + std::string(1, '\0') + "other");
    }
    // The base64url header shared by the hand seeds. "c2ln" fills each signature part as fixed
    // text.
    const std::string head = b64(R"({"alg":"HS256"})");
    // Hand seeds in the token, NUL, payload layout, each wrong in one way. hand-no-payload has no
    // NUL at all.
    const std::string hand[][2] = {
        {"hand-one-dot", head + ".c2ln" + std::string(1, '\0') + claims},
        {"hand-attached", head + "." + b64(claims) + ".c2ln" + std::string(1, '\0') + claims},
        {"hand-nul-unencoded", b64(R"({"alg":"HS256","b64":false,"crit":["b64"]})") + "..c2ln" +
                                   std::string(1, '\0') + std::string("a\0b", 3)},
        {"hand-json-not-object", "{" + std::string(1, '\0') + claims},
        {"hand-empty-token", std::string(1, '\0') + claims},
        {"hand-three-dots", head + ".x.y.c2ln" + std::string(1, '\0') + claims},
        {"hand-no-payload", head + "..c2ln"},
        {"hand-json-with-payload", "{\"payload\":\"e30\",\"protected\":\"" + head +
                                       "\",\"signature\":\"c2ln\"}" + std::string(1, '\0') +
                                       claims},
        {"hand-json-unencoded-not-utf8",
         "{\"protected\":\"" + b64(R"({"alg":"HS256","b64":false,"crit":["b64"]})") +
             "\",\"signature\":\"c2ln\"}" + std::string(1, '\0') + "\xff\xfe"},
        {"hand-json-signatures-empty", "{\"signatures\":[]}" + std::string(1, '\0') + claims},
        {"hand-json-signatures-object", " {\"signatures\":{}}" + std::string(1, '\0') + claims},
    };
    // h[0] is the file name and h[1] the bytes.
    for (const auto &h : hand) {
        write_seed(t, h[0], h[1]);
    }
}

// ---------------------------------------------------------------------------
// Key sets
// ---------------------------------------------------------------------------

// A self-signed certificate of the P-256 key, standard base64 of its DER,
// and its SHA-256 in base64url.
constexpr char kCert[] =
    "MIIBeTCCAR+"
    "gAwIBAgIUdkIzEKGS0cDPKaO58aX4BdqCRzcwCgYIKoZIzj0EAwIwEjEQMA4GA1UEAwwHZnV6ei1lYzAeFw0y"
    "NjEyMTIxNDI1MTBaFw0zNjEyMDkxNDI1MTBaMBIxEDAOBgNVBAMMB2Z1enotZWMwWTATBgcqhkjOPQIBBggqhkjOPQMBBw"
    "NC"
    "AAR+19W2wfyjlCEPOmQOgLmVF81sg00q1L4lq7KOnfSPqzBkisUfpo/"
    "EBATbHIOUernWOslMpocQtpyGtXbKWWbso1MwUTAd"
    "BgNVHQ4EFgQUk5YlSNyEkM2qSFw8KIZ1kiUQOQMwHwYDVR0jBBgwFoAUk5YlSNyEkM2qSFw8KIZ1kiUQOQMwDwYDVR0TAQ"
    "H/"
    "BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiB2878Of5e4PheN/"
    "xo8bopF8rFY1ei3kGjZXdplO0F1JgIhAMHhe3+t57Z8kCdF"
    "VlDFr4QKfwSwePQXRAOYA+C/8rf4";

// Computes the "x5t#S256" value of a certificate: decode the standard base64 to DER, hash the DER
// with SHA-256, and encode the 32-byte digest as base64url.
std::string x5t_s256(const char *cert_b64) {
    // The buffer is as long as the text, which is more than enough: each 4 base64 characters
    // decode to at most 3 bytes.
    std::string der(std::strlen(cert_b64), '\0');
    size_t n =
        base64_decode(cert_b64, std::strlen(cert_b64), reinterpret_cast<unsigned char *>(&der[0]));
    // A zero length means the text did not decode, which stops the run before a wrong thumbprint
    // is written into a seed.
    FUZZ_CHECK(n > 0);
    // 32 bytes, the size of a SHA-256 digest.
    unsigned char md[32];
    unsigned int md_len = 0;
    FUZZ_CHECK(EVP_Digest(der.data(), n, md, &md_len, EVP_sha256(), nullptr) == 1);
    // Only the first |md_len| bytes of the digest are encoded, 43 base64url characters for 32
    // bytes.
    return b64(std::string(reinterpret_cast<char *>(md), md_len));
}

void jwks_seeds() {
    // Every seed below goes to the jwks_load directory.
    const std::string t = "jwks_load";
    // An RSA public key with "alg" and "kid". rsa-e-one and rsa-pss reuse its modulus with another
    // exponent or "alg".
    const std::string rsa =
        R"({"kty":"RSA","alg":"RS256","kid":"2011-04-29","e":"AQAB","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"})";
    // The public P-256 key with its certificate chain in "x5c". "x5t#S256" is computed here from
    // kCert so that it matches, while "x5t" holds arbitrary text.
    const std::string x5c = std::string(R"({"kty":"EC","crv":"P-256","kid":"ec-x5c",)") +
                            R"("x":"ftfVtsH8o5QhDzpkDoC5lRfNbINNKtS-Jauyjp30j6s",)" +
                            R"("y":"MGSKxR-mj8QEBNscg5R6udY6yUymhxC2nIa1dspZZuw",)" +
                            R"("x5c":[")" + kCert + R"("],"x5t#S256":")" + x5t_s256(kCert) +
                            R"(","x5t":"not-checked"})";
    // Single keys, whole sets, and documents each wrong in one way. set-all joins five keys, and
    // set-duplicate-kids holds the HMAC key twice.
    const std::pair<const char *, std::string> seeds[] = {
        {"hs", fuzz::kHmacJwk},
        {"ec-private", fuzz::kEcPrivateJwk},
        {"ec-public", fuzz::kEcPublicJwk},
        {"ed-private", fuzz::kEdPrivateJwk},
        {"ed-public", fuzz::kEdPublicJwk},
        {"rsa-rfc7638", rsa},
        {"ec-x5c", x5c},
        {"set-all", std::string("{\"keys\":[") + fuzz::kHmacJwk + "," + fuzz::kEcPrivateJwk + "," +
                        fuzz::kEdPublicJwk + "," + rsa + "," + x5c + "]}"},
        {"set-duplicate-kids", std::string("{\"keys\":[") + fuzz::kHmacJwk + "," + fuzz::kHmacJwk +
                                   "," + fuzz::kEcPublicJwk + "]}"},
        {"set-empty", R"({"keys":[]})"},
        {"set-keys-string", R"({"keys":"x"})"},
        {"set-mixed", R"({"keys":[1,null,"x",[],{},{"kty":"oct","k":"AA"}]})"},
        {"top-array", R"([{"kty":"oct","k":"AA"}])"},
        {"not-json", R"({"kty":)"},
        {"kty-lower", R"({"kty":"ec","crv":"P-256"})"},
        {"kty-number", R"({"kty":4})"},
        {"oct-empty-k", R"({"kty":"oct","k":"","alg":5})"},
        {"oct-bad-k", R"({"kty":"oct","k":"A"})"},
        {"oct-noncanonical-k", R"({"kty":"oct","k":"AB"})"},
        {"oct-ops",
         R"({"kty":"oct","k":"AAAA","use":"SIG","key_ops":["sign",7,"verify","enc"],"kid":""})"},
        {"oct-use", R"({"kty":"oct","k":"AAAA","use":"enc","alg":"HS999"})"},
        {"x5c-not-array", R"({"kty":"oct","k":"AAAA","x5c":"x"})"},
        {"x5c-not-string", R"({"kty":"oct","k":"AAAA","x5c":[1]})"},
        {"x5c-bad-base64", R"({"kty":"oct","k":"AAAA","x5c":["!!!!"]})"},
        {"x5t-without-x5c", R"({"kty":"oct","k":"AAAA","x5t#S256":"abc"})"},
        {"x5c-padded", R"({"kty":"oct","k":"AAAA","x5c":["QUJD","QQ==","QUI="],"x5t#S256":"x"})"},
        {"ec-unknown-curve", R"({"kty":"EC","crv":"P-257","x":"AA","y":"AA"})"},
        {"ec-openssl-curve",
         R"({"kty":"EC","crv":"secp256k1","x":"ftfVtsH8o5QhDzpkDoC5lRfNbINNKtS-Jauyjp30j6s","y":"AA"})"},
        {"ec-off-curve",
         R"({"kty":"EC","crv":"P-256","x":"ftfVtsH8o5QhDzpkDoC5lRfNbINNKtS-Jauyjp30j6s","y":"ftfVtsH8o5QhDzpkDoC5lRfNbINNKtS-Jauyjp30j6s"})"},
        {"ec-y-number", R"({"kty":"EC","crv":"P-256","x":"AA","y":1})"},
        {"okp-unknown", R"({"kty":"OKP","crv":"ed25519","x":"AA"})"},
        {"okp-x25519",
         R"({"kty":"OKP","crv":"X25519","x":"hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo"})"},
        {"okp-short", R"({"kty":"OKP","crv":"Ed25519","x":"AAAA"})"},
        {"rsa-e-one",
         R"({"kty":"RSA","e":"AQ","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"})"},
        {"rsa-small", R"({"kty":"RSA","e":"AQAB","n":"AQAB"})"},
        {"rsa-partial-private", R"({"kty":"RSA","e":"AQAB","n":"AQAB","d":"AQ"})"},
        {"rsa-pss",
         R"({"kty":"RSA","alg":"PS256","e":"AQAB","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"})"},
        {"nested-keys", R"({"keys":[{"keys":[],"kty":"oct","k":"AAAA"}]})"},
        {"thumbprint-uri", "urn:ietf:params:oauth:jwk-thumbprint:sha-256:Bf-"
                           "azgiwUQP2vqI9EOImqfPMJSfbSLPwoyGFDDaYzrw"},
    };
    // Structured bindings split each pair into the file name and the JSON text.
    for (const auto &[name, text] : seeds) {
        write_seed(t, name, text);
    }
}

// ---------------------------------------------------------------------------
// base64url and JSON
// ---------------------------------------------------------------------------

void codec_seeds() {
    // Inputs of the base64url target. "QR" has the same length as "QQ" but sets low bits that a
    // one-byte decode leaves over: 2 characters give 12 bits, 8 make the byte, and 4 are left.
    const std::pair<const char *, std::string> b64s[] = {
        {"empty", ""},
        {"one-byte", "QQ"},
        {"two-bytes", "QUI"},
        {"three-bytes", "QUJD"},
        {"url-chars", "-_8"},
        {"noncanonical", "QR"},
        {"lone-char", "QUJDR"},
        {"padded", "QQ=="},
        {"standard-chars", "+/8="},
        {"newline", "QUJD\n"},
        {"header", b64(R"({"alg":"HS256","typ":"JWT"})")},
        {"binary", std::string("\x00\xff\x10\x80", 4)},
        // RFC 4648 section 10, unpadded.
        {"rfc4648-f", "Zg"},
        {"rfc4648-fo", "Zm8"},
        {"rfc4648-foo", "Zm9v"},
        {"rfc4648-foob", "Zm9vYg"},
        {"rfc4648-fooba", "Zm9vYmE"},
        {"rfc4648-foobar", "Zm9vYmFy"},
        {"rfc4648-padded", "Zm9vYg=="},
        {"alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
        {"all-ones", "____"},
        {"pad-inside", "QQ==QUJD"},
        {"space", "QU JD"},
        {"two-groups-bits-set", "QUJDRB"},
        {"signature", "5__qCGSOpav6mNWBubZdiXYlVw3LrtkBGaNnqIYVzgQ"},
        {"long", b64(std::string(300, '\xa5'))},
    };
    // Every pair is written under base64url, whatever its content.
    for (const auto &[name, text] : b64s) {
        write_seed("base64url", name, text);
    }
    // Inputs of the json_roundtrip target, written by this same function. That is why main has no
    // separate entry for json_roundtrip.
    const std::pair<const char *, std::string> jsons[] = {
        {"header", R"({"alg":"HS256","typ":"JWT","kid":"hs","crit":["b64"],"b64":false})"},
        {"claims", R"({"sub":"s","aud":["a","b"],"exp":1700003600,"nbf":-1,"x":null,"y":true})"},
        {"jwks", std::string("{\"keys\":[") + fuzz::kHmacJwk + "," + fuzz::kEcPublicJwk + "]}"},
        {"numbers", R"([0,-0,1e3,-1.5E-300,9223372036854775807,-9223372036854775808,0.1,1e308])"},
        {"strings", R"(["\u00e9\ud83d\ude00","\"\\\/\b\f\n\r\t","é",""])"},
        {"nested", R"({"a":{"b":{"c":[[[{}]]]}}})"},
        {"duplicate", R"({"a":1,"a":2})"},
        {"scalar", R"("text")"},
        {"number", "42"},
        {"whitespace", " \n\t{ \"a\" : [ 1 , 2 ] } \r\n"},
        {"trailing", R"({"a":1} x)"},
        {"bad-escape", R"(["\ud800"])"},
        {"empty-object", "{}"},
        {"empty-array", "[]"},
        {"literals", "[true,false,null]"},
        {"deep", std::string(200, '[') + std::string(200, ']')},
        {"overflow", "[1e400]"},
        {"int-overflow", "[9223372036854775808]"},
        {"trailing-comma", "[1,]"},
        {"member-without-value", R"({"a"})"},
        {"control-char", "[\"a\x01b\"]"},
        {"nul-escape", R"(["a\u0000b"])"},
        {"bom", "\xef\xbb\xbf{}"},
        {"bad-utf8", "[\"\xff\"]"},
        {"exponents", "[1E+2,1e-2,-0.0,0.000001,123456789012345678]"},
        {"nested-duplicate", R"({"a":{"b":1,"b":2}})"},
        {"slash", R"({"url":"http:\/\/x\/y"})"},
        {"long-string", "[\"" + std::string(1000, 'x') + "\"]"},
        {"token-payload",
         R"({"iss":"fuzz-iss","sub":"fuzz-sub","aud":"fuzz-aud","exp":1700003600})"},
    };
    // Every pair is written under json_roundtrip.
    for (const auto &[name, text] : jsons) {
        write_seed("json_roundtrip", name, text);
    }
}

// ---------------------------------------------------------------------------
// JWE tokens and ECDH-ES headers
// ---------------------------------------------------------------------------

struct JweBuilderDeleter {
    // Lets std::unique_ptr free a JWE builder with jwe_builder_free when the block ends.
    void operator()(jwe_builder_t *b) const { jwe_builder_free(b); }
};
using JweBuilder = std::unique_ptr<jwe_builder_t, JweBuilderDeleter>;

// The plaintext every generated JWE seed encrypts unless another is given.
const char kPlaintext[] = "The true sign of intelligence is not knowledge but imagination.";

// A JWE builder for |alg|, |enc| and |key| in |format|, with the PBES2 count set to
// fuzz::kPbes2SeedCount even when |alg| is no PBES2 algorithm. Any refusal stops the run.
JweBuilder jwe_builder(jwe_alg_t alg, jwe_enc_t enc, const jwk_item_t *key, jwe_format_t format) {
    JweBuilder b(jwe_builder_new());
    FUZZ_CHECK(b && jwe_builder_setkey(b.get(), alg, enc, key) == 0);
    FUZZ_CHECK(jwe_builder_setpbes2(b.get(), fuzz::kPbes2SeedCount) == 0);
    FUZZ_CHECK(jwe_builder_set_format(b.get(), format) == 0);
    return b;
}

// Same as above, with the algorithms from the shared case and its key from fuzz::jwe_keys() by
// index.
JweBuilder jwe_builder(const fuzz::JweCase &c, jwe_format_t format) {
    return jwe_builder(c.alg_id, c.enc_id, fuzz::jwe_keys().item(c.key), format);
}

// An empty plaintext is passed as nullptr with length 0. For example, the dir seed with "" calls
// jwe_builder_generate(b, nullptr, 0).
std::string jwe_generate(jwe_builder_t *b, const std::string &plaintext = kPlaintext) {
    fuzz::Text text(
        jwe_builder_generate(b, plaintext.empty() ? nullptr : plaintext.data(), plaintext.size()));
    if (!text) {
        std::fprintf(stderr, "JWE builder: %s\n", jwe_builder_error_msg(b));
    }
    FUZZ_CHECK(text);
    return text.get();
}

// A compact token with its header changed by |edit| and every other part
// kept.
template <class Edit> std::string with_header(const std::string &token, Edit edit) {
    // The header is the part before the first dot. The rest, from that dot on, is kept byte for
    // byte. In JWE the protected header is part of the authenticated data, so the old tag no
    // longer covers the edited header.
    size_t dot = token.find('.');
    fuzz::JsonDoc header = fuzz::decode_json_part(token.substr(0, dot));
    FUZZ_CHECK(json_is_object(header.get()));
    edit(header.get());
    // The header is dumped again after the edit, so member order and spacing may differ from the
    // builder's.
    return b64(fuzz::dump(header.get())) + token.substr(dot);
}

// A compact token with part |index| replaced.
std::string with_part(const std::string &token, size_t index, const std::string &part) {
    // The token must split into the five compact parts, in order header, encrypted key, IV,
    // ciphertext and tag. |index| picks which one is replaced.
    std::vector<std::string> p = *fuzz::compact_parts(token);
    p[index] = part;
    return p[0] + "." + p[1] + "." + p[2] + "." + p[3] + "." + p[4];
}

// A JSON token with |edit| applied to its document.
template <class Edit> std::string with_doc(const std::string &token, Edit edit) {
    // The JSON token is parsed whole, edited, and written out again with fuzz::dump.
    fuzz::JsonDoc doc(json_loads(token.c_str(), 0, nullptr));
    FUZZ_CHECK(json_is_object(doc.get()));
    edit(doc.get());
    return fuzz::dump(doc.get());
}

json_t *parse(const char *json) {
    // JSON_DECODE_ANY also accepts scalars, so "1", "0" and "\"x\"" parse. The new reference is
    // handed to json_object_set_new, which takes it.
    json_t *v = json_loads(json, JSON_DECODE_ANY, nullptr);
    FUZZ_CHECK(v);
    return v;
}

// Keys of the sizes and types that no checker holds, for tokens of every
// other algorithm.
fuzz::Jwks oct_of(size_t len) {
    // |len| copies of the letter 'k' as the secret. For example, oct_of(16) gives a 16-byte key
    // for A128KW, and oct_of(e.cek_len) gives a key of exactly the size "dir" needs for that
    // "enc".
    return fuzz::load_keys(fuzz::oct_jwk(std::string(len, 'k').c_str()).c_str());
}

void jwe_compact_seeds() {
    // Every seed below goes to the jwe_compact directory.
    const std::string t = "jwe_compact";
    const auto &keys = fuzz::jwe_keys();
    // Generated tokens by case name, so the hand seeds can start from them, for example gen["dir"]
    // and gen["pbes2"].
    std::map<std::string, std::string> gen;
    for (const fuzz::JweCase &c : fuzz::kJweCases) {
        auto b = jwe_builder(c, JWE_FORMAT_COMPACT);
        gen[c.name] = jwe_generate(b.get());
        write_seed(t, std::string("gen-") + c.name, gen[c.name]);
    }
    {
        auto b = jwe_builder(fuzz::kJweCases[0], JWE_FORMAT_COMPACT);
        // The first case with an empty plaintext, which jwe_generate turns into nullptr and 0.
        write_seed(t, "gen-dir-empty-plaintext", jwe_generate(b.get(), ""));
    }
    for (int i : {4, 7}) {
        auto b = jwe_builder(fuzz::kJweCases[i], JWE_FORMAT_COMPACT);
        // Party info: 5 bytes of "Alice" and 3 of "Bob", on the fifth and eighth cases.
        FUZZ_CHECK(jwe_builder_set_partyinfo(b.get(), "Alice", 5, "Bob", 3) == 0);
        write_seed(t, std::string("gen-") + fuzz::kJweCases[i].name + "-partyinfo",
                   jwe_generate(b.get()));
    }
    {
        // The right algorithms with another key: a wrong key.
        fuzz::Jwks other = oct_of(16);
        // A128KW with a 16-byte key that is not the checker's, while the algorithms stay the ones
        // a checker expects.
        auto b = jwe_builder(JWE_ALG_A128KW, JWE_ENC_A128CBC_HS256, jwks_item_get(other.get(), 0),
                             JWE_FORMAT_COMPACT);
        write_seed(t, "gen-a128kw-other-key", jwe_generate(b.get()));
    }
    // Every other key management algorithm, and "dir" with every "enc".
    fuzz::Jwks oct24 = oct_of(24);
    fuzz::Jwks oct32 = oct_of(32);
    struct Other {
        jwe_alg_t alg;
        const jwk_item_t *key;
    };
    // Each key fits its algorithm's size: 24 bytes for the 192-bit variants and 32 bytes for the
    // 256-bit ones.
    const Other others[] = {
        {JWE_ALG_A192KW, jwks_item_get(oct24.get(), 0)},
        {JWE_ALG_A256KW, jwks_item_get(oct32.get(), 0)},
        {JWE_ALG_A192GCMKW, jwks_item_get(oct24.get(), 0)},
        {JWE_ALG_A256GCMKW, jwks_item_get(oct32.get(), 0)},
        {JWE_ALG_RSA_OAEP, keys.item(fuzz::kKeyRsa)},
        {JWE_ALG_ECDH_ES_A192KW, keys.item(fuzz::kKeyP256)},
        {JWE_ALG_ECDH_ES_A256KW, keys.item(fuzz::kKeyX25519)},
        {JWE_ALG_PBES2_HS384_A192KW, keys.item(fuzz::kKeyPbes2)},
        {JWE_ALG_PBES2_HS512_A256KW, keys.item(fuzz::kKeyPbes2)},
    };
    for (const Other &o : others) {
        // All of these use A128GCM, so only "alg" varies. Each file is named from jwe_alg_str.
        auto b = jwe_builder(o.alg, JWE_ENC_A128GCM, o.key, JWE_FORMAT_COMPACT);
        write_seed(t, std::string("gen-alg-") + jwe_alg_str(o.alg), jwe_generate(b.get()));
    }
    for (const fuzz::EncParams &e : fuzz::kEncs) {
        // "dir" uses the key itself as the content key, so it must be exactly cek_len bytes for
        // each "enc".
        fuzz::Jwks key = oct_of(e.cek_len);
        auto b = jwe_builder(JWE_ALG_DIR, jwe_str_enc(e.name), jwks_item_get(key.get(), 0),
                             JWE_FORMAT_COMPACT);
        write_seed(t, std::string("gen-enc-") + e.name, jwe_generate(b.get()));
    }

    // By hand: tokens wrong in one way each.
    const std::string &dir = gen["dir"];
    // References into |gen|. The map is not changed after the loop above, so these stay valid.
    const std::string &pbes2 = gen["pbes2"];
    const std::string &p256 = gen["ecdh-es-p256"];
    const std::string &p256_kw = gen["ecdh-es-a128kw-p256"];
    // Returns an edit that sets one header member to the parsed JSON, replacing any member of that
    // name.
    auto set = [](const char *name, const char *json) {
        return [=](json_t *h) { json_object_set_new(h, name, parse(json)); };
    };
    // Edits one member inside the "epk" object of the ECDH-ES P-256 token's header, keeping the
    // rest of the token.
    auto epk = [&](const char *name, const char *json) {
        return with_header(p256, [=](json_t *h) {
            json_object_set_new(json_object_get(h, "epk"), name, parse(json));
        });
    };
    // Tokens wrong in one way each, taken from the generated ones. The protected-header edits also
    // leave the tag made over the old header.
    const std::pair<const char *, std::string> hand[] = {
        {"hand-three-dots", dir.substr(0, dir.rfind('.'))},
        {"hand-five-dots", dir + ".x"},
        {"hand-empty-parts", "a...."},
        {"hand-leading-space", " " + dir},
        {"hand-zip", with_header(dir, set("zip", R"("DEF")"))},
        {"hand-crit", with_header(dir,
                                  [](json_t *h) {
                                      // "crit" names "exp", and "exp" is then added, so the member
                                      // that "crit" lists is present.
                                      json_object_set_new(h, "crit", parse(R"(["exp"])"));
                                      json_object_set_new(h, "exp", json_integer(1));
                                  })},
        {"hand-crit-empty", with_header(dir, set("crit", "[]"))},
        {"hand-crit-number", with_header(dir, set("crit", "[1]"))},
        {"hand-alg-mismatch", with_header(dir, set("alg", R"("A128KW")"))},
        {"hand-enc-mismatch", with_header(dir, set("enc", R"("A256GCM")"))},
        {"hand-alg-number", with_header(dir, set("alg", "1"))},
        {"hand-header-duplicate",
         b64(R"({"alg":"dir","alg":"dir","enc":"A128GCM"})") + dir.substr(dir.find('.'))},
        {"hand-header-array", b64(R"(["dir","A128GCM"])") + dir.substr(dir.find('.'))},
        {"hand-header-trailing", b64(std::string(R"({"alg":"dir","enc":"A128GCM"})") + '\0' + "x") +
                                     dir.substr(dir.find('.'))},
        {"hand-dir-with-key", with_part(dir, 1, "AAAAAAAAAAAAAAAAAAAAAA")},
        {"hand-iv-noncanonical", with_part(dir, 2, "AAAAAAAAAAAAAAAB")},
        {"hand-iv-short", with_part(dir, 2, "AAAAAAAAAAA")},
        {"hand-tag-empty", with_part(dir, 4, "")},
        {"hand-tag-short", with_part(dir, 4, "AAAAAAAAAAAAAAAAAAAA")},
        {"hand-ciphertext-empty", with_part(dir, 3, "")},
        {"hand-ciphertext-padded", with_part(dir, 3, (*fuzz::compact_parts(dir))[3] + "==")},
        {"hand-a128kw-key-altered",
         with_part(gen["a128kw"], 1, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")},
        {"hand-a128kw-no-key", with_part(gen["a128kw"], 1, "")},
        {"hand-rsa-key-truncated", with_part(gen["rsa-oaep-256"], 1, "AAAA")},
        {"hand-gcmkw-iv-short", with_header(gen["a128gcmkw"], set("iv", R"("AAAA")"))},
        {"hand-gcmkw-tag-missing",
         with_header(gen["a128gcmkw"], [](json_t *h) { json_object_del(h, "tag"); })},
        {"hand-p2c-over-cap", with_header(pbes2, set("p2c", "100001"))},
        {"hand-p2c-cap", with_header(pbes2, set("p2c", "100000"))},
        {"hand-p2c-zero", with_header(pbes2, set("p2c", "0"))},
        {"hand-p2c-negative", with_header(pbes2, set("p2c", "-1"))},
        {"hand-p2c-huge", with_header(pbes2, set("p2c", "9223372036854775807"))},
        {"hand-p2c-string", with_header(pbes2, set("p2c", R"("16")"))},
        {"hand-p2c-real", with_header(pbes2, set("p2c", "16.0"))},
        {"hand-p2s-short", with_header(pbes2, set("p2s", R"("AAAAAAAAAA")"))},
        {"hand-p2s-missing", with_header(pbes2, [](json_t *h) { json_object_del(h, "p2s"); })},
        {"hand-ecdh-es-with-key", with_part(p256, 1, "AAAAAAAAAAAAAAAAAAAAAA")},
        {"hand-ecdh-es-kw-no-key", with_part(p256_kw, 1, "")},
        {"hand-epk-missing", with_header(p256, [](json_t *h) { json_object_del(h, "epk"); })},
        {"hand-epk-string", with_header(p256, set("epk", R"("x")"))},
        {"hand-epk-crv-p384", epk("crv", R"("P-384")")},
        {"hand-epk-kty-okp", epk("kty", R"("OKP")")},
        {"hand-epk-x-short", epk("x", R"("ftfVtsH8o5QhDzpkDoC5lRfNbINNKtS-Jauyjp30j6")")},
        {"hand-epk-y-missing",
         with_header(p256, [](json_t *h) { json_object_del(json_object_get(h, "epk"), "y"); })},
        {"hand-apu-altered", with_header(p256, set("apu", R"("QWxpY2U")"))},
    };
    // Structured bindings split each pair into the file name and the token.
    for (const auto &[name, text] : hand) {
        write_seed(t, name, text);
    }
}

void jwe_json_seeds() {
    // Every seed below goes to the jwe_json directory.
    const std::string t = "jwe_json";
    const auto &keys = fuzz::jwe_keys();
    // The flattened token of each case, kept for the hand seeds below.
    std::map<std::string, std::string> flat;
    for (const fuzz::JweCase &c : fuzz::kJweCases) {
        // Each case is generated in both JSON forms. Only the flattened one is kept in |flat|.
        for (jwe_format_t format : {JWE_FORMAT_FLATTENED, JWE_FORMAT_GENERAL}) {
            auto b = jwe_builder(c, format);
            std::string token = jwe_generate(b.get());
            bool flattened = format == JWE_FORMAT_FLATTENED;
            if (flattened) {
                flat[c.name] = token;
            }
            write_seed(t, std::string(flattened ? "gen-flattened-" : "gen-general-") + c.name,
                       token);
        }
    }
    {
        // Several recipients: A128KW and PBES2 checkers open it, the others
        // refuse its "enc".
        auto b = jwe_builder(JWE_ALG_RSA_OAEP_256, JWE_ENC_A128CBC_HS256, keys.item(fuzz::kKeyRsa),
                             JWE_FORMAT_GENERAL);
        // Three more recipients of other algorithms, all sharing the first recipient's content
        // encryption, for four in all.
        FUZZ_CHECK(jwe_builder_add_recipient(b.get(), JWE_ALG_A128KW, keys.item(fuzz::kKeyAesKw)));
        FUZZ_CHECK(
            jwe_builder_add_recipient(b.get(), JWE_ALG_ECDH_ES_A128KW, keys.item(fuzz::kKeyP256)));
        FUZZ_CHECK(jwe_builder_add_recipient(b.get(), JWE_ALG_PBES2_HS256_A128KW,
                                             keys.item(fuzz::kKeyPbes2)));
        write_seed(t, "gen-general-four-recipients", jwe_generate(b.get()));
    }
    {
        // Every kind of header and the "aad".
        auto b = jwe_builder(JWE_ALG_A128KW, JWE_ENC_A128CBC_HS256, keys.item(fuzz::kKeyAesKw),
                             JWE_FORMAT_GENERAL);
        // A protected "cty" and a shared unprotected "jku" at top level, plus a per-recipient
        // "kid" on the added A128GCMKW recipient.
        FUZZ_CHECK(jwe_builder_add_protected_json(b.get(), "cty", R"("text/plain")") == 0);
        FUZZ_CHECK(jwe_builder_add_unprotected_json(b.get(), "jku", R"("https://x.test/k")") == 0);
        jwe_recipient_t *r =
            jwe_builder_add_recipient(b.get(), JWE_ALG_A128GCMKW, keys.item(fuzz::kKeyGcmKw));
        FUZZ_CHECK(r && jwe_recipient_add_header_json(r, "kid", R"("gcmkw")") == 0);
        // The length 15 is strlen("additional data"): 10 + 1 + 4.
        FUZZ_CHECK(jwe_builder_set_aad(b.get(), "additional data", 15) == 0);
        write_seed(t, "gen-general-headers-aad", jwe_generate(b.get()));
    }
    {
        auto b = jwe_builder(fuzz::kJweCases[0], JWE_FORMAT_FLATTENED);
        // An "aad" of 2 bytes, a NUL and 0xff, passed by explicit length.
        FUZZ_CHECK(jwe_builder_set_aad(b.get(), "\x00\xff", 2) == 0);
        FUZZ_CHECK(jwe_builder_add_unprotected_json(b.get(), "kid", R"("dir")") == 0);
        write_seed(t, "gen-flattened-dir-aad", jwe_generate(b.get()));
    }
    {
        // Two recipients of the same "alg": the first one, of another key,
        // is the one tried.
        fuzz::Jwks other = oct_of(16);
        // The first recipient uses a 16-byte key that is not the checker's, and the second, of the
        // same "alg", uses kKeyAesKw.
        auto b = jwe_builder(JWE_ALG_A128KW, JWE_ENC_A128CBC_HS256, jwks_item_get(other.get(), 0),
                             JWE_FORMAT_GENERAL);
        FUZZ_CHECK(jwe_builder_add_recipient(b.get(), JWE_ALG_A128KW, keys.item(fuzz::kKeyAesKw)));
        write_seed(t, "gen-general-same-alg-wrong-key-first", jwe_generate(b.get()));
    }

    // References into |flat|, which is not changed after the loops above.
    const std::string &dir = flat["dir"];
    const std::string &kw = flat["a128kw"];
    // An edit that sets one top-level member to the parsed JSON.
    auto set = [](const char *name, const char *json) {
        return [=](json_t *doc) { json_object_set_new(doc, name, parse(json)); };
    };
    // An edit that removes one top-level member.
    auto del = [](const char *name) { return [=](json_t *doc) { json_object_del(doc, name); }; };
    // An edit that turns the flattened document into the general form. It removes the
    // per-recipient "encrypted_key" and "header" and puts the given "recipients" in their place.
    auto general = [](const char *recipients) {
        return [=](json_t *doc) {
            json_object_del(doc, "encrypted_key");
            json_object_del(doc, "header");
            json_object_set_new(doc, "recipients", parse(recipients));
        };
    };
    // JSON tokens wrong in one way each. The edits apply to the flattened dir or A128KW tokens.
    const std::pair<const char *, std::string> hand[] = {
        {"hand-recipients-empty", with_doc(dir, general("[]"))},
        {"hand-recipients-object", with_doc(dir, general("{}"))},
        {"hand-recipient-not-object", with_doc(dir, general(R"([{},"x"])"))},
        {"hand-recipient-header-string", with_doc(dir, general(R"([{},{"header":"x"}])"))},
        {"hand-general-and-flattened",
         with_doc(kw, [](json_t *doc) { json_object_set_new(doc, "recipients", parse("[{}]")); })},
        {"hand-header-string", with_doc(dir, set("header", R"("x")"))},
        {"hand-unprotected-array", with_doc(dir, set("unprotected", "[]"))},
        {"hand-unprotected-overlap", with_doc(dir, set("unprotected", R"({"enc":"A128GCM"})"))},
        {"hand-unprotected-alg", with_doc(dir, set("unprotected", R"({"alg":"dir"})"))},
        {"hand-header-overlap",
         with_doc(dir,
                  [](json_t *doc) {
                      // The same "kid" appears with different values in the unprotected and
                      // per-recipient headers.
                      json_object_set_new(doc, "unprotected", parse(R"({"kid":"a"})"));
                      json_object_set_new(doc, "header", parse(R"({"kid":"b"})"));
                  })},
        {"hand-zip-unprotected", with_doc(dir, set("unprotected", R"({"zip":"DEF"})"))},
        {"hand-crit-unprotected", with_doc(dir, set("header", R"({"crit":["exp"],"exp":1})"))},
        {"hand-iv-missing", with_doc(dir, del("iv"))},
        {"hand-tag-number", with_doc(dir, set("tag", "1"))},
        {"hand-aad-number", with_doc(dir, set("aad", "1"))},
        {"hand-aad-noncanonical", with_doc(dir, set("aad", R"("QR")"))},
        {"hand-aad-empty", with_doc(dir, set("aad", R"("")"))},
        {"hand-aad-added", with_doc(kw, set("aad", R"("YWRkZWQ")"))},
        {"hand-dir-encrypted-key", with_doc(dir, set("encrypted_key", R"("AAAA")"))},
        {"hand-encrypted-key-number", with_doc(kw, set("encrypted_key", "1"))},
        {"hand-protected-missing", with_doc(dir, del("protected"))},
        {"hand-protected-not-object", with_doc(dir, set("protected", R"("WzFd")"))},
        {"hand-protected-no-enc", with_doc(dir, set("protected", R"("eyJhbGciOiJkaXIifQ")"))},
        {"hand-protected-zip",
         with_doc(dir,
                  [](json_t *doc) {
                      // The protected header holds "enc" and "zip" but no "alg", and "alg" moves
                      // to the unprotected header.
                      json_object_set_new(
                          doc, "protected",
                          json_string(b64(R"({"enc":"A128GCM","zip":"DEF"})").c_str()));
                      json_object_set_new(doc, "unprotected", parse(R"({"alg":"dir"})"));
                  })},
        {"hand-top-array", "[" + dir + "]"},
        {"hand-leading-whitespace", " \r\n\t" + dir},
        {"hand-duplicate-member", dir.substr(0, dir.size() - 1) + R"(,"iv":"AAAAAAAAAAAAAAAA"})"},
    };
    // Structured bindings split each pair into the file name and the document.
    for (const auto &[name, text] : hand) {
        write_seed(t, name, text);
    }
}

void jwe_epk_seeds() {
    // Seeds for the jwe_epk target are header JSON only, not whole tokens.
    const std::string t = "jwe_epk";
    for (const fuzz::JweCase &c : fuzz::kJweCases) {
        // Only the ECDH-ES cases, direct and with key wrap, carry an "epk".
        if (c.km != fuzz::Km::kEcdhEs && c.km != fuzz::Km::kEcdhEsKw) {
            continue;
        }
        auto b = jwe_builder(c, JWE_FORMAT_COMPACT);
        if (c.km == fuzz::Km::kEcdhEsKw) {
            // The key-wrap variants also carry "apu" and "apv".
            FUZZ_CHECK(jwe_builder_set_partyinfo(b.get(), "Alice", 5, "Bob", 3) == 0);
        }
        std::string token = jwe_generate(b.get());
        // The first part of the compact token, decoded from base64url, is the header JSON.
        auto header = fuzz::b64url_decode(token.substr(0, token.find('.')));
        FUZZ_CHECK(header);
        // The decoded header is written as it is, bytes and all.
        write_seed(t, std::string("gen-") + c.name, *header);
    }
    // RFC 7518 appendix C: another recipient's key, still a point of P-256.
    const std::string rfc =
        R"({"alg":"ECDH-ES","enc":"A128GCM","apu":"QWxpY2U","apv":"Qm9i","epk":{"kty":"EC",)"
        R"("crv":"P-256","x":"gI0GAILBdu7T53akrFmMyGcsF3n5dO7MmwNBHKW5SV0",)"
        R"("y":"SLW_xSffzlPWrHEVI30DHM_4egVwt3NQqeUD7nMFpps"}})";
    // Wraps the given members as {"epk":{...}}. Callers join members with commas themselves.
    auto epk = [](const std::string &members) { return R"({"epk":{)" + members + "}}"; };
    const std::string x = R"("x":"gI0GAILBdu7T53akrFmMyGcsF3n5dO7MmwNBHKW5SV0")";
    const std::string y = R"("y":"SLW_xSffzlPWrHEVI30DHM_4egVwt3NQqeUD7nMFpps")";
    // Prefixes ending in a comma, so a coordinate member can follow directly.
    const std::string p256 = R"("kty":"EC","crv":"P-256",)";
    const std::string x25519 = R"("kty":"OKP","crv":"X25519",)";
    // The prime of P-256, which no coordinate may reach.
    const std::string prime = R"("_____wAAAAEAAAAAAAAAAAAAAAD_______________8")";
    // Headers wrong in one way each. The x, y and prime strings above give coordinates that are
    // short, long, noncanonical, at the prime, or off the curve.
    const std::pair<const char *, std::string> hand[] = {
        {"rfc7518-c", rfc},
        {"p256-no-party-info", epk(p256 + x + "," + y)},
        {"p256-x-short", epk(p256 + R"("x":"gI0GAILBdu7T53akrFmMyGcsF3n5dO7MmwNBHKW5SQ",)" + y)},
        {"p256-x-long", epk(p256 + R"("x":"AICNBgCCwXbu0-d2pKxZjMhnLBd5-XTuzJsDQRyluUld",)" + y)},
        {"p256-x-noncanonical",
         epk(p256 + R"("x":"gI0GAILBdu7T53akrFmMyGcsF3n5dO7MmwNBHKW5SV1",)" + y)},
        {"p256-x-prime", epk(p256 + R"("x":)" + prime + "," + y)},
        {"p256-off-curve",
         epk(p256 + x + "," + R"("y":"SLW_xSffzlPWrHEVI30DHM_4egVwt3NQqeUD7nMFppo")")},
        {"p256-y-missing", epk(p256 + x)},
        {"p256-y-number", epk(p256 + x + R"(,"y":1)")},
        {"p256-kty-okp", epk(R"("kty":"OKP","crv":"P-256",)" + x + "," + y)},
        {"p256-crv-p384", epk(R"("kty":"EC","crv":"P-384",)" + x + "," + y)},
        {"p256-crv-lower", epk(R"("kty":"EC","crv":"p-256",)" + x + "," + y)},
        {"p256-with-d",
         epk(p256 + x + "," + y + R"(,"d":"0_NxaRPUMQoAJt50Gz8YiTr8gRTwyEaCumd-MToTmIo")")},
        {"p256-with-keys", epk(p256 + x + "," + y + R"(,"keys":[])")},
        {"x25519-zero", epk(x25519 + R"("x":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")")},
        {"x25519-one", epk(x25519 + R"("x":"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")")},
        {"x25519-short", epk(x25519 + R"("x":"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")")},
        {"x25519-empty", epk(x25519 + R"("x":"")")},
        {"x25519-kty-ec", epk(R"("kty":"EC","crv":"X25519",)" + x + "," + y)},
        {"x448", epk(R"("kty":"OKP","crv":"X448","x":"AQ")")},
        {"epk-string", R"({"epk":"x"})"},
        {"epk-array", R"({"epk":[]})"},
        {"no-epk", R"({"alg":"ECDH-ES","enc":"A128GCM"})"},
        {"apu-number", R"({"apu":1,"epk":{)" + p256 + x + "," + y + "}}"},
        {"apv-not-base64url", R"({"apv":"*","epk":{)" + p256 + x + "," + y + "}}"},
        {"epk-duplicate", R"({"epk":{},"epk":{)" + p256 + x + "," + y + "}}"},
        {"not-object", "[1]"},
    };
    // Structured bindings split each pair into the file name and the header JSON.
    for (const auto &[name, text] : hand) {
        write_seed(t, name, text);
    }
}

} // namespace

int main(int argc, char **argv) {
    // Without a corpus directory, print the usage and exit with 2.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [TARGET...]\n", argv[0]);
        return 2;
    }
    // Set before any maker runs, since write_seed builds every path from it.
    g_root = argv[1];
    // The clock is fixed before the keys are loaded and any token is built, so "exp" and "nbf" are
    // counted from the same fixed time the fuzz targets use.
    fuzz::fix_clock();
    // Loaded once and lent by reference to the three signing makers. The other makers load their
    // own keys.
    Keys keys;
    // One entry per target directory. base64url's maker also writes json_roundtrip's seeds, so
    // naming "json_roundtrip" matches no entry.
    const std::pair<const char *, std::function<void()>> makers[] = {
        {"verify_compact", [&] { compact_seeds(keys); }},
        {"verify_json", [&] { json_seeds(keys); }},
        {"verify_detached", [&] { detached_seeds(keys); }},
        {"jwks_load", jwks_seeds},
        {"base64url", codec_seeds}, // and json_roundtrip's
        {"jwe_compact", jwe_compact_seeds},
        {"jwe_json", jwe_json_seeds},
        {"jwe_epk", jwe_epk_seeds},
    };
    // Only the targets named, when any are: a builder's seeds differ each
    // time they are made.
    for (const auto &[target, make] : makers) {
        // With only the directory given, every maker runs. For example, "fuzz_make_seeds
        // fuzz/corpus jwe_epk" has argc 3, so only jwe_epk's entry is named.
        bool named = argc == 2;
        for (int i = 2; i < argc; i++) {
            // Names that match no target are ignored without a message.
            named = named || std::strcmp(argv[i], target) == 0;
        }
        if (named) {
            make();
        }
    }
    // A failed write or build has already stopped the run through FUZZ_CHECK, so reaching here
    // means every selected seed was written.
    return 0;
}
