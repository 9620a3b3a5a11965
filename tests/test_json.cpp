// Allocation hooks and the JSON layer.
#include "helpers.h"

#include <jansson.h>

#include <cstring>
#include <random>
#include <string>

using namespace qtest;

// While |alloc| lives, jwt_get_alloc reports the counting hooks, so every allocation made by the
// JSON calls inside this block passes through them and is counted.
TEST(Alloc, SetAndGetHooks) {
    jwt_malloc_t m = nullptr;
    jwt_free_t f = nullptr;
    {
        ScopedCountingAlloc alloc;
        jwt_get_alloc(&m, &f);
        EXPECT_EQ(m, &CountingAlloc::malloc_hook);
        EXPECT_EQ(f, &CountingAlloc::free_hook);
        // JSON values and serialized text follow the hooks once they are set.
        Json obj(jwt_json_create());
        Text text(jwt_json_serialize(obj.get(), 0));
        // The new object and its serialized text each need memory, so two hook calls is the least
        // this block can make.
        EXPECT_GE(alloc.calls(), 2);
    }
    // Clearing both hooks at once is accepted and returns 0; the two getter calls below then show
    // that either out-parameter may be null while the other is still filled.
    EXPECT_EQ(jwt_set_alloc(nullptr, nullptr), 0);
    jwt_get_alloc(&m, nullptr);
    jwt_get_alloc(nullptr, &f);
    // After the clear, the getters report null rather than some default allocator.
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(f, nullptr);
}

TEST(Json, SerializationFlagsAreMasked) {
    Json obj(jwt_json_parse(R"({"b":1,"a":"é/"})", 0, nullptr));
    // ASSERT rather than EXPECT: each serialize call below needs a real object.
    ASSERT_TRUE(obj);
    // Sorted and compact; never ASCII-escaped, never "\/".
    EXPECT_EQ(serialize(obj.get(), 160), R"({"a":"é/","b":1})");
    // Bit 64 (ASCII only) and bits above 128 are dropped.
    EXPECT_EQ(serialize(obj.get(), 64), serialize(obj.get(), 0));
    // 256 sits above 128 and leaves the output as flags 0 does.
    EXPECT_EQ(serialize(obj.get(), 256), serialize(obj.get(), 0));
    // 0x400 ORed onto 160 (128|32) changes nothing, so the slash in the value stays unescaped.
    EXPECT_EQ(serialize(obj.get(), 0x400 | 160), serialize(obj.get(), 160));
    // 128|2 gives sorted keys with a two-space indent, a newline after each member and ": "
    // between name and value.
    EXPECT_EQ(serialize(obj.get(), 128 | 2), "{\n  \"a\": \"é/\",\n  \"b\": 1\n}");
    // Scalars do not serialize.
    Json str(jwt_json_create_str("x"));
    // A string is neither an object nor an array, so nothing is written; a null value is refused
    // the same way.
    EXPECT_EQ(jwt_json_serialize(str.get(), 0), nullptr);
    EXPECT_EQ(jwt_json_serialize(nullptr, 0), nullptr);
}

TEST(Json, ParseFlags) {
    jwt_json_error_t err;
    // Filling |err| with 'x' first means the checks below pass only if the parser wrote each
    // field, and a terminator into |err.text|, itself.
    std::memset(&err, 'x', sizeof(err));
    // With JWT_JSON_REJECT_DUPLICATES the second "a" makes the whole parse fail.
    EXPECT_EQ(jwt_json_parse(R"({"a":1,"a":2})", JWT_JSON_REJECT_DUPLICATES, &err), nullptr);
    EXPECT_NE(std::string(err.text).find("duplicate"), std::string::npos);
    EXPECT_EQ(err.line, 1);
    EXPECT_GT(err.position, 0);
    // Text input is reported under the source name "<string>".
    EXPECT_STREQ(err.source, "<string>");
    // Without the flag the same text with a repeated name parses.
    Json dup(jwt_json_parse(R"({"a":1,"a":2})", 0, nullptr));
    EXPECT_TRUE(dup);

    // Without JWT_JSON_DECODE_ANY a top-level string is refused.
    EXPECT_EQ(jwt_json_parse("\"text\"", 0, nullptr), nullptr);
    Json any(jwt_json_parse("\"text\"", JWT_JSON_DECODE_ANY, nullptr));
    ASSERT_TRUE(any);
    EXPECT_STREQ(jwt_json_str_val(any.get()), "text");

    // Only the two documented bits reach the parser: 2 would disable the
    // end-of-input check, 16 would allow NUL in strings.
    EXPECT_EQ(jwt_json_parse("{} x", 2, nullptr), nullptr);
    EXPECT_EQ(jwt_json_parse(R"({"a":"\u0000"})", 16, nullptr), nullptr);

    // Only the first 7 bytes are read, which are exactly {"a":1}, so the trailing "garbage" is
    // never seen.
    Json buf(jwt_json_parse_buf("{\"a\":1}garbage", 7, 0, nullptr));
    EXPECT_TRUE(buf);
    // A null text yields null rather than a crash, with |err| passed in.
    EXPECT_EQ(jwt_json_parse(nullptr, 0, &err), nullptr);
    EXPECT_EQ(jwt_json_parse_file("/nonexistent/file.json", 0, &err), nullptr);
    // For a file the error's source is the path that was given.
    EXPECT_STREQ(err.source, "/nonexistent/file.json");
}

