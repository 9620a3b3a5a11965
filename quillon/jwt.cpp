// jwt.cpp: the token core: token objects, the JWS algorithm names, base64url
// and base64 coding, and signing and verifying a signing input.
#include "jwt-private.h"

#include <climits>
#include <cstring>
#include <iterator>

using namespace quillon;

namespace {

struct AlgInfo {
    const char *name;
    jwk_kty_t kty;
};

// Indexed by jwt_alg_t; 15 to 17 are reserved identifiers with no name.
constexpr AlgInfo kAlgs[JWT_ALG_INVAL] = {
    {"none", JWK_KTY_NONE},   {"HS256", JWK_KTY_OCT}, {"HS384", JWK_KTY_OCT},
    {"HS512", JWK_KTY_OCT},   {"RS256", JWK_KTY_RSA}, {"RS384", JWK_KTY_RSA},
    {"RS512", JWK_KTY_RSA},   {"ES256", JWK_KTY_EC},  {"ES384", JWK_KTY_EC},
    {"ES512", JWK_KTY_EC},    {"PS256", JWK_KTY_RSA}, {"PS384", JWK_KTY_RSA},
    {"PS512", JWK_KTY_RSA},   {"ES256K", JWK_KTY_EC}, {"EdDSA", JWK_KTY_OKP},
    {nullptr, JWK_KTY_NONE},  {nullptr, JWK_KTY_NONE}, {nullptr, JWK_KTY_NONE},
};

// The two alphabets differ only in their last two characters. decode_unpadded takes a table built
// from either one, so base64url and base64 follow the same strict rules.
constexpr char kB64UrlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every valid value lies from 0 to 63, so the top bit marks a bad character. One OR over a group's
// looked-up values, tested against 0x80, finds any bad character in that group.
constexpr unsigned char kInvalid = 0xFF;

// A character-to-value table built at compile time. Every byte starts invalid, then each of the 64
// alphabet characters gets its index, so '=' and all other bytes stay invalid.
struct DecodeTable {
    unsigned char v[256];
    constexpr explicit DecodeTable(const char *alphabet) : v() {
        for (int i = 0; i < 256; i++) {
            v[i] = kInvalid;
        }
        for (int i = 0; i < 64; i++) {
            v[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
        }
    }
};

constexpr DecodeTable kB64UrlTable(kB64UrlChars);
constexpr DecodeTable kB64Table(kB64Chars);

// The two base64url characters of every 12-bit value: encoding three bytes
// takes two look-ups rather than four.
struct PairTable {
    // Entry i holds the character for the high six bits of i and the character for the low six
    // bits. For example, i = 65 gives "BB".
    char pair[4096][2];
    constexpr PairTable() : pair() {
        for (int i = 0; i < 4096; i++) {
            pair[i][0] = kB64UrlChars[i >> 6];
            pair[i][1] = kB64UrlChars[i & 0x3F];
        }
    }
};

constexpr PairTable kB64UrlPairs;

// Decodes |len| characters without padding into |out| (room for len * 3 / 4
// bytes). Strict: only the alphabet, no length that leaves one character
// over, and no set bits in the unused part of the last character, so each
// byte string has exactly one text. Returns the byte count, or -1.
long decode_unpadded(const char *in, size_t len, const DecodeTable &table, unsigned char *out) {
    // A single leftover character carries only six bits, too few for a byte, so such lengths
    // cannot decode.
    if (len % 4 == 1) {
        return -1;
    }
    const auto *s = reinterpret_cast<const unsigned char *>(in);
    unsigned char *o = out;
    // full counts the characters in whole groups of four. For len = 6 it is 4, which leaves rest =
    // 2.
    size_t full = len / 4 * 4;
    for (size_t i = 0; i < full; i += 4) {
        unsigned a = table.v[s[i]], b = table.v[s[i + 1]], c = table.v[s[i + 2]],
                 d = table.v[s[i + 3]];
        if ((a | b | c | d) & 0x80) {
            return -1;
        }
        // Four six-bit values make 24 bits, which are written as three bytes, high byte first.
        uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
        *o++ = static_cast<unsigned char>(n >> 16);
        *o++ = static_cast<unsigned char>(n >> 8);
        *o++ = static_cast<unsigned char>(n);
    }
    size_t rest = len - full;
    if (rest) {
        unsigned a = table.v[s[full]], b = table.v[s[full + 1]];
        // With two leftover characters, c stays 0, so the shared invalid test covers only the
        // characters present.
        unsigned c = rest == 3 ? table.v[s[full + 2]] : 0;
        if ((a | b | c) & 0x80) {
            return -1;
        }
        // Two characters carry 12 bits for one byte, so the low four bits of b must be zero. Three
        // characters carry 18 bits for two bytes, so the low two bits of c must be zero. For len =
        // 6 the result is 3 + 1 = 4 bytes.
        if (rest == 2) {
            if (b & 0x0F) {
                return -1;
            }
            *o++ = static_cast<unsigned char>((a << 2) | (b >> 4));
        } else {
            if (c & 0x03) {
                return -1;
            }
            *o++ = static_cast<unsigned char>((a << 2) | (b >> 4));
            *o++ = static_cast<unsigned char>((b << 4) | (c >> 2));
        }
    }
    return static_cast<long>(o - out);
}

} // namespace

// The unsigned cast turns negative values into large ones. Those values and JWT_ALG_INVAL fall
// outside the table and give JWK_KTY_NONE, as the reserved slots do.
jwk_kty_t quillon::alg_key_type(jwt_alg_t alg) {
    auto v = static_cast<unsigned>(alg);
    return v < JWT_ALG_INVAL ? kAlgs[v].kty : JWK_KTY_NONE;
}

namespace {

// The lookups below return the first match, so curve_by_sign_alg maps EdDSA to Ed25519 rather than
// Ed448.
constexpr Curve kCurves[] = {
    {"P-256", JWK_KTY_EC, "prime256v1", 32, JWT_ALG_ES256, true},
    {"P-384", JWK_KTY_EC, "secp384r1", 48, JWT_ALG_ES384, true},
    {"P-521", JWK_KTY_EC, "secp521r1", 66, JWT_ALG_ES512, true},
    {"secp256k1", JWK_KTY_EC, "secp256k1", 32, JWT_ALG_ES256K, false},
    {"Ed25519", JWK_KTY_OKP, "ED25519", 32, JWT_ALG_EDDSA, false},
    {"Ed448", JWK_KTY_OKP, "ED448", 57, JWT_ALG_EDDSA, false},
    {"X25519", JWK_KTY_OKP, "X25519", 32, JWT_ALG_NONE, true},
    {"X448", JWK_KTY_OKP, "X448", 56, JWT_ALG_NONE, true},
};

static_assert(std::size(kCurves) == kCurveCount, "kCurveCount counts the curve table");

} // namespace

// Precondition: curve must be an element of kCurves, such as one returned by the curve_by_
// lookups. The result is its position, which is below kCurveCount.
size_t quillon::curve_index(const Curve &curve) {
    return static_cast<size_t>(&curve - kCurves);
}

// A null crv matches nothing. The comparison is exact and case-sensitive.
const Curve *quillon::curve_by_crv(const char *crv) {
    for (const Curve &c : kCurves) {
        if (crv && std::strcmp(c.crv, crv) == 0) {
            return &c;
        }
    }
    return nullptr;
}

const Curve *quillon::curve_by_ossl_name(const char *name) {
    for (const Curve &c : kCurves) {
        if (name && std::strcmp(c.ossl_name, name) == 0) {
            return &c;
        }
    }
    return nullptr;
}

// JWT_ALG_NONE never matches, so X25519 and X448 can be found only by name.
const Curve *quillon::curve_by_sign_alg(jwt_alg_t alg) {
    for (const Curve &c : kCurves) {
        if (alg != JWT_ALG_NONE && c.sign_alg == alg) {
            return &c;
        }
    }
    return nullptr;
}

bool quillon::alg_fits_key(jwt_alg_t alg, const jwk_item_t *key) {
    // Algorithms without a key type (the reserved and invalid values) fit no
    // key, not even an item whose type was never determined.
    jwk_kty_t kty = alg_key_type(alg);
    if (!key || kty == JWK_KTY_NONE || key->kty != kty) {
        return false;
    }
    if (kty != JWK_KTY_EC && kty != JWK_KTY_OKP) {
        return true;
    }
    // ECDSA and EdDSA algorithms are bound to their curves: a signature made
    // on another curve has a length and strength no peer expects. An EC
    // "crv" may also be OpenSSL's own name of the same curve.
    const Curve *curve = curve_by_crv(key->curve);
    // Only EC keys fall back to the OpenSSL name. So "prime256v1" counts as P-256, but an OKP key
    // must use its JOSE name.
    if (!curve && kty == JWK_KTY_EC) {
        curve = curve_by_ossl_name(key->curve);
    }
    // Example: ES256 with a P-384 key finds sign_alg ES384 and fails. EdDSA with an Ed448 key
    // passes, since both Ed curves carry JWT_ALG_EDDSA.
    return curve && curve->kty == kty && curve->sign_alg == alg;
}

namespace {

// Why a builder (|signing|) or a checker cannot use |key| with |alg|, or null
// when it can.
const char *key_choice_problem(jwt_alg_t alg, const jwk_item_t *key, bool signing) {
    if (!key) {
        return alg == JWT_ALG_NONE ? nullptr : "Cannot set alg without a key";
    }
    // The private-key test runs before any algorithm test. A builder given a public key gets this
    // message whatever alg it asked for.
    if (signing && !key->is_private) {
        return "Signing requires a private key";
    }
    // With a key but no requested alg, the key must name its own alg.
    if (alg == JWT_ALG_NONE) {
        return key->alg != JWT_ALG_NONE ? nullptr : "Key provided, but could not find alg";
    }
    if (!alg_fits_key(alg, key)) {
        return "Key type does not match algorithm";
    }
    // A key that names an alg is bound to it. A key for RS256 refuses RS384, even though both need
    // RSA.
    if (key->alg != JWT_ALG_NONE && key->alg != alg) {
        return "Alg mismatch";
    }
    return nullptr;
}

} // namespace

// The silent form of the checker's test. It also refuses keys marked with an error, and reports no
// reason.
bool quillon::key_may_verify(const jwk_item_t *key, jwt_alg_t alg) {
    return key && !key->error && alg_fits_key(alg, key) &&
           (key->alg == JWT_ALG_NONE || key->alg == alg);
}

// Returns 0 when the key may be used, or 1 after recording the reason on owner. Keys in error are
// refused first, through refuse_key_in_error.
int quillon::key_choice_check(jwt_common *owner, jwt_alg_t alg, const jwk_item_t *key,
                              bool signing) {
    if (refuse_key_in_error(owner, key) != 0) {
        return 1;
    }
    if (const char *why = key_choice_problem(alg, key, signing)) {
        fail(owner, "%s", why);
        return 1;
    }
    return 0;
}

const char *jwt_alg_str(jwt_alg_t alg) {
    auto v = static_cast<unsigned>(alg);
    // Reserved slots have a null name, so they give null just as out-of-range values do.
    return v < JWT_ALG_INVAL ? kAlgs[v].name : nullptr;
}

jwt_alg_t jwt_str_alg(const char *alg) {
    if (!alg) {
        return JWT_ALG_INVAL;
    }
    // Linear search that skips the reserved null names. "none" finds JWT_ALG_NONE; unknown names,
    // or names with different case, give JWT_ALG_INVAL.
    for (unsigned v = 0; v < JWT_ALG_INVAL; v++) {
        if (kAlgs[v].name && std::strcmp(kAlgs[v].name, alg) == 0) {
            return static_cast<jwt_alg_t>(v);
        }
    }
    return JWT_ALG_INVAL;
}

jwt_t *jwt_new_bare(void) {
    auto *jwt = static_cast<jwt_t *>(jwt_malloc(sizeof(jwt_t)));
    if (jwt) {
        // The object is zero-filled, so claims, headers and key start null. jwt_new fills in the
        // two JSON objects.
        std::memset(jwt, 0, sizeof(*jwt));
    }
    return jwt;
}

jwt_t *jwt_new(void) {
    jwt_t *jwt = jwt_new_bare();
    if (!jwt) {
        return nullptr;
    }
    jwt->claims = jwt_json_create();
    jwt->headers = jwt_json_create();
    // If either object could not be made, jwt_free releases whichever one was made.
    if (!jwt->claims || !jwt->headers) {
        jwt_free(jwt);
        return nullptr;
    }
    return jwt;
}

void jwt_free(jwt_t *jwt) {
    if (!jwt) {
        return;
    }
    jwt_json_release(jwt->claims);
    jwt_json_release(jwt->headers);
    __jwt_freemem(jwt);
}

// Unpadded length: four characters per three bytes, plus two for one leftover byte or three for
// two. For len = 5 that is 4 + 3 = 7. The terminating NUL is not counted.
size_t jwt_base64uri_len(size_t len) { return len / 3 * 4 + (len % 3 ? len % 3 + 1 : 0); }

size_t jwt_base64uri_encode_to(char *out, const void *in, size_t n) {
    const auto *s = static_cast<const unsigned char *>(in);
    char *o = out;
    size_t i = 0;
    // Three bytes form 24 bits. Their high and low 12 bits each index the pair table, giving two
    // copies in place of four lookups.
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
        std::memcpy(o, kB64UrlPairs.pair[v >> 12], 2);
        std::memcpy(o + 2, kB64UrlPairs.pair[v & 0xFFF], 2);
        o += 4;
    }
    // One trailing byte gives two characters, and two give three. The unused low bits are zero,
    // which the strict decoder requires.
    if (n - i == 1) {
        uint32_t v = uint32_t{s[i]} << 16;
        *o++ = kB64UrlChars[v >> 18];
        *o++ = kB64UrlChars[(v >> 12) & 0x3F];
    } else if (n - i == 2) {
        uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
        *o++ = kB64UrlChars[v >> 18];
        *o++ = kB64UrlChars[(v >> 12) & 0x3F];
        *o++ = kB64UrlChars[(v >> 6) & 0x3F];
    }
    *o = '\0';
    // The count excludes the NUL written after the text, so out needs jwt_base64uri_len(n) + 1
    // bytes.
    return static_cast<size_t>(o - out);
}

