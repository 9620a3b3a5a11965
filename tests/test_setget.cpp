// Typed claim and header access on tokens.
#include "helpers.h"
#include "jwt-private.h"

using namespace qtest;

namespace {

class SetGet : public ::testing::Test {
  protected:
    void SetUp() override { jwt_.reset(jwt_new()); }

    // Builds a zeroed INT record and sets it as a claim. A nonzero replace lets the set overwrite
    // an existing name; with 0 a second set of the same name fails with EXIST.
    jwt_value_error_t set_int(const char *name, int64_t v, int replace) {
        // Value-initializing with {} zeroes every field, so unused members such as pretty,
        // json_val and error start at 0 or null.
        jwt_value_t value{};
        value.type = JWT_VALUE_INT;
        value.name = name;
        value.int_val = v;
        value.replace = replace;
        jwt_value_error_t r = jwt_claim_set(jwt_.get(), &value);
        // The setter reports its result both as the return value and in value.error; this check
        // keeps the two in step.
        EXPECT_EQ(value.error, r);
        return r;
    }
    // A null or empty name merges the members of a JSON object into the claims (see JsonMerge); a
    // real name stores the parsed value under that key. Unlike set_int, this does not compare
    // value.error with the return value.
    jwt_value_error_t set_json(const char *name, const char *json, int replace) {
        jwt_value_t value{};
        value.type = JWT_VALUE_JSON;
        value.name = name;
        // The record's json_val field is a non-const char pointer, while the text passed in here
        // is const.
        value.json_val = const_cast<char *>(json);
        value.replace = replace;
        return jwt_claim_set(jwt_.get(), &value);
    }
    // Returns the whole record so a test can read both the error and the member that matches the
    // requested type. pretty matters only for JSON gets, where 1 gives four-space indentation.
    jwt_value_t get(jwt_value_type_t type, const char *name, int pretty = 0) {
        jwt_value_t value{};
        value.type = type;
        value.name = name;
        value.pretty = pretty;
        jwt_value_error_t r = jwt_claim_get(jwt_.get(), &value);
        // The getter also mirrors its result into value.error, so either one can be checked.
        EXPECT_EQ(value.error, r);
        return value;
    }
    // Serializes the token's claims object with the flag value 160 used throughout these tests, so
    // results can be compared with literal text.
    std::string claims() { return serialize(jwt_->claims, 160); }

    quillon::TokenPtr jwt_;
};

} // namespace

// Traces the replace rule: 5 is stored, setting 6 without replace fails and 5 survives, and
// setting 7 with replace succeeds.
TEST_F(SetGet, ReplaceRule) {
    ASSERT_EQ(set_int("iat", 5, 0), JWT_VALUE_ERR_NONE);
    EXPECT_EQ(set_int("iat", 6, 0), JWT_VALUE_ERR_EXIST);
    EXPECT_EQ(get(JWT_VALUE_INT, "iat").int_val, 5);
    EXPECT_EQ(set_int("iat", 7, 1), JWT_VALUE_ERR_NONE);
    EXPECT_EQ(get(JWT_VALUE_INT, "iat").int_val, 7);
}

TEST_F(SetGet, TypedGets) {
    // A null name with an object merges all of its members into the claims in one call.
    ASSERT_EQ(set_json(nullptr, R"({"aud":["a","b"],"sub":"x","n":1,"t":true,"f":false})", 0),
              JWT_VALUE_ERR_NONE);
    struct Case {
        jwt_value_type_t type;
        const char *name;
        jwt_value_error_t error;
    } cases[] = {
        {JWT_VALUE_STR, "aud", JWT_VALUE_ERR_TYPE},     {JWT_VALUE_STR, "missing", JWT_VALUE_ERR_NOEXIST},
        {JWT_VALUE_STR, "", JWT_VALUE_ERR_INVALID},     {JWT_VALUE_STR, nullptr, JWT_VALUE_ERR_INVALID},
        {JWT_VALUE_INT, "sub", JWT_VALUE_ERR_TYPE},     {JWT_VALUE_BOOL, "n", JWT_VALUE_ERR_TYPE},
        {JWT_VALUE_JSON, "sub", JWT_VALUE_ERR_INVALID}, {JWT_VALUE_JSON, "nope", JWT_VALUE_ERR_NOEXIST},
        {JWT_VALUE_NONE, "sub", JWT_VALUE_ERR_INVALID},
        {static_cast<jwt_value_type_t>(9), "sub", JWT_VALUE_ERR_INVALID},
    };
    for (const Case &c : cases) {
        // A failing case is named in the output; a null name is printed as "null", since streaming
        // a null char pointer is undefined.
        EXPECT_EQ(get(c.type, c.name).error, c.error) << c.type << " " << (c.name ? c.name : "null");
    }
    EXPECT_STREQ(get(JWT_VALUE_STR, "sub").str_val, "x");
    EXPECT_EQ(get(JWT_VALUE_BOOL, "t").bool_val, 1);
    EXPECT_EQ(get(JWT_VALUE_BOOL, "f").bool_val, 0);

    // Asking for an array claim as JSON gives its compact text; asking for the string claim "sub"
    // as JSON is INVALID (table above), not TYPE.
    jwt_value_t aud = get(JWT_VALUE_JSON, "aud");
    // The caller owns json_val; the allocation test below frees it with __jwt_freemem, and Text
    // holds it here.
    Text text(aud.json_val);
    EXPECT_STREQ(text.get(), R"(["a","b"])");
}

