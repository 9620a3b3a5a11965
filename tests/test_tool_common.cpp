// The helpers the command-line tools share, where the tool tests do not
// reach them: whole inputs, and key files read with another tool's wording.
#include "helpers.h"
#include "tool-common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace qtest;

namespace {

struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

struct CFree {
    void operator()(void *p) const { std::free(p); }
};

// |text| in an unnamed file, read from its start.
File file_holding(const std::string &text) {
    File f(std::tmpfile());
    EXPECT_TRUE(f);
    EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), f.get()), text.size());
    std::rewind(f.get());
    return f;
}

// |count| bytes of a repeating pattern, a line feed after every |line|.
std::string lines(size_t count, size_t line) {
    std::string text;
    for (size_t i = 0; i < count; i++) {
        text += (i + 1) % line == 0 ? '\n' : static_cast<char>('a' + i % 26);
    }
    return text;
}

std::string without(std::string text, const std::string &drop) {
    std::string kept;
    for (char c : text) {
        if (drop.find(c) == std::string::npos) {
            kept += c;
        }
    }
    return kept;
}

TEST(ToolCommon, ReadAll) {
    const std::string with_nul("a\0b\n", 4);
    struct Case {
        const char *name;
        std::string input;
        const char *drop;
        std::string expected;
    } cases[] = {
        {"empty", "", nullptr, ""},
        {"kept whole", "token\r\n", nullptr, "token\r\n"},
        {"NUL bytes are data", with_nul, nullptr, with_nul},
        // A NUL is no member of a drop list, whose own NUL only ends it.
        {"NUL kept while dropping", with_nul, "\n", std::string("a\0b", 3)},
        {"line ends dropped anywhere", "\r\nab\rc\n\nd\r\n", "\r\n", "abcd"},
        {"nothing left", "\n\r\n", "\r\n", ""},
        // The first buffer holds 4095 bytes and the terminating NUL.
        {"first buffer full", lines(4095, 1000), nullptr, lines(4095, 1000)},
        {"one past it", lines(4096, 1000), nullptr, lines(4096, 1000)},
        {"several doublings", lines(100000, 77), nullptr, lines(100000, 77)},
        {"dropping across buffers", lines(100000, 3), "\n", without(lines(100000, 3), "\n")},
    };
    for (const Case &c : cases) {
        File in = file_holding(c.input);
        size_t len = 12345;
        std::unique_ptr<char, CFree> got(read_all(in.get(), c.drop, &len));
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(std::string(got.get(), len), c.expected) << c.name;
        EXPECT_EQ(got.get()[len], '\0') << c.name;
    }
}

TEST(ToolCommon, ReadAllFailsOnReadError) {
    // A directory opens for reading, but every read of it fails.
    File dir(std::fopen(QUILLON_TEST_DATA, "r"));
    ASSERT_TRUE(dir);
    size_t len = 0;
    errno = 0;
    EXPECT_EQ(read_all(dir.get(), nullptr, &len), nullptr);
    EXPECT_EQ(errno, EISDIR);
}

// One call of read_first_key: its result, whether it gave a key, and what it
// wrote to standard error.
struct KeyRead {
    int rc;
    bool key;
    std::string err;
};

KeyRead read_key(const std::string &file, const key_texts &texts) {
    jwks_t *set = nullptr;
    const jwk_item_t *key = nullptr;
    testing::internal::CaptureStderr();
    int rc = read_first_key(file.c_str(), &texts, &set, &key);
    std::string err = testing::internal::GetCapturedStderr();
    jwks_free(set);
    return {rc, key != nullptr, err};
}

// Texts shaped as the encryption tools word them: a set without keys and a
// key in error are handed on to the library, which refuses them itself.
const key_texts kLenient = {"load: %s\n", "(unknown)", nullptr, 0};
const key_texts kStrict = {"read: %s\n", "(no set)", "no key in %s\n", 1};

TEST(ToolCommon, ReadFirstKey) {
    const std::string empty = data_path("tools/empty.jwks");
    struct Case {
        const char *file;
        const key_texts &texts;
        KeyRead expected;
    } cases[] = {
        {"tools/hs256.jwk", kStrict, {0, true, ""}},
        {"tools/empty.jwks", kStrict, {1, false, "no key in " + empty + "\n"}},
        {"tools/empty.jwks", kLenient, {0, false, ""}},
        {"tools/bad-key.jwk", kStrict, {1, false, "read: Invalid JWK: invalid `k`\n"}},
        {"tools/bad-key.jwk", kLenient, {0, true, ""}},
    };
    for (const Case &c : cases) {
        KeyRead got = read_key(data_path(c.file), c.texts);
        SCOPED_TRACE(std::string(c.file) + (c.texts.usable ? " strict" : " lenient"));
        EXPECT_EQ(got.rc, c.expected.rc);
        EXPECT_EQ(got.key, c.expected.key);
        EXPECT_EQ(got.err, c.expected.err);
    }
    // The set's own message, whatever the file's trouble.
    for (const char *file : {"tools/not-json.jwk", "tools/missing.jwk", "tools"}) {
        KeyRead got = read_key(data_path(file), kLenient);
        EXPECT_EQ(got.rc, 1) << file;
        EXPECT_FALSE(got.key) << file;
        EXPECT_EQ(got.err.rfind("load: ", 0), 0u) << file << ": " << got.err;
        EXPECT_GT(got.err.size(), std::string("load: \n").size()) << file;
    }
}

// Memory running out anywhere in reading gives a message and no key; when
// not even the set could be made, the tool's own text stands in for its.
TEST(ToolCommon, ReadFirstKeyAllocationFailures) {
    bool no_set_seen = false;
    allocation_failure_sweep([&] {
        KeyRead got = read_key(data_path("tools/hs256.jwk"), kLenient);
        no_set_seen |= got.err == "load: (unknown)\n";
        EXPECT_EQ(got.rc != 0, !got.key);
        EXPECT_EQ(got.rc != 0, got.err.rfind("load: ", 0) == 0) << got.err;
        return got.rc == 0;
    });
    EXPECT_TRUE(no_set_seen);
}

} // namespace