int jwt_base64uri_encode(char **out, const void *in, int len) {
    *out = nullptr;
    // A zero length gives 0 and leaves *out null. A negative length or null input gives -1.
    if (len <= 0 || !in) {
        return len == 0 ? 0 : -1;
    }
    size_t olen = jwt_base64uri_len(static_cast<size_t>(len));
    char *buf = static_cast<char *>(jwt_malloc(olen + 1));
    if (!buf) {
        return -1;
    }
    jwt_base64uri_encode_to(buf, in, static_cast<size_t>(len));
    *out = buf;
    return static_cast<int>(olen);
}

void *jwt_base64uri_decode(const char *in, int *out_len) {
    *out_len = 0;
    if (!in) {
        return nullptr;
    }
    size_t len = std::strlen(in);
    if (len >= INT_MAX) {
        return nullptr;
    }
    // Room for the most decode_unpadded writes, len / 4 * 3 + 2, plus the NUL at buf[n]. For len =
    // 7 that is 3 + 3 = 6.
    size_t room = len / 4 * 3 + 3;
    auto *buf = static_cast<unsigned char *>(jwt_malloc(room));
    if (!buf) {
        return nullptr;
    }
    long n = decode_unpadded(in, len, kB64UrlTable, buf);
    if (n < 0) {
        // What was decoded before the bad character may be part of a secret.
        wipe(buf, room);
        __jwt_freemem(buf);
        return nullptr;
    }
    // The NUL lets callers read the decoded bytes as a string. It is not counted in *out_len.
    buf[n] = '\0';
    *out_len = static_cast<int>(n);
    return buf;
}

