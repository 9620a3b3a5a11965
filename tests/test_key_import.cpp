// Key sets made from PEM and DER key files (made by the openssl command,
// thumbprints computed by python3-jwcrypto), generated keys, export, and
// imported keys sealing and opening JWE tokens.
#include "helpers.h"
#include "jwe_fixtures.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <vector>

using namespace qtest;

namespace {

std::string import_path(const std::string &name) {
    return data_path("import/" + name);
}
// Resolve a fixture name under the data directory's "import" folder and read the whole file, so
// tests name key files by their short names only.
std::string import_bytes(const std::string &name) {
    return read_file(import_path(name));
}

// One row per key family in the fixtures: name is the file-name stem; kty, crv and alg are what an
// import must report; width is the fixed byte length each of "x", "y" and "d" must have once
// exported, 0 for RSA, whose members have no fixed length.
struct KeyType {
    const char *name;
    jwk_kty_t kty;
    const char *crv;
    jwt_alg_t alg;
    size_t width; // bytes of "x", "y" and "d" on EC and OKP curves
};

// Rows with JWT_ALG_NONE must import without an algorithm, while "rsa-pss" must come back as
// PS256. Ed448 has width 57 but X448 has width 56, so the two 448 curves are checked separately.
const KeyType kKeyTypes[] = {
    {"rsa", JWK_KTY_RSA, nullptr, JWT_ALG_NONE, 0},
    {"rsa-pss", JWK_KTY_RSA, nullptr, JWT_ALG_PS256, 0},
    {"p256", JWK_KTY_EC, "P-256", JWT_ALG_ES256, 32},
    {"p384", JWK_KTY_EC, "P-384", JWT_ALG_ES384, 48},
    {"p521", JWK_KTY_EC, "P-521", JWT_ALG_ES512, 66},
    {"secp256k1", JWK_KTY_EC, "secp256k1", JWT_ALG_ES256K, 32},
    {"ed25519", JWK_KTY_OKP, "Ed25519", JWT_ALG_EDDSA, 32},
    {"ed448", JWK_KTY_OKP, "Ed448", JWT_ALG_EDDSA, 57},
    {"x25519", JWK_KTY_OKP, "X25519", JWT_ALG_NONE, 32},
    {"x448", JWK_KTY_OKP, "X448", JWT_ALG_NONE, 56},
};

// The thumbprint file is parsed once, on the first call, and kept for the rest of the program. A
// missing name records a failure and returns an empty string, so the comparison fails instead of
// building a std::string from null.
std::string peer_thumbprint(const std::string &name) {
    static Json doc(jwt_json_parse_file(import_path("thumbprints.json").c_str(), 0, nullptr));
    const char *tp = jwt_json_str_val(jwt_json_obj_get(doc.get(), name.c_str()));
    EXPECT_NE(tp, nullptr) << name;
    return tp ? tp : "";
}

// Export the item, then parse the text back so members can be looked up. When the export fails,
// the failure is recorded and an empty Json is returned, so later member lookups give null instead
// of crashing.
Json exported_jwk(const jwk_item_t *item, int with_private) {
    Text text(jwks_item_export(item, with_private));
    EXPECT_TRUE(text);
    return Json(text ? jwt_json_parse(text.get(), 0, nullptr) : nullptr);
}

// Decode a base64url member and return its length in bytes, or 0 when the member is absent or will
// not decode. For example, a 43-character P-256 "x" decodes to 32 bytes. Text frees the decoded
// buffer.
size_t member_bytes(const jwt_json_t *jwk, const char *name) {
    int len = 0;
    Text raw(static_cast<char *>(
        jwt_base64uri_decode(jwt_json_str_val(jwt_json_obj_get(jwk, name)), &len)));
    return raw ? static_cast<size_t>(len) : 0;
}

// Compact output with sorted keys, so two objects with the same members compare equal as strings
// whatever order their members were stored in.
std::string sorted_json(const jwt_json_t *value) {
    return serialize(value, JWT_JSON_COMPACT | JWT_JSON_SORT_KEYS);
}

// Join the set's error with its first item's error for failure messages. The item may be absent
// when the set was refused before anything was added.
std::string item_msg(const jwks_t *set) {
    const jwk_item_t *item = jwks_item_get(set, 0);
    return std::string(jwks_error_msg(set)) + " / " + (item ? jwks_item_error_msg(item) : "");
}

// Thirty-two fixed bytes with zero bytes among them, so the explicit length is needed: building
// the string from the literal alone would stop at the first zero. The same bytes serve as input
// that holds no key and as HMAC key material.
const std::string kRandom("\x8f\x13\xa7\x02\xee\x41\x9c\x00\x5d\xb0\x7e\x31\xc4\x2a\xf9\x66"
                          "\x0b\xd3\x18\x75\xaa\x4c\xe2\x97\x3f\x00\x61\xbe\x28\xd5\x14\x83",
                          32);

} // namespace

