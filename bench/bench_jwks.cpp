// bench_jwks.cpp: loading a JWK Set of 1,000 mixed keys and finding keys in
// it by "kid", each against an OpenSSL-only baseline.
#include "harness.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

namespace {

// Entry count of the generated set; BM_JwksLoad dies before timing unless the library reports
// exactly this many items.
constexpr int kKeys = 1000;
// The pool holds kPool rounds of the four public-key types, 16 keys in all. With 200 entries per
// type in the set, each pooled key appears 50 times under different kids.
constexpr int kPool = 4; // distinct keys of each public-key type

// Ends the run on any setup failure, so no benchmark is timed on a fixture that did not load.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "bench: %s\n", what);
    std::abort();
}

// One JWK of the set as the baseline gets it: its members already found.
struct RawJwk {
    KeyKind kind;
    std::string kid;
    // Base64url text: n for RSA, x for EC and Ed25519, k for HMAC; b stays empty where the JWK has
    // no second member.
    std::string a; // n, x or k
    std::string b; // e or y
};

struct JwksData {
    // The whole JWK Set JSON; raw and kids run parallel to its entries, so index i holds the entry
    // whose kid is key-i.
    std::string text;
    std::vector<RawJwk> raw;
    std::vector<std::string> kids;
};

// The member |name| of a flat JWK text (what the baseline is handed).
std::string member(const std::string &jwk, const char *name) {
    // The pattern is the literal "name":" with no space after the colon, so it matches only flat
    // string members. The result runs from there to the next quote. An absent member yields an
    // empty string.
    std::string key = std::string("\"") + name + "\":\"";
    size_t at = jwk.find(key);
    if (at == std::string::npos) {
        return {};
    }
    at += key.size();
    return jwk.substr(at, jwk.find('"', at) - at);
}

// Public RSA, P-256, P-384 and Ed25519 keys and HMAC secrets in turn.
const JwksData &jwks_data() {
    // Built on first call and never freed, so both benchmarks share one set of keys and one text.
    static const JwksData *data = [] {
        auto *d = new JwksData;
        const KeyKind kinds[] = {KeyKind::kRsa2048, KeyKind::kP256, KeyKind::kP384,
                                 KeyKind::kEd25519, KeyKind::kHmac256};
        const char *algs[] = {"RS256", "ES256", "ES384", "EdDSA", "HS256"};
        std::vector<BenchKey> pool;
        // Round i puts RSA, P-256, P-384 and Ed25519 at pool[4i] through pool[4i+3].
        for (int i = 0; i < kPool; i++) {
            for (int k = 0; k < 4; k++) {
                pool.push_back(make_key(kinds[k]));
            }
        }
        d->text = "{\"keys\":[";
        for (int i = 0; i < kKeys; i++) {
            // The kind cycles every five entries. For example, i=7 gives k=2 (P-384, ES384) and
            // pool index (7/5 % 4)*4+2 = 6, the P-384 key of round 1. i=4 gives k=4, an HMAC entry
            // using the secret made in that iteration.
            int k = i % 5;
            char kid[32];
            std::snprintf(kid, sizeof(kid), "key-%04d", i);
            BenchKey secret = make_key(KeyKind::kHmac256);
            const BenchKey &key = k == 4 ? secret : pool[(i / 5 % kPool) * 4 + k];
            // Called with false, as make_env does for the public set, so the raw members are cut
            // from exactly the text the library will parse.
            std::string jwk = jwk_text(key, kid, algs[k], false);
            // A comma goes before every entry but the first.
            d->text += (i ? "," : "") + jwk;
            RawJwk raw{kinds[k], kid, {}, {}};
            // Fills what load_one reads by type: n and e for RSA, k for HMAC, x and y for EC. An
            // Ed25519 JWK carries only x, so its b comes back empty.
            switch (kinds[k]) {
            case KeyKind::kRsa2048:
                raw.a = member(jwk, "n");
                raw.b = member(jwk, "e");
                break;
            case KeyKind::kHmac256:
                raw.a = member(jwk, "k");
                break;
            default:
                raw.a = member(jwk, "x");
                raw.b = member(jwk, "y");
                break;
            }
            d->raw.push_back(raw);
            d->kids.push_back(kid);
        }
        d->text += "]}";
        return d;
    }();
    return *data;
}

