// jwe_epk.cpp: the JOSE header of an ECDH-ES recipient ("epk", "apu",
// "apv") as the receiving side reads it, with a P-256 and an X25519 key, for
// direct agreement (one and two rounds of the Concat KDF) and for key wrap.
// A key is derived exactly when OpenSSL, given the "epk" as a
// SubjectPublicKeyInfo put together by the harness, agrees a secret that is
// not all zero, and it is the key the harness's own Concat KDF derives. The
// "epk" read as a JWK names the same key: the key set loads what the "epk"
// reader takes, to that very key, and takes nothing more of that curve but
// coordinates shorter or longer than the curve's size.
#include "jwe_common.h"

namespace {

struct Derivation {
    jwe_alg_t alg;
    jwe_enc_t enc;
    const char *algorithm_id;
    size_t len;
};

constexpr Derivation kDerivations[] = {
    {JWE_ALG_ECDH_ES, JWE_ENC_A128GCM, "A128GCM", 16},
    {JWE_ALG_ECDH_ES, JWE_ENC_A256CBC_HS512, "A256CBC-HS512", 64},
    {JWE_ALG_ECDH_ES_A128KW, JWE_ENC_A128GCM, "ECDH-ES+A128KW", 16},
};

void check_derivations(fuzz::JweKey key, jwt_json_t *header, const json_t *doc) {
    const jwk_item_t *item = fuzz::jwe_keys().item(key);
    for (const Derivation &d : kDerivations) {
        unsigned char *out = nullptr;
        size_t len = 0;
        int r = jwe_ecdh_derive(d.alg, d.enc, item, 0, header, &out, &len);
        auto expected = fuzz::ecdh_derive(key, doc, d.algorithm_id, d.len);
        FUZZ_CHECK((r == 0) == expected.has_value());
        if (r == 0) {
            FUZZ_CHECK(len == d.len && std::memcmp(out, expected->data(), len) == 0);
            quillon::wipe(out, len);
            __jwt_freemem(out);
        }
    }
}

// Whether the coordinates of a JWK have the curve's size (32 bytes), which
// the "epk" reader asks and the key set does not: it reads coordinates as
// numbers, as keys written without leading zero bytes have them.
bool full_size(const json_t *jwk, bool x25519) {
    for (const char *name : {"x", "y"}) {
        const char *text = json_string_value(json_object_get(jwk, name));
        auto bytes = text ? fuzz::strict_decode(text) : std::nullopt;
        if ((name[0] == 'x' || !x25519) && (!bytes || bytes->size() != 32)) {
            return false;
        }
    }
    return true;
}

// The "epk" loaded as a JWK: what the "epk" reader takes loads as the same
// key, and a key of the recipient's curve with coordinates of full size is
// what the "epk" reader takes.
void check_as_jwk(fuzz::JweKey key, const json_t *epk) {
    bool x25519 = key == fuzz::kKeyX25519;
    fuzz::Pkey peer = fuzz::epk_peer(epk, x25519);
    fuzz::Jwks set(jwks_create(fuzz::dump(epk).c_str()));
    FUZZ_CHECK(set);
    const jwk_item_t *own = fuzz::jwe_keys().item(key);
    const jwk_item_t *item = jwks_item_get(set.get(), 0);
    bool usable = item && !jwks_item_error(item);
    bool same_curve = usable && jwks_item_kty(item) == jwks_item_kty(own) &&
                      jwks_item_curve(item) &&
                      std::strcmp(jwks_item_curve(item), jwks_item_curve(own)) == 0;
    if (peer && usable) {
        // (A flagged item is refused for a member the "epk" reader ignores.)
        FUZZ_CHECK(same_curve);
        FUZZ_CHECK(EVP_PKEY_eq(static_cast<EVP_PKEY *>(item->provider_data), peer.get()) == 1);
    }
    if (same_curve && full_size(epk, x25519)) {
        FUZZ_CHECK(peer);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::jwe_keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quillon::JsonPtr header(jwt_json_parse_buf(reinterpret_cast<const char *>(data), size,
                                               JWT_JSON_REJECT_DUPLICATES, nullptr));
    if (!jwt_json_is_object(header.get())) {
        return 0;
    }
    // The same header as jansson reads it, for the harness.
    fuzz::JsonDoc doc(json_loadb(reinterpret_cast<const char *>(data), size,
                                 JSON_DECODE_ANY | JSON_REJECT_DUPLICATES, nullptr));
    FUZZ_CHECK(json_is_object(doc.get()));
    for (fuzz::JweKey key : {fuzz::kKeyP256, fuzz::kKeyX25519}) {
        check_derivations(key, header.get(), doc.get());
        const json_t *epk = json_object_get(doc.get(), "epk");
        // (With "keys" it would be read as a key set.)
        if (json_is_object(epk) && !json_object_get(epk, "keys")) {
            check_as_jwk(key, epk);
        }
    }
    return 0;
}

FUZZ_MUTATE_THROUGH_B64URL
