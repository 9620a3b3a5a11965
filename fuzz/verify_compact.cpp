// verify_compact.cpp: compact tokens against checkers holding an HS256 key
// (plain and strict), an ES256 public key, an ES256 key trusted when embedded
// (pinned and allow-listed), a key ring of both keys, and no key. What a
// checker accepts must carry a signature that OpenSSL verifies on its own,
// and claims valid at the clock, which are the claims it then reports. A
// token read from views of its texts is read as its JSON values read it.
#include "fuzz_common.h"

namespace {

struct Keys {
    fuzz::Jwks hs = fuzz::load_keys(fuzz::kHmacJwk);
    fuzz::Jwks ec = fuzz::load_keys(fuzz::kEcPublicJwk);
    fuzz::Jwks ring = fuzz::load_keys(
        (std::string("{\"keys\":[") + fuzz::kHmacJwk + "," + fuzz::kEcPublicJwk + "]}").c_str());
    fuzz::Pkey ec_pem = fuzz::load_pem(fuzz::kEcPublicPem);
    const jwk_item_t *hs_item = jwks_item_get(hs.get(), 0);
    const jwk_item_t *ec_item = jwks_item_get(ec.get(), 0);
    std::string secret{reinterpret_cast<const char *>(fuzz::kHmacSecret),
                       sizeof(fuzz::kHmacSecret)};
};

const Keys &keys() {
    static const Keys k;
    return k;
}

constexpr int64_t kPlainExpLeeway = 60;

int refuse_replayed(jwt_t *, jwt_config_t *, const char *jti) {
    return std::strcmp(jti, "replayed") == 0 ? 1 : 0;
}

fuzz::Checker hs_checker(bool strict) {
    fuzz::Checker c(jwt_checker_new());
    FUZZ_CHECK(c);
    FUZZ_CHECK(jwt_checker_setkey(c.get(), JWT_ALG_HS256, keys().hs_item) == 0);
    FUZZ_CHECK(jwt_checker_understands(c.get(), "x-crit") == 0);
    if (!strict) {
        jwt_checker_time_leeway(c.get(), JWT_CLAIM_EXP, kPlainExpLeeway);
        return c;
    }
    const jwt_alg_t algs[] = {JWT_ALG_HS256};
    const char *required[] = {"sub"};
    FUZZ_CHECK(jwt_checker_expect_typ(c.get(), "JWT") == 0);
    FUZZ_CHECK(jwt_checker_setalgs(c.get(), algs, 1) == 0);
    FUZZ_CHECK(jwt_checker_require(c.get(), required, 1) == 0);
    FUZZ_CHECK(jwt_checker_claim_set(c.get(), JWT_CLAIM_ISS, "fuzz-iss") == 0);
    FUZZ_CHECK(jwt_checker_claim_set(c.get(), JWT_CLAIM_AUD, "fuzz-aud") == 0);
    FUZZ_CHECK(jwt_checker_setjti(c.get(), refuse_replayed, nullptr) == 0);
    return c;
}

enum class Trust { kKey, kPinned, kAllowlist };

fuzz::Checker ec_checker(Trust trust) {
    fuzz::Checker c(jwt_checker_new());
    FUZZ_CHECK(c);
    FUZZ_CHECK(jwt_checker_setkey(c.get(), JWT_ALG_ES256, keys().ec_item) == 0);
    if (trust == Trust::kPinned) {
        FUZZ_CHECK(jwt_checker_enable_embedded_jwk(c.get(), JWK_THUMBPRINT_SHA256,
                                                   fuzz::kEcThumbprint) == 0);
    } else if (trust == Trust::kAllowlist) {
        FUZZ_CHECK(jwt_checker_enable_embedded_jwk_keyring(c.get(), JWK_THUMBPRINT_SHA384,
                                                           keys().ec.get()) == 0);
    }
    return c;
}

// The parts of a token as the checker must have read it once it accepted.
struct Parts {
    std::string signing_input; // before the last dot
    std::string signature;     // decoded, after the last dot
    fuzz::JsonDoc header;
    std::string alg;
    bool b64 = true;
    std::string payload_part;
};

Parts split(const std::string &token) {
    Parts p;
    size_t first = token.find('.');
    size_t last = token.rfind('.');
    FUZZ_CHECK(first != std::string::npos && last != first);
    p.signing_input = token.substr(0, last);
    auto sig = fuzz::b64url_decode(token.substr(last + 1));
    FUZZ_CHECK(sig);
    p.signature = *sig;
    p.header = fuzz::decode_json_part(token.substr(0, first));
    FUZZ_CHECK(json_is_object(p.header.get()));
    p.alg = fuzz::str_member(p.header.get(), "alg");
    p.b64 = !json_is_false(json_object_get(p.header.get(), "b64"));
    p.payload_part = token.substr(first + 1, last - first - 1);
    return p;
}

// Runs one verification and checks what holds for every outcome; true when
// the token was accepted.
bool verify(jwt_checker_t *c, const std::string &token) {
    int r = jwt_checker_verify(c, token.c_str());
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK(jwt_checker_error(c) == r);
    const char *msg = jwt_checker_error_msg(c);
    FUZZ_CHECK(msg && (r == 0) == (msg[0] == '\0'));
    FUZZ_CHECK(jwt_checker_sig_count(c) == (r == 0 ? 1 : 0));
    FUZZ_CHECK(jwt_checker_sig_verified(c, 0) == (r == 0 ? 1 : 0));
    FUZZ_CHECK(jwt_checker_sig_verified(c, 1) == 0);
    // Claims to read only after acceptance; failure bits only with the
    // message that says claims failed.
    fuzz::Text claims(jwt_checker_verified_claims(c));
    FUZZ_CHECK(r == 0 || !claims);
    FUZZ_CHECK((jwt_checker_failed_claims(c) != 0) ==
               (std::strcmp(msg, "Failed one or more claims") == 0));
    return r == 0;
}

// What an accepted token's claims must be, and what |c| must report of them.
void check_claims(jwt_checker_t *c, const Parts &p, int64_t exp_leeway) {
    if (!p.b64) {
        return;
    }
    fuzz::JsonDoc claims = fuzz::decode_json_part(p.payload_part);
    FUZZ_CHECK(claims);
    fuzz::check_times(claims.get(), exp_leeway);
    fuzz::Text reported(jwt_checker_verified_claims(c));
    FUZZ_CHECK(!reported == !json_is_object(claims.get()));
    if (reported) {
        fuzz::JsonDoc read(json_loads(reported.get(), 0, nullptr));
        FUZZ_CHECK(read && json_equal(read.get(), claims.get()));
    }
}

void check_hs(const std::string &token) {
    fuzz::Checker plain = hs_checker(false);
    fuzz::Checker strict = hs_checker(true);
    bool plain_ok = verify(plain.get(), token);
    bool strict_ok = verify(strict.get(), token);
    // The strict checker adds conditions and removes none.
    FUZZ_CHECK(!strict_ok || plain_ok);
    // A second verification decides the same way.
    FUZZ_CHECK(verify(plain.get(), token) == plain_ok);
    if (!plain_ok) {
        return;
    }
    FUZZ_CHECK(jwt_checker_sig_key(plain.get(), 0) == keys().hs_item);
    Parts p = split(token);
    FUZZ_CHECK(p.alg == "HS256");
    FUZZ_CHECK(fuzz::hmac_ok(p.alg, keys().secret, p.signing_input, p.signature));
    check_claims(plain.get(), p, kPlainExpLeeway);
    if (strict_ok) {
        check_claims(strict.get(), p, 0);
    }
}

void check_ec(const std::string &token) {
    for (Trust trust : {Trust::kKey, Trust::kPinned, Trust::kAllowlist}) {
        fuzz::Checker c = ec_checker(trust);
        if (!verify(c.get(), token)) {
            continue;
        }
        Parts p = split(token);
        const jwk_item_t *key = jwt_checker_sig_key(c.get(), 0);
        FUZZ_CHECK(key);
        if (trust == Trust::kKey) {
            FUZZ_CHECK(key == keys().ec_item && p.alg == "ES256");
        } else {
            // The key came from the header and must be the trusted one.
            FUZZ_CHECK(json_is_object(json_object_get(p.header.get(), "jwk")));
            fuzz::Text tp(jwks_item_thumbprint(key, JWK_THUMBPRINT_SHA256));
            FUZZ_CHECK(tp && std::strcmp(tp.get(), fuzz::kEcThumbprint) == 0);
        }
        FUZZ_CHECK(fuzz::pkey_sig_ok(keys().ec_pem.get(), p.alg, p.signing_input, p.signature));
        check_claims(c.get(), p, 0);
    }
}

// A key ring serves the token by its "kid" or by trying both keys.
void check_ring(const std::string &token) {
    fuzz::Checker c(jwt_checker_new());
    FUZZ_CHECK(c);
    FUZZ_CHECK(jwt_checker_setkeyring(c.get(), keys().ring.get(), JWT_SIG_POLICY_ANY) == 0);
    if (!verify(c.get(), token)) {
        return;
    }
    Parts p = split(token);
    const jwk_item_t *key = jwt_checker_sig_key(c.get(), 0);
    const jwk_item_t *hs = jwks_item_get(keys().ring.get(), 0);
    const jwk_item_t *ec = jwks_item_get(keys().ring.get(), 1);
    FUZZ_CHECK(key == hs || key == ec);
    json_t *kid = json_object_get(p.header.get(), "kid");
    if (json_is_string(kid)) {
        FUZZ_CHECK(std::strcmp(json_string_value(kid), jwks_item_kid(key)) == 0);
    }
    if (key == hs) {
        FUZZ_CHECK(p.alg == "HS256" &&
                   fuzz::hmac_ok(p.alg, keys().secret, p.signing_input, p.signature));
    } else {
        FUZZ_CHECK(p.alg == "ES256" &&
                   fuzz::pkey_sig_ok(keys().ec_pem.get(), p.alg, p.signing_input, p.signature));
    }
    check_claims(c.get(), p, 0);
}

void check_unsecured(const std::string &token) {
    fuzz::Checker c(jwt_checker_new());
    FUZZ_CHECK(c);
    if (!verify(c.get(), token)) {
        return;
    }
    FUZZ_CHECK(jwt_checker_sig_key(c.get(), 0) == nullptr);
    FUZZ_CHECK(!token.empty() && token.back() == '.');
    fuzz::JsonDoc header = fuzz::decode_json_part(token.substr(0, token.find('.')));
    FUZZ_CHECK(fuzz::str_member(header.get(), "alg") == "none");
}

// A token object's JSON values, released with it.
struct ReadToken {
    jwt_t token{};
    ReadToken() = default;
    ReadToken(const ReadToken &) = delete;
    ReadToken &operator=(const ReadToken &) = delete;
    ~ReadToken() {
        jwt_json_release(token.claims);
        jwt_json_release(token.headers);
    }
};

// Every member of |values| is the view's, and the view has no other.
void check_members(jwt_t *viewed, bool claims, json_t *values) {
    FUZZ_CHECK(json_is_object(values));
    const quillon::JsonView *view = claims ? viewed->claims_view : viewed->header_view;
    FUZZ_CHECK(view && view->count() == json_object_size(values));
    const char *name;
    json_t *value;
    json_object_foreach(values, name, value) {
        (void)value;
        quillon::JsonMember ours = view->find(name);
        quillon::JsonMember theirs = quillon::json_member(values, name);
        FUZZ_CHECK(ours.kind == theirs.kind && ours.integer == theirs.integer);
        FUZZ_CHECK(ours.kind != quillon::JsonKind::kString || std::strcmp(ours.str, theirs.str) == 0);
    }
}

// The views take only tokens that jwt_parse reads, read them as it does, and
// the header rules and claim checks judge both readings alike.
void check_views(const std::string &token) {
    quillon::CompactText text;
    ReadToken viewed;
    ReadToken parsed;
    unsigned int view_len = 0;
    unsigned int parse_len = 0;
    bool by_view = quillon::jwt_parse_views(&viewed.token, token.c_str(), &text, &view_len);
    bool by_parse = jwt_parse(&parsed.token, token.c_str(), &parse_len) == 0;
    if (!by_view) {
        return;
    }
    FUZZ_CHECK(by_parse && view_len == parse_len && viewed.token.alg == parsed.token.alg &&
               parsed.token.b64 == 1);
    check_members(&viewed.token, false, parsed.token.headers);
    check_members(&viewed.token, true, parsed.token.claims);
    fuzz::Checker strict = hs_checker(true);
    jwt_t *both[] = {&viewed.token, &parsed.token};
    int outcome[2][4];
    std::string messages[2];
    for (int i = 0; i < 2; i++) {
        jwt_t *t = both[i];
        t->checker = strict.get();
        outcome[i][0] = __verify_claims(t);
        outcome[i][1] = __verify_required(t);
        outcome[i][2] = jwt_typ_alg_ok(t);
        outcome[i][3] = jwt_check_crit(t, const_cast<const char **>(strict->crit));
        messages[i] = t->error_msg;
    }
    FUZZ_CHECK(std::memcmp(outcome[0], outcome[1], sizeof(outcome[0])) == 0);
    FUZZ_CHECK(messages[0] == messages[1]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::fix_clock();
    keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string token = fuzz::token_of(data, size);
    // Texts that open with "{" are JSON serializations, another target's.
    if (quillon::starts_json(token.c_str())) {
        return 0;
    }
    check_views(token);
    check_hs(token);
    check_ec(token);
    check_ring(token);
    check_unsecured(token);
    return 0;
}

FUZZ_MUTATE_THROUGH_B64URL
