// The crypto-operations table and the choice of backend.
#include "helpers.h"
#include "jwt-private.h"

#include <cstdio>

TEST(CryptoOps, SelectionByNameAndProvider) {
    EXPECT_STREQ(jwt_get_crypto_ops(), "openssl");
    EXPECT_EQ(jwt_get_crypto_ops_t(), JWK_PROVIDER_OPENSSL);
    EXPECT_EQ(jwt_crypto_ops_supports_jwk(), 1);
    // Names match case-sensitively: "OpenSSL" is refused, as are null, the raw provider and 0. The
    // last check shows that none of the refusals changed the selected table.
    EXPECT_EQ(jwt_set_crypto_ops("openssl"), 0);
    EXPECT_EQ(jwt_set_crypto_ops("OpenSSL"), 1);
    EXPECT_EQ(jwt_set_crypto_ops(nullptr), 1);
    EXPECT_EQ(jwt_set_crypto_ops_t(JWK_PROVIDER_OPENSSL), 0);
    EXPECT_EQ(jwt_set_crypto_ops_t(JWK_PROVIDER_RAW), 1);
    EXPECT_EQ(jwt_set_crypto_ops_t(0), 1);
    EXPECT_EQ(jwt_ops, &jwt_openssl_ops);
}

TEST(CryptoOps, TableOfAnItem) {
    jwk_item_t item{};
    // A null item and items with the raw or no provider use the currently selected table. An
    // OpenSSL item gets that backend's table directly, and provider value 2 gets null.
    EXPECT_EQ(jwt_item_ops(nullptr), jwt_ops);
    item.provider = JWK_PROVIDER_RAW;
    EXPECT_EQ(jwt_item_ops(&item), jwt_ops);
    item.provider = JWK_PROVIDER_NONE;
    EXPECT_EQ(jwt_item_ops(&item), jwt_ops);
    item.provider = JWK_PROVIDER_OPENSSL;
    EXPECT_EQ(jwt_item_ops(&item), &jwt_openssl_ops);
    item.provider = 2;
    EXPECT_EQ(jwt_item_ops(&item), nullptr);
}

namespace {
// Runs the probe program (linked to the shared library) with JWT_CRYPTO set,
// returning what it printed on both streams.
std::string run_probe(const char *env) {
    // With no value the variable is removed using env -u, so the unset case differs from the empty
    // one tested below.
    std::string cmd = env ? std::string("JWT_CRYPTO='") + env + "' " : std::string("env -u JWT_CRYPTO ");
    // 2>&1 merges stderr into the captured text, so the fallback warning is compared along with
    // the output.
    cmd += std::string(QUILLON_BINARY_DIR) + "/tests/crypto-ops-probe 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return "<popen failed>";
    }
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) {
        out += buf;
    }
    // A zero status from pclose means the probe exited with status 0.
    EXPECT_EQ(pclose(p), 0);
    return out;
}
} // namespace

TEST(CryptoOps, LoadTimeSelectionFromTheEnvironment) {
    EXPECT_EQ(run_probe(nullptr), "openssl\n");
    EXPECT_EQ(run_probe(""), "openssl\n");
    EXPECT_EQ(run_probe("openssl"), "openssl\n");
    // An unknown name prints a warning and falls back to OpenSSL. An empty value selects OpenSSL
    // without a warning.
    EXPECT_EQ(run_probe("nosuch"),
              "Quillon: No such crypto ops [nosuch], falling back to [openssl]\nopenssl\n");
}
