// baseline.cpp: the OpenSSL-only baselines of the benchmarks.
#include "baseline.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

// The baseline's own base64url, a plain table codec as any implementation
// would write it: it must not borrow the library's code it is measured against.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kAlphabet: each byte maps to its 6-bit value, and every byte outside the alphabet
// maps to 0xFF. Valid values are at most 63, so a decoder can reject a bad character by testing
// bit 0x80 of the looked-up value.
struct DecodeTable {
    unsigned char v[256];
    DecodeTable() {
        // Fill everything with 0xFF first, then overwrite exactly the 64 alphabet bytes; for
        // example 'A' becomes 0 and '_' becomes 63.
        std::memset(v, 0xFF, sizeof(v));
        for (int i = 0; i < 64; i++) {
            v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        }
    }
};
// Constructed once as a namespace-scope object; b64url_decode reads it on every call.
const DecodeTable kTable;

// Setup failures abort instead of returning an error, so a benchmark never runs with a half-built
// context.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "bench baseline: %s\n", what);
    std::abort();
}

// Byte width of one ECDSA coordinate in the JWS R||S form: the key's bit size rounded up to whole
// bytes, e.g. (256 + 7) / 8 = 32 for P-256 and 48 for P-384.
size_t ec_width(const EVP_PKEY *pkey) {
    return (static_cast<size_t>(EVP_PKEY_get_bits(pkey)) + 7) / 8;
}

// A public-key context over a digest, initialised once for signing or
// verifying (padding and salt as JWS wants them).
EVP_PKEY_CTX *digest_ctx(Alg alg, EVP_PKEY *pkey, const EVP_MD *md, bool verify) {
    // EVP_PKEY_sign and EVP_PKEY_verify are later given a ready digest, so the digest set here
    // must be the one the caller hashes with. The init call binds the context to a single
    // operation.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    if (!ctx || (verify ? EVP_PKEY_verify_init(ctx) : EVP_PKEY_sign_init(ctx)) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, md) != 1) {
        die("pkey context");
    }
    // Only the RSA algorithms set padding; ES256 and ES384 pass both branches untouched.
    if (alg == Alg::kRS256 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) {
        die("padding");
    }
    // PS256 signs with a salt as long as the digest (32 bytes for SHA-256), while verification
    // accepts whatever salt length the signature carries.
    if (alg == Alg::kPS256 &&
        (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) != 1 ||
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, verify ? RSA_PSS_SALTLEN_AUTO
                                                      : RSA_PSS_SALTLEN_DIGEST) != 1)) {
        die("PSS");
    }
    return ctx;
}

// EdDSA signs the message itself, so the init gets no digest. The context is initialised once here
// as a template that Signer copies into a work context for each call instead of running the init
// again.
EVP_MD_CTX *eddsa_template(EVP_PKEY *pkey, bool verify) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    int ok = ctx && (verify ? EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey)
                            : EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey));
    // A failed allocation leaves ok at 0 through the short-circuit, so it also reaches die.
    if (ok != 1) {
        die("EdDSA context");
    }
    return ctx;
}

} // namespace

// The public half alone, as a verifier holds it (read back from its DER, as
// a key from a JWK's public members is built).
EVP_PKEY *public_only(const EVP_PKEY *pkey) {
    // i2d_PUBKEY allocates der itself because *der is null; it is freed after the parse.
    unsigned char *der = nullptr;
    int len = i2d_PUBKEY(pkey, &der);
    // d2i_PUBKEY advances the pointer it is handed, so it gets the copy p and der stays intact for
    // OPENSSL_free.
    const unsigned char *p = der;
    // The round trip through SubjectPublicKeyInfo DER yields a new key with only the public half;
    // the caller owns it.
    EVP_PKEY *pub = len > 0 ? d2i_PUBKEY(nullptr, &p, len) : nullptr;
    OPENSSL_free(der);
    if (!pub) {
        die("public key");
    }
    return pub;
}

EVP_MAC_CTX *hmac_sha256() {
    // A null library context and property query fetch the default HMAC implementation.
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The context keeps its own reference to the algorithm, so the fetched handle can be released
    // at once.
    EVP_MAC_free(mac);
    // A buffer size of 0 makes OpenSSL take the string's length.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    // Only the digest is set here; the key arrives with EVP_MAC_init in Signer's constructor.
    if (!ctx || EVP_MAC_CTX_set_params(ctx, params) != 1) {
        die("HMAC");
    }
    return ctx;
}

