// verify-fixtures.h: what the checker and verification tests share: tokens
// written by hand, keys from JWK text, a checker owner and a fixed clock.
#ifndef QUILLON_TEST_VERIFY_FIXTURES_H
#define QUILLON_TEST_VERIFY_FIXTURES_H

#include "helpers.h"
#include "jwt-private.h"

#include <ctime>
#include <string>

namespace qtest {

inline std::string b64u(const std::string &bytes) {
    if (bytes.empty()) {
        return "";
    }
    char *out = nullptr;
    int n = jwt_base64uri_encode(&out, bytes.data(), static_cast<int>(bytes.size()));
    Text owned(out);
    return n > 0 ? std::string(out, static_cast<size_t>(n)) : "<fail>";
}

// A compact token from the header and payload JSON texts and a signature part.
inline std::string compact(const std::string &header, const std::string &payload,
                           const std::string &sig = "") {
    return b64u(header) + "." + b64u(payload) + "." + sig;
}

// An unsecured token ("alg":"none", empty signature) carrying |payload|.
inline std::string unsigned_token(const std::string &payload) {
    return compact(R"({"alg":"none"})", payload);
}

// A key set read from JWK or JWK Set text; every key must have loaded.
inline Jwks load_keys(const std::string &text) {
    Jwks set(jwks_create(text.c_str()));
    EXPECT_TRUE(set);
    if (set) {
        EXPECT_EQ(jwks_error_any(set.get()), 0) << jwks_error_msg(set.get());
    }
    return set;
}

inline Json load_json(const std::string &file) {
    Json doc(jwt_json_parse_file(data_path(file).c_str(), 0, nullptr));
    EXPECT_TRUE(doc) << file;
    return doc;
}

inline std::string json_text(const jwt_json_t *value, int flags = JWT_JSON_COMPACT) {
    return serialize(value, flags);
}

inline std::string str_of(const jwt_json_t *obj, const char *name) {
    const char *s = jwt_json_str_val(jwt_json_obj_get(obj, name));
    return s ? s : "";
}

// The element of a vector file's "cases" whose "id" is |id|.
inline jwt_json_t *vector_case(const jwt_json_t *doc, const std::string &id) {
    jwt_json_t *cases = jwt_json_obj_get(doc, "cases");
    for (size_t i = 0; i < jwt_json_arr_size(cases); i++) {
        jwt_json_t *c = jwt_json_arr_get(cases, i);
        if (str_of(c, "id") == id) {
            return c;
        }
    }
    ADD_FAILURE() << "no case " << id;
    return nullptr;
}

// Replaces one character of |text| at |pos| by another base64url character.
inline std::string flip_char(std::string text, size_t pos) {
    text[pos] = text[pos] == 'A' ? 'B' : 'A';
    return text;
}

// The base64url signature the token core makes over |input|, so tests can
// make tokens no builder would write.
inline std::string core_signature(const std::string &input, const jwk_item_t *key,
                                  jwt_alg_t alg) {
    quillon::TokenPtr jwt(jwt_new());
    jwt->key = key;
    jwt->alg = alg;
    char *sig = nullptr;
    unsigned int len = 0;
    if (jwt_sign(jwt.get(), &sig, &len, input.c_str(), static_cast<unsigned int>(input.size()))) {
        ADD_FAILURE() << "signing failed: " << jwt->error_msg;
        return "";
    }
    Text owned(sig);
    return b64u(std::string(sig, len));
}

// A compact token over a hand-written header and payload.
inline std::string sign_compact(const std::string &header, const std::string &payload,
                                const jwk_item_t *key, jwt_alg_t alg) {
    std::string input = b64u(header) + "." + b64u(payload);
    return input + "." + core_signature(input, key, alg);
}

// A signature entry as JSON text whose base64url protected header |head| and
// signature |sig| are given, with an optional unprotected header.
inline std::string entry_signed(const std::string &head, const std::string &sig,
                                const std::string &unprotected = "") {
    std::string out = R"({"protected":")" + head + "\"";
    if (!unprotected.empty()) {
        out += R"(,"header":)" + unprotected;
    }
    return out + R"(,"signature":")" + sig + "\"}";
}

// A signature entry over |payload_part| made with |key|.
inline std::string entry(const std::string &header, const std::string &payload_part,
                         const jwk_item_t *key, jwt_alg_t alg,
                         const std::string &unprotected = "") {
    std::string head = b64u(header);
    return entry_signed(head, core_signature(head + "." + payload_part, key, alg), unprotected);
}

inline std::string general(const std::string &payload_part, const std::string &entries) {
    return R"({"payload":")" + payload_part + R"(","signatures":[)" + entries + "]}";
}

// The flattened form: the entry's members beside "payload".
inline std::string flattened(const std::string &payload_part, const std::string &one_entry) {
    return R"({"payload":")" + payload_part + "\"," + one_entry.substr(1);
}

// A JSON token over an unencoded payload |raw| with one entry.
inline std::string unencoded_json(const std::string &head, const std::string &raw,
                                  const std::string &sig, bool general_form) {
    Json doc(jwt_json_create());
    Json one(jwt_json_create());
    jwt_json_obj_set(doc.get(), "payload", jwt_json_create_str(raw.c_str()));
    jwt_json_t *target = general_form ? one.get() : doc.get();
    jwt_json_obj_set(target, "protected", jwt_json_create_str(head.c_str()));
    jwt_json_obj_set(target, "signature", jwt_json_create_str(sig.c_str()));
    if (general_form) {
        jwt_json_t *list = jwt_json_create_arr();
        jwt_json_arr_append(list, one.release());
        jwt_json_obj_set(doc.get(), "signatures", list);
    }
    return json_text(doc.get());
}

// The keys of tests/data/sign-keys.json (private, with "kid" and "alg").
inline Jwks sign_keys() {
    return load_keys(read_file(data_path("sign-keys.json")));
}

inline const jwk_item_t *key_by_kid(const Jwks &set, const char *kid) {
    const jwk_item_t *key = jwks_find_bykid(set.get(), kid);
    EXPECT_NE(key, nullptr) << kid;
    return key;
}

// The public JWK text of a key item (its document without private members).
inline std::string public_jwk(const jwk_item_t *key, bool keep_alg = true) {
    Json copy(jwt_json_clone(key->json));
    for (const char *name : {"d", "p", "q", "dp", "dq", "qi"}) {
        jwt_json_obj_del(copy.get(), name);
    }
    if (!keep_alg) {
        jwt_json_obj_del(copy.get(), "alg");
    }
    return json_text(copy.get());
}

// Verifies and reports the outcome as the checker's message ("" on success);
// the result and the error flag must agree.
inline std::string verify_msg(jwt_checker_t *c, const std::string &token) {
    int rc = jwt_checker_verify(c, token.c_str());
    EXPECT_EQ(rc, jwt_checker_error(c)) << token.substr(0, 200);
    if (rc == 0) {
        return "";
    }
    std::string msg = jwt_checker_error_msg(c);
    return msg.empty() ? "<failed without message>" : msg;
}

} // namespace qtest

#endif
