// base64url.cpp: the token core's strict base64url coder and its standard
// base64 decoder. Bytes encode and decode back to themselves; a text decodes
// exactly when it is the one canonical text of some bytes, and then encodes
// back to itself; standard base64 agrees with OpenSSL's.
#include "fuzz_common.h"

namespace {

// Any bytes: encoded, then decoded back to the same bytes.
void check_bytes(const std::string &bytes) {
    char *raw = nullptr;
    int n = jwt_base64uri_encode(&raw, bytes.data(), static_cast<int>(bytes.size()));
    fuzz::Text text(raw);
    if (bytes.empty()) {
        FUZZ_CHECK(n == 0 && !text);
        return;
    }
    FUZZ_CHECK(text && n == static_cast<int>(std::strlen(text.get())));
    FUZZ_CHECK(text.get() == fuzz::b64url_encode(bytes));
    int len = -1;
    fuzz::Text back(static_cast<char *>(jwt_base64uri_decode(text.get(), &len)));
    FUZZ_CHECK(back && len == static_cast<int>(bytes.size()));
    FUZZ_CHECK(std::memcmp(back.get(), bytes.data(), bytes.size()) == 0);
}

// The input as a base64url text.
void check_text(const std::string &text) {
    int len = -1;
    fuzz::Text bytes(static_cast<char *>(jwt_base64uri_decode(text.c_str(), &len)));
    FUZZ_CHECK((bytes.get() != nullptr) == fuzz::b64url_canonical(text));
    if (!bytes) {
        FUZZ_CHECK(len == 0);
        return;
    }
    FUZZ_CHECK(static_cast<size_t>(len) == text.size() * 3 / 4);
    std::string decoded(bytes.get(), static_cast<size_t>(len));
    FUZZ_CHECK(decoded == *fuzz::b64url_decode(text));
    if (len == 0) {
        return;
    }
    char *raw = nullptr;
    jwt_base64uri_encode(&raw, decoded.data(), len);
    fuzz::Text again(raw);
    FUZZ_CHECK(again && text == again.get());
}

// The input as standard base64 (padding optional): what decodes is the
// input's own bytes by OpenSSL's reading, written the same way again.
void check_standard(const std::string &text) {
    std::string out(text.size() + 1, '\0');
    size_t n = base64_decode(text.data(), text.size(), reinterpret_cast<unsigned char *>(&out[0]));
    FUZZ_CHECK(n <= text.size() * 3 / 4);
    if (n == 0) {
        return;
    }
    std::string padded(4 * ((n + 2) / 3) + 1, '\0');
    int m =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&padded[0]),
                        reinterpret_cast<const unsigned char *>(out.data()), static_cast<int>(n));
    padded.resize(static_cast<size_t>(m));
    std::string unpadded = padded.substr(0, padded.find('='));
    FUZZ_CHECK(text == padded || text == unpadded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *raw = size ? reinterpret_cast<const char *>(data) : "";
    check_bytes(std::string(raw, size));
    std::string text(raw, strnlen(raw, size));
    check_text(text);
    check_standard(text);
    return 0;
}