// Each full 3-byte group becomes 4 characters, and a 1- or 2-byte tail becomes 2 or 3 characters
// with no '=' padding. For example, len 5 gives 4 + 3 = 7 characters, and an empty input writes
// nothing and returns 0.
size_t b64url_encode(char *out, const unsigned char *in, size_t len) {
    char *o = out;
    size_t i = 0;
    // Writing the test as i + 3 <= len, rather than subtracting from len, keeps it correct when
    // len is below 3.
    for (; i + 3 <= len; i += 3) {
        // The three bytes are packed big-endian into 24 bits, and each 6-bit slice from the top
        // indexes the alphabet.
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 0x3F];
        *o++ = kAlphabet[(v >> 6) & 0x3F];
        *o++ = kAlphabet[v & 0x3F];
    }
    // One leftover byte carries 8 bits: two characters hold 6 + 2 of them, and the second
    // character's low 4 bits are zero.
    if (len - i == 1) {
        uint32_t v = uint32_t{in[i]} << 16;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 0x3F];
    } else if (len - i == 2) {
        // Two leftover bytes carry 16 bits in three characters, the last with two zero low bits;
        // e.g. 0xFF 0xFF gives "__8".
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 0x3F];
        *o++ = kAlphabet[(v >> 6) & 0x3F];
    }
    return static_cast<size_t>(o - out);
}

// Decodes unpadded base64url, 4 characters to 3 bytes. A remainder of one character cannot form a
// whole byte, so it is refused at once. '=' and any other byte outside the alphabet fail through
// the table's 0xFF. After a -1 return, out may already hold partial output.
long b64url_decode(unsigned char *out, const char *in, size_t len) {
    if (len % 4 == 1) {
        return -1;
    }
    const auto *s = reinterpret_cast<const unsigned char *>(in);
    unsigned char *o = out;
    // The length is rounded down to whole groups; e.g. len 10 gives full 8 and rest 2.
    size_t full = len / 4 * 4;
    for (size_t i = 0; i < full; i += 4) {
        unsigned a = kTable.v[s[i]], b = kTable.v[s[i + 1]], c = kTable.v[s[i + 2]],
                 d = kTable.v[s[i + 3]];
        // Every invalid entry is 0xFF, so OR-ing the four values and testing 0x80 catches any bad
        // character in one branch.
        if ((a | b | c | d) & 0x80) {
            return -1;
        }
        uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
        *o++ = static_cast<unsigned char>(n >> 16);
        *o++ = static_cast<unsigned char>(n >> 8);
        *o++ = static_cast<unsigned char>(n);
    }
    // rest can only be 0, 2 or 3 here. Two characters yield 1 byte and three yield 2; e.g. "__8"
    // gives a=63, b=63, c=60, which become the bytes 0xFF 0xFF.
    size_t rest = len - full;
    if (rest) {
        unsigned a = kTable.v[s[full]], b = kTable.v[s[full + 1]];
        // With rest 2, c is 0, so it passes the check below and is not used.
        unsigned c = rest == 3 ? kTable.v[s[full + 2]] : 0;
        if ((a | b | c) & 0x80) {
            return -1;
        }
        *o++ = static_cast<unsigned char>((a << 2) | (b >> 4));
        if (rest == 3) {
            *o++ = static_cast<unsigned char>((b << 4) | (c >> 2));
        }
    }
    // E.g. len 7 gives 3 + 2 = 5 bytes.
    return static_cast<long>(o - out);
}

// Sized for the worst case, size / 3 * 4 plus 4 for a tail that uses at most 3, then trimmed to
// what was written.
std::string b64url(const std::string &bytes) {
    std::string out(bytes.size() / 3 * 4 + 4, '\0');
    out.resize(b64url_encode(out.data(), reinterpret_cast<const unsigned char *>(bytes.data()),
                             bytes.size()));
    return out;
}

