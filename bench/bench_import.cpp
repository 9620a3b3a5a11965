// bench_import.cpp: importing a PEM private key into a new key set
// (jwks_create_fromkey), P-256 and RSA-2048, against an OpenSSL-only
// baseline that reads the key and writes its JWK members' base64url texts.
#include "harness.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

namespace {

// Setup failures abort rather than letting a benchmark run on bad state.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "bench: %s\n", what);
    std::abort();
}

// Writes the key as unencrypted PKCS#8 PEM (no cipher, no password) into a memory BIO.
std::string private_pem(const BenchKey &key) {
    BIO *bio = BIO_new(BIO_s_mem());
    char *data = nullptr;
    if (!bio ||
        PEM_write_bio_PrivateKey(bio, key.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        die("PEM");
    }
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied before the BIO is
    // freed.
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    return pem;
}

// One JWK member: its name, the OpenSSL parameter it is read from, and its encoded width.
struct Member {
    const char *name;
    const char *param;
    size_t width; // fixed width of an EC member, 0 for the minimal length
};

// The eight members of an RSA private JWK, each at its minimal length.
const Member kRsaMembers[] = {
    {"n", OSSL_PKEY_PARAM_RSA_N, 0},          {"e", OSSL_PKEY_PARAM_RSA_E, 0},
    {"d", OSSL_PKEY_PARAM_RSA_D, 0},          {"p", OSSL_PKEY_PARAM_RSA_FACTOR1, 0},
    {"q", OSSL_PKEY_PARAM_RSA_FACTOR2, 0},    {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1, 0},
    {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2, 0}, {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 0},
};
// P-256 coordinates and the private scalar, each fixed at 32 bytes.
const Member kP256Members[] = {
    {"x", OSSL_PKEY_PARAM_EC_PUB_X, 32},
    {"y", OSSL_PKEY_PARAM_EC_PUB_Y, 32},
    {"d", OSSL_PKEY_PARAM_PRIV_KEY, 32},
};

// The baseline: the key read from its PEM text, then each JWK member's
// base64url text written into one buffer ("name" NUL text NUL ...), and the
// key freed. No JSON.
class ImportBaseline {
  public:
    ImportBaseline(const std::string &pem, const Member *members, size_t count)
        : pem_(pem), members_(members), count_(count), out_(4096) {}

    // This is the timed side: parse the PEM, then export each member, stopping at the first
    // failure. It returns false if parsing or any member fails.
    bool import() {
        BIO *bio = BIO_new_mem_buf(pem_.data(), static_cast<int>(pem_.size()));
        EVP_PKEY *pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
        // Once the key has been read, the BIO is no longer needed.
        BIO_free(bio);
        bool ok = pkey != nullptr;
        char *o = out_.data();
        for (size_t i = 0; ok && i < count_; i++) {
            const Member &m = members_[i];
            BIGNUM *bn = nullptr;
            unsigned char bytes[512];
            ok = EVP_PKEY_get_bn_param(pkey, m.param, &bn) == 1;
            // EC members are padded to their fixed width, so 32 bytes always become 43 characters;
            // the others use BN_num_bytes, the minimal length.
            int len = ok ? (m.width ? static_cast<int>(m.width) : BN_num_bytes(bn)) : 0;
            ok = ok && BN_bn2binpad(bn, bytes, len) == len;
            // BN_clear_free wipes the number before freeing it, since private members pass through
            // here.
            BN_clear_free(bn);
            size_t name_len = std::strlen(m.name) + 1;
            // The layout is name NUL text NUL, which members() parses back.
            std::memcpy(o, m.name, name_len);
            o += name_len;
            o += b64url_encode(o, bytes, static_cast<size_t>(len));
            *o++ = '\0';
            // bytes held key material and is wiped after each member.
            OPENSSL_cleanse(bytes, sizeof(bytes));
        }
        // len_ bounds how far members() may read.
        len_ = static_cast<size_t>(o - out_.data());
        EVP_PKEY_free(pkey);
        return ok;
    }

    // The members written by the last import, as "name":"text" pairs.
    std::vector<std::string> members() const {
        // Walks the NUL-separated pairs and rebuilds each one as "name":"text" so it can be
        // searched for in the library's export.
        std::vector<std::string> out;
        for (const char *p = out_.data(); p < out_.data() + len_;) {
            std::string name = p;
            p += name.size() + 1;
            std::string text = p;
            p += text.size() + 1;
            out.push_back("\"" + name + "\":\"" + text + "\"");
        }
        return out;
    }

  private:
    std::string pem_;
    const Member *members_;
    size_t count_;
    std::vector<char> out_;
    size_t len_ = 0;
};

bool quillon_import(const std::string &pem) {
    // The timed library side: import into a new set, require no error and exactly one item, then
    // free the set.
    jwks_t *set = jwks_create_fromkey(pem.data(), pem.size(), 0);
    bool ok = set && jwks_error_any(set) == 0 && jwks_item_count(set) == 1;
    jwks_free(set);
    return ok;
}

// Both read the same members: every text the baseline wrote is in the
// library's export of the key.
void check_import(const std::string &pem, ImportBaseline *base) {
    // Runs once, before timing, and aborts on any mismatch.
    jwks_t *set = jwks_create_fromkey(pem.data(), pem.size(), 0);
    const jwk_item_t *item = set ? jwks_item_get(set, 0) : nullptr;
    char *exported = item && !jwks_item_error(item) ? jwks_item_export(item, 1) : nullptr;
    if (!exported || !base->import()) {
        die("key import");
    }
    std::string text(exported);
    __jwt_freemem(exported);
    jwks_free(set);
    std::string compact;
    // Spaces and newlines are removed from the export before the compact pairs are searched for in
    // it.
    for (char ch : text) {
        if (ch != ' ' && ch != '\n') {
            compact += ch;
        }
    }
    // Every pair the baseline wrote must appear in the export; a missing member or a different
    // encoding aborts.
    for (const std::string &m : base->members()) {
        if (compact.find(m) == std::string::npos) {
            die("the library and the baseline read different members");
        }
    }
}

void BM_ImportPem(benchmark::State &state, KeyKind kind) {
    const BenchKey &key = kind == KeyKind::kP256 ? env().p256 : env().rsa;
    std::string pem = private_pem(key);
    ImportBaseline base(pem, kind == KeyKind::kP256 ? kP256Members : kRsaMembers,
                        kind == KeyKind::kP256 ? std::size(kP256Members) : std::size(kRsaMembers));
    check_import(pem, &base);
    // Both sides return bool, and run_paired times them together.
    run_paired(
        state, [&] { return quillon_import(pem); }, [&] { return base.import(); });
    // One call of each side is run under the allocation counter, and both counts are reported.
    report_allocs(state, count_allocs([&] { quillon_import(pem); }),
                  count_allocs([&] { base.import(); }));
    state.counters["pem_bytes"] = static_cast<double>(pem.size());
}

} // namespace

// UseManualTime makes Google Benchmark report the iteration times the benchmark sets itself
// instead of its own wall clock.
void register_import_benchmarks() {
    benchmark::RegisterBenchmark("import/pem/P-256", BM_ImportPem, KeyKind::kP256)->UseManualTime();
    benchmark::RegisterBenchmark("import/pem/RSA-2048", BM_ImportPem, KeyKind::kRsa2048)
        ->UseManualTime();
}

} // namespace bench
