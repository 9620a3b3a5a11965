// key_import.cpp: key files (PEM, DER or raw bytes) imported with every
// combination of the flags, into a new set and into one that holds a key
// already. An import gives one key or refuses the bytes; the flags change
// nothing but the "kid" (the thumbprint with JWK_IMPORT_KID, none without)
// and whether bytes that are no key file become an HMAC key (only when
// asked, never text with PEM armour); a key from a file is a key that
// OpenSSL's own decoder reads from it; the key's export, with or without
// private members, and the set's export load again to the same thumbprints.
#include "fuzz_common.h"

#include <openssl/decoder.h>

namespace {

constexpr int kFlagSets[] = {0, JWK_IMPORT_KID, JWK_IMPORT_HMAC, JWK_IMPORT_KID | JWK_IMPORT_HMAC};
constexpr jwk_thumbprint_hash_t kHashes[] = {JWK_THUMBPRINT_SHA256, JWK_THUMBPRINT_SHA384,
                                             JWK_THUMBPRINT_SHA512};

// The key's thumbprints under every hash ("" where there is none).
std::vector<std::string> thumbprints(const jwk_item_t *item) {
    std::vector<std::string> all;
    for (jwk_thumbprint_hash_t hash : kHashes) {
        fuzz::Text tp(jwks_item_thumbprint(item, hash));
        all.emplace_back(tp ? tp.get() : "");
    }
    return all;
}

// A text exported from a set or an item, loaded again without an error.
fuzz::Jwks reload(char *exported, size_t items) {
    fuzz::Text text(exported);
    FUZZ_CHECK(text);
    fuzz::Jwks again(jwks_create(text.get()));
    FUZZ_CHECK(again && !jwks_error(again.get()) && jwks_item_count(again.get()) == items);
    return again;
}

// The key OpenSSL's decoder reads from |text| (any format and structure).
fuzz::Pkey decode_key(const std::string &text) {
    EVP_PKEY *raw = nullptr;
    OSSL_DECODER_CTX *ctx =
        OSSL_DECODER_CTX_new_for_pkey(&raw, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t left = text.size();
    if (ctx && OSSL_DECODER_from_data(ctx, &p, &left) != 1) {
        EVP_PKEY_free(raw);
        raw = nullptr;
    }
    OSSL_DECODER_CTX_free(ctx);
    return fuzz::Pkey(raw);
}

// The keys OpenSSL reads from the bytes: from each PEM block on its own
// (cut out by OpenSSL's PEM reader: a file may hold the curve's parameters,
// well formed or not, before the key), or from the bytes as DER.
std::vector<fuzz::Pkey> openssl_decode(const uint8_t *data, size_t size) {
    std::vector<fuzz::Pkey> keys;
    BIO *in = BIO_new_mem_buf(data, static_cast<int>(size));
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *body = nullptr;
    long len = 0;
    bool pem = false;
    while (keys.size() < 4 && PEM_read_bio(in, &name, &header, &body, &len) == 1) {
        pem = true;
        BIO *out = BIO_new(BIO_s_mem());
        char *text = nullptr;
        if (out && PEM_write_bio(out, name, header, body, len) > 0) {
            long n = BIO_get_mem_data(out, &text);
            if (fuzz::Pkey key = decode_key(std::string(text, static_cast<size_t>(n)))) {
                keys.push_back(std::move(key));
            }
        }
        BIO_free(out);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(body);
    }
    BIO_free(in);
    if (!pem) {
        if (fuzz::Pkey key = decode_key(std::string(reinterpret_cast<const char *>(data), size))) {
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

// One imported key, whichever flags made it: its "kid", its exports, and
// the key OpenSSL reads from the same bytes.
void check_key(const jwk_item_t *item, int flags, bool hmac, const uint8_t *data, size_t size) {
    FUZZ_CHECK(jwks_item_kty(item) != JWK_KTY_NONE);
    FUZZ_CHECK((jwks_item_kty(item) == JWK_KTY_OCT) == hmac);
    if (jwks_item_error(item)) {
        return; // refused by JWK parsing (an RSA key below the minimum)
    }
    if (!hmac) {
        auto *key = static_cast<EVP_PKEY *>(item->provider_data);
        bool found = false;
        for (const fuzz::Pkey &k : openssl_decode(data, size)) {
            found = found || EVP_PKEY_eq(key, k.get()) == 1;
        }
        FUZZ_CHECK(found);
    }
    std::vector<std::string> tps = thumbprints(item);
    for (const std::string &tp : tps) {
        FUZZ_CHECK(!tp.empty());
    }
    const char *kid = jwks_item_kid(item);
    FUZZ_CHECK((flags & JWK_IMPORT_KID) ? kid && tps[0] == kid : !kid);
    for (int with_private : {0, 1}) {
        fuzz::Jwks again = reload(jwks_item_export(item, with_private), 1);
        const jwk_item_t *copy = jwks_item_get(again.get(), 0);
        if (hmac && !with_private) {
            FUZZ_CHECK(jwks_item_error(copy)); // no "k", no key
            continue;
        }
        FUZZ_CHECK(!jwks_item_error(copy) && thumbprints(copy) == tps);
        FUZZ_CHECK(jwks_item_is_private(copy) == (with_private ? jwks_item_is_private(item) : 0));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        for (int flags : kFlagSets) {
            FUZZ_CHECK(!jwks_create_fromkey(data, size, flags));
        }
        return 0;
    }
    fuzz::Jwks sets[4];
    for (size_t i = 0; i < 4; i++) {
        sets[i].reset(jwks_create_fromkey(data, size, kFlagSets[i]));
        FUZZ_CHECK(sets[i]);
        // One key, or no key and the set's message.
        FUZZ_CHECK(jwks_item_count(sets[i].get()) == (jwks_error(sets[i].get()) ? 0u : 1u));
    }
    // The HMAC flag aside, the flags decide alike; a key file is the same
    // key with the fallback allowed.
    bool key_file = !jwks_error(sets[0].get());
    bool secret = !key_file && !jwks_error(sets[2].get());
    std::vector<std::string> tps;
    bool appended = false;
    for (size_t i = 0; i < 4; i++) {
        bool with_hmac = kFlagSets[i] & JWK_IMPORT_HMAC;
        FUZZ_CHECK(!jwks_error(sets[i].get()) == (key_file || (with_hmac && secret)));
        if (jwks_error(sets[i].get())) {
            continue;
        }
        const jwk_item_t *item = jwks_item_get(sets[i].get(), 0);
        check_key(item, kFlagSets[i], secret, data, size);
        if (tps.empty()) {
            tps = thumbprints(item);
        }
        FUZZ_CHECK(thumbprints(item) == tps);
        if (!(kFlagSets[i] & JWK_IMPORT_KID) || appended) {
            continue; // (the rest once, for speed: each import costs)
        }
        appended = true;
        // Appended to a set that holds a key, it is the same key, after it.
        fuzz::Jwks both = fuzz::load_keys(fuzz::kEcPublicJwk);
        FUZZ_CHECK(jwks_load_fromkey(both.get(), data, size, kFlagSets[i]) == both.get());
        FUZZ_CHECK(!jwks_error(both.get()) && jwks_item_count(both.get()) == 2);
        FUZZ_CHECK(thumbprints(jwks_item_get(both.get(), 1)) == tps);
        // The set's export, private members included, loads to the same keys.
        if (!jwks_item_error(item)) {
            fuzz::Jwks again = reload(jwks_export(both.get(), 1), 2);
            FUZZ_CHECK(thumbprints(jwks_item_get(again.get(), 1)) == tps);
            FUZZ_CHECK(thumbprints(jwks_item_get(again.get(), 0))[0] == fuzz::kEcThumbprint);
        }
    }
    if (!secret) {
        return 0;
    }
    // The bytes themselves, as an HMAC key, and never text with PEM armour.
    const unsigned char *bytes = nullptr;
    size_t len = 0;
    FUZZ_CHECK(jwks_item_key_oct(jwks_item_get(sets[2].get(), 0), &bytes, &len) == 0 &&
               len == size && std::memcmp(bytes, data, size) == 0);
    FUZZ_CHECK(!memmem(data, size, "-----BEGIN ", 11));
    return 0;
}