// Room for size / 4 * 3 + 3 bytes, then trimmed. A decoding error (-1) and an empty input both
// give an empty string.
std::string b64url_decoded(const std::string &text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    long n = b64url_decode(reinterpret_cast<unsigned char *>(out.data()), text.data(), text.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The JWS "alg" header names of the benchmarked algorithms.
const char *alg_name(Alg alg) {
    switch (alg) {
    case Alg::kHS256:
        return "HS256";
    case Alg::kRS256:
        return "RS256";
    case Alg::kPS256:
        return "PS256";
    case Alg::kES256:
        return "ES256";
    case Alg::kES384:
        return "ES384";
    case Alg::kEdDSA:
        return "EdDSA";
    }
    // Reached only for a value outside the enumerators, since every enumerator returns above.
    return "?";
}

// ---------------------------------------------------------------------------
// Signer
// ---------------------------------------------------------------------------

Signer::Signer(Alg alg, const BenchKey &key) : alg_(alg) {
    // Each algorithm fills one group of members and leaves the others null. sign and verify choose
    // their path by testing which member is set: mac_ first, then the EdDSA templates, then the
    // digest path.
    switch (alg) {
    case Alg::kHS256:
        // The HMAC is keyed once here; sign restarts it with a null key on each call.
        mac_ = hmac_sha256();
        if (EVP_MAC_init(mac_, reinterpret_cast<const unsigned char *>(key.secret.data()),
                         key.secret.size(), nullptr) != 1) {
            die("HMAC");
        }
        // HS256 returns before the digest fetch, so md_ stays null and the MAC context carries the
        // digest.
        return;
    case Alg::kEdDSA: {
        // The verify template is built from the public half alone, as a verifier would hold the
        // key.
        Pkey pub(public_only(key.pkey.get()));
        ed_sign_ = eddsa_template(key.pkey.get(), false);
        ed_verify_ = eddsa_template(pub.get(), true);
        // ed_work_ starts empty; sign and verify overwrite it with a copy of a template on each
        // call.
        ed_work_ = EVP_MD_CTX_new();
        return;
    }
    // ES384 hashes with SHA-384; the other algorithms that reach the digest path (RS256, PS256,
    // ES256) use SHA-256.
    case Alg::kES384:
        md_ = EVP_MD_fetch(nullptr, "SHA384", nullptr);
        break;
    default:
        md_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        break;
    }
    // The fetched digest is owned by Signer and freed in the destructor.
    if (!md_) {
        die("digest");
    }
    Pkey pub(public_only(key.pkey.get()));
    // Both contexts share md_, so signing and verifying hash the same way; verification runs on
    // the public half only.
    sign_ctx_ = digest_ctx(alg, key.pkey.get(), md_, false);
    verify_ctx_ = digest_ctx(alg, pub.get(), md_, true);
    // ec_width_ stays 0 for RSA keys; sign and verify rely on that to skip the R||S conversion.
    if (alg == Alg::kES256 || alg == Alg::kES384) {
        ec_width_ = ec_width(key.pkey.get());
    }
}

// Each of these OpenSSL free functions does nothing on null, so one destructor covers every
// algorithm's group of members.
Signer::~Signer() {
    EVP_MAC_CTX_free(mac_);
    EVP_PKEY_CTX_free(sign_ctx_);
    EVP_PKEY_CTX_free(verify_ctx_);
    EVP_MD_CTX_free(ed_sign_);
    EVP_MD_CTX_free(ed_verify_);
    EVP_MD_CTX_free(ed_work_);
    // md_ is declared const but was fetched, so Signer owns it and frees it through a cast.
    EVP_MD_free(const_cast<EVP_MD *>(md_));
}

size_t Signer::sign(const unsigned char *in, size_t len, unsigned char *out) {
    // mac_ is set only for HS256; HMAC-SHA256 writes 32 bytes.
    if (mac_) {
        size_t n = 0;
        // A null key restarts the MAC with the key already set.
        if (EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac_, in, len) != 1 ||
            EVP_MAC_final(mac_, out, &n, 64) != 1) {
            return 0;
        }
        return n;
    }
    if (ed_sign_) {
        // n goes in as the room in out (the 512 bytes the header promises) and comes back as the
        // signature's length.
        size_t n = 512;
        // Copying the initialised template gives each call a fresh start without running
        // EVP_DigestSignInit again.
        if (EVP_MD_CTX_copy_ex(ed_work_, ed_sign_) != 1 ||
            EVP_DigestSign(ed_work_, out, &n, in, len) != 1) {
            return 0;
        }
        return n;
    }
    // On this path the message is hashed first, because EVP_PKEY_sign signs a ready digest with
    // the digest that was set on sign_ctx_.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_Digest(in, len, digest, &digest_len, md_, nullptr) != 1) {
        return 0;
    }
    // For ECDSA, OpenSSL writes a DER SEQUENCE of r and s, which der receives for conversion
    // below; RSA signs straight into out.
    unsigned char der[512];
    size_t n = sizeof(der);
    unsigned char *target = ec_width_ ? der : out;
    if (EVP_PKEY_sign(sign_ctx_, target, &n, digest, digest_len) != 1) {
        return 0;
    }
    if (!ec_width_) {
        return n;
    }
    // d2i_ECDSA_SIG advances the pointer, so a copy of the start is parsed.
    const unsigned char *p = der;
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    if (!sig) {
        return 0;
    }
    const BIGNUM *r = nullptr;
    const BIGNUM *s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    // JWS wants r and s as big-endian numbers, each left-padded with zeros to the key width. E.g.
    // on P-256 an r with 31 significant bytes gets one leading zero, and the output is 64 bytes.
    int w = static_cast<int>(ec_width_);
    // BN_bn2binpad returns -1 when a number does not fit in w bytes, which makes ok false.
    bool ok = BN_bn2binpad(r, out, w) == w && BN_bn2binpad(s, out + w, w) == w;
    ECDSA_SIG_free(sig);
    // Twice the width, e.g. 96 bytes for ES384.
    return ok ? 2 * ec_width_ : 0;
}