// Only the inline bytes used by the last decode are wiped here; a heap buffer is held by heap_.
DecodedPart::~DecodedPart() { wipe(room_, room_used_); }

bool DecodedPart::decode(const char *text, size_t len) {
    if (len >= INT_MAX) {
        return false;
    }
    // For len = 7 that is 5: three bytes from the whole group and two from three leftover
    // characters.
    size_t room = len / 4 * 3 + 2; // the most decode_unpadded writes
    unsigned char *out = room_;
    // Short inputs decode into the inline buffer. room_used_ records how much of it the destructor
    // must wipe.
    if (room <= kRoom) {
        room_used_ = room;
    } else {
        SecretBuf fresh = SecretBuf::alloc_unfilled(room);
        out = fresh.data();
        if (!out) {
            return false;
        }
        heap_.reset(fresh.release(), room);
    }
    long n = decode_unpadded(text, len, kB64UrlTable, out);
    // On failure, data_ and len_ keep the values they had before this call.
    if (n < 0) {
        return false;
    }
    data_ = out;
    len_ = static_cast<size_t>(n);
    return true;
}

bool quillon::set_b64_member(jwt_json_t *object, const char *name, const unsigned char *data,
                             size_t len) {
    // Empty members are refused, and so is any length the int-based encoder cannot take.
    if (len == 0 || len >= INT_MAX) {
        return false;
    }
    char *text = nullptr;
    int text_len = jwt_base64uri_encode(&text, data, static_cast<int>(len));
    if (text_len <= 0) {
        return false;
    }
    // The text of a private key member is as secret as its bytes.
    SecretBuf owned(reinterpret_cast<unsigned char *>(text), static_cast<size_t>(text_len));
    // The encoded text stays held by owned until return, whether or not the set succeeds.
    return jwt_json_obj_set(object, name, jwt_json_create_str(text)) == 0;
}

