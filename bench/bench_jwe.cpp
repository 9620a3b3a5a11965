// bench_jwe.cpp: encrypting and decrypting JWE tokens, compact for one
// recipient of each key management algorithm and the general JSON
// serialization with three recipients, each against its OpenSSL-only
// baseline.
#include "harness.h"
#include "jwe_baseline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

namespace {

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "bench: %s\n", what);
    std::abort();
}

// Deleters so builders and checkers are released through the library's free functions when they go
// out of scope.
struct JweBuilderFree {
    void operator()(jwe_builder_t *b) const { jwe_builder_free(b); }
};
struct JweCheckerFree {
    void operator()(jwe_checker_t *c) const { jwe_checker_free(c); }
};
using JweBuilder = std::unique_ptr<jwe_builder_t, JweBuilderFree>;
using JweChecker = std::unique_ptr<jwe_checker_t, JweCheckerFree>;

// resize keeps the leading bytes of the generated secret and zero-fills any extension, giving a
// key of exactly len bytes.
BenchKey oct_key(size_t len) {
    BenchKey key = make_key(KeyKind::kHmac256);
    key.secret.resize(len);
    return key;
}

// The JWE keys: "oct" keys of their own, the RSA and P-256 keys of the JWS
// benchmarks. Each JWK names its algorithm; kid = the algorithm's name.
struct JweKeys {
    // Members initialise in declaration order, before the constructor body that reads them.
    BenchKey dir128 = oct_key(16);
    BenchKey dir256 = oct_key(32);
    BenchKey kw128 = oct_key(16);
    jwks_t *private_set = nullptr;
    jwks_t *public_set = nullptr;

    // Builds a private and a public key set from the same five JWKs: builders take items from the
    // public set and checkers from the private one.
    JweKeys() {
        const struct {
            const BenchKey *key;
            const char *kid;
            const char *alg;
        } jwks[] = {{&dir128, "dir128", "dir"},
                    {&dir256, "dir256", "dir"},
                    {&kw128, "A128KW", "A128KW"},
                    {&env().rsa, "RSA-OAEP-256", "RSA-OAEP-256"},
                    {&env().p256, "ECDH-ES+A128KW", "ECDH-ES+A128KW"}};
        for (bool priv : {true, false}) {
            std::string text = "{\"keys\":[";
            for (const auto &j : jwks) {
                // Entries are matched by key pointer, and each entry has its own key, so only the
                // first omits the leading comma.
                text += (j.key == jwks[0].key ? "" : ",") + jwk_text(*j.key, j.kid, j.alg, priv);
            }
            text += "]}";
            jwks_t *set = jwks_create_strn(text.data(), text.size());
            if (!set || jwks_error_any(set)) {
                die("loading the JWE keys");
            }
            (priv ? private_set : public_set) = set;
        }
    }
};

// Created on the first call and never freed, so the sets stay valid for every benchmark; a
// function-local static is initialised once even with concurrent first calls.
const JweKeys &jwe_keys() {
    static const JweKeys *keys = new JweKeys;
    return *keys;
}

struct Case {
    const char *name;
    KeyAlg alg;
    Enc enc;
    const char *kid;
    size_t plaintext;
};

// kid selects the JWK in both sets, and the last field is the plaintext size in bytes.
const Case kCases[] = {
    {"dir+A128GCM", KeyAlg::kDir, Enc::kA128GCM, "dir128", 1024},
    {"A128KW+A128GCM", KeyAlg::kA128KW, Enc::kA128GCM, "A128KW", 1024},
    {"RSA-OAEP-256+A256GCM", KeyAlg::kRsaOaep256, Enc::kA256GCM, "RSA-OAEP-256", 1024},
    {"ECDH-ES+A128KW+A128GCM/P-256", KeyAlg::kEcdhEsA128KW, Enc::kA128GCM, "ECDH-ES+A128KW", 1024},
    {"dir+A256GCM/1MiB", KeyAlg::kDir, Enc::kA256GCM, "dir256", 1 << 20},
    {"A128KW+A128CBC-HS256", KeyAlg::kA128KW, Enc::kA128CBC_HS256, "A128KW", 1024},
};