TEST(Json, TypeTests) {
    // Any nonzero input makes true: 7 gives a value for which is_true returns 1.
    Json t(jwt_json_create_bool(7));
    Json f(jwt_json_create_bool(0));
    Json obj(jwt_json_create());
    EXPECT_EQ(jwt_json_is_bool(nullptr), 0);
    EXPECT_EQ(jwt_json_is_true(f.get()), 0);
    EXPECT_EQ(jwt_json_is_true(t.get()), 1);
    EXPECT_EQ(jwt_json_is_bool(f.get()), 1);
    // Accessors of the wrong type give neutral answers: an object has array size 0, integer value
    // 0 and no string value.
    EXPECT_EQ(jwt_json_arr_size(obj.get()), 0u);
    EXPECT_EQ(jwt_json_is_object(obj.get()), 1);
    EXPECT_EQ(jwt_json_is_array(obj.get()), 0);
    EXPECT_EQ(jwt_json_is_string(nullptr), 0);
    EXPECT_EQ(jwt_json_int_val(obj.get()), 0);
    EXPECT_EQ(jwt_json_str_val(obj.get()), nullptr);
    // Invalid UTF-8 makes no string.
    EXPECT_EQ(jwt_json_create_str("\xc3\x28"), nullptr);
}

TEST(Json, ObjectsAndArrays) {
    Json target(jwt_json_parse(R"({"a":5})", 0, nullptr));
    Json source(jwt_json_parse(R"({"a":1,"b":2})", 0, nullptr));
    // merge_new adds only names the target lacks: "a" keeps 5 and "b" arrives with 2.
    ASSERT_EQ(jwt_json_obj_merge_new(target.get(), source.get()), 0);
    EXPECT_EQ(serialize(target.get(), 160), R"({"a":5,"b":2})");
    // merge overwrites names already present, so "a" now takes the source's 1.
    ASSERT_EQ(jwt_json_obj_merge(target.get(), source.get()), 0);
    EXPECT_EQ(serialize(target.get(), 160), R"({"a":1,"b":2})");

    // INT64_MIN is stored and read back without loss.
    EXPECT_EQ(jwt_json_obj_set(target.get(), "c", jwt_json_create_int(INT64_MIN)), 0);
    EXPECT_EQ(jwt_json_int_val(jwt_json_obj_get(target.get(), "c")), INT64_MIN);
    EXPECT_EQ(jwt_json_obj_del(target.get(), "c"), 0);
    // Deleting a name that is no longer there fails with a nonzero result.
    EXPECT_NE(jwt_json_obj_del(target.get(), "c"), 0);
    // A failed set still takes over the value (the sanitizer run sees a leak
    // otherwise).
    EXPECT_NE(jwt_json_obj_set(nullptr, "x", jwt_json_create_arr()), 0);
    // |target| is an object, not an array, so the append fails; per the comment above, the array
    // passed in is still taken over.
    EXPECT_NE(jwt_json_arr_append(target.get(), jwt_json_create_arr()), 0);

    Json arr(jwt_json_create_arr());
    ASSERT_EQ(jwt_json_arr_append(arr.get(), jwt_json_create_str("x")), 0);
    EXPECT_EQ(jwt_json_arr_size(arr.get()), 1u);
    EXPECT_STREQ(jwt_json_str_val(jwt_json_arr_get(arr.get(), 0)), "x");
    // Index 1 is past the end of a one-element array and gives null.
    EXPECT_EQ(jwt_json_arr_get(arr.get(), 1), nullptr);

    // The clone keeps its members after |target| is cleared, so it holds an object of its own.
    Json copy(jwt_json_clone(target.get()));
    EXPECT_EQ(jwt_json_obj_clear(target.get()), 0);
    EXPECT_EQ(serialize(copy.get(), 160), R"({"a":1,"b":2})");

    jwt_json_t *held = jwt_json_create();
    // releasep releases the value and sets the caller's pointer to null; a null pointer-to-pointer
    // and a null value are both accepted.
    jwt_json_releasep(&held);
    EXPECT_EQ(held, nullptr);
    jwt_json_releasep(nullptr);
    jwt_json_release(nullptr);
}

