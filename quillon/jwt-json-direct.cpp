// jwt-json-direct.cpp: the JSON layer's direct reader and compact writer,
// for the texts tokens are made of.
//
// They exist for speed: jansson reads a text a character at a time and
// copies every string twice, and its writer costs more than signing with a
// MAC, so for a short token the JSON cost more than the cryptography
// (bench/README.md: reading an HS256 token's header and claims took 44.5k
// instructions with jansson's parser, 8k with this reader; the compact
// writer is what took most of the fixed cost out of generation).
//
// What keeps them equal to jansson: both handle only the plain cases and
// decline the rest, and the layer (jwt-jansson.cpp) then hands the whole
// text or value to jansson, so refusals and error records stay jansson's.
// The reader builds its values with jansson's own calls, the writer writes
// jansson's bytes. The JsonDirect tests in tests/test_json.cpp hold both
// against jansson on tables of tricky texts and values and on generated
// ones, and the json_roundtrip fuzz target checks that the layer reads
// every input as jansson does and writes jansson's own text.
#include "jwt-private.h"

#include <jansson.h>

#include <cstdint>
#include <cstring>

using namespace quillon;

namespace {

// Nesting that the writer and the reader handle.
constexpr int kDirectMaxDepth = 16;

// The length of the run of bytes from |p| (at most |len|) that a JSON string
// holds as they are and that both direct paths take without a second look:
// printable ASCII other than '"' and '\\'. Eight bytes are tested at once:
// (x - 0x01..) & ~x & 0x80.. marks the zero bytes of x, and with 0x20.. for
// 0x01.. the bytes below 0x20 (either may also mark bytes above a marked
// one), so the lowest mark of a little-endian word is the first byte to stop at.
size_t plain_run(const unsigned char *p, size_t len) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHighs = 0x8080808080808080;
    auto zero_bytes = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    size_t i = 0;
    for (; __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && len - i >= 8; i += 8) {
        uint64_t x;
        std::memcpy(&x, p + i, 8);
        uint64_t marks = ((x - kOnes * 0x20) & ~x & kHighs) | (x & kHighs) |
                         zero_bytes(x ^ (kOnes * 0x7F)) | zero_bytes(x ^ (kOnes * '"')) |
                         zero_bytes(x ^ (kOnes * '\\'));
        if (marks) {
            return i + static_cast<size_t>(__builtin_ctzll(marks)) / 8;
        }
    }
    while (i < len && p[i] >= 0x20 && p[i] < 0x7F && p[i] != '"' && p[i] != '\\') {
        i++;
    }
    return i;
}

// Compact serialization of the values tokens are made of, written directly:
// jansson's writer costs more than signing with a MAC. The text is byte for
// byte what jansson writes (members in order or sorted by name, no spaces,
// only '"' and '\' escaped in printable ASCII); for anything else (other
// characters, reals, deep nesting, many members to sort) it declines and
// jansson writes the whole text.

// Members the writer sorts; objects with more are left to jansson.
constexpr size_t kDirectMaxSorted = 32;

Direct put(DumpBuffer *out, const char *bytes, size_t size) {
    return dump_append(bytes, size, out) == 0 ? Direct::kDone : Direct::kFailed;
}

bool needs_escape(char ch) { return ch == '"' || ch == '\\'; }

Direct put_string(DumpBuffer *out, const char *text, size_t len) {
    size_t escapes = 0;
    for (size_t i = plain_run(reinterpret_cast<const unsigned char *>(text), len); i < len; i++) {
        auto ch = static_cast<unsigned char>(text[i]);
        if (ch < 0x20 || ch > 0x7E) {
            return Direct::kDecline;
        }
        escapes += needs_escape(text[i]);
    }
    char *at = dump_room(out, len + escapes + 2);
    if (!at) {
        return Direct::kFailed;
    }
    *at++ = '"';
    if (escapes == 0) {
        std::memcpy(at, text, len);
        at += len;
    }
    for (size_t i = 0; escapes && i < len; i++) {
        if (needs_escape(text[i])) {
            *at++ = '\\';
        }
        *at++ = text[i];
    }
    *at = '"';
    return Direct::kDone;
}

