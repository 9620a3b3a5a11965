// jwe_compact.cpp: compact JWE tokens against a checker of each key
// management family ("dir", A128KW, A128GCMKW, RSA-OAEP-256, ECDH-ES and
// ECDH-ES+A128KW on P-256 and X25519, PBES2). Each checker answers as
// decryption with OpenSSL alone says it must: it opens exactly the tokens
// that decryption opens, to the same plaintext, and fails a wrong key like a
// wrong tag. The compact reader and jwe_checker_decrypt_all answer alike;
// what opens opens the same in both JSON serializations; no token costs more
// work than its length allows.
#include "jwe_common.h"

namespace {

// The token's parts in a flattened and in a general JSON token.
std::vector<std::string> as_json(const std::vector<std::string> &p) {
    fuzz::JsonDoc flat(json_object());
    json_object_set_new(flat.get(), "protected", json_string(p[0].c_str()));
    fuzz::JsonDoc recipient(json_object());
    if (!p[1].empty()) {
        json_object_set_new(recipient.get(), "encrypted_key", json_string(p[1].c_str()));
    }
    fuzz::JsonDoc general(json_deep_copy(flat.get()));
    json_object_update(flat.get(), recipient.get());
    json_object_set_new(general.get(), "recipients", json_pack("[O]", recipient.get()));
    for (fuzz::JsonDoc *doc : {&flat, &general}) {
        json_object_set_new(doc->get(), "iv", json_string(p[2].c_str()));
        json_object_set_new(doc->get(), "ciphertext", json_string(p[3].c_str()));
        json_object_set_new(doc->get(), "tag", json_string(p[4].c_str()));
    }
    return {fuzz::dump(flat.get()), fuzz::dump(general.get())};
}

void check(const fuzz::JweCase &c, const std::string &token) {
    fuzz::Opened compact = fuzz::decrypt(c, token, false);
    FUZZ_CHECK(fuzz::decrypt(c, token, true) == compact);
    fuzz::expect(fuzz::oracle_compact(c, token), compact);
    if (!compact.ok) {
        return;
    }
    FUZZ_CHECK(!compact.has_aad);
    for (const std::string &json : as_json(*fuzz::compact_parts(token))) {
        FUZZ_CHECK(fuzz::decrypt(c, json, true) == compact);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::jwe_keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz::check_jwe_input(data, size, false, check);
}

FUZZ_MUTATE_THROUGH_B64URL
