// jwe_fixtures.h: bytes, published vectors and keys for the JWE tests.
#ifndef QUILLON_TEST_JWE_FIXTURES_H
#define QUILLON_TEST_JWE_FIXTURES_H

#include "helpers.h"

#include <cstring>
#include <string>
#include <vector>

namespace qtest {

using Bytes = std::vector<unsigned char>;

inline Bytes hex(const std::string &text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline Bytes text_bytes(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes b64(const char *text) {
    int len = 0;
    Text raw(static_cast<char *>(jwt_base64uri_decode(text, &len)));
    EXPECT_TRUE(raw) << text;
    return raw ? Bytes(raw.get(), raw.get() + len) : Bytes();
}

inline std::string to_b64(const Bytes &bytes) {
    char *out = nullptr;
    jwt_base64uri_encode(&out, bytes.data(), static_cast<int>(bytes.size()));
    Text owned(out);
    return out ? std::string(out) : std::string();
}

// A buffer handed out by the library, with its length.
struct Out {
    unsigned char *data = nullptr;
    size_t len = 0;
    Out() = default;
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;
    ~Out() { __jwt_freemem(data); }
    Bytes bytes() const { return data ? Bytes(data, data + len) : Bytes(); }
};

// The case with "id" |id| of a vector file in tests/data (owned by |doc|).
inline jwt_json_t *vector_case(Json *doc, const char *file, const char *id) {
    doc->reset(jwt_json_parse_file(data_path(file).c_str(), 0, nullptr));
    EXPECT_TRUE(*doc) << file;
    jwt_json_t *cases = jwt_json_obj_get(doc->get(), "cases");
    for (size_t i = 0; i < jwt_json_arr_size(cases); i++) {
        jwt_json_t *c = jwt_json_arr_get(cases, i);
        if (std::strcmp(jwt_json_str_val(jwt_json_obj_get(c, "id")), id) == 0) {
            return c;
        }
    }
    ADD_FAILURE() << file << " has no case " << id;
    return nullptr;
}

inline const char *member(const jwt_json_t *object, const char *name) {
    const char *text = jwt_json_str_val(jwt_json_obj_get(object, name));
    EXPECT_NE(text, nullptr) << name;
    return text ? text : "";
}

// A key set holding the one JWK |jwk| (JSON text); the test fails unless it
// loads.
inline Jwks jwk_set(const std::string &jwk) {
    Jwks set(jwks_create(jwk.c_str()));
    EXPECT_TRUE(set && jwks_item_count(set.get()) == 1 && jwks_error_any(set.get()) == 0)
        << jwk << ": " << (set ? jwks_item_error_msg(jwks_item_get(set.get(), 0)) : "");
    return set;
}

inline const jwk_item_t *first(const Jwks &set) {
    return set ? jwks_item_get(set.get(), 0) : nullptr;
}

inline std::string oct_jwk(const Bytes &key) {
    return "{\"kty\":\"oct\",\"k\":\"" + to_b64(key) + "\"}";
}

// Keys for key agreement, one per curve that ECDH-ES serves, private: the
// published ones where a publication gives the private key (RFC 7518
// appendix C, RFC 7520 section 5.4, RFC 7515 A.4, the cookbook's X25519
// key) and, for X448, the ephemeral key of RFC 8037 A.7.
struct EcdhKey {
    const char *crv;
    const char *jwk;
};
inline const EcdhKey kEcdhKeys[] = {
    {"P-256", R"({"kty":"EC","crv":"P-256",
        "x":"weNJy2HscCSM6AEDTDg04biOvhFhyyWvOHQfeF_PxMQ",
        "y":"e8lnCO-AlStT-NJVX-crhB7QRYhiix03illJOVAOyck",
        "d":"VEmDZpDXXK8p8N0Cndsxs924q6nS1RXFASRl6BfUqdw"})"},
    {"P-384", R"({"kty":"EC","crv":"P-384",
        "x":"YU4rRUzdmVqmRtWOs2OpDE_T5fsNIodcG8G5FWPrTPMyxpzsSOGaQLpe2FpxBmu2",
        "y":"A8-yxCHxkfBz3hKZfI1jUYMjUhsEveZ9THuwFjH2sCNdtksRJU7D5-SkgaFL1ETP",
        "d":"iTx2pk7wW-GqJkHcEkFQb2EFyYcO7RugmaW3mRrQVAOUiPommT0IdnYK2xDlZh-j"})"},
    {"P-521", R"({"kty":"EC","crv":"P-521",
        "x":"AekpBQ8ST8a8VcfVOTNl353vSrDCLLJXmPk06wTjxrrjcBpXp5EOnYG_NjFZ6OvLFV1jSfS9tsz4qUxcWceqwQGk",
        "y":"ADSmRA43Z1DSNx_RvcLI87cdL07l6jQyyBXMoxVg_l2Th-x3S1WDhjDly79ajL4Kkd0AZMaZmh9ubmf63e3kyMj2",
        "d":"AY5pb7A0UFiB3RELSD64fTLOSV_jazdF7fLYyuTw8lOfRhWg6Y6rUrPAxerEzgdRhajnu0ferB0d53vM9mE15j2C"})"},
    {"X25519", R"({"kty":"OKP","crv":"X25519",
        "x":"3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08",
        "d":"XasIfmJKikt54X-Lg4AO5m87sSkmGLb9HC-LJ_-I4Os"})"},
    {"X448", R"({"kty":"OKP","crv":"X448",
        "x":"mwj3zDG34-Z9ItWuoSEHSic70rg94Jxj-qc9LCLF2bvINmRyQdlT1AxbEtqIEg1TF3-A5TLEH6A",
        "d":"mo9JJdFRn1d1z0awS1gA1O6e6LrovFVl1JjCjdnJuvV0qUGXRIlzkQBjgqbxJ6sdmsLYwKWYcms"})"},
};

} // namespace qtest

#endif
