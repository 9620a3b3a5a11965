// json_roundtrip.cpp: the JSON layer's parse and serialize. A value that
// parses serializes (in every form the library writes) to a text that parses
// to an equal value, and to jansson's own text; the sorted compact form is a
// fixed point; a copy is equal; the text and buffer parsers agree, and read
// what jansson reads; a view of a token part reads what they read.
#include "fuzz_common.h"

namespace {

// Serialized with |flags| and parsed again, the value comes back equal. The
// text is byte for byte jansson's own (the flags have jansson's values):
// thumbprints and signing inputs depend on it.
std::string round_trip(const json_t *value, int flags) {
    fuzz::Text text(jwt_json_serialize(value, flags));
    if (!json_is_object(value) && !json_is_array(value)) {
        FUZZ_CHECK(!text);
        return "";
    }
    FUZZ_CHECK(text);
    char *theirs = json_dumps(value, static_cast<size_t>(flags));
    FUZZ_CHECK(theirs && std::strcmp(theirs, text.get()) == 0);
    free(theirs);
    jwt_json_error_t error;
    fuzz::JsonDoc again(jwt_json_parse(text.get(), JWT_JSON_REJECT_DUPLICATES, &error));
    FUZZ_CHECK(again && json_equal(value, again.get()));
    return text.get();
}

void check_value(json_t *value) {
    fuzz::JsonDoc copy(jwt_json_clone(value));
    FUZZ_CHECK(copy && json_equal(value, copy.get()));
    const int kSorted = JWT_JSON_COMPACT | JWT_JSON_SORT_KEYS;
    std::string sorted = round_trip(value, kSorted);
    round_trip(value, JWT_JSON_COMPACT);
    round_trip(value, 2 | JWT_JSON_SORT_KEYS);
    round_trip(value, 0);
    if (sorted.empty()) {
        return;
    }
    fuzz::JsonDoc reread(jwt_json_parse(sorted.c_str(), 0, nullptr));
    FUZZ_CHECK(round_trip(reread.get(), kSorted) == sorted);
}

// The layer reads what jansson reads, as jansson reads it.
void check_parse(const char *text, size_t size, int flags, const json_t *value) {
    size_t options = (flags & JWT_JSON_REJECT_DUPLICATES ? JSON_REJECT_DUPLICATES : 0) |
                     (flags & JWT_JSON_DECODE_ANY ? JSON_DECODE_ANY : 0);
    fuzz::JsonDoc theirs(json_loadb(text, size, options, nullptr));
    FUZZ_CHECK((theirs == nullptr) == (value == nullptr));
    FUZZ_CHECK(!value || json_equal(value, theirs.get()));
}

// A view reads only objects that the parse of token parts reads (|part|),
// with their members as that parse reads them.
void check_view(const char *text, size_t size, json_t *part) {
    quillon::JsonView view;
    if (!view.read(text, size)) {
        return;
    }
    FUZZ_CHECK(json_is_object(part) && view.count() == json_object_size(part));
    const char *name;
    json_t *value;
    json_object_foreach(part, name, value) {
        (void)value;
        quillon::JsonMember ours = view.find(name);
        quillon::JsonMember theirs = quillon::json_member(part, name);
        FUZZ_CHECK(ours.kind == theirs.kind && ours.integer == theirs.integer);
        FUZZ_CHECK(ours.kind != quillon::JsonKind::kString || std::strcmp(ours.str, theirs.str) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = size ? reinterpret_cast<const char *>(data) : "";
    const int kAny = JWT_JSON_DECODE_ANY;
    const int kStrict = kAny | JWT_JSON_REJECT_DUPLICATES;
    jwt_json_error_t error;
    fuzz::JsonDoc strict(jwt_json_parse_buf(text, size, kStrict, &error));
    fuzz::JsonDoc lax(jwt_json_parse_buf(text, size, kAny, &error));
    // Tokens' parts are parsed without "any value" and with duplicates
    // refused: objects and arrays only.
    fuzz::JsonDoc part(jwt_json_parse_buf(text, size, JWT_JSON_REJECT_DUPLICATES, &error));
    check_parse(text, size, kStrict, strict.get());
    check_parse(text, size, kAny, lax.get());
    check_parse(text, size, JWT_JSON_REJECT_DUPLICATES, part.get());
    check_view(text, size, part.get());
    // Refusing duplicates refuses more texts, never fewer, and reads the
    // others the same way.
    FUZZ_CHECK(!strict || (lax && json_equal(strict.get(), lax.get())));
    if (lax) {
        check_value(lax.get());
    }
    // The text parser reads up to the first NUL; for a text without one it
    // must agree with the buffer parser.
    if (strnlen(text, size) == size) {
        std::string copy(text, size);
        fuzz::JsonDoc from_text(jwt_json_parse(copy.c_str(), kAny, &error));
        FUZZ_CHECK((from_text == nullptr) == (lax == nullptr));
        FUZZ_CHECK(!from_text || json_equal(from_text.get(), lax.get()));
    }
    return 0;
}