TEST_F(SetGet, WholeObjectAsJson) {
    ASSERT_EQ(set_json(nullptr, R"({"sub":"x","iat":1700000000})", 0), JWT_VALUE_ERR_NONE);
    // A null name asks for the whole claims object; iat comes out before sub even though it was
    // given second.
    jwt_value_t all = get(JWT_VALUE_JSON, nullptr);
    Text compact(all.json_val);
    EXPECT_STREQ(compact.get(), R"({"iat":1700000000,"sub":"x"})");
    // An empty name selects the whole object just as null does, and pretty=1 puts each member on
    // its own line.
    jwt_value_t pretty = get(JWT_VALUE_JSON, "", 1);
    Text indented(pretty.json_val);
    EXPECT_STREQ(indented.get(), "{\n    \"iat\": 1700000000,\n    \"sub\": \"x\"\n}");
}

TEST_F(SetGet, JsonMerge) {
    ASSERT_EQ(set_int("a", 5, 0), JWT_VALUE_ERR_NONE);
    // Without replace the merge keeps the existing a=5 and only adds b=2; with replace (next set)
    // a becomes 1.
    EXPECT_EQ(set_json(nullptr, R"({"a":1,"b":2})", 0), JWT_VALUE_ERR_NONE);
    EXPECT_EQ(claims(), R"({"a":5,"b":2})");
    EXPECT_EQ(set_json("", R"({"a":1,"b":2})", 1), JWT_VALUE_ERR_NONE);
    EXPECT_EQ(claims(), R"({"a":1,"b":2})");
    // An object with a duplicate key is refused as a whole rather than one value winning.
    EXPECT_EQ(set_json(nullptr, R"({"a":1,"a":2})", 1), JWT_VALUE_ERR_INVALID);
    EXPECT_EQ(set_json(nullptr, "not json", 1), JWT_VALUE_ERR_INVALID);
    EXPECT_EQ(set_json(nullptr, nullptr, 1), JWT_VALUE_ERR_INVALID);
    // Only an object can be merged; the same array is accepted below once it has a name.
    EXPECT_EQ(set_json(nullptr, "[1,2]", 1), JWT_VALUE_ERR_INVALID); // no merging an array
    EXPECT_EQ(set_json("list", "[1,2]", 0), JWT_VALUE_ERR_NONE);
    EXPECT_EQ(set_json("list", "[3]", 0), JWT_VALUE_ERR_EXIST);
    EXPECT_EQ(claims(), R"({"a":1,"b":2,"list":[1,2]})");
}

TEST_F(SetGet, SetsCopyAndValidate) {
    jwt_value_t v{};
    v.type = JWT_VALUE_BOOL;
    v.name = "admin";
    // Any nonzero bool_val is stored as true, as the serialized claims show.
    v.bool_val = 7;
    ASSERT_EQ(jwt_claim_set(jwt_.get(), &v), JWT_VALUE_ERR_NONE);
    EXPECT_EQ(claims(), R"({"admin":true})");

    v = jwt_value_t{};
    v.type = JWT_VALUE_STR;
    v.name = "bad";
    // These bytes are not valid UTF-8, so the string is refused.
    v.str_val = "\xff\xfe";
    EXPECT_EQ(jwt_claim_set(jwt_.get(), &v), JWT_VALUE_ERR_INVALID);
    v.str_val = nullptr;
    EXPECT_EQ(jwt_claim_set(jwt_.get(), &v), JWT_VALUE_ERR_INVALID);
    v.str_val = "ok";
    v.name = "";
    EXPECT_EQ(jwt_claim_set(jwt_.get(), &v), JWT_VALUE_ERR_INVALID);
    // A type of 0 is refused too.
    v.type = static_cast<jwt_value_type_t>(0);
    v.name = "x";
    EXPECT_EQ(jwt_claim_set(jwt_.get(), &v), JWT_VALUE_ERR_INVALID);
    // None of the four failed sets added anything to the claims.
    EXPECT_EQ(claims(), R"({"admin":true})");
}