namespace {
// Counts its calls through |ctx| and returns 7 on the second one, so a foreach that stops at the
// first nonzero result stops there and passes the 7 back.
int stop_at_second(const char *, jwt_json_t *, void *ctx) {
    int *calls = static_cast<int *>(ctx);
    return ++*calls == 2 ? 7 : 0;
}
} // namespace

TEST(Json, ForeachStopsAtFirstNonZero) {
    Json obj(jwt_json_parse(R"({"a":1,"b":2,"c":3})", 0, nullptr));
    int calls = 0;
    // Three members, but iteration ends after the second callback and returns its 7.
    EXPECT_EQ(jwt_json_obj_foreach(obj.get(), stop_at_second, &calls), 7);
    EXPECT_EQ(calls, 2);
    calls = 0;
    Json arr(jwt_json_create_arr());
    // An array is not an object: the result is 0 and the callback never runs.
    EXPECT_EQ(jwt_json_obj_foreach(arr.get(), stop_at_second, &calls), 0);
    // A null callback also gives 0; |calls| staying 0 shows that neither call ran it.
    EXPECT_EQ(jwt_json_obj_foreach(obj.get(), nullptr, &calls), 0);
    EXPECT_EQ(calls, 0);
}

TEST(Json, DeepNestingIsRefused) {
    // 100000 opening brackets followed by as many closing ones: well-formed, but the parser
    // refuses such depth rather than descending into it.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    jwt_json_error_t err;
    EXPECT_EQ(jwt_json_parse(deep.c_str(), 0, &err), nullptr);
}

TEST(Json, SerializationIsWholeOrNothingWhenMemoryRunsOut) {
    // Failing each allocation in turn must give either the exact text or
    // nothing: never a text with a member name left out.
    const char *doc = R"({"alg":"HS256","aud":["x","y"],"crit":["b64"],"typ":"JWT"})";
    // The lambda returns false when an allocation failure showed up as a null result, and true
    // when the whole run succeeded.
    allocation_failure_sweep([doc] {
        Json value(jwt_json_parse(doc, 0, nullptr));
        if (!value) {
            return false;
        }
        // Flags 160 give sorted, compact text, and |doc| is already written that way, so a
        // successful run must reproduce it byte for byte.
        Text text(jwt_json_serialize(value.get(), 160));
        if (!text) {
            return false;
        }
        EXPECT_STREQ(text.get(), doc);
        return true;
    });
}

// ---------------------------------------------------------------------------
// The JSON layer's direct reader and writer against jansson itself: the
// reader builds exactly the value jansson builds (types, member order,
// bytes) or declines; the writer writes exactly jansson's text.
// ---------------------------------------------------------------------------

