// jwe_json.cpp: flattened and general JSON JWE tokens against the checkers of
// jwe_compact.cpp. Each checker answers as the harness's own reading of the
// token (disjoint headers, the first recipient of the expected "alg") and
// decryption with OpenSSL alone say it must; a token that opens leaves its
// "aad" in the checker and opens the same with only its recipient, in either
// JSON form, and in the compact form when nothing unprotected is in it; the
// compact reader refuses JSON; no token costs more work than its length
// allows.
#include "jwe_common.h"

namespace {

// The chosen recipient's share of a token, besides what Sealed holds.
struct Chosen {
    fuzz::JsonDoc merged;      // the JOSE header
    fuzz::JsonDoc unprotected; // copies, or null
    fuzz::JsonDoc own;         // the recipient's "header"
    bool has_ek = false;
};

bool overlap(const json_t *a, const json_t *b) {
    const char *name;
    json_t *value;
    json_object_foreach(const_cast<json_t *>(a), name, value) {
        if (json_object_get(b, name)) {
            return true;
        }
    }
    return false;
}

bool string_or_absent(const json_t *obj, const char *name) {
    const json_t *v = json_object_get(obj, name);
    return !v || json_is_string(v);
}

// The harness's reading of a JSON token for |c|: every rule a recipient must
// keep, whether or not it is the one chosen.
fuzz::Outcome oracle_json(const fuzz::JweCase &c, const std::string &token, fuzz::Sealed *s,
                          Chosen *chosen) {
    const fuzz::Outcome refused{fuzz::Verdict::kRefused, ""};
    fuzz::JsonDoc doc(json_loads(token.c_str(), JSON_REJECT_DUPLICATES, nullptr));
    const json_t *prot = json_object_get(doc.get(), "protected");
    if (!json_is_object(doc.get()) || !json_is_string(prot)) {
        return refused;
    }
    fuzz::JsonDoc head = fuzz::read_header(json_string_value(prot));
    if (!head || !json_is_string(json_object_get(head.get(), "enc")) ||
        !fuzz::no_zip_no_crit(head.get()) || fuzz::str_member(head.get(), "enc") != c.enc) {
        return refused;
    }
    const json_t *unprotected = json_object_get(doc.get(), "unprotected");
    if (unprotected && (!json_is_object(unprotected) || overlap(head.get(), unprotected) ||
                        !fuzz::no_zip_no_crit(unprotected))) {
        return refused;
    }
    std::vector<const json_t *> recipients;
    if (const json_t *list = json_object_get(doc.get(), "recipients")) {
        if (json_object_get(doc.get(), "header") || json_object_get(doc.get(), "encrypted_key") ||
            !json_is_array(list) || json_array_size(list) == 0) {
            return refused;
        }
        for (size_t i = 0; i < json_array_size(list); i++) {
            recipients.push_back(json_array_get(list, i));
        }
    } else {
        recipients.push_back(doc.get());
    }
    const json_t *pick = nullptr;
    const json_t *pick_own = nullptr;
    for (const json_t *r : recipients) {
        const json_t *own = json_object_get(r, "header");
        if (!json_is_object(r) || (own && !json_is_object(own))) {
            return refused;
        }
        if (own && (overlap(head.get(), own) || (unprotected && overlap(unprotected, own)) ||
                    !fuzz::no_zip_no_crit(own))) {
            return refused;
        }
        const json_t *alg = json_object_get(head.get(), "alg");
        alg = alg ? alg : json_object_get(unprotected, "alg");
        alg = alg ? alg : json_object_get(own, "alg");
        if (!pick && json_is_string(alg) && std::strcmp(json_string_value(alg), c.alg) == 0) {
            pick = r;
            pick_own = own;
        }
    }
    for (const char *name : {"iv", "ciphertext", "tag"}) {
        if (!json_is_string(json_object_get(doc.get(), name))) {
            return refused;
        }
    }
    const json_t *aad = json_object_get(doc.get(), "aad");
    if (!string_or_absent(doc.get(), "aad") ||
        (aad && !fuzz::b64url_canonical(json_string_value(aad)))) {
        return refused;
    }
    if (!pick) {
        return {fuzz::Verdict::kAuthFailed, ""};
    }
    if (!string_or_absent(pick, "encrypted_key")) {
        return refused;
    }
    chosen->unprotected.reset(unprotected ? json_deep_copy(unprotected) : nullptr);
    chosen->own.reset(pick_own ? json_deep_copy(pick_own) : nullptr);
    chosen->merged.reset(json_deep_copy(head.get()));
    json_object_update(chosen->merged.get(), chosen->unprotected.get());
    json_object_update(chosen->merged.get(), chosen->own.get());
    chosen->has_ek = json_object_get(pick, "encrypted_key") != nullptr;
    s->header = chosen->merged.get();
    s->protected_b64 = json_string_value(prot);
    if (aad) {
        s->aad_b64 = json_string_value(aad);
    }
    s->encrypted_key = fuzz::str_member(pick, "encrypted_key");
    s->iv = fuzz::str_member(doc.get(), "iv");
    s->ciphertext = fuzz::str_member(doc.get(), "ciphertext");
    s->tag = fuzz::str_member(doc.get(), "tag");
    return fuzz::open_sealed(c, *s);
}

// The token written again with the chosen recipient alone, flattened and
// general, and compact when it has no unprotected header and no "aad".
std::vector<std::pair<std::string, bool>> rewritten(const fuzz::Sealed &s, const Chosen &chosen) {
    fuzz::JsonDoc recipient(json_object());
    if (chosen.own) {
        json_object_set(recipient.get(), "header", chosen.own.get());
    }
    if (chosen.has_ek) {
        json_object_set_new(recipient.get(), "encrypted_key", json_string(s.encrypted_key.c_str()));
    }
    fuzz::JsonDoc shared(json_object());
    json_object_set_new(shared.get(), "protected", json_string(s.protected_b64.c_str()));
    if (chosen.unprotected) {
        json_object_set(shared.get(), "unprotected", chosen.unprotected.get());
    }
    json_object_set_new(shared.get(), "iv", json_string(s.iv.c_str()));
    json_object_set_new(shared.get(), "ciphertext", json_string(s.ciphertext.c_str()));
    json_object_set_new(shared.get(), "tag", json_string(s.tag.c_str()));
    if (s.aad_b64) {
        json_object_set_new(shared.get(), "aad", json_string(s.aad_b64->c_str()));
    }
    fuzz::JsonDoc general(json_deep_copy(shared.get()));
    json_object_set_new(general.get(), "recipients", json_pack("[O]", recipient.get()));
    json_object_update(shared.get(), recipient.get());
    std::vector<std::pair<std::string, bool>> forms = {{fuzz::dump(shared.get()), true},
                                                       {fuzz::dump(general.get()), true}};
    if (!chosen.unprotected && !chosen.own && !s.aad_b64) {
        forms.emplace_back(s.protected_b64 + "." + s.encrypted_key + "." + s.iv + "." +
                               s.ciphertext + "." + s.tag,
                           false);
    }
    return forms;
}

void check(const fuzz::JweCase &c, const std::string &token) {
    // The compact reader takes no JSON token.
    FUZZ_CHECK(!fuzz::decrypt(c, token, false).ok);
    fuzz::Opened all = fuzz::decrypt(c, token, true);
    fuzz::Sealed s;
    Chosen chosen;
    fuzz::Outcome o = oracle_json(c, token, &s, &chosen);
    fuzz::expect(o, all);
    if (all.ok) {
        // The "aad" of a token that opened stays readable, exactly.
        FUZZ_CHECK(all.has_aad == s.aad_b64.has_value());
        FUZZ_CHECK(!s.aad_b64 || all.aad == *fuzz::b64url_decode(*s.aad_b64));
        for (const auto &[form, json] : rewritten(s, chosen)) {
            FUZZ_CHECK(fuzz::decrypt(c, form, json) == all);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::jwe_keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz::check_jwe_input(data, size, true, check);
}

FUZZ_MUTATE_THROUGH_B64URL
