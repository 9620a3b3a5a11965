// bench_jws.cpp: generating and verifying tokens, compact for each algorithm
// and the general JSON serialization with three signatures, each against its
// OpenSSL-only baseline.
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace bench {

namespace {

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "bench: %s\n", what);
    std::abort();
}

// Deleters, so builders and checkers made during setup, including those used only to check a
// baseline, are freed when each benchmark returns.
struct BuilderFree {
    void operator()(jwt_builder_t *b) const { jwt_builder_free(b); }
};
struct CheckerFree {
    void operator()(jwt_checker_t *c) const { jwt_checker_free(c); }
};
using Builder = std::unique_ptr<jwt_builder_t, BuilderFree>;
using Checker = std::unique_ptr<jwt_checker_t, CheckerFree>;

// Looks a key up by a kid equal to the algorithm name, the kid make_env gives each entry. RS256
// and PS256 find separate entries holding the same RSA key.
const jwk_item_t *item(jwks_t *set, Alg alg) {
    const jwk_item_t *it = jwks_find_bykid(set, alg_name(alg));
    if (!it) {
        die("key item");
    }
    return it;
}

// Setup-only generation: it aborts with the library's message on failure and returns an owned copy
// after freeing the library's buffer.
std::string generate(jwt_builder_t *b) {
    char *out = jwt_builder_generate(b);
    if (!out) {
        std::fprintf(stderr, "bench: generate: %s\n", jwt_builder_error_msg(b));
        std::abort();
    }
    std::string token(out);
    __jwt_freemem(out);
    return token;
}

// The timed form frees the token at once and reports only whether one was made.
bool quillon_generate(jwt_builder_t *b) {
    char *out = jwt_builder_generate(b);
    __jwt_freemem(out);
    return out != nullptr;
}

bool quillon_verify(jwt_checker_t *c, const std::string &token) {
    return jwt_checker_verify(c, token.c_str()) == 0;
}

// The JSON texts of the header and payload of a compact token.
void split_compact(const std::string &token, std::string *header, std::string *payload) {
    // The header lies before the first dot and the payload between the two dots, both
    // base64url-decoded. For example, in "h.p.s" dot1=1 and dot2=3, giving the decoded "h" and
    // "p".
    size_t dot1 = token.find('.');
    size_t dot2 = token.find('.', dot1 + 1);
    *header = b64url_decoded(token.substr(0, dot1));
    *payload = b64url_decoded(token.substr(dot1 + 1, dot2 - dot1 - 1));
}

Builder compact_builder(Alg alg) {
    Builder b(typical_builder());
    // The typical claims plus the private key whose kid is the algorithm name.
    if (jwt_builder_setkey(b.get(), quillon_alg(alg), item(env().private_set, alg)) != 0) {
        die("builder key");
    }
    return b;
}

Checker compact_checker(Alg alg) {
    Checker c(jwt_checker_new());
    if (!c || jwt_checker_setkey(c.get(), quillon_alg(alg), item(env().public_set, alg)) != 0) {
        die("checker key");
    }
    return c;
}

// The baseline for |alg|, checked against the library both ways: the
// library verifies what the baseline makes, and for deterministic
// algorithms both make the same text.
std::unique_ptr<CompactBaseline> compact_baseline(Alg alg, const std::string &library_token) {
    // Built from the library's own header and payload JSON, so the baseline signs the same bytes.
    std::string header;
    std::string payload;
    split_compact(library_token, &header, &payload);
    auto base = std::make_unique<CompactBaseline>(alg, key_for(alg), header, payload);
    Checker c = compact_checker(alg);
    if (!base->generate() || !quillon_verify(c.get(), base->token()) ||
        !base->verify(library_token)) {
        die("baseline and library disagree");
    }
    // HMAC, RSA PKCS#1 v1.5 and Ed25519 signatures are deterministic, so the same input must give
    // the same token. PS256 and ECDSA use fresh randomness each time, so only the cross-checks
    // above apply to them.
    bool deterministic = alg == Alg::kHS256 || alg == Alg::kRS256 || alg == Alg::kEdDSA;
    if (deterministic && base->token() != library_token) {
        die("baseline token differs from the library's");
    }
    return base;
}

void BM_Generate(benchmark::State &state, Alg alg) {
    Builder b = compact_builder(alg);
    // The one setup token builds the baseline and gives token_bytes; the same builder is then
    // reused every timed call.
    std::string token = generate(b.get());
    auto base = compact_baseline(alg, token);
    run_paired(
        state, [&] { return quillon_generate(b.get()); }, [&] { return base->generate(); });
    report_allocs(state, count_allocs([&] { quillon_generate(b.get()); }),
                  count_allocs([&] { base->generate(); }));
    state.counters["token_bytes"] = static_cast<double>(token.size());
}