namespace {

// Equal values, member order included (json_equal ignores it).
bool same_value(const json_t *a, const json_t *b) {
    // Types must match first; true, false and null are types of their own in jansson, so for them
    // the match is the whole comparison.
    if (json_typeof(a) != json_typeof(b)) {
        return false;
    }
    switch (json_typeof(a)) {
    case JSON_OBJECT: {
        auto *x = const_cast<json_t *>(a);
        auto *y = const_cast<json_t *>(b);
        // Walks both objects in step, so the same members at different positions compare unequal.
        void *i = json_object_iter(x);
        void *j = json_object_iter(y);
        for (; i && j; i = json_object_iter_next(x, i), j = json_object_iter_next(y, j)) {
            // Names are compared by length and bytes, so a name that contains a NUL is compared in
            // full.
            size_t len = json_object_iter_key_len(i);
            if (len != json_object_iter_key_len(j) ||
                std::memcmp(json_object_iter_key(i), json_object_iter_key(j), len) != 0 ||
                !same_value(json_object_iter_value(i), json_object_iter_value(j))) {
                return false;
            }
        }
        // Equal only if both iterators ran out together; a longer object on either side fails
        // here.
        return !i && !j;
    }
    case JSON_ARRAY: {
        size_t n = json_array_size(a);
        for (size_t k = 0; k < n && n == json_array_size(b); k++) {
            if (!same_value(json_array_get(a, k), json_array_get(b, k))) {
                return false;
            }
        }
        return n == json_array_size(b);
    }
    case JSON_STRING:
        // Compared by length and memcmp, so strings that hold NUL bytes compare correctly.
        return json_string_length(a) == json_string_length(b) &&
               std::memcmp(json_string_value(a), json_string_value(b), json_string_length(a)) == 0;
    case JSON_INTEGER:
        return json_integer_value(a) == json_integer_value(b);
    case JSON_REAL:
        return json_real_value(a) == json_real_value(b);
    default:
        return true;
    }
}

// Only the layer's two parse bits are mapped onto jansson's options, so the reference parse gets
// the same options the layer passes on.
size_t jansson_options(int flags) {
    return ((flags & JWT_JSON_REJECT_DUPLICATES) ? JSON_REJECT_DUPLICATES : 0) |
           ((flags & JWT_JSON_DECODE_ANY) ? JSON_DECODE_ANY : 0);
}

// Parses |text| with the direct reader, with the layer's entry points and
// with jansson, and checks that they agree. True when the reader took it.
// A view of |text| holds what jansson read (|ref|, null when it refused the
// text): every member of the object with its kind and value, and no other.
void check_view(const std::string &text, const json_t *ref) {
    quillon::JsonView view;
    // A view that declines the text leaves nothing to compare.
    if (!view.read(text.data(), text.size())) {
        return;
    }
    // If the view took the text, jansson must have read it as an object; a null |ref| fails here
    // and ends the check.
    ASSERT_TRUE(json_is_object(ref));
    const char *name;
    json_t *value;
    size_t found = 0;
    json_object_foreach(const_cast<json_t *>(ref), name, value) {
        (void)value;
        // The view's member and the one json_member derives from jansson's value must agree in
        // kind and integer, and in string when the member is a string.
        quillon::JsonMember ours = view.find(name);
        quillon::JsonMember theirs = quillon::json_member(ref, name);
        EXPECT_EQ(ours.kind, theirs.kind) << name;
        if (theirs.kind == quillon::JsonKind::kString) {
            EXPECT_STREQ(ours.str, theirs.str) << name;
        }
        EXPECT_EQ(ours.integer, theirs.integer) << name;
        found++;
    }
    // Names are distinct: as many members, and each found, are the same.
    EXPECT_EQ(view.count(), found);

    // Merged into an object, the view sets what json_object_update sets from
    // the parsed values, and leaves alone a value that something else holds.
    Json target(json_loads(R"({"a":"old","alg":7,"exp":"x","":true,"b":"held","z":[1]})", 0,
                           nullptr));
    // |expected| is what json_object_update makes from the parsed object; |before| is the
    // untouched state.
    Json expected(json_deep_copy(target.get()));
    ASSERT_EQ(json_object_update(expected.get(), const_cast<json_t *>(ref)), 0);
    // A second reference to "b" lets the last check see that merging replaced nothing that |held|
    // points to.
    Json held(json_incref(json_object_get(target.get(), "b")));
    Json before(json_deep_copy(target.get()));
    int ret = quillon::json_merge_view(target.get(), view);
    bool simple = true;
    // The merge counts as simple only when no value in the view is a real, an array or an object.
    for (size_t i = 0; i < view.count(); i++) {
        quillon::JsonKind kind = view.value(i).kind;
        simple = simple && kind != quillon::JsonKind::kReal &&
                 kind != quillon::JsonKind::kArray && kind != quillon::JsonKind::kObject;
    }
    // A simple view merges and returns 0, giving |expected|; otherwise it returns 1 and the target
    // must equal |before| exactly.
    EXPECT_EQ(ret, simple ? 0 : 1);
    EXPECT_TRUE(same_value(target.get(), simple ? expected.get() : before.get()));
    EXPECT_STREQ(json_string_value(held.get()), "held");
}

bool check_parse(const std::string &text, int flags) {
    // The trace puts the text, its byte count and the flags into every failure reported below.
    SCOPED_TRACE(testing::Message() << "text \"" << text << "\" (" << text.size()
                                    << " bytes), flags " << flags);
    json_error_t jerr;
    Json ref(json_loadb(text.data(), text.size(), jansson_options(flags), &jerr));
    Json direct(jwt_json_parse_direct(text.data(), text.size(), flags));
    // The direct reader may decline with null, but whatever it returns jansson must have built
    // identically.
    EXPECT_TRUE(!direct || (ref && same_value(direct.get(), ref.get())));
    // The view is checked only under this exact flag set, where jansson's object has distinct
    // names.
    if (flags == JWT_JSON_REJECT_DUPLICATES) {
        check_view(text, ref.get());
    }
    Json via_buf(jwt_json_parse_buf(text.data(), text.size(), flags, nullptr));
    // parse_buf must accept exactly the texts jansson accepts and build the same value.
    EXPECT_EQ(!via_buf, !ref);
    EXPECT_TRUE(!via_buf || (ref && same_value(via_buf.get(), ref.get())));
    // The text entry point reads up to the first NUL, as jansson's does.
    Json ref_text(json_loads(text.c_str(), jansson_options(flags), &jerr));
    Json via_text(jwt_json_parse(text.c_str(), flags, nullptr));
    EXPECT_EQ(!via_text, !ref_text);
    EXPECT_TRUE(!via_text || (ref_text && same_value(via_text.get(), ref_text.get())));
    // Reports whether the direct reader took the text, which callers compare or count.
    return direct != nullptr;
}

// All four combinations of the two parse bits.
constexpr int kParseFlagSets[] = {0, JWT_JSON_REJECT_DUPLICATES, JWT_JSON_DECODE_ANY,
                                  JWT_JSON_REJECT_DUPLICATES | JWT_JSON_DECODE_ANY};

// nested(3) is "[[[]]]"; nested(0) is the empty string, which leaves a generated value missing.
std::string nested(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

// Random JSON-like texts: mostly well-formed values of the kinds tokens
// hold, often with one or two bytes changed, inserted or removed.
class TextGen {
  public:
    // A fixed seed gives the same sequence of texts on every run.
    explicit TextGen(unsigned seed) : rng_(seed) {}

    // One text in ten is a lone value, the rest objects; one in three then gets one or two
    // mutations.
    std::string next() {
        out_.clear();
        space();
        if (pick(10) == 0) {
            value(0);
        } else {
            object(0);
        }
        space();
        // The loop stops on an empty text because mutate picks a position below the size, and
        // pick(0) has no valid range.
        for (int n = pick(3) == 0 ? 1 + pick(2) : 0; n > 0 && !out_.empty(); n--) {
            mutate();
        }
        return out_;
    }

    // Uniform in 0..n-1; |n| must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  private:
    template <size_t N> const char *one_of(const char *const (&list)[N]) {
        return list[pick(static_cast<int>(N))];
    }

    void space() {
        // Half the entries are empty, so half the places that may hold whitespace hold none.
        static const char *const kSpace[] = {"", "", "", "", " ", "\n", "\t ", "\r\n  "};
        out_ += one_of(kSpace);
    }

    void string() {
        static const char *const kPieces[] = {
            "a",       "Z",         "0",      " ",       "/",       "~",       "\x7f",
            "\\\"",    "\\\\",      "\\/",    "\\n",     "\\t",     "\\b",     "\\f",
            "\\r",     "\\u0041",   "\\u00e9", "\\u20AC", "\\u07ff", "\\uffff", "\\ud83d\\ude00",
            "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xdf\xbf", "https://example.com",
            "user-7f3a9c21-4b8e", "read:messages"};
        out_ += '"';
        // Zero to five pieces, so the empty string appears too.
        for (int n = pick(6); n > 0; n--) {
            out_ += one_of(kPieces);
        }
        out_ += '"';
    }

    void integer() {
        static const char *const kNumbers[] = {
            "0",  "-0", "1", "-1", "1700000000", "9223372036854775807", "-9223372036854775808",
            "42", "1.5", "2e3"};
        // Half the time a fixed number, which may be a real such as "1.5" or "2e3"; otherwise a
        // random int64 shifted right by 0 to 63 bits, so small magnitudes appear as often as large
        // ones.
        if (pick(2) == 0) {
            out_ += one_of(kNumbers);
        } else {
            out_ += std::to_string(
                std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng_) >> pick(64));
        }
    }

    void object(int depth) {
        static const char *const kKeys[] = {"\"a\"", "\"b\"", "\"alg\"", "\"exp\"", "\"\"",
                                            "\"k\\n\"", "\"\xc3\xa9\"", "\"\\u00e9\""};
        out_ += '{';
        // Up to 7 members at the top level and up to 3 below it; the fixed name list makes
        // repeated names common.
        int n = pick(depth ? 4 : 8);
        for (int i = 0; i < n; i++) {
            if (i) {
                out_ += ',';
            }
            space();
            // One name in four is a generated string rather than one of the fixed names.
            if (pick(4) == 0) {
                string();
            } else {
                out_ += one_of(kKeys);
            }
            space();
            out_ += ':';
            space();
            value(depth + 1);
            space();
        }
        out_ += '}';
    }

    void array(int depth) {
        out_ += '[';
        // Zero to three elements.
        for (int i = 0, n = pick(4); i < n; i++) {
            if (i) {
                out_ += ',';
            }
            space();
            value(depth + 1);
            space();
        }
        out_ += ']';
    }

    void value(int depth) {
        static const char *const kLiterals[] = {"true", "false", "null"};
        // From depth 18 on only cases 0 to 4 remain (scalars and short bracket runs), so recursion
        // always ends.
        switch (pick(depth < 18 ? 8 : 5)) {
        case 0:
        case 1:
            string();
            break;
        case 2:
            integer();
            break;
        case 3:
            out_ += one_of(kLiterals);
            break;
        case 4:
            // pick(4) gives 0 to 3 levels; 0 leaves nothing where a value belongs.
            out_ += nested(pick(4));
            break;
        case 5:
        case 6:
            object(depth);
            break;
        default:
            array(depth);
            break;
        }
    }

    void mutate() {
        static const char kBytes[] = "\"\\{}[],:0-.eu \f\x01\x7f\x80\xc3\xed\xf4\xff";
        // |at| is below the size, so erase, insert and overwrite all hit a valid position.
        size_t at = static_cast<size_t>(pick(static_cast<int>(out_.size())));
        // One byte in twenty is NUL; the rest come from |kBytes|, whose terminating NUL is left
        // out by the minus one.
        char byte = pick(20) == 0 ? '\0' : kBytes[pick(sizeof(kBytes) - 1)];
        // Erase, insert and overwrite are each chosen one time in three.
        switch (pick(3)) {
        case 0:
            out_.erase(at, 1);
            break;
        case 1:
            out_.insert(at, 1, byte);
            break;
        default:
            out_[at] = byte;
            break;
        }
    }

    // Holds the generator state across calls; |out_| is reused as the buffer for each text.
    std::mt19937 rng_;
    std::string out_;
};

} // namespace