// Every form of every key type imports to the key jwcrypto read from the
// same file: same thumbprint, and it is the generated "kid".
TEST(KeyImport, EveryFormGivesThePeersThumbprint) {
    for (const KeyType &t : kKeyTypes) {
        std::string n = t.name;
        // Each form is paired with whether the import must report a private key: ".pub" files are
        // public, and the others carry the private value.
        std::vector<std::pair<std::string, bool>> forms = {{n + ".pem", true},
                                                           {n + ".pub.pem", false},
                                                           {n + ".der", true},
                                                           {n + ".pub.der", false}};
        // RSA and P-384 each have extra private files in other encodings, and these must give the
        // same thumbprint as the standard forms.
        if (n == "rsa") {
            forms.push_back({"rsa.pkcs1.pem", true});
        }
        if (n == "p384") {
            forms.push_back({"p384.sec1.pem", true});
            forms.push_back({"p384.params.pem", true});
        }
        for (const auto &[file, is_private] : forms) {
            SCOPED_TRACE(file);
            // JWK_IMPORT_KID asks for a generated "kid", which a later check requires to equal the
            // SHA-256 thumbprint.
            Jwks set(jwks_create_fromkey_file(import_path(file).c_str(), JWK_IMPORT_KID));
            ASSERT_TRUE(set);
            ASSERT_EQ(jwks_error_any(set.get()), 0) << item_msg(set.get());
            ASSERT_EQ(jwks_item_count(set.get()), 1u);
            const jwk_item_t *item = jwks_item_get(set.get(), 0);
            EXPECT_EQ(jwks_item_kty(item), t.kty);
            EXPECT_EQ(jwks_item_is_private(item), is_private ? 1 : 0);
            // EXPECT_STREQ treats two null pointers as equal, so the RSA rows require that no
            // curve is reported.
            EXPECT_STREQ(jwks_item_curve(item), t.crv);
            EXPECT_EQ(jwks_item_alg(item), t.alg);
            Text tp(jwks_item_thumbprint(item, JWK_THUMBPRINT_SHA256));
            ASSERT_TRUE(tp);
            EXPECT_EQ(std::string(tp.get()), peer_thumbprint(n));
            EXPECT_STREQ(jwks_item_kid(item), tp.get());
            // Exporting with private members shows "d" exactly when the source file held the
            // private key.
            Json jwk = exported_jwk(item, 1);
            EXPECT_EQ(jwt_json_obj_get(jwk.get(), "d") != nullptr, is_private);
            // RFC 7518: EC coordinates and private values at the curve's
            // full size (the p256 and p521 files have a short one).
            for (const char *m : {"x", "y", "d"}) {
                // A width of 0 skips RSA, and members that are absent, such as "y" on OKP keys or
                // "d" on public keys, are skipped too. A P-521 coordinate must therefore be 66
                // bytes even when its top byte is zero.
                if (t.width && jwt_json_obj_get(jwk.get(), m)) {
                    EXPECT_EQ(member_bytes(jwk.get(), m), t.width) << m;
                }
            }
        }
    }
}