// With dir the key is the content key itself, so A256GCM needs the 32-byte key and A128GCM the
// 16-byte one.
const BenchKey &bench_key(KeyAlg alg, Enc enc) {
    const JweKeys &k = jwe_keys();
    switch (alg) {
    case KeyAlg::kDir:
        return enc == Enc::kA256GCM ? k.dir256 : k.dir128;
    case KeyAlg::kA128KW:
        return k.kw128;
    case KeyAlg::kRsaOaep256:
        return env().rsa;
    case KeyAlg::kEcdhEsA128KW:
        return env().p256;
    }
    // Reached only for a value outside the enumerators; die does not return.
    die("key");
}

const jwk_item_t *jwe_item(bool priv, const char *kid) {
    const JweKeys &k = jwe_keys();
    // The public set serves builders and the private set serves checkers.
    const jwk_item_t *it = jwks_find_bykid(priv ? k.private_set : k.public_set, kid);
    if (!it) {
        die("JWE key item");
    }
    return it;
}

// The library's identifiers are looked up by the same names the baseline uses.
jwe_alg_t lib_alg(KeyAlg alg) {
    return jwe_str_alg(key_alg_name(alg));
}
jwe_enc_t lib_enc(Enc enc) {
    return jwe_str_enc(enc_name(enc));
}

// Printable bytes, as a token's content typically is.
std::vector<unsigned char> plaintext_of(size_t len) {
    // The letters cycle through all 26 because 7 and 26 share no factor: i = 0, 1, 2 give 'a',
    // 'h', 'o'.
    std::vector<unsigned char> p(len);
    for (size_t i = 0; i < len; i++) {
        p[i] = static_cast<unsigned char>('a' + (i * 7) % 26);
    }
    return p;
}

JweBuilder builder_for(const Case &c) {
    JweBuilder b(jwe_builder_new());
    if (!b ||
        jwe_builder_setkey(b.get(), lib_alg(c.alg), lib_enc(c.enc), jwe_item(false, c.kid)) != 0) {
        die("JWE builder");
    }
    return b;
}

JweChecker checker_for(jwe_alg_t alg, jwe_enc_t enc, const char *kid) {
    JweChecker ch(jwe_checker_new());
    // The checker decrypts, so it gets the private item.
    if (!ch || jwe_checker_setkey(ch.get(), alg, enc, jwe_item(true, kid)) != 0) {
        die("JWE checker");
    }
    return ch;
}

std::string encrypt(jwe_builder_t *b, const std::vector<unsigned char> &plaintext) {
    // Used outside the timing; aborts with the library's error message.
    char *out = jwe_builder_generate(b, plaintext.data(), plaintext.size());
    if (!out) {
        std::fprintf(stderr, "bench: JWE generate: %s\n", jwe_builder_error_msg(b));
        std::abort();
    }
    std::string token(out);
    __jwt_freemem(out);
    return token;
}

bool quillon_encrypt(jwe_builder_t *b, const std::vector<unsigned char> &plaintext) {
    // The timed encryption: the token is released at once and only success is reported.
    char *out = jwe_builder_generate(b, plaintext.data(), plaintext.size());
    __jwt_freemem(out);
    return out != nullptr;
}

// Decrypts with the compact reader (|all| false) or the reader of every
// serialization; true when the content is |plaintext|'s length (it is
// compared in full before timing).
bool quillon_decrypt(jwe_checker_t *c, const std::string &token, size_t expect, bool all,
                     std::vector<unsigned char> *copy = nullptr) {
    size_t len = 0;
    char *out = all ? jwe_checker_decrypt_all(c, token.c_str(), &len)
                    : jwe_checker_decrypt(c, token.c_str(), &len);
    // Each timed call checks only the length; cross_check compares the content in full once before
    // timing.
    bool ok = out && len == expect;
    if (ok && copy) {
        copy->assign(out, out + len);
    }
    __jwt_freemem(out);
    return ok;
}