void BM_Verify(benchmark::State &state, Alg alg) {
    Builder b = compact_builder(alg);
    std::string token = generate(b.get());
    auto base = compact_baseline(alg, token);
    Checker c = compact_checker(alg);
    // Both sides verify the same library token on every call.
    run_paired(
        state, [&] { return quillon_verify(c.get(), token); }, [&] { return base->verify(token); });
    report_allocs(state, count_allocs([&] { (void)quillon_verify(c.get(), token); }),
                  count_allocs([&] { base->verify(token); }));
    std::string header;
    std::string payload;
    split_compact(token, &header, &payload);
    // claims_bytes is the decoded payload length, the JSON text that verification yields.
    state.counters["claims_bytes"] = static_cast<double>(payload.size());
}

// ---------------------------------------------------------------------------
// Generation with fresh claims for each token
// ---------------------------------------------------------------------------

constexpr size_t kFreshClaims = 64;

// The claims an issuing service sets for one token, as JSON text: the
// typical claims with a subject and an identifier of their own.
std::string fresh_claims(size_t i) {
    char text[320];
    // The modulus keeps the sub number below 0xFFFFFFFF, so %08zx prints it in exactly 8 digits.
    // With a 64-bit size_t, jti is always 16 digits, so every text has one length. i=0 gives sub
    // user-00000000-4b8e-… and a jti of sixteen zeros.
    std::snprintf(text, sizeof(text),
                  "{\"sub\":\"user-%08zx-4b8e-4d2a-9e61-0c5d8b7a3f12\",\"jti\":\"%016zx\","
                  "\"iss\":\"https://auth.example.com/\",\"aud\":\"https://api.example.com\","
                  "\"scope\":\"openid profile email read:messages write:messages "
                  "offline_access\"}",
                  i * 2654435761u % 0xFFFFFFFF, i * 0x9E3779B97F4A7C15u);
    return text;
}

// Sets the claims from JSON text with no name and replace set to 1; json must stay alive for the
// call.
bool set_claims_json(jwt_builder_t *b, const std::string &json) {
    jwt_value_t v{};
    v.type = JWT_VALUE_JSON;
    v.json_val = const_cast<char *>(json.c_str());
    v.replace = 1;
    return jwt_builder_claim_set(b, &v) == JWT_VALUE_ERR_NONE;
}

// Per token: the claims set from JSON text over the builder's ("exp" comes
// from its offset), then the token generated; the baseline is handed the
// payload text of each and encodes and signs it.
void BM_GenerateFreshClaims(benchmark::State &state, Alg alg) {
    // No typical claims here: only an exp offset and the key, so every claim but exp comes from
    // the fresh texts.
    Builder b(jwt_builder_new());
    if (!b || jwt_builder_time_offset(b.get(), JWT_CLAIM_EXP, 3600) != 0 ||
        jwt_builder_setkey(b.get(), quillon_alg(alg), item(env().private_set, alg)) != 0) {
        die("builder");
    }
    std::vector<std::string> claims;
    std::vector<std::string> payloads;
    std::string token;
    // Runs each of the 64 texts through the library once, aborting on failure. It keeps the
    // decoded payload of each token, exp included, for the baseline.
    for (size_t i = 0; i < kFreshClaims; i++) {
        claims.push_back(fresh_claims(i));
        if (!set_claims_json(b.get(), claims.back())) {
            die("claims");
        }
        token = generate(b.get());
        std::string header;
        std::string payload;
        split_compact(token, &header, &payload);
        payloads.push_back(payload);
    }
    // Built from the last setup token; compact_baseline also checks it against the library.
    auto base = compact_baseline(alg, token);
    size_t qi = 0;
    size_t bi = 0;
    auto quillon = [&] {
        return set_claims_json(b.get(), claims[qi++ % kFreshClaims]) && quillon_generate(b.get());
    };
    auto baseline = [&] {
        // The baseline is handed a finished payload text, so it only encodes and signs. The
        // library side also sets the claims from JSON every call.
        base->set_payload(payloads[bi++ % kFreshClaims]);
        return base->generate();
    };
    run_paired(state, quillon, baseline);
    report_allocs(state, count_allocs(quillon), count_allocs(baseline));
    // Reports the size of the first payload only.
    state.counters["claims_bytes"] = static_cast<double>(payloads[0].size());
}

// ---------------------------------------------------------------------------
// General JSON serialization, three signatures
// ---------------------------------------------------------------------------

const Alg kGeneralAlgs[] = {Alg::kHS256, Alg::kES256, Alg::kRS256};

// One signature per entry of kGeneralAlgs, each with a protected kid. The value is passed as JSON,
// so it carries its quotes, for example "HS256" with its quotes.
Builder general_builder() {
    Builder b(typical_builder());
    for (Alg alg : kGeneralAlgs) {
        jwt_signature_t *sig =
            jwt_builder_add_signature(b.get(), quillon_alg(alg), item(env().private_set, alg));
        std::string kid = std::string("\"") + alg_name(alg) + "\"";
        if (!sig || jwt_signature_add_protected_json(sig, "kid", kid.c_str()) != 0) {
            die("general builder");
        }
    }
    return b;
}

