// The contexts the JWE backend keeps between calls (key-wrap contexts of an
// "oct" key, RSA-OAEP contexts of an RSA key, key-generation contexts and
// EC groups per curve) and its shortcuts (an ephemeral key's coordinates
// read from its encoded point, a sender's point handed to OpenSSL as it is),
// each against the general path it replaces.
#include "jwe_fixtures.h"
#include "openssl/jwk-members.h"

#include <atomic>
#include <thread>

using namespace qtest;

namespace {

const jwt_crypto_ops_t &ops = jwt_openssl_ops;

Bytes oct_bytes(const jwk_item_t *key) {
    const unsigned char *bytes = nullptr;
    size_t len = 0;
    EXPECT_EQ(jwks_item_key_oct(key, &bytes, &len), 0);
    return Bytes(bytes, bytes + len);
}

Bytes wrap_item(const jwk_item_t *key, const Bytes &cek) {
    Out out;
    EXPECT_EQ(ops.wrap_aes_kw(key, cek.data(), cek.size(), &out.data, &out.len), 0);
    return out.bytes();
}

// The unwrapped key, or "refused".
std::string unwrap_item(const jwk_item_t *key, const Bytes &wrapped) {
    Out out;
    if (ops.unwrap_aes_kw(key, wrapped.data(), wrapped.size(), &out.data, &out.len) != 0) {
        return "refused";
    }
    return to_b64(out.bytes());
}

// The public coordinates as OpenSSL gives them one big number at a time.
std::pair<Bytes, Bytes> coordinates_one_by_one(const EVP_PKEY *pkey, size_t width) {
    quillon::SecretBuf x;
    quillon::SecretBuf y;
    EXPECT_TRUE(quillon::ossl::bn_param_bytes(pkey, OSSL_PKEY_PARAM_EC_PUB_X, width, &x));
    EXPECT_TRUE(quillon::ossl::bn_param_bytes(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, width, &y));
    return {Bytes(x.data(), x.data() + x.size()), Bytes(y.data(), y.data() + y.size())};
}

} // namespace

// A kept key-wrap context wraps as a fresh one does (RFC 3394 is
// deterministic), and survives a refused unwrap.
TEST(Prepared, KeyWrapContextsOfAnOctKey) {
    Jwks keys = load_jwks("jwe/keys.json");
    for (const char *kid : {"oct16", "oct24", "oct32"}) {
        SCOPED_TRACE(kid);
        const jwk_item_t *key = jwks_find_bykid(keys.get(), kid);
        Bytes kek = oct_bytes(key);
        for (int round = 0; round < 3; round++) {
            Bytes cek(16 + 8 * round, static_cast<unsigned char>(0x30 + round));
            Out fresh;
            ASSERT_EQ(ops.wrap_aes_kw_raw(kek.data(), kek.size(), cek.data(), cek.size(),
                                          &fresh.data, &fresh.len),
                      0);
            Bytes wrapped = wrap_item(key, cek);
            EXPECT_EQ(wrapped, fresh.bytes());
            Bytes damaged = wrapped;
            damaged[3] ^= 1;
            EXPECT_EQ(unwrap_item(key, damaged), "refused");
            EXPECT_EQ(unwrap_item(key, wrapped), to_b64(cek));
        }
    }
}

