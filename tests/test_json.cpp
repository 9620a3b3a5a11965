// Allocation hooks and the JSON layer.
#include "helpers.h"

#include <cstring>

using namespace qtest;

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
        EXPECT_GE(alloc.calls(), 2);
    }
    EXPECT_EQ(jwt_set_alloc(nullptr, nullptr), 0);
    jwt_get_alloc(&m, nullptr);
    jwt_get_alloc(nullptr, &f);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(f, nullptr);
}

TEST(Json, SerializationFlagsAreMasked) {
    Json obj(jwt_json_parse(R"({"b":1,"a":"é/"})", 0, nullptr));
    ASSERT_TRUE(obj);
    // Sorted and compact; never ASCII-escaped, never "\/".
    EXPECT_EQ(serialize(obj.get(), 160), R"({"a":"é/","b":1})");
    // Bit 64 (ASCII only) and bits above 128 are dropped.
    EXPECT_EQ(serialize(obj.get(), 64), serialize(obj.get(), 0));
    EXPECT_EQ(serialize(obj.get(), 256), serialize(obj.get(), 0));
    EXPECT_EQ(serialize(obj.get(), 0x400 | 160), serialize(obj.get(), 160));
    EXPECT_EQ(serialize(obj.get(), 128 | 2), "{\n  \"a\": \"é/\",\n  \"b\": 1\n}");
    // Scalars do not serialize.
    Json str(jwt_json_create_str("x"));
    EXPECT_EQ(jwt_json_serialize(str.get(), 0), nullptr);
    EXPECT_EQ(jwt_json_serialize(nullptr, 0), nullptr);
}

TEST(Json, ParseFlags) {
    jwt_json_error_t err;
    std::memset(&err, 'x', sizeof(err));
    EXPECT_EQ(jwt_json_parse(R"({"a":1,"a":2})", JWT_JSON_REJECT_DUPLICATES, &err), nullptr);
    EXPECT_NE(std::string(err.text).find("duplicate"), std::string::npos);
    EXPECT_EQ(err.line, 1);
    EXPECT_GT(err.position, 0);
    EXPECT_STREQ(err.source, "<string>");
    Json dup(jwt_json_parse(R"({"a":1,"a":2})", 0, nullptr));
    EXPECT_TRUE(dup);

    EXPECT_EQ(jwt_json_parse("\"text\"", 0, nullptr), nullptr);
    Json any(jwt_json_parse("\"text\"", JWT_JSON_DECODE_ANY, nullptr));
    ASSERT_TRUE(any);
    EXPECT_STREQ(jwt_json_str_val(any.get()), "text");

    // Only the two documented bits reach the parser: 2 would disable the
    // end-of-input check, 16 would allow NUL in strings.
    EXPECT_EQ(jwt_json_parse("{} x", 2, nullptr), nullptr);
    EXPECT_EQ(jwt_json_parse(R"({"a":"\u0000"})", 16, nullptr), nullptr);

    Json buf(jwt_json_parse_buf("{\"a\":1}garbage", 7, 0, nullptr));
    EXPECT_TRUE(buf);
    EXPECT_EQ(jwt_json_parse(nullptr, 0, &err), nullptr);
    EXPECT_EQ(jwt_json_parse_file("/nonexistent/file.json", 0, &err), nullptr);
    EXPECT_STREQ(err.source, "/nonexistent/file.json");
}

TEST(Json, TypeTests) {
    Json t(jwt_json_create_bool(7));
    Json f(jwt_json_create_bool(0));
    Json obj(jwt_json_create());
    EXPECT_EQ(jwt_json_is_bool(nullptr), 0);
    EXPECT_EQ(jwt_json_is_true(f.get()), 0);
    EXPECT_EQ(jwt_json_is_true(t.get()), 1);
    EXPECT_EQ(jwt_json_is_bool(f.get()), 1);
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
    ASSERT_EQ(jwt_json_obj_merge_new(target.get(), source.get()), 0);
    EXPECT_EQ(serialize(target.get(), 160), R"({"a":5,"b":2})");
    ASSERT_EQ(jwt_json_obj_merge(target.get(), source.get()), 0);
    EXPECT_EQ(serialize(target.get(), 160), R"({"a":1,"b":2})");

    EXPECT_EQ(jwt_json_obj_set(target.get(), "c", jwt_json_create_int(INT64_MIN)), 0);
    EXPECT_EQ(jwt_json_int_val(jwt_json_obj_get(target.get(), "c")), INT64_MIN);
    EXPECT_EQ(jwt_json_obj_del(target.get(), "c"), 0);
    EXPECT_NE(jwt_json_obj_del(target.get(), "c"), 0);
    // A failed set still takes over the value (the sanitizer run sees a leak
    // otherwise).
    EXPECT_NE(jwt_json_obj_set(nullptr, "x", jwt_json_create_arr()), 0);
    EXPECT_NE(jwt_json_arr_append(target.get(), jwt_json_create_arr()), 0);

    Json arr(jwt_json_create_arr());
    ASSERT_EQ(jwt_json_arr_append(arr.get(), jwt_json_create_str("x")), 0);
    EXPECT_EQ(jwt_json_arr_size(arr.get()), 1u);
    EXPECT_STREQ(jwt_json_str_val(jwt_json_arr_get(arr.get(), 0)), "x");
    EXPECT_EQ(jwt_json_arr_get(arr.get(), 1), nullptr);

    Json copy(jwt_json_clone(target.get()));
    EXPECT_EQ(jwt_json_obj_clear(target.get()), 0);
    EXPECT_EQ(serialize(copy.get(), 160), R"({"a":1,"b":2})");

    jwt_json_t *held = jwt_json_create();
    jwt_json_releasep(&held);
    EXPECT_EQ(held, nullptr);
    jwt_json_releasep(nullptr);
    jwt_json_release(nullptr);
}

namespace {
int stop_at_second(const char *, jwt_json_t *, void *ctx) {
    int *calls = static_cast<int *>(ctx);
    return ++*calls == 2 ? 7 : 0;
}
} // namespace

TEST(Json, ForeachStopsAtFirstNonZero) {
    Json obj(jwt_json_parse(R"({"a":1,"b":2,"c":3})", 0, nullptr));
    int calls = 0;
    EXPECT_EQ(jwt_json_obj_foreach(obj.get(), stop_at_second, &calls), 7);
    EXPECT_EQ(calls, 2);
    calls = 0;
    Json arr(jwt_json_create_arr());
    EXPECT_EQ(jwt_json_obj_foreach(arr.get(), stop_at_second, &calls), 0);
    EXPECT_EQ(jwt_json_obj_foreach(obj.get(), nullptr, &calls), 0);
    EXPECT_EQ(calls, 0);
}

TEST(Json, DeepNestingIsRefused) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    jwt_json_error_t err;
    EXPECT_EQ(jwt_json_parse(deep.c_str(), 0, &err), nullptr);
}

TEST(Json, SerializationIsWholeOrNothingWhenMemoryRunsOut) {
    // Failing each allocation in turn must give either the exact text or
    // nothing: never a text with a member name left out.
    const char *doc = R"({"alg":"HS256","aud":["x","y"],"crit":["b64"],"typ":"JWT"})";
    allocation_failure_sweep([doc] {
        Json value(jwt_json_parse(doc, 0, nullptr));
        if (!value) {
            return false;
        }
        Text text(jwt_json_serialize(value.get(), 160));
        if (!text) {
            return false;
        }
        EXPECT_STREQ(text.get(), doc);
        return true;
    });
}