// The backend hands over minimal big-endian values; the members of a
// private RSA key come in the JWK's order.
TEST(KeyImport, SetforgeSlotRecord) {
    // Call the backend's setforge slot directly and record each parameter's name and length. Each
    // parameter owns an allocated buffer, so the buffer is wiped and freed here. params starts
    // zeroed, so a call that fails before filling anything leaves param_count at 0 and records
    // nothing.
    auto slot = [](const std::string &bytes, std::vector<std::pair<std::string, size_t>> *out) {
        jwk_key_params_t params{};
        int rc = jwt_openssl_ops.setforge(bytes.data(), bytes.size(), &params);
        for (int i = 0; i < params.param_count; i++) {
            out->push_back({params.params[i].name, params.params[i].len});
            quillon::wipe(params.params[i].data, params.params[i].len);
            __jwt_freemem(params.params[i].data);
        }
        return rc;
    };
    std::vector<std::pair<std::string, size_t>> rsa;
    ASSERT_EQ(slot(import_bytes("rsa.pem"), &rsa), 0);
    std::vector<std::string> names;
    for (const auto &[name, len] : rsa) {
        names.push_back(name);
    }
    // A private RSA key must yield its members in exactly this order.
    EXPECT_EQ(names, (std::vector<std::string>{"n", "e", "d", "p", "q", "dp", "dq", "qi"}));
    std::vector<std::pair<std::string, size_t>> p256;
    ASSERT_EQ(slot(import_bytes("p256.pem"), &p256), 0);
    // The minimum starts at the P-256 width of 32, so it drops only when the backend hands over a
    // value with its leading zero byte removed, for example 31 bytes.
    size_t shortest = 32;
    for (const auto &[name, len] : p256) {
        shortest = std::min(shortest, len);
    }
    EXPECT_LT(shortest, 32u) << "the fixture should hold a value with a leading zero byte";

    std::vector<std::pair<std::string, size_t>> none;
    // Random bytes and a certificate fail with different codes. The shared vector stays empty,
    // which shows that neither failure leaves parameters behind.
    EXPECT_EQ(slot(kRandom, &none), quillon::kSetforgeNoKey);
    EXPECT_EQ(slot(import_bytes("p256.cert.der"), &none), quillon::kSetforgeRefused);
    EXPECT_TRUE(none.empty());
}

// Key data that must not import, and bytes that become an HMAC key only
// when asked for and only when they hold no key at all.
TEST(KeyImport, RefusedAndHmacInputs) {
    const char *kRefused = "Could not parse key as PEM, DER, or HMAC";
    std::string rsa_pem = import_bytes("rsa.pem");
    // A row either expects the whole set to be refused with set_msg and no item, or expects one
    // item carrying item_msg while the set itself has no error.
    struct Row {
        const char *name;
        std::string bytes;
        int flags;
        const char *set_msg;  // refused with this set error
        const char *item_msg; // one item with this error
    };
    // Most rows pass JWK_IMPORT_HMAC, which shows that key-like material that fails to parse is
    // not quietly taken as an HMAC key. The random-bytes row passes 0, so it is refused outright.
    const int hmac = JWK_IMPORT_HMAC;
    const Row rows[] = {
        {"PEM with a pass phrase", import_bytes("p256.enc.pem"), hmac, kRefused, nullptr},
        {"DER with a pass phrase", import_bytes("p256.enc.der"), hmac, kRefused, nullptr},
        {"PEM certificate", import_bytes("p256.cert.pem"), hmac, kRefused, nullptr},
        {"DER certificate", import_bytes("p256.cert.der"), hmac, kRefused, nullptr},
        {"truncated PEM", rsa_pem.substr(0, rsa_pem.size() / 2), hmac, kRefused, nullptr},
        {"PEM without its end line", rsa_pem.substr(0, rsa_pem.find("-----END")), hmac, kRefused,
         nullptr},
        {"PEM of two keys", import_bytes("p256.pem") + import_bytes("p384.pub.pem"), hmac, kRefused,
         nullptr},
        {"PEM key and certificate", import_bytes("p256.pem") + import_bytes("p256.cert.pem"), hmac,
         kRefused, nullptr},
        {"public DER with a trailing byte", import_bytes("rsa.pub.der") + "\n", hmac, kRefused,
         nullptr},
        {"private DER with trailing bytes", import_bytes("p256.der") + std::string(2, '\0'), hmac,
         kRefused, nullptr},
        {"EC curve without a JWK name", import_bytes("brainpool.pem"), hmac, kRefused, nullptr},
        {"random bytes", kRandom, 0, kRefused, nullptr},
        {"RSA below 1024 bits", import_bytes("rsa-512.pem"), hmac, nullptr,
         "Unsafe RSA key: modulus below 1024 bits"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Jwks set(jwks_create_fromkey(row.bytes.data(), row.bytes.size(), row.flags));
        ASSERT_TRUE(set);
        // A set-level refusal must add no item. Otherwise the key was parsed and kept as an item
        // in error, as happens with a 512-bit RSA modulus.
        if (row.set_msg) {
            EXPECT_STREQ(jwks_error_msg(set.get()), row.set_msg);
            EXPECT_EQ(jwks_item_count(set.get()), 0u);
        } else {
            EXPECT_EQ(jwks_error(set.get()), 0) << jwks_error_msg(set.get());
            ASSERT_EQ(jwks_item_count(set.get()), 1u);
            EXPECT_STREQ(jwks_item_error_msg(jwks_item_get(set.get(), 0)), row.item_msg);
        }
    }

    // With the HMAC flag, the 32 keyless bytes become an "oct" key of 32 × 8 = 256 bits, with a
    // "kid" generated because JWK_IMPORT_KID is also set.
    Jwks hmac_set(jwks_create_fromkey(kRandom.data(), kRandom.size(), hmac | JWK_IMPORT_KID));
    ASSERT_EQ(jwks_error_any(hmac_set.get()), 0) << item_msg(hmac_set.get());
    const jwk_item_t *item = jwks_item_get(hmac_set.get(), 0);
    const unsigned char *bytes = nullptr;
    size_t len = 0;
    // The key bytes are compared using their length, because kRandom contains zero bytes.
    ASSERT_EQ(jwks_item_key_oct(item, &bytes, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), len), kRandom);
    EXPECT_EQ(jwks_item_kty(item), JWK_KTY_OCT);
    EXPECT_EQ(jwks_item_key_bits(item), 256u);
    EXPECT_NE(jwks_item_kid(item), nullptr);

    // Null data or a zero length returns no set at all, unlike parse failures, which return a set
    // that carries an error.
    EXPECT_EQ(jwks_create_fromkey(nullptr, 5, hmac), nullptr);
    EXPECT_EQ(jwks_create_fromkey(kRandom.data(), 0, hmac), nullptr);
}