size_t base64_decode(const char *in, size_t len, unsigned char *out) {
    if (!in || !out) {
        return 0;
    }
    // Padding is optional, but when present it must complete the last group.
    if (len % 4 == 0 && len >= 4) {
        // For "QQ==", pad is 2 and two characters are left to decode. A '=' anywhere else stays an
        // invalid character.
        size_t pad = in[len - 1] == '=' ? (in[len - 2] == '=' ? 2 : 1) : 0;
        len -= pad;
    }
    long n = decode_unpadded(in, len, kB64Table, out);
    // Failure and empty input both give 0.
    return n > 0 ? static_cast<size_t>(n) : 0;
}

namespace {

// A key of the type the algorithm requires, held in a form the table can use.
bool key_fits(const jwt_t *jwt) {
    // alg_fits_key refuses a null key, so the dereferences below run only on a key of the right
    // type.
    const jwk_item_t *key = jwt->key;
    if (!alg_fits_key(jwt->alg, key)) {
        return false;
    }
    // An oct key must carry non-empty raw bytes. Any other key type needs provider data.
    if (key->kty == JWK_KTY_OCT) {
        return key->provider == JWK_PROVIDER_RAW && key->provider_data &&
               key->provider_data_len > 0;
    }
    return key->provider_data != nullptr;
}

} // namespace