bool same_content(const unsigned char *p, size_t len, const std::vector<unsigned char> &want) {
    return len == want.size() && std::memcmp(p, want.data(), len) == 0;
}

// The library opens what the baseline made, and the baseline what the
// library made, to the same content.
void cross_check(jwe_checker_t *c, bool all, const std::string &base_token,
                 const std::function<bool()> &base_open, const JweBaseline &base,
                 const std::vector<unsigned char> &plaintext) {
    std::vector<unsigned char> opened;
    // The library must open the baseline's token to exactly the plaintext.
    if (!quillon_decrypt(c, base_token, plaintext.size(), all, &opened) || opened != plaintext) {
        std::fprintf(stderr, "bench: the library does not open the baseline's token: %s\n",
                     jwe_checker_error_msg(c));
        std::abort();
    }
    // base_open runs the baseline on the library's token, and its plaintext buffer must then
    // match.
    if (!base_open() || !same_content(base.plaintext(), base.plaintext_len(), plaintext)) {
        die("the baseline does not open the library's token");
    }
}

// One case's builder, checker, baseline and library token, the baseline
// and the library checked against each other both ways.
struct CompactCase {
    std::vector<unsigned char> plaintext;
    JweBuilder builder;
    JweChecker checker;
    JweBaseline base;
    std::string token;

    // Members initialise in declaration order, so plaintext and builder exist before token is
    // encrypted from them.
    explicit CompactCase(const Case &c)
        : plaintext(plaintext_of(c.plaintext)), builder(builder_for(c)),
          checker(checker_for(lib_alg(c.alg), lib_enc(c.enc), c.kid)),
          base(c.enc, {{c.alg, &bench_key(c.alg, c.enc)}}, c.plaintext),
          token(encrypt(builder.get(), plaintext)) {
        // The baseline's own token must exist before cross_check hands it to the library.
        if (!base.encrypt_compact(plaintext.data(), plaintext.size())) {
            die("baseline encryption");
        }
        cross_check(
            checker.get(), false, base.token(), [&] { return base.decrypt_compact(token); }, base,
            plaintext);
    }
};

void BM_Encrypt(benchmark::State &state, const Case &c) {
    CompactCase k(c);
    // Each call produces a fresh token on both sides.
    auto quillon = [&] { return quillon_encrypt(k.builder.get(), k.plaintext); };
    auto baseline = [&] { return k.base.encrypt_compact(k.plaintext.data(), k.plaintext.size()); };
    run_paired(state, quillon, baseline);
    report_allocs(state, count_allocs(quillon), count_allocs(baseline));
    state.counters["token_bytes"] = static_cast<double>(k.token.size());
}

void BM_Decrypt(benchmark::State &state, const Case &c) {
    CompactCase k(c);
    // Both sides decrypt the library token made at setup.
    size_t n = k.plaintext.size();
    auto quillon = [&] { return quillon_decrypt(k.checker.get(), k.token, n, false); };
    auto baseline = [&] { return k.base.decrypt_compact(k.token); };
    run_paired(state, quillon, baseline);
    report_allocs(state, count_allocs(quillon), count_allocs(baseline));
    state.counters["token_bytes"] = static_cast<double>(k.token.size());
}

// ---------------------------------------------------------------------------
// General JSON serialization, three recipients
// ---------------------------------------------------------------------------

const Case kGeneral[] = {
    {"A128KW", KeyAlg::kA128KW, Enc::kA128GCM, "A128KW", 1024},
    {"RSA-OAEP-256", KeyAlg::kRsaOaep256, Enc::kA128GCM, "RSA-OAEP-256", 1024},
    {"ECDH-ES+A128KW", KeyAlg::kEcdhEsA128KW, Enc::kA128GCM, "ECDH-ES+A128KW", 1024},
};