// Imports append to the given set; a refused one flags it and adds nothing.
TEST(KeyImport, AppendsToTheGivenSet) {
    Jwks set(jwks_create_fromkey_file(import_path("rsa.pem").c_str(), 0));
    ASSERT_EQ(jwks_load_fromkey_file(set.get(), import_path("ed25519.pub.der").c_str(), 0),
              set.get());
    // A refused load still returns the same set and records the error on it, but adds no item, so
    // later loads keep appending at the next index.
    ASSERT_EQ(jwks_load_fromkey(set.get(), kRandom.data(), kRandom.size(), 0), set.get());
    EXPECT_STREQ(jwks_error_msg(set.get()), "Could not parse key as PEM, DER, or HMAC");
    ASSERT_EQ(jwks_load_fromkey_file(set.get(), import_path("x448.pem").c_str(), 0), set.get());
    // Three items, rsa, ed25519 and x448, in load order, with no gap left by the refused random
    // bytes.
    ASSERT_EQ(jwks_item_count(set.get()), 3u);
    EXPECT_EQ(jwks_item_kty(jwks_item_get(set.get(), 0)), JWK_KTY_RSA);
    EXPECT_STREQ(jwks_item_curve(jwks_item_get(set.get(), 1)), "Ed25519");
    EXPECT_STREQ(jwks_item_curve(jwks_item_get(set.get(), 2)), "X448");
    EXPECT_EQ(jwks_item_kid(jwks_item_get(set.get(), 0)), nullptr); // no JWK_IMPORT_KID
}

TEST(KeyImport, FilesThatCannotBeRead) {
    // mkstemp needs a writable array and replaces the X characters in place. The descriptor is
    // closed at once, because only an empty file is needed.
    char empty[] = "/tmp/quillon-empty-key-XXXXXX";
    int fd = mkstemp(empty);
    ASSERT_GE(fd, 0);
    close(fd);
    // An empty file, a directory, a missing file and a path beneath a regular file each give no
    // set, even with the HMAC flag, so an empty file never becomes an empty HMAC key.
    for (const std::string &path :
         {std::string(empty), data_path("import"), import_path("missing.pem"),
          import_path("rsa.pem") + "/below-a-file"}) {
        EXPECT_EQ(jwks_create_fromkey_file(path.c_str(), JWK_IMPORT_HMAC), nullptr) << path;
    }
    // The temporary file is removed before the final null-path check, whatever the loop found.
    std::remove(empty);
    EXPECT_EQ(jwks_create_fromkey_file(nullptr, 0), nullptr);
}

TEST(KeyImport, AllocationFailures) {
    std::string path = import_path("rsa.pem");
    // The predicate counts as full success only a set with no error anywhere and exactly one item,
    // both for a PEM file and for raw bytes taken as HMAC.
    for (int flags : {JWK_IMPORT_KID, JWK_IMPORT_KID | JWK_IMPORT_HMAC}) {
        allocation_failure_sweep([&] {
            Jwks set(flags & JWK_IMPORT_HMAC
                         ? jwks_create_fromkey(kRandom.data(), kRandom.size(), flags)
                         : jwks_create_fromkey_file(path.c_str(), flags));
            return set && jwks_error_any(set.get()) == 0 && jwks_item_count(set.get()) == 1;
        });
    }
}

