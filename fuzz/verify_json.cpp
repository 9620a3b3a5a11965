// verify_json.cpp: JSON-serialized tokens (flattened and general) against a
// key ring of three keys under the "any" and the "all" policy, and against a
// single key. Both policies must agree on every signature; every signature
// reported verified must verify with OpenSSL alone under the reported key.
#include "fuzz_common.h"

#include <vector>

namespace {

struct Keys {
    fuzz::Jwks ring;
    fuzz::Pkey ec_pem = fuzz::load_pem(fuzz::kEcPublicPem);
    fuzz::Pkey ed_pem = fuzz::load_pem(fuzz::kEdPublicPem);
    const jwk_item_t *hs = nullptr;
    const jwk_item_t *ec = nullptr;
    const jwk_item_t *ed = nullptr;
    std::string secret{reinterpret_cast<const char *>(fuzz::kHmacSecret),
                       sizeof(fuzz::kHmacSecret)};

    Keys() {
        // HS256 with "kid" and "alg", EC with "kid" only, Ed25519 with "alg"
        // only: each way of choosing a key is reachable.
        std::string set = std::string("{\"keys\":[") + fuzz::kHmacJwk + "," + fuzz::kEcPublicJwk +
                          "," + fuzz::kEdPublicJwk + "]}";
        ring = fuzz::load_keys(set.c_str());
        hs = jwks_item_get(ring.get(), 0);
        ec = jwks_item_get(ring.get(), 1);
        ed = jwks_item_get(ring.get(), 2);
        FUZZ_CHECK(hs && ec && ed);
    }
};

const Keys &keys() {
    static const Keys k;
    return k;
}

fuzz::Checker ring_checker(jwt_sig_policy_t policy) {
    fuzz::Checker c(jwt_checker_new());
    FUZZ_CHECK(c);
    FUZZ_CHECK(jwt_checker_setkeyring(c.get(), keys().ring.get(), policy) == 0);
    FUZZ_CHECK(jwt_checker_understands(c.get(), "x-crit") == 0);
    return c;
}

int verify(jwt_checker_t *c, const char *text) {
    int r = jwt_checker_verify(c, text);
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK(jwt_checker_error(c) == r);
    const char *msg = jwt_checker_error_msg(c);
    FUZZ_CHECK(msg && (r == 0) == (msg[0] == '\0'));
    return r;
}

int verified_count(const jwt_checker_t *c) {
    int n = 0;
    for (int i = 0; i < jwt_checker_sig_count(c); i++) {
        n += jwt_checker_sig_verified(c, static_cast<unsigned>(i));
    }
    return n;
}

// The signature entries of the document as jansson reads it.
std::vector<json_t *> entries_of(json_t *doc) {
    std::vector<json_t *> out;
    json_t *sigs = json_object_get(doc, "signatures");
    if (!sigs) {
        out.push_back(doc);
        return out;
    }
    for (size_t i = 0; i < json_array_size(sigs); i++) {
        out.push_back(json_array_get(sigs, i));
    }
    return out;
}

// Every entry the checker reports verified carries a signature of its
// protected header and the payload by the key reported.
void check_signatures(const jwt_checker_t *c, const char *text) {
    int count = jwt_checker_sig_count(c);
    if (verified_count(c) == 0) {
        return;
    }
    fuzz::JsonDoc doc(json_loads(text, JSON_REJECT_DUPLICATES, nullptr));
    FUZZ_CHECK(json_is_object(doc.get()));
    std::vector<json_t *> entries = entries_of(doc.get());
    FUZZ_CHECK(entries.size() == static_cast<size_t>(count));
    std::string payload = fuzz::str_member(doc.get(), "payload");
    for (int i = 0; i < count; i++) {
        const jwk_item_t *key = jwt_checker_sig_key(c, static_cast<unsigned>(i));
        if (!jwt_checker_sig_verified(c, static_cast<unsigned>(i))) {
            FUZZ_CHECK(key == nullptr);
            continue;
        }
        std::string protected_b64 = fuzz::str_member(entries[i], "protected");
        std::string input = protected_b64 + "." + payload;
        auto sig = fuzz::b64url_decode(fuzz::str_member(entries[i], "signature"));
        fuzz::JsonDoc header = fuzz::decode_json_part(protected_b64);
        std::string alg = fuzz::str_member(header.get(), "alg");
        FUZZ_CHECK(sig);
        if (key == keys().hs) {
            FUZZ_CHECK(fuzz::hmac_ok(alg, keys().secret, input, *sig));
        } else if (key == keys().ec) {
            FUZZ_CHECK(fuzz::pkey_sig_ok(keys().ec_pem.get(), alg, input, *sig));
        } else {
            FUZZ_CHECK(key == keys().ed && alg == "EdDSA");
            FUZZ_CHECK(fuzz::pkey_sig_ok(keys().ed_pem.get(), alg, input, *sig));
        }
    }
}

// Claims of an accepted token hold at the clock, unless its payload is not
// claims (an unencoded payload).
void check_claims(const char *text) {
    fuzz::JsonDoc doc(json_loads(text, JSON_REJECT_DUPLICATES, nullptr));
    std::vector<json_t *> entries = entries_of(doc.get());
    fuzz::JsonDoc first = fuzz::decode_json_part(fuzz::str_member(entries[0], "protected"));
    if (json_is_false(json_object_get(first.get(), "b64"))) {
        return;
    }
    fuzz::JsonDoc claims = fuzz::decode_json_part(fuzz::str_member(doc.get(), "payload"));
    FUZZ_CHECK(claims);
    fuzz::check_times(claims.get(), 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::fix_clock();
    keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string token = fuzz::token_of(data, size);
    const char *text = token.c_str();
    // Compact tokens are another target's.
    if (!quillon::starts_json(text)) {
        return 0;
    }
    fuzz::Checker any = ring_checker(JWT_SIG_POLICY_ANY);
    fuzz::Checker all = ring_checker(JWT_SIG_POLICY_ALL);
    int r_any = verify(any.get(), text);
    int r_all = verify(all.get(), text);

    // The policies differ only in how many verified signatures they need.
    int count = jwt_checker_sig_count(any.get());
    FUZZ_CHECK(count == jwt_checker_sig_count(all.get()));
    for (int i = 0; i < count; i++) {
        auto u = static_cast<unsigned>(i);
        FUZZ_CHECK(jwt_checker_sig_verified(any.get(), u) ==
                   jwt_checker_sig_verified(all.get(), u));
        FUZZ_CHECK(jwt_checker_sig_key(any.get(), u) == jwt_checker_sig_key(all.get(), u));
    }
    int verified = verified_count(any.get());
    FUZZ_CHECK(r_all != 0 || r_any == 0);
    FUZZ_CHECK(r_any != 0 || verified > 0);
    FUZZ_CHECK(r_all != 0 || verified == count);
    FUZZ_CHECK(!(r_any == 0 && verified == count) || r_all == 0);
    check_signatures(any.get(), text);

    // A single key: only that key may be reported.
    fuzz::Checker single(jwt_checker_new());
    FUZZ_CHECK(single);
    FUZZ_CHECK(jwt_checker_setkey(single.get(), JWT_ALG_HS256, keys().hs) == 0);
    int r_single = verify(single.get(), text);
    for (int i = 0; i < jwt_checker_sig_count(single.get()); i++) {
        const jwk_item_t *key = jwt_checker_sig_key(single.get(), static_cast<unsigned>(i));
        FUZZ_CHECK(key == nullptr || key == keys().hs);
    }
    check_signatures(single.get(), text);

    if (r_any == 0 || r_single == 0) {
        check_claims(text);
    }
    return 0;
}

FUZZ_MUTATE_THROUGH_B64URL