TEST(JsonDirect, ReaderAgreesWithJanssonOnTrickyTexts) {
    using namespace std::string_literals;
    // 600-byte strings: the reader takes the plain one but leaves the one ending in an escape to
    // jansson.
    const std::string long_plain = "[\"" + std::string(600, 'x') + "\"]";
    const std::string long_escaped = "[\"" + std::string(600, 'x') + "\\n\"]";
    // Keys ending in an escape: the reader takes a 40-byte one and leaves a 70-byte one.
    const std::string key_short = "{\"" + std::string(40, 'k') + "\\n\":1}";
    const std::string key_70 = "{\"" + std::string(70, 'k') + "\\n\":1}";
    // |direct|: whether the reader takes the text (flags 0) rather than
    // leaving it to jansson.
    const struct {
        std::string text;
        bool direct;
    } cases[] = {
        // What tokens are made of, and every kind of value the reader makes.
        {R"({"alg":"HS256","typ":"JWT"})", true},
        {R"({"sub":"u","aud":["a","b"],"iat":1700000000,"exp":1700003600,"x":null})", true},
        {" \t\r\n{ \"a\" : [ 1 , -2 , 0 ] , \"b\":{}} \n", true},
        {R"({})", true},
        {R"([])", true},
        {R"([true,false,null,[],{}])", true},
        {R"({"":""})", true},
        {R"({"a":1,"b":2,"a":3})", true}, // last wins, in the first one's place
        {R"([9223372036854775807,-9223372036854775808,-0,0])", true},
        {R"({"k":"\"\\\/\b\f\n\r\t"})", true},
        {R"({"k":"\u0041\u00e9\u20AC\uFFFF\ud83d\ude00\uDBFF\uDFFF"})", true},
        {"{\"\xc3\xa9\":\"\xf0\x9f\x98\x80 \xe2\x82\xac \xdf\xbf \x7f\"}", true},
        {R"({"a\nb":1,"a\u000ab":2})", true},
        {nested(16), true},
        {long_plain, true},
        {key_short, true},
        // Left to jansson: what the reader does not make, and errors.
        {nested(17), false},
        {long_escaped, false},
        {key_70, false},
        {"[1.5]", false},
        {"[1e3]", false},
        {"[-1E-2]", false},
        {"[1.]", false},
        {"[01]", false},
        {"[-01]", false},
        {"[+1]", false},
        {"[-]", false},
        {"[9223372036854775808]", false},
        {"[-9223372036854775809]", false},
        {"[123456789012345678901]", false},
        {"[tru]", false},
        {"[truex]", false},
        {"[True]", false},
        {"[NaN]", false},
        {R"({"a":"\u0000"})", false},
        {R"({"\u0000":1})", false},
        {R"({"a":"\ud800"})", false},
        {R"({"a":"\udc00"})", false},
        {R"({"a":"\udfff"})", false},
        {R"({"a":"\udbff"})", false},
        {R"({"a":"\ud800\u0041"})", false},
        {R"({"a":"\ud800\ue000"})", false},
        {R"({"a":"\ud800x"})", false},
        {R"({"a":"\u12"})", false},
        {R"({"a":"\u12g4"})", false},
        {R"({"a":"\x"})", false},
        {R"({"a":"\'"})", false},
        {"{\"a\":\"\t\"}", false},
        {"{\"a\":\"\x1f\"}", false},
        {"{\"a\":\"\n\"}", false},
        {"{\"a\":\"\0\"}"s, false},
        {"{}\0"s, false},
        {"{\"a\":\"\xc3\"}", false},
        {"{\"a\":\"\xc3(\"}", false},
        {"{\"a\":\"\xc3\\n\"}", false},
        {"{\"a\":\"\xc0\xaf\"}", false},
        {"{\"a\":\"\xe0\x80\xaf\"}", false},
        {"{\"a\":\"\xed\xa0\x80\"}", false},
        {"{\"a\":\"\xf4\x90\x80\x80\"}", false},
        {"{\"a\":\"\xf8\x88\x80\x80\x80\"}", false},
        {"{\"\xff\":1}", false},
        {"\xef\xbb\xbf{}", false},
        {"{}\f", false},
        {"\v{}", false},
        {"{}\xc2\xa0", false},
        {"", false},
        {"   ", false},
        {"{", false},
        {"{\"a\"", false},
        {R"({"a"})", false},
        {R"({"a":})", false},
        {R"({"a" 1})", false},
        {R"({"a":1,})", false},
        {R"({,"a":1})", false},
        {R"({'a':1})", false},
        {R"({a:1})", false},
        {"[1,]", false},
        {"[1 2]", false},
        {"[1,,2]", false},
        {"{}}", false},
        {"{}{}", false},
        {"[] x", false},
        {"\"text\"", false}, // a lone value needs JWT_JSON_DECODE_ANY
        {"17", false},
        {"true", false},
    };
    // Every text is parsed under all four flag sets; only flags 0 are held to the |direct| column.
    for (const auto &c : cases) {
        for (int flags : kParseFlagSets) {
            bool taken = check_parse(c.text, flags);
            if (flags == 0) {
                EXPECT_EQ(taken, c.direct) << c.text;
            }
        }
    }
    // Duplicates are refused by jansson, so the reader leaves them to it.
    EXPECT_EQ(jwt_json_parse_direct(R"({"a":1,"a":1})", 13, JWT_JSON_REJECT_DUPLICATES), nullptr);
    Json distinct(jwt_json_parse_direct(R"({"a":1,"b":1})", 13, JWT_JSON_REJECT_DUPLICATES));
    EXPECT_TRUE(distinct);
    // A lone value is read when asked for.
    for (const char *any : {"\"text\"", " 17 ", "true", "null", "-0"}) {
        Json value(jwt_json_parse_direct(any, std::strlen(any), JWT_JSON_DECODE_ANY));
        EXPECT_TRUE(value) << any;
    }
    // A null text gives null.
    EXPECT_EQ(jwt_json_parse_direct(nullptr, 0, 0), nullptr);
}