// Imported keys, and keys generated and passed on as their public JWK, in
// the JWE key management: RSA-OAEP both ways, ECDH-ES with the recipient's
// public key on the sending side and its private key on the receiving one.
TEST(KeyImport, JweRoundTrips) {
    // One key's public half and private half, held as separate sets.
    struct Pair {
        std::string name;
        Jwks pub;
        Jwks priv;
    };
    std::vector<Pair> pairs;
    for (const char *name : {"rsa", "p256", "p384", "p521", "x25519", "x448"}) {
        std::string n = name;
        // Each imported key gets its public half from the ".pub.der" file and its private half
        // from the ".pem" file.
        pairs.push_back({n, Jwks(jwks_create_fromkey_file(import_path(n + ".pub.der").c_str(), 0)),
                         Jwks(jwks_create_fromkey_file(import_path(n + ".pem").c_str(), 0))});
    }
    const struct {
        jwk_kty_t kty;
        const char *param;
    } generated[] = {{JWK_KTY_RSA, nullptr}, {JWK_KTY_EC, "P-384"}, {JWK_KTY_OKP, "X25519"}};
    for (const auto &g : generated) {
        // A null parameter leaves RSA at its default size. The public half is the export without
        // private members, loaded back as a new set.
        Jwks priv(jwks_create_generate(g.kty, g.param, JWT_ALG_NONE, 0));
        Text pub_text(jwks_export(priv.get(), 0));
        Jwks pub(jwks_create(pub_text.get()));
        pairs.push_back({std::string("generated ") + (g.param ? g.param : "RSA"), std::move(pub),
                         std::move(priv)});
    }
    const std::string plaintext = "sealed for an imported key";
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.name);
        // Adding the two error counts fails the row if either half has an error.
        ASSERT_EQ(jwks_error_any(p.pub.get()) + jwks_error_any(p.priv.get()), 0);
        const jwk_item_t *pub = jwks_item_get(p.pub.get(), 0);
        const jwk_item_t *priv = jwks_item_get(p.priv.get(), 0);
        // The public half must really be public, or the check that it cannot open its own token
        // would prove nothing.
        ASSERT_FALSE(jwks_item_is_private(pub));
        // RSA keys try RSA-OAEP-256 and RSA-OAEP. EC and OKP keys try ECDH-ES with A128KW wrapping
        // and direct ECDH-ES.
        const jwe_alg_t algs[] = {jwks_item_kty(pub) == JWK_KTY_RSA ? JWE_ALG_RSA_OAEP_256
                                                                     : JWE_ALG_ECDH_ES_A128KW,
                                  jwks_item_kty(pub) == JWK_KTY_RSA ? JWE_ALG_RSA_OAEP
                                                                     : JWE_ALG_ECDH_ES};
        for (jwe_alg_t alg : algs) {
            SCOPED_TRACE(jwe_alg_str(alg));
            JweBuilder b(jwe_builder_new());
            // The sealing side is given only the public item.
            ASSERT_EQ(jwe_builder_setkey(b.get(), alg, JWE_ENC_A256GCM, pub), 0)
                << jwe_builder_error_msg(b.get());
            Text token(jwe_builder_generate(b.get(), plaintext.data(), plaintext.size()));
            ASSERT_TRUE(token) << jwe_builder_error_msg(b.get());
            // The private item must give back the exact plaintext. The next check accepts only a
            // result that begins with the setkey error prefix.
            EXPECT_EQ(jwe_open(token.get(), alg, JWE_ENC_A256GCM, priv), plaintext);
            // The public half cannot open what it sealed.
            EXPECT_EQ(jwe_open(token.get(), alg, JWE_ENC_A256GCM, pub).rfind("<setkey: ", 0), 0u);
        }
    }
}

// ---------------------------------------------------------------------------
// Generation
// ---------------------------------------------------------------------------