// The two digits of 0 to 99: integers are written two digits a division.
struct DigitPairs {
    char pair[100][2];
    constexpr DigitPairs() : pair() {
        for (int i = 0; i < 100; i++) {
            pair[i][0] = static_cast<char>('0' + i / 10);
            pair[i][1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs kDigitPairs;

Direct put_integer(DumpBuffer *out, json_int_t value) {
    char digits[24];
    char *at = digits + sizeof(digits);
    // The magnitude in unsigned arithmetic, where that of the least value fits.
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0) {
        magnitude = 0 - magnitude;
    }
    for (; magnitude >= 100; magnitude /= 100) {
        at -= 2;
        std::memcpy(at, kDigitPairs.pair[magnitude % 100], 2);
    }
    if (magnitude >= 10) {
        at -= 2;
        std::memcpy(at, kDigitPairs.pair[magnitude], 2);
    } else {
        *--at = static_cast<char>('0' + magnitude);
    }
    if (value < 0) {
        *--at = '-';
    }
    return put(out, at, static_cast<size_t>(digits + sizeof(digits) - at));
}

// One member to write: the object's own, or one of the extra members that a
// serialization writes over it.
struct Member {
    const char *name;
    size_t len;
    json_t *value;
    const jwt_json_member_t *extra;
};

// jansson's order of sorted member names.
// (Names are short: a loop costs less than calls to memcmp and strlen.)
bool name_before(const Member &a, const Member &b) {
    size_t common = a.len < b.len ? a.len : b.len;
    for (size_t i = 0; i < common; i++) {
        if (a.name[i] != b.name[i]) {
            return static_cast<unsigned char>(a.name[i]) < static_cast<unsigned char>(b.name[i]);
        }
    }
    return a.len < b.len;
}

// Whether |text| is the |len| bytes at |name| (which holds no NUL).
bool same_name(const char *text, const char *name, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (text[i] != name[i] || text[i] == '\0') {
            return false;
        }
    }
    return text[len] == '\0';
}

// Whether the |len| bytes at |a| and |b| are the same.
bool same_bytes(const char *a, const char *b, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

bool is_extra(jwt_json_members_t extra, const char *name, size_t len) {
    for (size_t i = 0; i < extra.count; i++) {
        if (same_name(extra.at[i].name, name, len)) {
            return true;
        }
    }
    return false;
}

// The members of |object| and |extra| (in place of the object's own of the
// same name) in jansson's sorted order; false when there are more than this
// writer sorts.
bool sort_members(json_t *object, jwt_json_members_t extra, Member *sorted, size_t *count) {
    if (json_object_size(object) + extra.count > kDirectMaxSorted) {
        return false;
    }
    size_t n = 0;
    for (void *it = json_object_iter(object); it; it = json_object_iter_next(object, it)) {
        const char *name = json_object_iter_key(it);
        size_t len = json_object_iter_key_len(it);
        if (!is_extra(extra, name, len)) {
            sorted[n++] = {name, len, json_object_iter_value(it), nullptr};
        }
    }
    for (size_t i = 0; i < extra.count; i++) {
        sorted[n++] = {extra.at[i].name, std::strlen(extra.at[i].name), nullptr, &extra.at[i]};
    }
    // An insertion sort: a few members.
    for (size_t i = 1; i < n; i++) {
        Member m = sorted[i];
        size_t at = i;
        for (; at > 0 && name_before(m, sorted[at - 1]); at--) {
            sorted[at] = sorted[at - 1];
        }
        sorted[at] = m;
    }
    *count = n;
    return true;
}

Direct put_value(DumpBuffer *out, json_t *value, bool sort, int depth,
                 jwt_json_members_t extra = {});

Direct put_member(DumpBuffer *out, const Member &m, bool first, bool sort, int depth) {
    Direct r = first ? Direct::kDone : put(out, ",", 1);
    if (r == Direct::kDone) {
        r = put_string(out, m.name, m.len);
    }
    if (r == Direct::kDone) {
        r = put(out, ":", 1);
    }
    if (r != Direct::kDone) {
        return r;
    }
    if (!m.extra) {
        return put_value(out, m.value, sort, depth);
    }
    const char *text = m.extra->text;
    return text ? put_string(out, text, std::strlen(text)) : put_integer(out, m.extra->number);
}

Direct put_object_in_order(DumpBuffer *out, json_t *object, int depth) {
    Direct r = put(out, "{", 1);
    bool first = true;
    for (void *it = json_object_iter(object); it && r == Direct::kDone;
         it = json_object_iter_next(object, it)) {
        Member m{json_object_iter_key(it), json_object_iter_key_len(it),
                 json_object_iter_value(it), nullptr};
        r = put_member(out, m, first, false, depth);
        first = false;
    }
    return r == Direct::kDone ? put(out, "}", 1) : r;
}

Direct put_object_sorted(DumpBuffer *out, json_t *object, int depth, jwt_json_members_t extra) {
    Member sorted[kDirectMaxSorted];
    size_t count = 0;
    if (!sort_members(object, extra, sorted, &count)) {
        return Direct::kDecline;
    }
    Direct r = put(out, "{", 1);
    for (size_t i = 0; i < count && r == Direct::kDone; i++) {
        r = put_member(out, sorted[i], i == 0, true, depth);
    }
    return r == Direct::kDone ? put(out, "}", 1) : r;
}

// Extra members are written only into sorted texts (the only ones that
// have them).
Direct put_object(DumpBuffer *out, json_t *object, bool sort, int depth,
                  jwt_json_members_t extra) {
    if (sort) {
        return put_object_sorted(out, object, depth, extra);
    }
    return extra.count ? Direct::kDecline : put_object_in_order(out, object, depth);
}

Direct put_value(DumpBuffer *out, json_t *value, bool sort, int depth,
                 jwt_json_members_t extra) {
    if (depth >= kDirectMaxDepth) {
        return Direct::kDecline;
    }
    switch (json_typeof(value)) {
    case JSON_OBJECT:
        return put_object(out, value, sort, depth + 1, extra);
    case JSON_ARRAY: {
        Direct r = put(out, "[", 1);
        size_t n = json_array_size(value);
        for (size_t i = 0; i < n && r == Direct::kDone; i++) {
            r = i ? put(out, ",", 1) : Direct::kDone;
            if (r == Direct::kDone) {
                r = put_value(out, json_array_get(value, i), sort, depth + 1);
            }
        }
        return r == Direct::kDone ? put(out, "]", 1) : r;
    }
    case JSON_STRING:
        return put_string(out, json_string_value(value), json_string_length(value));
    case JSON_INTEGER:
        return put_integer(out, json_integer_value(value));
    case JSON_TRUE:
        return put(out, "true", 4);
    case JSON_FALSE:
        return put(out, "false", 5);
    case JSON_NULL:
        return put(out, "null", 4);
    default:
        return Direct::kDecline;
    }
}

} // namespace

namespace quillon {

Direct write_direct(DumpBuffer *out, const jwt_json_t *value, bool sort,
                    jwt_json_members_t extra) {
    return put_value(out, const_cast<json_t *>(value), sort, 0, extra);
}

} // namespace quillon

namespace {

// Direct parse of the texts tokens are made of. jansson reads its input a
// character at a time through a checking stream and copies every string
// twice, which costs more than verifying a MAC. This reader builds the very
// values jansson's parser builds, with the same jansson calls (objects keep
// jansson's member order and last-wins replacement, strings with bytes
// outside ASCII go through jansson's own UTF-8 check), for objects, arrays,
// strings, integers and true/false/null. On anything else (reals, \u0000,
// deep nesting, long escaped strings) and on every error it declines: it
// returns null having freed what it built, and jansson parses the whole
// text, so that refusals, error records and messages stay jansson's.

// Room for the decoded text of a string with escapes; longer ones decline.
constexpr size_t kEscapedValueRoom = 512;
constexpr size_t kEscapedKeyRoom = 64;

struct Reader {
    const unsigned char *at;
    const unsigned char *end;
    unsigned char value_room[kEscapedValueRoom];
};

// A string's text: in the input when it has no escapes, else decoded into
// the caller's room. |check|: it holds bytes outside ASCII from the input,
// which jansson must check; decoded escapes are valid UTF-8 by making.
struct Str {
    const char *text;
    size_t len;
    bool check;
    bool escaped;
};

// jansson's white space: nothing else (no form feed, no vertical tab).
void skip_space(Reader &r) {
    while (r.at < r.end && (*r.at == ' ' || *r.at == '\t' || *r.at == '\n' || *r.at == '\r')) {
        r.at++;
    }
}

bool next_is(Reader &r, unsigned char ch) { return r.at < r.end && *r.at == ch; }

// Four hex digits, or -1.
long read_hex4(Reader &r) {
    if (r.end - r.at < 4) {
        return -1;
    }
    long value = 0;
    for (int i = 0; i < 4; i++) {
        unsigned char ch = *r.at++;
        int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                    : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                             : -1;
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// The code point of a \u escape (r.at just past the 'u'), joining a
// surrogate pair; -1 for what jansson refuses (a lone or mismatched
// surrogate) and for \u0000, which it refuses in strings and keys alike.
long read_unicode(Reader &r) {
    long cp = read_hex4(r);
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return -1;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (r.end - r.at < 2 || r.at[0] != '\\' || r.at[1] != 'u') {
            return -1;
        }
        r.at += 2;
        long low = read_hex4(r);
        if (low < 0xDC00 || low > 0xDFFF) {
            return -1;
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    return cp > 0 ? cp : -1;
}

size_t put_utf8(long cp, unsigned char *out) {
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

// One escape (r.at just past the backslash) into |out| (room for 4 bytes);
// its byte count, or 0 for an escape jansson refuses or this reader leaves
// to it.
size_t read_escape(Reader &r, unsigned char *out) {
    if (r.at >= r.end) {
        return 0;
    }
    static const char kFrom[] = "\"\\/bfnrt";
    static const char kTo[] = "\"\\/\b\f\n\r\t";
    unsigned char ch = *r.at++;
    if (ch == 'u') {
        long cp = read_unicode(r);
        return cp < 0 ? 0 : put_utf8(cp, out);
    }
    const char *found = ch ? std::strchr(kFrom, ch) : nullptr;
    if (!found) {
        return 0;
    }
    out[0] = static_cast<unsigned char>(kTo[found - kFrom]);
    return 1;
}

// The rest of a string whose first escape r.at points at, the text before
// it (from |start|) copied into |room| first.
bool read_escaped(Reader &r, const unsigned char *start, unsigned char *room, size_t room_len,
                  Str *out) {
    size_t len = static_cast<size_t>(r.at - start);
    if (len > room_len) {
        return false;
    }
    std::memcpy(room, start, len);
    while (r.at < r.end && *r.at != '"') {
        unsigned char ch = *r.at++;
        if (ch < 0x20 || room_len - len < 4) {
            return false;
        }
        if (ch == '\\') {
            size_t n = read_escape(r, room + len);
            if (n == 0) {
                return false;
            }
            len += n;
            continue;
        }
        out->check |= ch >= 0x80;
        room[len++] = ch;
    }
    if (r.at >= r.end) {
        return false;
    }
    r.at++;
    out->escaped = true;
    out->text = reinterpret_cast<const char *>(room);
    out->len = len;
    return true;
}

// A string token (r.at on its opening quote). Control characters are
// refused as jansson refuses them.
bool read_string(Reader &r, unsigned char *room, size_t room_len, Str *out) {
    const unsigned char *start = ++r.at;
    out->check = false;
    out->escaped = false;
    for (;;) {
        r.at += plain_run(r.at, static_cast<size_t>(r.end - r.at));
        if (r.at >= r.end || *r.at < 0x20) {
            return false;
        }
        if (*r.at == '"') {
            break;
        }
        if (*r.at == '\\') {
            return read_escaped(r, start, room, room_len, out);
        }
        out->check |= *r.at >= 0x80; // else DEL, plain text too
        r.at++;
    }
    out->text = reinterpret_cast<const char *>(start);
    out->len = static_cast<size_t>(r.at - start);
    r.at++;
    return true;
}

// An integer token in jansson's range (a 64-bit json_int_t); a number with
// a fraction or an exponent is a real, which jansson makes.
bool read_integer(Reader &r, json_int_t *value) {
    static_assert(sizeof(json_int_t) == sizeof(int64_t), "json_int_t is 64 bits");
    bool negative = next_is(r, '-');
    r.at += negative;
    const unsigned char *digits = r.at;
    uint64_t magnitude = 0;
    while (r.at < r.end && *r.at >= '0' && *r.at <= '9' && r.at - digits < 19) {
        magnitude = magnitude * 10 + (*r.at++ - '0');
    }
    size_t count = static_cast<size_t>(r.at - digits);
    bool more = r.at < r.end && (*r.at == '.' || *r.at == 'e' || *r.at == 'E' ||
                                 (*r.at >= '0' && *r.at <= '9'));
    if (count == 0 || (digits[0] == '0' && count > 1) || more) {
        return false;
    }
    uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
    if (magnitude > limit) {
        return false;
    }
    *value = negative ? static_cast<json_int_t>(0 - magnitude) : static_cast<json_int_t>(magnitude);
    return true;
}

// Whether the |word| (true, false, null) is at r.at; steps over it.
bool read_literal(Reader &r, const char *word) {
    size_t len = std::strlen(word);
    if (static_cast<size_t>(r.end - r.at) < len || std::memcmp(r.at, word, len) != 0) {
        return false;
    }
    r.at += len;
    return true;
}

// The reader walks a text once and hands what it finds to a sink, which
// makes values of it: JanssonSink builds jansson's values, ViewSink
// (JsonView) records an object's members without building any. A sink has
//   Value: what it makes of one value, falsy (value-initialized) on failure;
//   Container: one object or array while it is read;
//   string(Str), integer(json_int_t), literal(JsonKind): a value;
//   open(Container *, bool object, int depth), close(Container *): a
//   container, whose members go to member(Container *, Str key, Value) and
//   elements to element(Container *, Value), false when the text is to be
//   declined.
// Both read the same texts the same way; a sink only declines more.

template <class Sink> typename Sink::Value read_value(Reader &r, Sink &sink, int depth);

// A comma-separated list closed by |close|, r.at past its opening bracket;
// |read_item| reads one item at r.at.
template <class ReadItem> bool read_list(Reader &r, unsigned char close, ReadItem read_item) {
    skip_space(r);
    if (!next_is(r, close)) {
        for (;;) {
            if (!read_item()) {
                return false;
            }
            skip_space(r);
            if (!next_is(r, ',')) {
                break;
            }
            r.at++;
            skip_space(r);
        }
        if (!next_is(r, close)) {
            return false;
        }
    }
    r.at++;
    return true;
}

// The members of an object, r.at past its "{".
template <class Sink>
bool read_members(Reader &r, Sink &sink, typename Sink::Container *c, int depth) {
    return read_list(r, '}', [&] {
        // Keys live until the member is added: their own room, not the value's.
        unsigned char key_room[kEscapedKeyRoom];
        Str key;
        if (!next_is(r, '"') || !read_string(r, key_room, sizeof(key_room), &key)) {
            return false;
        }
        skip_space(r);
        if (!next_is(r, ':')) {
            return false;
        }
        r.at++;
        skip_space(r);
        typename Sink::Value value = read_value(r, sink, depth);
        return value && sink.member(c, key, value);
    });
}

// The elements of an array, r.at past its "[".
template <class Sink>
bool read_elements(Reader &r, Sink &sink, typename Sink::Container *c, int depth) {
    return read_list(r, ']', [&] {
        typename Sink::Value value = read_value(r, sink, depth);
        return value && sink.element(c, value);
    });
}

template <class Sink>
typename Sink::Value read_container(Reader &r, Sink &sink, int depth, bool object) {
    if (depth >= kDirectMaxDepth) {
        return {};
    }
    r.at++;
    typename Sink::Container c;
    if (!sink.open(&c, object, depth)) {
        return {};
    }
    bool ok = object ? read_members(r, sink, &c, depth + 1) : read_elements(r, sink, &c, depth + 1);
    return ok ? sink.close(&c) : typename Sink::Value{};
}

// One value, r.at on its first character.
template <class Sink> typename Sink::Value read_value(Reader &r, Sink &sink, int depth) {
    if (r.at >= r.end) {
        return {};
    }
    switch (*r.at) {
    case '{':
        return read_container(r, sink, depth, true);
    case '[':
        return read_container(r, sink, depth, false);
    case '"': {
        Str s;
        return read_string(r, r.value_room, sizeof(r.value_room), &s) ? sink.string(s)
                                                                       : typename Sink::Value{};
    }
    case 't':
        return read_literal(r, "true") ? sink.literal(JsonKind::kTrue) : typename Sink::Value{};
    case 'f':
        return read_literal(r, "false") ? sink.literal(JsonKind::kFalse) : typename Sink::Value{};
    case 'n':
        return read_literal(r, "null") ? sink.literal(JsonKind::kNull) : typename Sink::Value{};
    default: {
        json_int_t number = 0;
        return read_integer(r, &number) ? sink.integer(number) : typename Sink::Value{};
    }
    }
}

// A text's whole value for |sink|: r.at on the text's first byte.
template <class Sink> typename Sink::Value read_text(Reader &r, Sink &sink, int flags) {
    skip_space(r);
    if (!(flags & JWT_JSON_DECODE_ANY) && !next_is(r, '{') && !next_is(r, '[')) {
        return {};
    }
    typename Sink::Value value = read_value(r, sink, 0);
    skip_space(r);
    if (r.at != r.end) {
        sink.discard(value);
        return {};
    }
    return value;
}

// Builds the values jansson's parser builds, with jansson's own calls.
struct JanssonSink {
    using Value = json_t *;
    using Container = quillon::JsonPtr;
    bool reject_duplicates;

    // Strings with bytes outside ASCII go through jansson's UTF-8 check.
    Value string(const Str &s) {
        return s.check ? json_stringn(s.text, s.len) : json_stringn_nocheck(s.text, s.len);
    }
    Value integer(json_int_t number) { return json_integer(number); }
    Value literal(JsonKind kind) {
        return kind == JsonKind::kTrue    ? json_true()
               : kind == JsonKind::kFalse ? json_false()
                                          : json_null();
    }
    bool open(Container *c, bool object, int) {
        c->reset(object ? json_object() : json_array());
        return *c != nullptr;
    }
    Value close(Container *c) { return c->release(); }
    // Adds a member as jansson's parser does (a later duplicate replaces the
    // earlier value in its place); false when jansson would refuse it.
    bool member(Container *c, const Str &key, Value value) {
        json_t *object = c->get();
        size_t before = json_object_size(object);
        int ret = key.check ? json_object_setn_new(object, key.text, key.len, value)
                            : json_object_setn_new_nocheck(object, key.text, key.len, value);
        return ret == 0 && !(reject_duplicates && json_object_size(object) == before);
    }
    bool element(Container *c, Value value) { return json_array_append_new(c->get(), value) == 0; }
    void discard(Value value) { json_decref(value); }
};

} // namespace

jwt_json_t *jwt_json_parse_direct(const char *text, size_t len, int flags) {
    if (!text) {
        return nullptr;
    }
    Reader r;
    r.at = reinterpret_cast<const unsigned char *>(text);
    r.end = r.at + len;
    JanssonSink sink{(flags & JWT_JSON_REJECT_DUPLICATES) != 0};
    return read_text(r, sink, flags);
}

// ---------------------------------------------------------------------------
// Reading without JSON values
// ---------------------------------------------------------------------------

// What keeps a view equal to the values jansson builds: the reader is the
// one above, which takes a text only where it reads it as jansson does; this
// sink declines more (strings that need jansson's UTF-8 check, escaped
// member names, objects of many members) and refuses duplicate member names
// as jwt_json_parse_buf with JWT_JSON_REJECT_DUPLICATES does, in every
// object. The JsonView tests in tests/test_json.cpp and the json_roundtrip
// fuzz target compare each view with the values parsed from its text.
namespace quillon {

struct JsonView::Sink {
    struct Value {
        JsonKind kind = JsonKind::kNone;
        Str str{};
        json_int_t integer = 0;
        explicit operator bool() const { return kind != JsonKind::kNone; }
    };
    struct Key {
        const char *name;
        size_t len;
    };
    struct Container {
        JsonKind kind;
        bool top;
        size_t count;
        Key keys[kMaxMembers]; // of an object, for the duplicate check
    };
    JsonView *view;

    Value string(const Str &s) { return s.check ? Value{} : Value{JsonKind::kString, s, 0}; }
    Value integer(json_int_t number) { return {JsonKind::kInteger, {}, number}; }
    Value literal(JsonKind kind) { return {kind, {}, 0}; }
    bool open(Container *c, bool object, int depth) {
        c->kind = object ? JsonKind::kObject : JsonKind::kArray;
        c->top = depth == 0;
        c->count = 0;
        return true;
    }
    Value close(Container *c) { return {c->kind, {}, 0}; }
    bool member(Container *c, const Str &key, const Value &value) {
        if (key.check || key.escaped || c->count == kMaxMembers) {
            return false;
        }
        for (size_t i = 0; i < c->count; i++) {
            if (c->keys[i].len == key.len && same_bytes(c->keys[i].name, key.text, key.len)) {
                return false;
            }
        }
        c->keys[c->count++] = {key.text, key.len};
        return !c->top || record(key, value);
    }
    bool element(Container *, const Value &) { return true; }
    void discard(const Value &) {}

    // A member of the top-level object, its string copied with a NUL.
    bool record(const Str &key, const Value &value) {
        JsonView &v = *view;
        JsonMember m{value.kind, nullptr, value.integer};
        if (value.kind == JsonKind::kString) {
            if (v.strings_cap_ - v.strings_used_ < value.str.len + 1) {
                return false;
            }
            char *at = v.strings_ + v.strings_used_;
            std::memcpy(at, value.str.text, value.str.len);
            at[value.str.len] = '\0';
            v.strings_used_ += value.str.len + 1;
            m.str = at;
        }
        v.entries_[v.count_++] = {key.text, key.len, m};
        return true;
    }
};

JsonView::~JsonView() {
    wipe(strings_, strings_used_);
}

bool JsonView::read(const char *text, size_t len) {
    text_ = text;
    len_ = len;
    count_ = 0;
    // Each string copied takes no more room than its quotes and text do.
    strings_used_ = 0;
    strings_cap_ = len + 1;
    strings_ = room_;
    if (strings_cap_ > kRoom) {
        heap_ = SecretBuf::alloc_unfilled(strings_cap_);
        strings_ = reinterpret_cast<char *>(heap_.data());
        if (!strings_) {
            return false;
        }
    }
    Reader r;
    r.at = reinterpret_cast<const unsigned char *>(text);
    r.end = r.at + len;
    Sink sink{this};
    Sink::Value value = read_text(r, sink, 0);
    return value.kind == JsonKind::kObject;
}

JsonMember JsonView::find(const char *name) const {
    for (size_t i = 0; i < count_; i++) {
        const Entry &e = entries_[i];
        if (same_name(name, e.name, e.name_len)) {
            return e.value;
        }
    }
    return {JsonKind::kNone, nullptr, 0};
}

JsonMember json_member(const jwt_json_t *object, const char *name) {
    json_t *value = json_is_object(object) ? json_object_get(object, name) : nullptr;
    switch (value ? json_typeof(value) : JSON_NULL) {
    case JSON_STRING:
        return {JsonKind::kString, json_string_value(value), 0};
    case JSON_INTEGER:
        return {JsonKind::kInteger, nullptr, json_integer_value(value)};
    case JSON_REAL:
        return {JsonKind::kReal, nullptr, 0};
    case JSON_TRUE:
        return {JsonKind::kTrue, nullptr, 0};
    case JSON_FALSE:
        return {JsonKind::kFalse, nullptr, 0};
    case JSON_OBJECT:
        return {JsonKind::kObject, nullptr, 0};
    case JSON_ARRAY:
        return {JsonKind::kArray, nullptr, 0};
    default:
        return {value ? JsonKind::kNull : JsonKind::kNone, nullptr, 0};
    }
}


namespace {

// A new value of a member kind json_merge_view sets, or null.
json_t *new_simple(const JsonMember &m) {
    switch (m.kind) {
    case JsonKind::kString:
        return json_stringn_nocheck(m.str, std::strlen(m.str));
    case JsonKind::kInteger:
        return json_integer(m.integer);
    case JsonKind::kTrue:
        return json_true();
    case JsonKind::kFalse:
        return json_false();
    default:
        return json_null();
    }
}

// Gives |current|, a value only |object| holds, the string or integer of
// |m| when it has the same type; false otherwise.
bool set_in_place(json_t *current, const JsonMember &m) {
    if (!current || current->refcount != 1) {
        return false;
    }
    if (m.kind == JsonKind::kString && json_is_string(current)) {
        return json_string_setn_nocheck(current, m.str, std::strlen(m.str)) == 0;
    }
    if (m.kind == JsonKind::kInteger && json_is_integer(current)) {
        return json_integer_set(current, m.integer) == 0;
    }
    return false;
}

} // namespace

// The values set are those the direct reader would have built from the same
// text (the view took the text only where that reader does), and each is set
// by name as json_object_update sets them, in the text's order.
int json_merge_view(jwt_json_t *object, const JsonView &view) {
    for (size_t i = 0; i < view.count(); i++) {
        JsonKind kind = view.value(i).kind;
        if (kind == JsonKind::kReal || kind == JsonKind::kArray || kind == JsonKind::kObject) {
            return 1;
        }
    }
    for (size_t i = 0; i < view.count(); i++) {
        size_t len = 0;
        const char *name = view.name(i, &len);
        const JsonMember &m = view.value(i);
        if (set_in_place(json_object_getn(object, name, len), m)) {
            continue;
        }
        json_t *value = new_simple(m);
        if (!value || json_object_setn_new_nocheck(object, name, len, value) != 0) {
            return -1;
        }
    }
    return 0;
}

} // namespace quillon