TEST_F(SetGet, FailedReplaceKeepsTheOldValue) {
    jwt_value_t v{};
    v.type = JWT_VALUE_STR;
    v.name = "sub";
    v.str_val = "alice";
    ASSERT_EQ(jwt_claim_set(jwt_.get(), &v), JWT_VALUE_ERR_NONE);
    v.replace = 1;
    // The replacement is invalid, so the existing "alice" must survive the failed replace.
    v.str_val = "\xff";
    EXPECT_EQ(jwt_claim_set(jwt_.get(), &v), JWT_VALUE_ERR_INVALID);
    EXPECT_EQ(claims(), R"({"sub":"alice"})");
}

TEST_F(SetGet, HeadersAndDeletion) {
    jwt_value_t v{};
    v.type = JWT_VALUE_STR;
    v.name = "typ";
    v.str_val = "JWT";
    ASSERT_EQ(jwt_header_set(jwt_.get(), &v), JWT_VALUE_ERR_NONE);
    // The header set writes only to the headers object; the claims stay empty.
    EXPECT_EQ(serialize(jwt_->headers, 160), R"({"typ":"JWT"})");
    EXPECT_EQ(serialize(jwt_->claims, 160), "{}");
    // Deleting a name that is not there still reports success.
    EXPECT_EQ(jwt_header_del(jwt_.get(), "nope"), JWT_VALUE_ERR_NONE);
    EXPECT_EQ(jwt_header_del(jwt_.get(), "typ"), JWT_VALUE_ERR_NONE);
    EXPECT_EQ(serialize(jwt_->headers, 160), "{}");

    ASSERT_EQ(set_json(nullptr, R"({"a":1,"b":2})", 0), JWT_VALUE_ERR_NONE);
    // A null name clears every claim at once.
    EXPECT_EQ(jwt_claim_del(jwt_.get(), nullptr), JWT_VALUE_ERR_NONE);
    EXPECT_EQ(claims(), "{}");
}

TEST(SetGetNull, NullOwnersAndRecords) {
    jwt_value_t v{};
    v.type = JWT_VALUE_INT;
    v.name = "x";
    // A null token is refused by getter, setter and deleter alike, including the builder forms
    // with a null builder.
    EXPECT_EQ(jwt_claim_get(nullptr, &v), JWT_VALUE_ERR_INVALID);
    EXPECT_EQ(v.error, JWT_VALUE_ERR_INVALID);
    EXPECT_EQ(jwt_header_set(nullptr, &v), JWT_VALUE_ERR_INVALID);
    EXPECT_EQ(jwt_claim_del(nullptr, "x"), JWT_VALUE_ERR_INVALID);
    EXPECT_EQ(jwt_builder_claim_set(nullptr, &v), JWT_VALUE_ERR_INVALID);
    EXPECT_EQ(jwt_builder_header_del(nullptr, nullptr), JWT_VALUE_ERR_INVALID);
    quillon::TokenPtr jwt(jwt_new());
    EXPECT_EQ(jwt_claim_get(jwt.get(), nullptr), JWT_VALUE_ERR_INVALID);
    // A token that holds no claims object.
    jwt_json_releasep(&jwt->claims);
    // The error is reset first so the check below proves this set itself wrote INVALID into the
    // record.
    v.error = JWT_VALUE_ERR_NONE;
    // With the claims object released, the set fails instead of making a new object.
    EXPECT_EQ(jwt_claim_set(jwt.get(), &v), JWT_VALUE_ERR_INVALID);
    EXPECT_EQ(v.error, JWT_VALUE_ERR_INVALID);
    EXPECT_EQ(__getter(nullptr, &v), JWT_VALUE_ERR_INVALID);
    EXPECT_EQ(__deleter(nullptr, "x"), JWT_VALUE_ERR_INVALID);
}

TEST(SetGetAlloc, FailuresLeaveNoLeak) {
    // The lambda returns false on any failed step and true only when every step succeeded.
    allocation_failure_sweep([] {
        quillon::TokenPtr jwt(jwt_new());
        if (!jwt) {
            return false;
        }
        jwt_value_t v{};
        v.type = JWT_VALUE_JSON;
        // Nested arrays and objects make the merge and the pretty get allocate several times.
        v.json_val = const_cast<char *>(R"({"a":[1,2,{"b":"c"}],"d":"e"})");
        if (jwt_claim_set(jwt.get(), &v) != JWT_VALUE_ERR_NONE) {
            return false;
        }
        jwt_value_t g{};
        g.type = JWT_VALUE_JSON;
        g.pretty = 1;
        if (jwt_claim_get(jwt.get(), &g) != JWT_VALUE_ERR_NONE) {
            return false;
        }
        __jwt_freemem(g.json_val);
        return true;
    });
}