TEST(KeyGenerate, TypesSizesCurvesAndRefusals) {
    // When msg is set, the set must carry that error and hold no item. Otherwise the item must
    // report crv and bits.
    struct Row {
        jwk_kty_t kty;
        const char *param;
        jwt_alg_t alg;
        const char *msg; // expected set error, or null
        const char *crv;
        size_t bits;
    };
    const char *kMismatch = "Algorithm does not match the requested key type";
    const char *kCannot = "Could not generate a key for the requested type";
    const char *kOctSize = "oct key size must be a multiple of 8 and >= 112";
    // The default "oct" key is 256 bits, and HS384 or HS512 sets the size when no number is given.
    // "120" passes because it is a multiple of 8 and at least 112, while "100" and "121" fail. RSA
    // accepts "2048 bits" but refuses "1024". Curve names are case-sensitive, and Ed448 reports 57
    // × 8 = 456 bits.
    const Row rows[] = {
        {JWK_KTY_OCT, nullptr, JWT_ALG_HS512, nullptr, nullptr, 512},
        {JWK_KTY_OCT, "", JWT_ALG_HS384, nullptr, nullptr, 384},
        {JWK_KTY_OCT, nullptr, JWT_ALG_NONE, nullptr, nullptr, 256},
        {JWK_KTY_OCT, "120", JWT_ALG_NONE, nullptr, nullptr, 120},
        {JWK_KTY_OCT, "100", JWT_ALG_NONE, kOctSize, nullptr, 0},
        {JWK_KTY_OCT, "121", JWT_ALG_NONE, kOctSize, nullptr, 0},
        {JWK_KTY_OCT, "128x", JWT_ALG_NONE, "Invalid oct key size [128x]", nullptr, 0},
        {JWK_KTY_OCT, "-128", JWT_ALG_NONE, "Invalid oct key size [-128]", nullptr, 0},
        {JWK_KTY_OCT, "99999999999", JWT_ALG_NONE, "Invalid oct key size [99999999999]", nullptr,
         0},
        {JWK_KTY_OCT, nullptr, JWT_ALG_RS256, kMismatch, nullptr, 0},
        {JWK_KTY_RSA, nullptr, JWT_ALG_ES256, kMismatch, nullptr, 0},
        {JWK_KTY_RSA, "1024", JWT_ALG_NONE, kCannot, nullptr, 0},
        {JWK_KTY_RSA, "2048 bits", JWT_ALG_PS256, nullptr, nullptr, 2048},
        {JWK_KTY_EC, "P-384", JWT_ALG_NONE, nullptr, "P-384", 384},
        {JWK_KTY_EC, "p-384", JWT_ALG_NONE, kCannot, nullptr, 0},
        {JWK_KTY_EC, nullptr, JWT_ALG_NONE, nullptr, "P-256", 256},
        {JWK_KTY_EC, nullptr, JWT_ALG_ES512, nullptr, "P-521", 521},
        {JWK_KTY_EC, "secp256k1", JWT_ALG_ES256K, nullptr, "secp256k1", 256},
        {JWK_KTY_EC, "P-256", JWT_ALG_ES384, kMismatch, nullptr, 0},
        {JWK_KTY_OKP, nullptr, JWT_ALG_NONE, nullptr, "Ed25519", 256},
        {JWK_KTY_OKP, "Ed448", JWT_ALG_EDDSA, nullptr, "Ed448", 456},
        {JWK_KTY_OKP, "X448", JWT_ALG_NONE, nullptr, "X448", 448},
        {JWK_KTY_OKP, "X25519", JWT_ALG_EDDSA, kMismatch, nullptr, 0},
        {JWK_KTY_NONE, nullptr, JWT_ALG_NONE, kCannot, nullptr, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.kty) + " " + (row.param ? row.param : "(null)") + " " +
                     std::to_string(row.alg));
        Jwks set(jwks_create_generate(row.kty, row.param, row.alg, 0));
        ASSERT_TRUE(set);
        if (row.msg) {
            EXPECT_STREQ(jwks_error_msg(set.get()), row.msg);
            EXPECT_EQ(jwks_item_count(set.get()), 0u);
            continue;
        }
        ASSERT_EQ(jwks_error_any(set.get()), 0) << item_msg(set.get());
        ASSERT_EQ(jwks_item_count(set.get()), 1u);
        const jwk_item_t *item = jwks_item_get(set.get(), 0);
        EXPECT_EQ(jwks_item_kty(item), row.kty);
        EXPECT_EQ(jwks_item_is_private(item), 1);
        // Without an algorithm a key gets the one its curve is bound to.
        const quillon::Curve *curve = quillon::curve_by_crv(row.crv);
        // || binds tighter than ?:, so a requested algorithm, or a key with no curve, must keep
        // the algorithm given. Otherwise the item takes the curve's sign_alg.
        EXPECT_EQ(jwks_item_alg(item), row.alg || !curve ? row.alg : curve->sign_alg);
        EXPECT_EQ(jwks_item_key_bits(item), row.bits);
        EXPECT_STREQ(jwks_item_curve(item), row.crv);
        // Generation without JWK_IMPORT_KID leaves "kid" unset.
        EXPECT_EQ(jwks_item_kid(item), nullptr);
        // The PS256 row must give a PKCS#8 private PEM and an OpenSSL key of type RSA-PSS rather
        // than plain RSA.
        if (row.alg == JWT_ALG_PS256) {
            EXPECT_NE(std::string(jwks_item_pem(item)).find("BEGIN PRIVATE KEY"),
                      std::string::npos);
            EXPECT_TRUE(EVP_PKEY_is_a(static_cast<EVP_PKEY *>(item->provider_data), "RSA-PSS"));
        }
    }

    // Generated keys are told apart, and a "kid" is their thumbprint.
    Jwks set(jwks_create_generate(JWK_KTY_OCT, nullptr, JWT_ALG_HS256, JWK_IMPORT_KID));
    // jwks_generate appends an EC key to the existing set and returns that set, so both items get
    // a thumbprint "kid".
    ASSERT_EQ(jwks_generate(set.get(), JWK_KTY_EC, nullptr, JWT_ALG_NONE, JWK_IMPORT_KID),
              set.get());
    for (size_t i = 0; i < 2; i++) {
        const jwk_item_t *item = jwks_item_get(set.get(), i);
        Text tp(jwks_item_thumbprint(item, JWK_THUMBPRINT_SHA256));
        ASSERT_TRUE(tp);
        EXPECT_STREQ(jwks_item_kid(item), tp.get());
    }
    // A second "oct" key made from fresh random bytes has a different thumbprint, so its "kid"
    // differs.
    Jwks again(jwks_create_generate(JWK_KTY_OCT, nullptr, JWT_ALG_HS256, JWK_IMPORT_KID));
    EXPECT_STRNE(jwks_item_kid(jwks_item_get(again.get(), 0)),
                 jwks_item_kid(jwks_item_get(set.get(), 0)));
}