JweBuilder general_builder() {
    // The first recipient comes from builder_for with the case's content encryption; the other two
    // add only their key algorithm and key. A zero return from add_recipient means failure.
    JweBuilder b = builder_for(kGeneral[0]);
    for (size_t i = 1; i < 3; i++) {
        const Case &c = kGeneral[i];
        if (!jwe_builder_add_recipient(b.get(), lib_alg(c.alg), jwe_item(false, c.kid))) {
            die("JWE general builder");
        }
    }
    return b;
}

std::unique_ptr<JweBaseline> general_baseline() {
    // Recipients are listed in the same order as the library builder's.
    std::vector<JweBaseline::Recipient> recipients;
    for (const Case &c : kGeneral) {
        recipients.push_back({c.alg, &bench_key(c.alg, c.enc)});
    }
    return std::make_unique<JweBaseline>(Enc::kA128GCM, recipients, 1024);
}

// The three-recipient builder, baseline and library token; every recipient
// of each token opens it, the library's checkers and the baseline's keys
// alike, and the baseline is left located at the last recipient of the
// library's token.
struct GeneralCase {
    // Default member initialisers run in order: plaintext, builder, base, then token.
    std::vector<unsigned char> plaintext = plaintext_of(1024);
    JweBuilder builder = general_builder();
    std::unique_ptr<JweBaseline> base = general_baseline();
    std::string token = encrypt(builder.get(), plaintext);

    GeneralCase() {
        if (!base->encrypt_general(plaintext.data(), plaintext.size())) {
            die("baseline general encryption");
        }
        // Copied so the text stays fixed while base is used below.
        std::string base_token = base->token();
        for (size_t i = 0; i < 3; i++) {
            const Case &c = kGeneral[i];
            JweChecker ch = checker_for(lib_alg(c.alg), lib_enc(c.enc), c.kid);
            // Each recipient's checker opens the baseline's token with the reader of every
            // serialization, and the baseline opens the library's token as recipient i. The last
            // pass uses i = 2, which leaves base located at the last recipient.
            cross_check(
                ch.get(), true, base_token,
                [&] { return base->locate(token, i) && base->decrypt_located(); }, *base,
                plaintext);
        }
    }
};

void BM_GeneralEncrypt(benchmark::State &state) {
    GeneralCase k;
    auto quillon = [&] { return quillon_encrypt(k.builder.get(), k.plaintext); };
    auto baseline = [&] { return k.base->encrypt_general(k.plaintext.data(), k.plaintext.size()); };
    run_paired(state, quillon, baseline);
    report_allocs(state, count_allocs(quillon), count_allocs(baseline));
    state.counters["token_bytes"] = static_cast<double>(k.token.size());
}

void BM_GeneralDecryptLast(benchmark::State &state) {
    GeneralCase k;
    // The library's checker finds its own recipient in the token, while the baseline was located
    // at setup, so only its decryption is timed.
    const Case &last = kGeneral[2];
    JweChecker ch = checker_for(lib_alg(last.alg), lib_enc(last.enc), last.kid);
    size_t n = k.plaintext.size();
    auto quillon = [&] { return quillon_decrypt(ch.get(), k.token, n, true); };
    auto baseline = [&] { return k.base->decrypt_located(); };
    run_paired(state, quillon, baseline);
    report_allocs(state, count_allocs(quillon), count_allocs(baseline));
    state.counters["token_bytes"] = static_cast<double>(k.token.size());
}

} // namespace

void register_jwe_benchmarks() {
    // Each case is registered twice, with names such as "jwe/dir+A128GCM/encrypt".
    for (const Case &c : kCases) {
        std::string name = std::string("jwe/") + c.name;
        benchmark::RegisterBenchmark((name + "/encrypt").c_str(), BM_Encrypt, c)->UseManualTime();
        benchmark::RegisterBenchmark((name + "/decrypt").c_str(), BM_Decrypt, c)->UseManualTime();
    }
    benchmark::RegisterBenchmark("jwe/general3/encrypt", BM_GeneralEncrypt)->UseManualTime();
    benchmark::RegisterBenchmark("jwe/general3/decrypt_last", BM_GeneralDecryptLast)
        ->UseManualTime();
}

} // namespace bench