TEST(JsonDirect, ReaderAgreesWithJanssonOnEveryUtf8Lead) {
    // Each lead byte with continuations that make valid, overlong, surrogate
    // and out-of-range sequences, inside a value and inside a key.
    const unsigned char tails[][3] = {{0x80, 0x80, 0x80}, {0xBF, 0xBF, 0xBF}, {0x9F, 0xBF, 0x80},
                                      {0xA0, 0x80, 0x80}, {0x8F, 0xBF, 0xBF}, {0x90, 0x80, 0x80},
                                      {0x41, 0x80, 0x80}, {0xC2, 0x80, 0x80}};
    int taken = 0;
    // 128 lead bytes times 8 tails times lengths 1 to 4, in a value and in a key, makes 8192
    // parses.
    for (int lead = 0x80; lead <= 0xFF; lead++) {
        for (const auto &tail : tails) {
            for (size_t len = 1; len <= 4; len++) {
                std::string seq(1, static_cast<char>(lead));
                // Appends the first len-1 bytes of the tail, so the sequence holds 1 to 4 bytes.
                seq.append(reinterpret_cast<const char *>(tail), len - 1);
                taken += check_parse("[\"" + seq + "\"]", 0);
                taken += check_parse("{\"" + seq + "\":0}", 0);
            }
        }
    }
    EXPECT_GT(taken, 100); // the valid sequences
}