TEST(KeyGenerate, WithoutBackendSlots) {
    // A copy of the OpenSSL table with the key-generation and random slots cleared is installed
    // globally. It is restored before any expectation, so a failure cannot leave later tests on
    // the stripped table.
    jwt_crypto_ops_t ops = jwt_openssl_ops;
    ops.generate_pem = nullptr;
    ops.rng = nullptr;
    const jwt_crypto_ops_t *saved = jwt_ops;
    jwt_ops = &ops;
    Jwks rsa(jwks_create_generate(JWK_KTY_RSA, nullptr, JWT_ALG_NONE, 0));
    Jwks oct(jwks_create_generate(JWK_KTY_OCT, nullptr, JWT_ALG_NONE, 0));
    jwt_ops = saved;
    // RSA generation depends on generate_pem, while "oct" generation depends on rng, and each
    // reports its own message.
    EXPECT_STREQ(jwks_error_msg(rsa.get()),
                 "Key generation is not supported by the openssl backend");
    EXPECT_STREQ(jwks_error_msg(oct.get()), "Random generation failed");
}

TEST(KeyGenerate, AllocationFailures) {
    // Both the random-bytes path ("oct") and the curve path (EC, default curve) must fully succeed
    // under the sweep.
    for (jwk_kty_t kty : {JWK_KTY_OCT, JWK_KTY_EC}) {
        allocation_failure_sweep([kty] {
            Jwks set(jwks_create_generate(kty, nullptr, JWT_ALG_NONE, JWK_IMPORT_KID));
            return set && jwks_error_any(set.get()) == 0 && jwks_item_count(set.get()) == 1;
        });
    }
}

// ---------------------------------------------------------------------------
// Export
// ---------------------------------------------------------------------------