// ---------------------------------------------------------------------------
// Baseline: the members decoded and the OpenSSL keys made, no JSON
// ---------------------------------------------------------------------------

class LoadBaseline {
  public:
    // One fromdata context per OpenSSL key type, indexed 0 RSA, 1 EC, 2 ED25519 as load_one passes
    // them. They are made once, so each timed load pays only for building keys.
    LoadBaseline() {
        const char *types[] = {"RSA", "EC", "ED25519"};
        for (int i = 0; i < 3; i++) {
            ctx_[i] = EVP_PKEY_CTX_new_from_name(nullptr, types[i], nullptr);
            if (!ctx_[i] || EVP_PKEY_fromdata_init(ctx_[i]) != 1) {
                die("fromdata context");
            }
        }
    }
    ~LoadBaseline() {
        for (EVP_PKEY_CTX *c : ctx_) {
            EVP_PKEY_CTX_free(c);
        }
    }

    // Loads every key, then frees them all; false when any key fails.
    bool load(const std::vector<RawJwk> &jwks) {
        // After the first failure, ok stays false and the && skips load_one for the rest. Every
        // record is still pushed, so the loop below frees each kid copy.
        bool ok = true;
        for (const RawJwk &jwk : jwks) {
            Loaded l{nullptr, nullptr, 0, strdup(jwk.kid.c_str())};
            ok = ok && l.kid && load_one(jwk, &l);
            loaded_.push_back(l);
        }
        // Freed in a second pass, once all entries exist, so the whole set is held at the same
        // time. Null pkey or secret fields are fine for these free calls.
        for (Loaded &l : loaded_) {
            EVP_PKEY_free(l.pkey);
            OPENSSL_clear_free(l.secret, l.secret_len);
            std::free(l.kid);
        }
        // clear keeps the vector's capacity, so after the first load the vector itself adds no
        // allocations.
        loaded_.clear();
        return ok;
    }

  private:
    struct Loaded {
        EVP_PKEY *pkey;
        unsigned char *secret;
        size_t secret_len;
        char *kid;
    };

    // Decodes base64url into out, which needs room for the result; load_one gives 512 bytes.
    // Callers treat 0 or less as failure.
    static long decode(const std::string &text, unsigned char *out) {
        return b64url_decode(out, text.data(), text.size());
    }

    // Turns the pushed parameters into an array and builds a public-only key with the context at
    // index type. The array is freed here; on success the key is left in l->pkey for load() to
    // free.
    bool fromdata(int type, OSSL_PARAM_BLD *bld, Loaded *l) {
        OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
        bool ok =
            params && EVP_PKEY_fromdata(ctx_[type], &l->pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
        OSSL_PARAM_free(params);
        return ok;
    }

    // HMAC secrets are only copied. RSA builds n and e as BIGNUMs, Ed25519 passes x as the raw
    // public key, and EC joins x and y into one point.
    bool load_one(const RawJwk &jwk, Loaded *l) {
        unsigned char a[512];
        unsigned char b[512];
        long alen = decode(jwk.a, a);
        if (alen <= 0) {
            return false;
        }
        if (jwk.kind == KeyKind::kHmac256) {
            // Allocated through OpenSSL, so the baseline's OpenSSL count includes it; load()
            // releases it with OPENSSL_clear_free.
            l->secret = static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(alen)));
            l->secret_len = static_cast<size_t>(alen);
            std::memcpy(l->secret, a, l->secret_len);
            return true;
        }
        OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
        bool ok = false;
        if (jwk.kind == KeyKind::kRsa2048) {
            long blen = decode(jwk.b, b);
            BIGNUM *n = BN_bin2bn(a, static_cast<int>(alen), nullptr);
            BIGNUM *e = blen > 0 ? BN_bin2bn(b, static_cast<int>(blen), nullptr) : nullptr;
            ok = n && e && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
                 OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 && fromdata(0, bld, l);
            // Both BIGNUMs are freed whether or not the key was built; when e did not decode it is
            // null and ok is false.
            BN_free(n);
            BN_free(e);
        } else if (jwk.kind == KeyKind::kEd25519) {
            ok = OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, a,
                                                  static_cast<size_t>(alen)) == 1 &&
                 fromdata(2, bld, l);
        } else {
            // The uncompressed point; OpenSSL checks that it is on the curve.
            unsigned char point[1 + 2 * 66];
            // The point is 0x04, then x, then y: 32+32 coordinates give 65 bytes for P-256 and
            // 48+48 give 97 for P-384, within the 133-byte buffer. ok also requires y to be the
            // same length as x.
            point[0] = 4;
            long blen = decode(jwk.b, b);
            std::memcpy(point + 1, a, static_cast<size_t>(alen));
            std::memcpy(point + 1 + alen, b, static_cast<size_t>(blen > 0 ? blen : 0));
            const char *group = jwk.kind == KeyKind::kP256 ? "prime256v1" : "secp384r1";
            ok = blen == alen &&
                 OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
                 OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point,
                                                  static_cast<size_t>(1 + 2 * alen)) == 1 &&
                 fromdata(1, bld, l);
        }
        OSSL_PARAM_BLD_free(bld);
        return ok;
    }

    EVP_PKEY_CTX *ctx_[3] = {};
    std::vector<Loaded> loaded_;
};