TEST(JsonDirect, ReaderAgreesWithJanssonOnGeneratedTexts) {
    TextGen gen(20240611);
    int taken = 0;
    const int kTexts = 20000;
    for (int i = 0; i < kTexts; i++) {
        std::string text = gen.next();
        // i % 4 cycles through the flag sets, so each set gets 5000 of the 20000 texts.
        taken += check_parse(text, kParseFlagSets[i % 4]);
        // Ends at the first failing text so one mismatch does not repeat thousands of times.
        if (HasFailure()) {
            return;
        }
    }
    // The comparison means something only when the reader takes many texts.
    EXPECT_GT(taken, kTexts / 4);
}

namespace {

int append_text(const char *bytes, size_t size, void *ctx) {
    // Gathers each chunk jansson writes; returning 0 lets the dump go on.
    static_cast<std::string *>(ctx)->append(bytes, size);
    return 0;
}

std::string jansson_text(const json_t *value, int flags) {
    std::string text;
    // json_dump_callback returns 0 on success, and the result is the concatenated text.
    EXPECT_EQ(json_dump_callback(value, append_text, &text, static_cast<size_t>(flags)), 0);
    return text;
}

// The layer's serialization and jansson's of one value, for flags within
// what the layer passes on (indent, compact, sorted); for an object also
// with members written over it (as a builder writes its templates), in room
// of the caller's or not.
void check_serialize(const json_t *value, int flags) {
    // Without extra members the layer's text must equal jansson's for the same flags.
    EXPECT_EQ(serialize(value, flags), jansson_text(value, flags)) << "flags " << flags;
    if (!json_is_object(value)) {
        return;
    }
    const jwt_json_member_t extra[] = {
        {"a", "over", 0}, {"exp", nullptr, -1700000000}, {"z", "", 0}};
    Json copy(json_deep_copy(value));
    for (const jwt_json_member_t &m : extra) {
        // The expected text comes from jansson after setting the same members on a deep copy.
        json_object_set_new(copy.get(), m.name,
                            m.text ? json_string(m.text) : json_integer(m.number));
    }
    const std::string expected = jansson_text(copy.get(), flags);
    // No room (a null pointer), 8 bytes, and 4096 bytes.
    for (size_t room_len : {size_t{0}, size_t{8}, size_t{4096}}) {
        std::string room(room_len, '\0');
        char *at = room_len ? &room[0] : nullptr;
        char *text = jwt_json_serialize_into(value, {extra, 3}, flags, at, room_len);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, expected) << "flags " << flags << ", room " << room_len;
        // The text lands in the caller's room exactly when it is shorter than the room; otherwise
        // it is separate memory freed below with __jwt_freemem.
        EXPECT_EQ(text == room.data(), expected.size() < room_len);
        if (text != room.data()) {
            __jwt_freemem(text);
        }
    }
}

