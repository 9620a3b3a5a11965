// jwe-setget.cpp: the JWE algorithm names with the lengths and key rules
// that go with them, and their conversion to and from header texts.
#include "jwt-private.h"

#include <cstring>

using namespace quillon;

namespace {

using K = JweKeyMgmt;

// One message serves all four ECDH-ES rows. key_fits judges these rows by the key's curve, not by
// the kty column, which is why each of them leaves that column at JWK_KTY_NONE.
constexpr const char *kEcdhUnfit =
    "ECDH-ES needs an EC key on P-256, P-384 or P-521 or an OKP key on X25519 or X448";

// Indexed by jwe_alg_t; 0 and 17 have no row.
constexpr JweAlg kAlgs[JWE_ALG_INVAL] = {
    {nullptr, K::kDirect, JWK_KTY_NONE, 0, 0, nullptr},
    {"dir", K::kDirect, JWK_KTY_OCT, 0, 0,
     "dir needs an \"oct\" key of 16, 24, 32, 48 or 64 bytes"},
    {"A128KW", K::kAesKw, JWK_KTY_OCT, 16, 0, "A128KW needs an \"oct\" key of 16 bytes"},
    {"A192KW", K::kAesKw, JWK_KTY_OCT, 24, 0, "A192KW needs an \"oct\" key of 24 bytes"},
    {"A256KW", K::kAesKw, JWK_KTY_OCT, 32, 0, "A256KW needs an \"oct\" key of 32 bytes"},
    {"RSA-OAEP", K::kRsaOaep, JWK_KTY_RSA, 0, 160, "RSA-OAEP needs an RSA key"},
    {"RSA-OAEP-256", K::kRsaOaep, JWK_KTY_RSA, 0, 256, "RSA-OAEP-256 needs an RSA key"},
    {"ECDH-ES", K::kEcdhDirect, JWK_KTY_NONE, 0, 0, kEcdhUnfit},
    {"ECDH-ES+A128KW", K::kEcdhKw, JWK_KTY_NONE, 16, 0, kEcdhUnfit},
    {"ECDH-ES+A192KW", K::kEcdhKw, JWK_KTY_NONE, 24, 0, kEcdhUnfit},
    {"ECDH-ES+A256KW", K::kEcdhKw, JWK_KTY_NONE, 32, 0, kEcdhUnfit},
    {"A128GCMKW", K::kGcmKw, JWK_KTY_OCT, 16, 0, "A128GCMKW needs an \"oct\" key of 16 bytes"},
    {"A192GCMKW", K::kGcmKw, JWK_KTY_OCT, 24, 0, "A192GCMKW needs an \"oct\" key of 24 bytes"},
    {"A256GCMKW", K::kGcmKw, JWK_KTY_OCT, 32, 0, "A256GCMKW needs an \"oct\" key of 32 bytes"},
    {"PBES2-HS256+A128KW", K::kPbes2, JWK_KTY_OCT, 16, 256,
     "PBES2 needs an \"oct\" key (the password)"},
    {"PBES2-HS384+A192KW", K::kPbes2, JWK_KTY_OCT, 24, 384,
     "PBES2 needs an \"oct\" key (the password)"},
    {"PBES2-HS512+A256KW", K::kPbes2, JWK_KTY_OCT, 32, 512,
     "PBES2 needs an \"oct\" key (the password)"},
};

// Indexed by jwe_enc_t; 0 has no row. The CBC tag is half the CEK long
// (RFC 7518 section 5.2), the GCM tag always 16 bytes.
constexpr JweEnc kEncs[JWE_ENC_INVAL] = {
    {nullptr, JweCipher::kGcm, 0, 0, 0},
    {"A128GCM", JweCipher::kGcm, 16, 12, 16},
    {"A192GCM", JweCipher::kGcm, 24, 12, 16},
    {"A256GCM", JweCipher::kGcm, 32, 12, 16},
    {"A128CBC-HS256", JweCipher::kCbcHmac, 32, 16, 16},
    {"A192CBC-HS384", JweCipher::kCbcHmac, 48, 16, 24},
    {"A256CBC-HS512", JweCipher::kCbcHmac, 64, 16, 32},
};

} // namespace

// Hands out a row only for a value from JWE_ALG_DIR up to, but not including, JWE_ALG_INVAL. The
// cast to unsigned turns a negative value into a huge one, so it fails the upper bound too, and
// the empty row 0 is never returned.
const JweAlg *quillon::jwe_alg_info(jwe_alg_t alg) {
    auto v = static_cast<unsigned>(alg);
    return v >= JWE_ALG_DIR && v < JWE_ALG_INVAL ? &kAlgs[v] : nullptr;
}

// Works the same way as jwe_alg_info: only values from JWE_ENC_A128GCM below JWE_ENC_INVAL get a
// row, so the nameless row 0 is never handed out.
const JweEnc *quillon::jwe_enc_info(jwe_enc_t enc) {
    auto v = static_cast<unsigned>(enc);
    return v >= JWE_ENC_A128GCM && v < JWE_ENC_INVAL ? &kEncs[v] : nullptr;
}

// Gives 0 for an enc with no row, which callers such as jwe_generate_cek take as a refusal. For
// example, A128CBC-HS256 gives 32: its MAC and AES keys together.
size_t quillon::jwe_enc_cek_len(jwe_enc_t enc) {
    const JweEnc *info = jwe_enc_info(enc);
    return info ? info->cek_len : 0;
}

// Gives 12 for each GCM enc and 16 for each CBC-HMAC enc in the table, and 0 for an enc with no
// row.
size_t quillon::jwe_enc_iv_len(jwe_enc_t enc) {
    const JweEnc *info = jwe_enc_info(enc);
    return info ? info->iv_len : 0;
}

// Gives null for an alg with no row, so JWE_ALG_NONE and JWE_ALG_INVAL have no text.
const char *jwe_alg_str(jwe_alg_t alg) {
    const JweAlg *info = jwe_alg_info(alg);
    return info ? info->name : nullptr;
}

// Searches the named rows in order, starting past row 0, whose name is null. A null text skips the
// loop. Matching is exact through strcmp, so "a128kw" or any unknown name gives JWE_ALG_INVAL.
jwe_alg_t jwe_str_alg(const char *text) {
    for (unsigned v = JWE_ALG_DIR; text && v < JWE_ALG_INVAL; v++) {
        if (std::strcmp(kAlgs[v].name, text) == 0) {
            return static_cast<jwe_alg_t>(v);
        }
    }
    return JWE_ALG_INVAL;
}

const char *jwe_enc_str(jwe_enc_t enc) {
    const JweEnc *info = jwe_enc_info(enc);
    return info ? info->name : nullptr;
}

// Uses the same exact search as jwe_str_alg over the enc rows. A null, unknown or differently
// cased text gives JWE_ENC_INVAL, which the checker treats as a mismatch with its expected enc.
jwe_enc_t jwe_str_enc(const char *text) {
    for (unsigned v = JWE_ENC_A128GCM; text && v < JWE_ENC_INVAL; v++) {
        if (std::strcmp(kEncs[v].name, text) == 0) {
            return static_cast<jwe_enc_t>(v);
        }
    }
    return JWE_ENC_INVAL;
}
