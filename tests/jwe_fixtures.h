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

// The JWK with "kid" |kid| of jwe/keys.json, as compact text.
inline std::string jwe_key(const char *kid) {
    return jwk_by_kid("jwe/keys.json", kid);
}

struct JweBuilderFree {
    void operator()(jwe_builder_t *p) const { jwe_builder_free(p); }
};
using JweBuilder = std::unique_ptr<jwe_builder_t, JweBuilderFree>;

struct JweCheckerFree {
    void operator()(jwe_checker_t *p) const { jwe_checker_free(p); }
};
using JweChecker = std::unique_ptr<jwe_checker_t, JweCheckerFree>;

// The keys of jwe/keys.json by "kid".
class JweKeys {
  public:
    JweKeys() : set_(load_jwks("jwe/keys.json")) {}
    const jwk_item_t *operator[](const char *kid) const {
        const jwk_item_t *key = jwks_find_bykid(set_.get(), kid);
        EXPECT_NE(key, nullptr) << kid;
        return key;
    }

  private:
    Jwks set_;
};

// What |token| (any serialization) opens to with a checker for |alg|, |enc|
// and |key|: the plaintext, or "<error: message>".
inline std::string jwe_open(const std::string &token, jwe_alg_t alg, jwe_enc_t enc,
                            const jwk_item_t *key) {
    JweChecker c(jwe_checker_new());
    if (jwe_checker_setkey(c.get(), alg, enc, key) != 0) {
        return std::string("<setkey: ") + jwe_checker_error_msg(c.get()) + ">";
    }
    size_t len = 0;
    Text out(jwe_checker_decrypt_all(c.get(), token.c_str(), &len));
    if (!out) {
        return std::string("<error: ") + jwe_checker_error_msg(c.get()) + ">";
    }
    EXPECT_EQ(out.get()[len], '\0');
    return std::string(out.get(), len);
}

inline Json parse(const std::string &text) {
    return Json(jwt_json_parse(text.c_str(), 0, nullptr));
}

// The parts of a compact token.
inline std::vector<std::string> split(const std::string &token) {
    std::vector<std::string> parts(1);
    for (char ch : token) {
        if (ch == '.') {
            parts.emplace_back();
        } else {
            parts.back() += ch;
        }
    }
    return parts;
}

// Makes |ops| the active crypto table for one scope.
class ScopedOps {
  public:
    explicit ScopedOps(const jwt_crypto_ops_t *ops) : saved_(jwt_ops) { jwt_ops = ops; }
    ScopedOps(const ScopedOps &) = delete;
    ScopedOps &operator=(const ScopedOps &) = delete;
    ~ScopedOps() { jwt_ops = saved_; }

  private:
    const jwt_crypto_ops_t *saved_;
};

// The RFC 7520 section 5 examples that use the library's algorithms (with
// the cookbook's X25519 one), and for each the key or password of its
// "input" (the one with "kid" |kid| where it has several).
inline const char *const kCookbookJwe[] = {
    "jwe-5_2.key_encryption_using_rsa-oaep_with_aes-gcm.json",
    "jwe-5_3.key_wrap_using_pbes2-aes-keywrap_with-aes-cbc-hmac-sha2.json",
    "jwe-5_4.key_agreement_with_key_wrapping_using_ecdh-es_and_aes-keywrap_with_aes-gcm.json",
    "jwe-5_5.key_agreement_using_ecdh-es_with_aes-cbc-hmac-sha2.json",
    "jwe-5_6.direct_encryption_using_aes-gcm.json",
    "jwe-5_7.key_wrap_using_aes-gcm_keywrap_with_aes-cbc-hmac-sha2.json",
    "jwe-5_8.key_wrap_using_aes-keywrap_with_aes-gcm.json",
    "extra-x25519-ecdh-es.json",
};
inline Json cookbook(const char *file) {
    Json doc(jwt_json_parse_file(data_path(std::string("rfc7520-cookbook/") + file).c_str(), 0,
                                 nullptr));
    EXPECT_TRUE(doc) << file;
    return doc;
}
inline Jwks cookbook_key(jwt_json_t *input, const char *kid = nullptr) {
    if (const char *pwd = jwt_json_str_val(jwt_json_obj_get(input, "pwd"))) {
        return jwk_set(oct_jwk(text_bytes(pwd)));
    }
    jwt_json_t *key = jwt_json_obj_get(input, "key");
    for (size_t i = 0; kid && i < jwt_json_arr_size(key); i++) {
        jwt_json_t *k = jwt_json_arr_get(key, i);
        if (std::string(member(k, "kid")) == kid) {
            key = k;
        }
    }
    return jwk_set(serialize(key, JWT_JSON_COMPACT));
}

// One private key per curve that ECDH-ES serves.
inline const char *const kEcdhKids[] = {"p256", "p384", "p521", "x25519", "x448"};

} // namespace qtest

#endif