bool Signer::verify(const unsigned char *in, size_t len, const unsigned char *sig, size_t sig_len) {
    // The HMAC check recomputes the MAC through sign and compares it with CRYPTO_memcmp, whose
    // running time does not depend on where the bytes differ. A length mismatch returns false
    // before any comparison.
    if (mac_) {
        unsigned char mac[64];
        size_t n = sign(in, len, mac);
        return n != 0 && n == sig_len && CRYPTO_memcmp(mac, sig, n) == 0;
    }
    if (ed_verify_) {
        // Same template copy as in sign, taken from the public-key template.
        return EVP_MD_CTX_copy_ex(ed_work_, ed_verify_) == 1 &&
               EVP_DigestVerify(ed_work_, sig, sig_len, in, len) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_Digest(in, len, digest, &digest_len, md_, nullptr) != 1) {
        return false;
    }
    // RSA, with ec_width_ 0, checks the raw signature against the digest.
    if (!ec_width_) {
        return EVP_PKEY_verify(verify_ctx_, sig, sig_len, digest, digest_len) == 1;
    }
    // The R||S form has a fixed length, e.g. exactly 64 bytes for ES256; anything else is refused
    // before parsing.
    if (sig_len != 2 * ec_width_) {
        return false;
    }
    int w = static_cast<int>(ec_width_);
    ECDSA_SIG *ecsig = ECDSA_SIG_new();
    // Each half is read as an unsigned big-endian number, so leading zero bytes pass through.
    BIGNUM *r = BN_bin2bn(sig, w, nullptr);
    BIGNUM *s = BN_bin2bn(sig + w, w, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on any failure here all
    // three objects are freed separately.
    if (!ecsig || !r || !s || ECDSA_SIG_set0(ecsig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(ecsig);
        return false;
    }
    unsigned char der[256];
    unsigned char *p = der;
    // i2d_ECDSA_SIG writes at p and advances it, while der keeps the start of the DER form that
    // EVP_PKEY_verify expects.
    int der_len = i2d_ECDSA_SIG(ecsig, &p);
    // After set0, ecsig owns r and s, so this single free also releases them.
    ECDSA_SIG_free(ecsig);
    return der_len > 0 &&
           EVP_PKEY_verify(verify_ctx_, der, static_cast<size_t>(der_len), digest, digest_len) == 1;
}

// ---------------------------------------------------------------------------
// Compact serialization
// ---------------------------------------------------------------------------

CompactBaseline::CompactBaseline(Alg alg, const BenchKey &key, std::string header_json,
                                 std::string payload_json)
    : signer_(alg, key), header_json_(std::move(header_json)),
      payload_json_(std::move(payload_json)) {
    out_.reserve(2048);
    // scratch_ receives the decoded header, payload and signature back to back in verify.
    scratch_.resize(4096);
}

bool CompactBaseline::generate() {
    // Room for the encoded header and payload, plus 1024 for the two dots, their tails and the
    // encoded signature (a 512-byte signature encodes to 683 characters).
    size_t room = (header_json_.size() + payload_json_.size()) / 3 * 4 + 1024;
    out_.resize(room);
    char *o = out_.data();
    size_t n = b64url_encode(o, reinterpret_cast<const unsigned char *>(header_json_.data()),
                             header_json_.size());
    // The header and payload are encoded in place in out_, so the signing input "header.payload"
    // is the buffer's prefix and is signed without a copy.
    o[n++] = '.';
    n += b64url_encode(o + n, reinterpret_cast<const unsigned char *>(payload_json_.data()),
                       payload_json_.size());
    unsigned char sig[512];
    // The signature covers exactly n bytes, everything up to the end of the payload, before the
    // second dot is written.
    size_t sig_len = signer_.sign(reinterpret_cast<const unsigned char *>(o), n, sig);
    if (!sig_len) {
        return false;
    }
    o[n++] = '.';
    n += b64url_encode(o + n, sig, sig_len);
    // Trimming to the token's length keeps the capacity for the next call.
    out_.resize(n);
    return true;
}

bool CompactBaseline::verify(const std::string &token) {
    const char *t = token.data();
    const char *end = t + token.size();
    // Only the first two dots split the token. Any further dot lands in the signature text, where
    // b64url_decode rejects it.
    const char *dot1 = static_cast<const char *>(std::memchr(t, '.', token.size()));
    const char *dot2 =
        dot1 ? static_cast<const char *>(std::memchr(dot1 + 1, '.', end - dot1 - 1)) : nullptr;
    if (!dot2) {
        return false;
    }
    unsigned char *buf = scratch_.data();
    // The three parts decode back to back into scratch_: the header at 0, the payload after head
    // bytes, and the signature after both. Each step runs only if the one before it succeeded.
    long head = b64url_decode(buf, t, static_cast<size_t>(dot1 - t));
    long body = head < 0 ? -1 : b64url_decode(buf + head, dot1 + 1, dot2 - dot1 - 1);
    long sig = body < 0 ? -1 : b64url_decode(buf + head + body, dot2 + 1, end - dot2 - 1);
    // An empty signature is rejected along with decoding errors, but the header and payload parts
    // may be empty.
    if (sig <= 0) {
        return false;
    }
    // The signing input is the token's own text up to the second dot, not the decoded bytes.
    return signer_.verify(reinterpret_cast<const unsigned char *>(t), static_cast<size_t>(dot2 - t),
                          buf + head + body, static_cast<size_t>(sig));
}

// ---------------------------------------------------------------------------
// General JSON serialization
// ---------------------------------------------------------------------------

GeneralBaseline::GeneralBaseline(const std::vector<GeneralEntry> &entries, std::string payload_json)
    : payload_json_(std::move(payload_json)) {
    for (const GeneralEntry &e : entries) {
        // One Signer is allocated per entry and deleted in the destructor; protected_json_[i]
        // pairs with signers_[i].
        signers_.push_back(new Signer(e.alg, *e.key));
        protected_json_.push_back(e.protected_json);
    }
    out_.reserve(4096);
    scratch_.resize(8192);
    // input_ is the span where each signing input "protected.payload" is assembled.
    input_.resize(8192);
}

GeneralBaseline::~GeneralBaseline() {
    for (Signer *s : signers_) {
        delete s;
    }
}

bool GeneralBaseline::generate() {
    // The payload's encoding is written once, right after the room for the
    // longest protected header, so every signing input is one span.
    size_t max_head = 0;
    for (const std::string &p : protected_json_) {
        // Room for one encoded header: size / 3 * 4 + 4 covers the tail, e.g. 50 bytes gives 68
        // against an actual 67 characters.
        max_head = std::max(max_head, p.size() / 3 * 4 + 4);
    }
    char *in = input_.data();
    // The payload starts one byte past max_head, which leaves max_head bytes for a header and one
    // for the dot at payload[-1].
    char *payload = in + max_head + 1;
    size_t payload_len =
        b64url_encode(payload, reinterpret_cast<const unsigned char *>(payload_json_.data()),
                      payload_json_.size());
    // The dot is written once, and each signer's header is placed so that it ends right before it.
    payload[-1] = '.';
    // Room for the payload text, for each signer its header plus 1024 for the JSON text and
    // encoded signature, and 64 for the fixed wrapper.
    out_.resize(payload_len + signers_.size() * (max_head + 1024) + 64);
    char *o = out_.data();
    auto put = [&o](const char *text, size_t len) {
        std::memcpy(o, text, len);
        o += len;
    };
    // The lengths are the literals' byte counts; for example {"payload":" is 12 characters.
    put("{\"payload\":\"", 12);
    put(payload, payload_len);
    put("\",\"signatures\":[", 16);
    for (size_t i = 0; i < signers_.size(); i++) {
        const std::string &head = protected_json_[i];
        char encoded[1024];
        size_t head_len = b64url_encode(
            encoded, reinterpret_cast<const unsigned char *>(head.data()), head.size());
        // The header is right-aligned against the dot, so the signing input is the contiguous span
        // from start to the payload's end; e.g. with max_head 68 and head_len 67, start is in + 1.
        char *start = payload - 1 - head_len;
        std::memcpy(start, encoded, head_len);
        unsigned char sig[512];
        size_t sig_len = signers_[i]->sign(reinterpret_cast<const unsigned char *>(start),
                                           head_len + 1 + payload_len, sig);
        if (!sig_len) {
            return false;
        }
        // Every entry after the first gets a leading comma, which makes the literal one byte
        // longer.
        put(i ? ",{\"protected\":\"" : "{\"protected\":\"", i ? 15 : 14);
        put(encoded, head_len);
        put("\",\"signature\":\"", 15);
        // The signature is encoded straight into the output buffer.
        o += b64url_encode(o, sig, sig_len);
        put("\"}", 2);
    }
    put("]}", 2);
    out_.resize(static_cast<size_t>(o - out_.data()));
    return true;
}

bool GeneralBaseline::locate(const std::string &token) {
    // Done once, outside the measurement: finds the texts of the members.
    auto member = [&token](const char *name, size_t from, Part *part) {
        std::string key = std::string("\"") + name + "\":\"";
        size_t at = token.find(key, from);
        if (at == std::string::npos) {
            return false;
        }
        part->at = at + key.size();
        part->len = token.find('"', part->at) - part->at;
        return true;
    };
    // Only a pointer is kept and verify reads through it, so the token must outlive and stay
    // unchanged across later verify calls.
    located_ = &token;
    // Resets to one zero Part per signer before the search.
    protected_.assign(signers_.size(), Part{});
    signature_.assign(signers_.size(), Part{});
    if (!member("payload", 0, &payload_)) {
        return false;
    }
    size_t from = 0;
    for (size_t i = 0; i < signers_.size(); i++) {
        // Each signature is searched only after its own protected member, and the next protected
        // member only after that signature. The i-th pair found in the text therefore goes to
        // signers_[i].
        if (!member("protected", from, &protected_[i]) ||
            !member("signature", protected_[i].at, &signature_[i])) {
            return false;
        }
        from = signature_[i].at;
    }
    return true;
}

bool GeneralBaseline::verify() {
    // Requires a successful locate first, since located_ starts null.
    const char *t = located_->data();
    unsigned char *buf = scratch_.data();
    // The widest encoded header sets the payload's offset, as generate does, so every header fits
    // before the dot.
    size_t max_head = 0;
    for (const Part &p : protected_) {
        max_head = std::max(max_head, p.len);
    }
    // The claims and each protected header are decoded: they must be read.
    long body = b64url_decode(buf, t + payload_.at, payload_.len);
    if (body < 0) {
        return false;
    }
    char *payload = input_.data() + max_head + 1;
    // The payload's base64url text is copied rather than its decoded bytes, because the signing
    // input is the encoded form.
    std::memcpy(payload, t + payload_.at, payload_.len);
    payload[-1] = '.';
    // Decoded headers and signatures go after the payload in scratch_; rest is reused for each
    // signer, overwriting the previous one.
    unsigned char *rest = buf + body;
    for (size_t i = 0; i < signers_.size(); i++) {
        long head = b64url_decode(rest, t + protected_[i].at, protected_[i].len);
        long sig =
            head < 0 ? -1 : b64url_decode(rest + head, t + signature_[i].at, signature_[i].len);
        // As in the compact form, an empty signature counts as failure.
        if (sig <= 0) {
            return false;
        }
        // Right-aligned against the dot, exactly as generate placed it.
        char *start = payload - 1 - protected_[i].len;
        std::memcpy(start, t + protected_[i].at, protected_[i].len);
        // Stops at the first signature that fails; the result is true only if all of them pass.
        if (!signers_[i]->verify(reinterpret_cast<const unsigned char *>(start),
                                 protected_[i].len + 1 + payload_.len, rest + head,
                                 static_cast<size_t>(sig))) {
            return false;
        }
    }
    return true;
}

} // namespace bench