// One full parse of the set, then free; true only when a set came back and jwks_error_any gives
// zero.
bool quillon_load(const std::string &text) {
    jwks_t *set = jwks_create_strn(text.data(), text.size());
    bool ok = set && jwks_error_any(set) == 0;
    jwks_free(set);
    return ok;
}

void BM_JwksLoad(benchmark::State &state) {
    const JwksData &data = jwks_data();
    LoadBaseline base;
    jwks_t *set = jwks_create_strn(data.text.data(), data.text.size());
    if (!set || jwks_error_any(set) || jwks_item_count(set) != kKeys) {
        die("loading the key set");
    }
    // Checking outside the timed part that the text parses with no error and exactly kKeys items.
    jwks_free(set);
    run_paired(
        state, [&] { return quillon_load(data.text); }, [&] { return base.load(data.raw); });
    report_allocs(state, count_allocs([&] { quillon_load(data.text); }),
                  count_allocs([&] { base.load(data.raw); }));
    // set_bytes is the length of the JSON text both sides are handed.
    state.counters["set_bytes"] = static_cast<double>(data.text.size());
}

// Every kid in a fixed scattered order, so that lookups land all over the set.
std::vector<const char *> lookup_order(const std::vector<std::string> &kids) {
    std::vector<const char *> order;
    for (size_t i = 0; i < kids.size(); i++) {
        // 617 shares no factor with 1000, so the stride visits every kid exactly once. i=1 gives
        // key-0617, i=2 gives key-0234, i=3 gives key-0851.
        order.push_back(kids[(i * 617) % kids.size()].c_str());
    }
    return order;
}

void BM_JwksFindByKid(benchmark::State &state) {
    const JwksData &data = jwks_data();
    jwks_t *set = jwks_create_strn(data.text.data(), data.text.size());
    if (!set || jwks_error_any(set)) {
        die("loading the key set");
    }
    std::vector<const char *> order = lookup_order(data.kids);
    // The baseline: the kids in one array, scanned in order.
    std::vector<const char *> kids;
    for (const std::string &kid : data.kids) {
        kids.push_back(kid.c_str());
    }
    // Separate cursors, so each side walks the same order however many times it is called.
    size_t qi = 0;
    size_t bi = 0;
    auto quillon = [&] {
        const char *kid = order[qi++ % order.size()];
        const jwk_item_t *found = jwks_find_bykid(set, kid);
        // Success needs a non-null item whose own kid equals the one asked for.
        return found && std::strcmp(jwks_item_kid(found), kid) == 0;
    };
    auto baseline = [&] {
        const char *kid = order[bi++ % order.size()];
        // Linear scan: a kid at index j costs j+1 comparisons, about 500 on average over one pass
        // of the order.
        for (const char *k : kids) {
            if (std::strcmp(k, kid) == 0) {
                benchmark::DoNotOptimize(k);
                return true;
            }
        }
        return false;
    };
    run_paired(state, quillon, baseline);
    report_allocs(state, count_allocs(quillon), count_allocs(baseline));
    // Freed only after count_allocs, which still calls the quillon lambda against set.
    jwks_free(set);
}

} // namespace

void register_jwks_benchmarks() {
    benchmark::RegisterBenchmark("jwks1000/load", BM_JwksLoad)->UseManualTime();
    benchmark::RegisterBenchmark("jwks1000/find_bykid", BM_JwksFindByKid)->UseManualTime();
}

} // namespace bench