constexpr int kSerializeFlagSets[] = {JWT_JSON_COMPACT, JWT_JSON_COMPACT | JWT_JSON_SORT_KEYS,
                                      0, JWT_JSON_SORT_KEYS,
                                      2 | JWT_JSON_COMPACT | JWT_JSON_SORT_KEYS};

// Names count down: members(2) gives {"m2":2,"m1":1}, so sorting by name changes the order.
std::string members(int count) {
    std::string text = "{";
    for (int i = count; i > 0; i--) {
        text += (i == count ? "\"m" : ",\"m") + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

} // namespace

TEST(JsonDirect, WriterAgreesWithJanssonOnTrickyValues) {
    const std::string texts[] = {
        R"({"typ":"JWT","alg":"HS256"})",
        R"({"b":1,"a":[1,-2,{"d":null,"c":true}],"":false})",
        R"({"q":"\"quoted\" and \\back\\slash","slash":"a/b"})",
        R"({"ctl":"\n\t\u0001\u001f","del":"\u007f","uni":"\u00e9\u20ac\ud83d\ude00"})",
        R"({"ab":1,"a":2,"B":3,"a\u0001b":4,"\u00e9":5,"z":6})",
        R"([9223372036854775807,-9223372036854775808,0,-1,[],{}])",
        R"({"real":1.5,"exp":1e300,"neg":-0.0})",
        nested(16),
        nested(17),
        members(32),
        members(33),
    };
    for (const auto &text : texts) {
        json_error_t jerr;
        // jansson does the loading, so only the writer is being tested.
        Json value(json_loads(text.c_str(), JSON_ALLOW_NUL, &jerr));
        ASSERT_TRUE(value) << text << ": " << jerr.text;
        for (int flags : kSerializeFlagSets) {
            check_serialize(value.get(), flags);
        }
    }
}

TEST(JsonDirect, WriterAgreesWithJanssonOnGeneratedValues) {
    TextGen gen(7);
    int written = 0;
    for (int i = 0; i < 5000 && !HasFailure(); i++) {
        std::string text = gen.next();
        json_error_t jerr;
        // Texts jansson refuses are skipped; at least 1000 of the 5000 must load.
        Json value(json_loadb(text.data(), text.size(), 0, &jerr));
        if (!value) {
            continue;
        }
        written++;
        for (int flags : kSerializeFlagSets) {
            check_serialize(value.get(), flags);
        }
    }
    EXPECT_GT(written, 1000);
}