// Many threads wrapping, unwrapping, encrypting with RSA-OAEP, agreeing keys
// on the same items and loading EC keys: each call takes a kept context or
// makes its own, and every result is right.
TEST(Prepared, ThreadsShareTheKeptContexts) {
    Jwks keys = load_jwks("jwe/keys.json");
    const jwk_item_t *oct = jwks_find_bykid(keys.get(), "oct16");
    const jwk_item_t *rsa = jwks_find_bykid(keys.get(), "rsa");
    const jwk_item_t *p256 = jwks_find_bykid(keys.get(), "p256");
    const Bytes cek(16, 0x42);
    const std::string p256_jwk = jwe_key("p256");
    std::atomic<int> failures{0};
    auto work = [&] {
        for (int i = 0; i < 40; i++) {
            failures += unwrap_item(oct, wrap_item(oct, cek)) != to_b64(cek);
            jwe_alg_t alg = i % 2 ? JWE_ALG_RSA_OAEP : JWE_ALG_RSA_OAEP_256;
            Out sealed;
            Out opened;
            failures += ops.encrypt_cek_rsa(alg, rsa, cek.data(), cek.size(), &sealed.data,
                                            &sealed.len) != 0 ||
                        ops.decrypt_cek_rsa(alg, rsa, sealed.data, sealed.len, &opened.data,
                                            &opened.len) != 0 ||
                        opened.bytes() != cek;
            if (i % 8 == 0) {
                // Loading an EC key checks its point on the curve's shared group.
                Jwks loaded(jwks_create(p256_jwk.c_str()));
                failures += !loaded || jwks_error_any(loaded.get()) != 0;
                Json header = parse("{}");
                Out sent;
                Out received;
                failures += ops.ecdh_derive(JWE_ALG_ECDH_ES_A128KW, JWE_ENC_A128GCM, p256, 1,
                                            header.get(), &sent.data, &sent.len) != 0 ||
                            ops.ecdh_derive(JWE_ALG_ECDH_ES_A128KW, JWE_ENC_A128GCM, p256, 0,
                                            header.get(), &received.data, &received.len) != 0 ||
                            sent.bytes() != received.bytes();
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back(work);
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// New keys from the kept key-generation context of each curve are new
// every time and on the right curve, and their coordinates read from the
// encoded point are those OpenSSL gives one at a time.
TEST(Prepared, EphemeralKeysAndTheirCoordinates) {
    for (const char *crv : {"P-256", "P-384", "P-521", "X25519"}) {
        SCOPED_TRACE(crv);
        const quillon::Curve *curve = quillon::curve_by_crv(crv);
        ASSERT_NE(curve, nullptr);
        Bytes previous;
        for (int round = 0; round < 3; round++) {
            quillon::ossl::PkeyPtr key = quillon::ossl::generate_curve_key(*curve);
            ASSERT_TRUE(key);
            Json jwk(quillon::ossl::public_jwk(key.get(), *curve).release());
            ASSERT_TRUE(jwk);
            EXPECT_STREQ(member(jwk.get(), "crv"), crv);
            Bytes x = b64(member(jwk.get(), "x"));
            EXPECT_EQ(x.size(), curve->size);
            EXPECT_NE(x, previous);
            previous = x;
            if (curve->kty == JWK_KTY_EC) {
                auto [bx, by] = coordinates_one_by_one(key.get(), curve->size);
                EXPECT_EQ(x, bx);
                EXPECT_EQ(b64(member(jwk.get(), "y")), by);
            }
        }
    }
}

// The sender's point read from its encoded form accepts and refuses what
// the JWK members' path (ec_point_octets, then the key) does, and gives
// the same key.
TEST(Prepared, SendersPointAsTheMembersPathReadsIt) {
    for (const char *crv : {"P-256", "P-384", "P-521"}) {
        SCOPED_TRACE(crv);
        const quillon::Curve *curve = quillon::curve_by_crv(crv);
        quillon::ossl::PkeyPtr key = quillon::ossl::generate_curve_key(*curve);
        ASSERT_TRUE(key);
        quillon::SecretBuf sx;
        quillon::SecretBuf sy;
        ASSERT_TRUE(quillon::ossl::ec_public_coordinates(key.get(), *curve, &sx, &sy));
        Bytes x(sx.data(), sx.data() + sx.size());
        Bytes y(sy.data(), sy.data() + sy.size());
        // The field prime, which no coordinate may reach.
        quillon::ossl::EcGroupPtr owned;
        const EC_GROUP *group = quillon::ossl::ec_group(curve->ossl_name, &owned);
        ASSERT_NE(group, nullptr);
        quillon::ossl::BnPtr prime(BN_new());
        ASSERT_EQ(EC_GROUP_get_curve(group, prime.get(), nullptr, nullptr, nullptr), 1);
        Bytes p(curve->size);
        BN_bn2binpad(prime.get(), p.data(), static_cast<int>(p.size()));
        Bytes y_off = y;
        y_off.back() ^= 1;
        const struct {
            const char *what;
            Bytes x;
            Bytes y;
        } rows[] = {
            {"the point", x, y},
            {"off the curve", x, y_off},
            {"x the prime", p, y},
            {"y the prime", x, p},
            {"zeros", Bytes(curve->size), Bytes(curve->size)},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(r.what);
            quillon::ossl::OsslMemPtr point;
            size_t point_len = 0;
            bool members =
                quillon::ossl::ec_point_octets(curve->ossl_name, r.x.data(), r.x.size(), r.y.data(),
                                               r.y.size(), &point, &point_len);
            quillon::ossl::PkeyPtr read = quillon::ossl::public_key_from_coordinates(
                *curve, r.x.data(), r.x.size(), r.y.data(), r.y.size());
            EXPECT_EQ(read != nullptr, members);
            if (read) {
                EXPECT_EQ(EVP_PKEY_eq(read.get(), key.get()), 1);
            }
        }
    }
}