// Without private members an export removes exactly those of the key's
// type; every other member, unknown ones included, stays as read.
TEST(KeyExport, StripsExactlyThePrivateMembers) {
    // "k" is private only in "oct" keys, "d" in every other type, and the remaining names only in
    // RSA keys.
    const char *kPrivate[] = {"d", "p", "q", "dp", "dq", "qi", "k"};
    Jwks set = load_jwks("sign-keys.json");
    // An unknown member, and one named like a private member of another type.
    jwks_load(set.get(), R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlr)"
                         R"(wIaaPcHURo","k":"not-private-here","x-note":"kept"})");
    ASSERT_EQ(jwks_error_any(set.get()), 0);
    for (size_t i = 0; i < jwks_item_count(set.get()); i++) {
        const jwk_item_t *item = jwks_item_get(set.get(), i);
        SCOPED_TRACE(item->kid ? item->kid : "extra");
        Json full = exported_jwk(item, 1);
        Json pub = exported_jwk(item, 0);
        // The full export must match the stored JSON member for member, order aside.
        EXPECT_EQ(sorted_json(full.get()), sorted_json(item->json));
        // The clone is owned here and released after the comparison.
        jwt_json_t *expected = jwt_json_clone(item->json);
        for (const char *m : kPrivate) {
            // For example, the added OKP key keeps its "k" and its "x-note", since neither is
            // private for OKP.
            bool is_private = std::string(m) == "k"   ? jwks_item_kty(item) == JWK_KTY_OCT
                              : std::string(m) == "d" ? jwks_item_kty(item) != JWK_KTY_OCT
                                                      : jwks_item_kty(item) == JWK_KTY_RSA;
            if (is_private) {
                jwt_json_obj_del(expected, m);
            }
        }
        EXPECT_EQ(sorted_json(pub.get()), sorted_json(expected));
        jwt_json_release(expected);
    }
}

// An exported set loads back to the same keys; items in error go along.
TEST(KeyExport, SetsLoadBackToTheSameThumbprints) {
    Jwks set = load_jwks("sign-keys.json");
    // An RSA item with only "n" is kept in error, so the export must carry items in error too.
    jwks_load(set.get(), R"({"kty":"RSA","n":"AQAB"})"); // an item in error
    for (int with_private : {0, 1}) {
        Text text(jwks_export(set.get(), with_private));
        ASSERT_TRUE(text);
        // Twelve characters: the brace, a newline, two spaces of indent and "keys" with its colon
        // and space. The export is pretty-printed with "keys" first.
        EXPECT_EQ(std::string(text.get()).substr(0, 12), "{\n  \"keys\": ");
        Jwks back(jwks_create(text.get()));
        // Loading back must give the same count, error items included, and items are compared by
        // index.
        ASSERT_EQ(jwks_item_count(back.get()), jwks_item_count(set.get()));
        for (size_t i = 0; i < jwks_item_count(set.get()); i++) {
            const jwk_item_t *a = jwks_item_get(set.get(), i);
            const jwk_item_t *b = jwks_item_get(back.get(), i);
            // A public export drops "k", so a reloaded "oct" key must be in error and has no
            // thumbprint to compare.
            if (!with_private && jwks_item_kty(a) == JWK_KTY_OCT) {
                EXPECT_TRUE(jwks_item_error(b)); // an "oct" key is nothing without "k"
                continue;
            }
            EXPECT_EQ(jwks_item_error(b), jwks_item_error(a));
            Text ta(jwks_item_thumbprint(a, JWK_THUMBPRINT_SHA256));
            Text tb(jwks_item_thumbprint(b, JWK_THUMBPRINT_SHA256));
            // Error items have no thumbprint, so null is mapped to an empty string on both sides.
            EXPECT_EQ(ta ? std::string(ta.get()) : "", tb ? std::string(tb.get()) : "");
            // A public export must load back as public even when the source item was private.
            EXPECT_EQ(jwks_item_is_private(b), with_private ? jwks_item_is_private(a) : 0);
        }
    }
    // A set created from null is empty and exports as an empty "keys" array.
    Jwks empty(jwks_create(nullptr));
    Text text(jwks_export(empty.get(), 1));
    ASSERT_TRUE(text);
    Json doc(jwt_json_parse(text.get(), 0, nullptr));
    EXPECT_EQ(sorted_json(doc.get()), R"({"keys":[]})");
    EXPECT_EQ(jwks_export(nullptr, 1), nullptr);
    EXPECT_EQ(jwks_item_export(nullptr, 1), nullptr);
}

TEST(KeyExport, AllocationFailures) {
    Jwks set = load_jwks("sign-keys.json");
    for (int with_private : {0, 1}) {
        allocation_failure_sweep([&] {
            // Under the sweep, exporting one item and exporting the whole set must both succeed,
            // with and without private members.
            Text one(jwks_item_export(jwks_item_get(set.get(), 0), with_private));
            Text all(jwks_export(set.get(), with_private));
            return one && all;
        });
    }
}
