// verify_detached.cpp: detached-payload verification. The input is the token
// (compact or JSON), a NUL byte, then the payload bytes. An accepted token
// must carry a valid HMAC over its header and the payload it was given, and
// its compact form with the payload put back must verify just the same.
#include "fuzz_common.h"

#include <vector>

namespace {

struct Keys {
    fuzz::Jwks hs = fuzz::load_keys(fuzz::kHmacJwk);
    const jwk_item_t *item = jwks_item_get(hs.get(), 0);
    std::string secret{reinterpret_cast<const char *>(fuzz::kHmacSecret),
                       sizeof(fuzz::kHmacSecret)};
};

const Keys &keys() {
    static const Keys k;
    return k;
}

fuzz::Checker checker() {
    fuzz::Checker c(jwt_checker_new());
    FUZZ_CHECK(c);
    FUZZ_CHECK(jwt_checker_setkey(c.get(), JWT_ALG_HS256, keys().item) == 0);
    FUZZ_CHECK(jwt_checker_understands(c.get(), "x-crit") == 0);
    return c;
}

// The payload as it stands in the token: base64url, or the bytes themselves
// when the protected header says "b64": false.
std::string payload_part(const std::string &protected_b64, const std::string &payload) {
    fuzz::JsonDoc header = fuzz::decode_json_part(protected_b64);
    bool b64 = !json_is_false(json_object_get(header.get(), "b64"));
    if (!b64) {
        // A NUL would cut the text short: such a payload must be refused.
        FUZZ_CHECK(payload.find('\0') == std::string::npos);
        return payload;
    }
    return fuzz::b64url_encode(payload);
}

void check_compact(const std::string &token, const std::string &payload) {
    size_t first = token.find('.');
    size_t last = token.rfind('.');
    FUZZ_CHECK(first != std::string::npos && first != last);
    std::string head = token.substr(0, first);
    std::string sig_text = token.substr(last + 1);
    fuzz::JsonDoc header = fuzz::decode_json_part(head);
    std::string alg = fuzz::str_member(header.get(), "alg");
    std::string input = head + "." + payload_part(head, payload);
    auto sig = fuzz::b64url_decode(sig_text);
    FUZZ_CHECK(alg == "HS256" && sig);
    FUZZ_CHECK(fuzz::hmac_ok(alg, keys().secret, input, *sig));

    // The attached token verifies as well.
    fuzz::Checker again = checker();
    std::string attached = input + "." + sig_text;
    FUZZ_CHECK(jwt_checker_verify(again.get(), attached.c_str()) == 0);
}

void check_json(const jwt_checker_t *c, const std::string &token, const std::string &payload) {
    fuzz::JsonDoc doc(json_loads(token.c_str(), JSON_REJECT_DUPLICATES, nullptr));
    FUZZ_CHECK(json_is_object(doc.get()));
    std::vector<json_t *> entries;
    json_t *sigs = json_object_get(doc.get(), "signatures");
    if (json_array_size(sigs) > 0) {
        for (size_t i = 0; i < json_array_size(sigs); i++) {
            entries.push_back(json_array_get(sigs, i));
        }
    } else {
        entries.push_back(doc.get());
    }
    std::string part = payload_part(fuzz::str_member(entries[0], "protected"), payload);
    int verified = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        if (!jwt_checker_sig_verified(c, static_cast<unsigned>(i))) {
            continue;
        }
        verified++;
        std::string protected_b64 = fuzz::str_member(entries[i], "protected");
        fuzz::JsonDoc header = fuzz::decode_json_part(protected_b64);
        auto sig = fuzz::b64url_decode(fuzz::str_member(entries[i], "signature"));
        FUZZ_CHECK(sig);
        FUZZ_CHECK(fuzz::hmac_ok(fuzz::str_member(header.get(), "alg"), keys().secret,
                                 protected_b64 + "." + part, *sig));
    }
    FUZZ_CHECK(verified > 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::fix_clock();
    keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *raw = size ? reinterpret_cast<const char *>(data) : "";
    size_t token_len = strnlen(raw, size);
    std::string token(raw, token_len);
    std::string payload =
        token_len < size ? std::string(raw + token_len + 1, size - token_len - 1) : std::string();
    fuzz::Checker c = checker();
    int r = jwt_checker_verify_detached(c.get(), token.c_str(),
                                        reinterpret_cast<const unsigned char *>(payload.data()),
                                        payload.size());
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK(jwt_checker_error(c.get()) == r);
    const char *msg = jwt_checker_error_msg(c.get());
    FUZZ_CHECK(msg && (r == 0) == (msg[0] == '\0'));
    if (r != 0) {
        return 0;
    }
    if (quillon::starts_json(token.c_str())) {
        check_json(c.get(), token, payload);
    } else {
        check_compact(token, payload);
    }
    return 0;
}

FUZZ_MUTATE_THROUGH_B64URL