// The member |name| of the |index|th signature entry, or of the document.
std::string member_text(const std::string &doc, const char *name, size_t index) {
    // Moves to occurrence index+1 of "name":" and returns the text up to the next quote; name
    // protected with index 2 gives the third match. general_baseline pairs match i with
    // kGeneralAlgs[i].
    std::string key = std::string("\"") + name + "\":\"";
    size_t at = 0;
    for (size_t i = 0; i <= index; i++) {
        at = doc.find(key, at);
        if (at == std::string::npos) {
            die("general token member");
        }
        at += key.size();
    }
    return doc.substr(at, doc.find('"', at) - at);
}

// Each entry gets its key and the library's own decoded protected header, so the baseline signs
// the same headers and payload.
std::unique_ptr<GeneralBaseline> general_baseline(const std::string &library_token) {
    std::vector<GeneralEntry> entries;
    for (size_t i = 0; i < 3; i++) {
        Alg alg = kGeneralAlgs[i];
        entries.push_back(
            {alg, &key_for(alg), b64url_decoded(member_text(library_token, "protected", i))});
    }
    std::string payload = b64url_decoded(member_text(library_token, "payload", 0));
    return std::make_unique<GeneralBaseline>(entries, payload);
}

Checker keyring_checker() {
    Checker c(jwt_checker_new());
    // The whole public set serves as a keyring; verified_all still checks each of the three
    // signatures itself.
    if (!c || jwt_checker_setkeyring(c.get(), env().public_set, JWT_SIG_POLICY_ALL) != 0) {
        die("keyring checker");
    }
    return c;
}

// Success needs verify to return 0, exactly three signatures and each one marked verified.
bool verified_all(jwt_checker_t *c, const std::string &token) {
    return quillon_verify(c, token) && jwt_checker_sig_count(c) == 3 &&
           jwt_checker_sig_verified(c, 0) && jwt_checker_sig_verified(c, 1) &&
           jwt_checker_sig_verified(c, 2);
}

void BM_GeneralGenerate(benchmark::State &state) {
    Builder b = general_builder();
    std::string token = generate(b.get());
    auto base = general_baseline(token);
    Checker c = keyring_checker();
    // Before timing, the library must verify all three signatures of the baseline's general token.
    if (!base->generate() || !verified_all(c.get(), base->token())) {
        die("general baseline");
    }
    run_paired(
        state, [&] { return quillon_generate(b.get()); }, [&] { return base->generate(); });
    report_allocs(state, count_allocs([&] { quillon_generate(b.get()); }),
                  count_allocs([&] { base->generate(); }));
    state.counters["token_bytes"] = static_cast<double>(token.size());
}

void BM_GeneralVerify(benchmark::State &state) {
    Builder b = general_builder();
    std::string token = generate(b.get());
    auto base = general_baseline(token);
    Checker c = keyring_checker();
    // locate takes the token once here. The timed baseline call gets no token, while the library
    // side is handed the full token on every call.
    if (!verified_all(c.get(), token) || !base->locate(token) || !base->verify()) {
        die("general verification");
    }
    run_paired(
        state, [&] { return verified_all(c.get(), token); }, [&] { return base->verify(); });
    report_allocs(state, count_allocs([&] { (void)verified_all(c.get(), token); }),
                  count_allocs([&] { base->verify(); }));
}

} // namespace

void register_jws_benchmarks() {
    // Each of the six algorithms gets generate/ALG and verify/ALG; the fresh-claims runs use only
    // three of them.
    const Alg algs[] = {Alg::kHS256, Alg::kRS256, Alg::kPS256,
                        Alg::kES256, Alg::kES384, Alg::kEdDSA};
    for (Alg alg : algs) {
        std::string name = alg_name(alg);
        // UseManualTime makes the library report the time each iteration sets, not the wall time
        // of the loop.
        benchmark::RegisterBenchmark(("generate/" + name).c_str(), BM_Generate, alg)
            ->UseManualTime();
        benchmark::RegisterBenchmark(("verify/" + name).c_str(), BM_Verify, alg)->UseManualTime();
    }
    for (Alg alg : {Alg::kHS256, Alg::kES256, Alg::kEdDSA}) {
        std::string name = alg_name(alg);
        benchmark::RegisterBenchmark(("generate_claims/" + name).c_str(), BM_GenerateFreshClaims,
                                     alg)
            ->UseManualTime();
    }
    benchmark::RegisterBenchmark("general3/generate", BM_GeneralGenerate)->UseManualTime();
    benchmark::RegisterBenchmark("general3/verify_keyring", BM_GeneralVerify)->UseManualTime();
}

} // namespace bench