// Outputs are cleared first, so a failure leaves null and 0. Returns 0, or 1 after recording a
// message on jwt.
int jwt_sign(jwt_t *jwt, char **sig, unsigned int *sig_len, const char *input,
             unsigned int input_len) {
    *sig = nullptr;
    *sig_len = 0;
    const jwt_crypto_ops_t *ops = jwt_item_ops(jwt->key);
    if (!key_fits(jwt) || !ops) {
        fail(jwt, "Key is not usable with this algorithm");
        return 1;
    }
    // HMAC algorithms use sign_sha_hmac; all others use sign_sha_pem.
    if (alg_is_hmac(jwt->alg)) {
        if (ops->sign_sha_hmac(jwt, sig, sig_len, input, input_len) != 0) {
            fail(jwt, "Error creating HMAC signature");
            return 1;
        }
        return 0;
    }
    if (ops->sign_sha_pem(jwt, sig, sig_len, input, input_len) != 0) {
        fail(jwt, "Error signing token");
        return 1;
    }
    return 0;
}

// Always returns jwt. Failures are recorded on it through fail rather than in the return value.
jwt_t *jwt_verify_sig(jwt_t *jwt, const char *input, unsigned int input_len, const char *sig) {
    const jwt_crypto_ops_t *ops = jwt_item_ops(jwt->key);
    if (!key_fits(jwt) || !ops) {
        fail(jwt, "Key is not usable with this algorithm");
        return jwt;
    }
    DecodedPart raw;
    // A missing, empty or non-base64url signature fails before any key work.
    if (!sig || !raw.decode(sig, std::strlen(sig)) || raw.size() == 0) {
        fail(jwt, "Error decoding signature");
        return jwt;
    }
    // For non-HMAC algorithms, the outcome is left to verify_sha_pem, which gets the decoded
    // bytes.
    if (!alg_is_hmac(jwt->alg)) {
        ops->verify_sha_pem(jwt, input, input_len, raw.data(), static_cast<int>(raw.size()));
        return jwt;
    }
    char *mac = nullptr;
    unsigned int mac_len = 0;
    // An HMAC is checked by computing it again over the same input.
    if (ops->sign_sha_hmac(jwt, &mac, &mac_len, input, input_len) != 0) {
        fail(jwt, "Error creating HMAC signature");
        return jwt;
    }
    MemPtr<> owned_mac(mac);
    // The length is compared first, then the bytes in constant time. So a shorter signature that
    // matches a prefix is refused.
    if (mac_len != raw.size() || !const_time_equal(mac, raw.data(), mac_len)) {
        fail(jwt, "HMAC signature does not verify");
    }
    return jwt;
}
