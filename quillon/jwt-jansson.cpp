// jwt-jansson.cpp: the JSON layer, a thin skin over jansson that fixes which
// serialization and parse options pass through. Texts and values that the
// direct reader and writer (jwt-json-direct.cpp) take do not reach jansson's
// parser and writer.
#include "jwt-private.h"

#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

using namespace quillon;

namespace {

// Indentation width, compact separators and sorted members; never ASCII-only
// output, escaped slashes or other options.
constexpr size_t kSerializeMask = 0x1F | JWT_JSON_COMPACT | JWT_JSON_SORT_KEYS;

// Only the duplicate-rejection and decode-any flags reach jansson's parser. Every other bit of
// |flags| is dropped here, so serialization flags passed to a parse change nothing.
size_t parse_options(int flags) {
    size_t options = 0;
    if (flags & JWT_JSON_REJECT_DUPLICATES) {
        options |= JSON_REJECT_DUPLICATES;
    }
    if (flags & JWT_JSON_DECODE_ANY) {
        options |= JSON_DECODE_ANY;
    }
    return options;
}

// Returns |value| unchanged. Only on failure, and only when the caller asked for an error record,
// is jansson's record copied into it. The "%.*s" precision bounds each copy to the destination
// less its NUL, so a longer text or source is cut short rather than overrunning.
jwt_json_t *parsed(json_t *value, const json_error_t &jerr, jwt_json_error_t *error) {
    if (!value && error) {
        std::memset(error, 0, sizeof(*error));
        std::snprintf(error->text, sizeof(error->text), "%.*s",
                      static_cast<int>(sizeof(error->text) - 1), jerr.text);
        std::snprintf(error->source, sizeof(error->source), "%.*s",
                      static_cast<int>(sizeof(error->source) - 1), jerr.source);
        error->line = jerr.line;
        error->column = jerr.column;
        error->position = jerr.position;
    }
    return value;
}

} // namespace

void jwt_json_set_alloc(jwt_malloc_t pmalloc, jwt_free_t pfree) {
    json_set_alloc_funcs(pmalloc, pfree);
}

jwt_json_t *jwt_json_create(void) { return json_object(); }
jwt_json_t *jwt_json_create_arr(void) { return json_array(); }
// A null text yields null here instead of reaching json_string.
jwt_json_t *jwt_json_create_str(const char *text) { return text ? json_string(text) : nullptr; }
jwt_json_t *jwt_json_create_int(int64_t value) { return json_integer(value); }
jwt_json_t *jwt_json_create_bool(int value) { return value ? json_true() : json_false(); }

jwt_json_t *jwt_json_obj_get(const jwt_json_t *obj, const char *name) {
    return name ? json_object_get(obj, name) : nullptr;
}

// |value| is always consumed. json_object_set_new takes the reference even when it fails, and the
// null-name path releases it too, so callers never release it themselves.
int jwt_json_obj_set(jwt_json_t *obj, const char *name, jwt_json_t *value) {
    if (!name) {
        json_decref(value);
        return -1;
    }
    return json_object_set_new(obj, name, value);
}

int jwt_json_obj_del(jwt_json_t *obj, const char *name) {
    return name ? json_object_del(obj, name) : -1;
}

int jwt_json_obj_clear(jwt_json_t *obj) { return json_object_clear(obj); }
int jwt_json_obj_merge(jwt_json_t *target, jwt_json_t *source) {
    return json_object_update(target, source);
}
int jwt_json_obj_merge_new(jwt_json_t *target, jwt_json_t *source) {
    return json_object_update_missing(target, source);
}

// Returns the first nonzero result of |cb| and stops there. Otherwise it returns 0, which is also
// the result for a null object, a null callback or a non-object.
int jwt_json_obj_foreach(jwt_json_t *obj, jwt_json_foreach_cb_t cb, void *ctx) {
    if (!obj || !cb || !json_is_object(obj)) {
        return 0;
    }
    for (void *it = json_object_iter(obj); it; it = json_object_iter_next(obj, it)) {
        const char *name = json_object_iter_key(it);
        // The value is looked up again by name. A lookup that finds nothing ends the walk with 0
        // rather than calling |cb| with null.
        jwt_json_t *value = json_object_get(obj, name);
        if (!value) {
            return 0;
        }
        int ret = cb(name, value, ctx);
        if (ret) {
            return ret;
        }
    }
    return 0;
}

size_t jwt_json_arr_size(const jwt_json_t *arr) { return json_array_size(arr); }
jwt_json_t *jwt_json_arr_get(const jwt_json_t *arr, size_t index) {
    return json_array_get(arr, index);
}
int jwt_json_arr_append(jwt_json_t *arr, jwt_json_t *value) {
    return json_array_append_new(arr, value);
}

int jwt_json_is_object(const jwt_json_t *v) { return v && json_is_object(v); }
int jwt_json_is_array(const jwt_json_t *v) { return v && json_is_array(v); }
int jwt_json_is_string(const jwt_json_t *v) { return v && json_is_string(v); }
int jwt_json_is_int(const jwt_json_t *v) { return v && json_is_integer(v); }
int jwt_json_is_bool(const jwt_json_t *v) { return v && json_is_boolean(v); }
int jwt_json_is_true(const jwt_json_t *v) { return v && json_is_true(v); }

const char *jwt_json_str_val(const jwt_json_t *value) { return json_string_value(value); }
int64_t jwt_json_int_val(const jwt_json_t *value) { return json_integer_value(value); }
jwt_json_t *jwt_json_clone(const jwt_json_t *value) {
    return json_deep_copy(value);
}
jwt_json_t *jwt_json_hold(jwt_json_t *value) { return json_incref(value); }
void jwt_json_str_wipe(jwt_json_t *value) {
    if (json_is_string(value)) {
        // jansson keeps the text in a buffer of its own, writable until freed.
        quillon::wipe(const_cast<char *>(json_string_value(value)), json_string_length(value));
    }
}
// Not json_copy: it leaves out members it fails to add and reports success.
jwt_json_t *jwt_json_clone_members(const jwt_json_t *object) {
    // Members are set by reference, so the copy shares every value with |object| rather than
    // copying it deeply. On the first failed set the partial copy is released and null returned.
    auto *source = const_cast<json_t *>(object);
    json_t *copy = json_is_object(source) ? json_object() : nullptr;
    if (!copy) {
        return nullptr;
    }
    for (void *it = json_object_iter(source); it; it = json_object_iter_next(source, it)) {
        if (json_object_setn_nocheck(copy, json_object_iter_key(it), json_object_iter_key_len(it),
                                     json_object_iter_value(it)) != 0) {
            json_decref(copy);
            return nullptr;
        }
    }
    return copy;
}

namespace quillon {

// Borrowed room belongs to the caller and is never freed here.
void dump_free(DumpBuffer *out) {
    if (!out->borrowed) {
        __jwt_freemem(out->data);
    }
}

// Reserves |size| bytes at the end of |out| and advances len. Returns null once any growth has
// failed, and stays failed until the flag is reset.
char *dump_room(DumpBuffer *out, size_t size) {
    if (out->failed) {
        return nullptr;
    }
    // The >= keeps at least one byte spare past len, which is where serialize writes its NUL. A
    // buffer with no data grows even when cap would suffice.
    if (size >= out->cap - out->len || !out->data) {
        // Example: cap 0, len 0, size 300 starts at 256. Since 256 - 0 <= 300 it doubles to 512,
        // leaving 212 spare bytes.
        size_t cap = out->cap ? out->cap : 256;
        while (cap - out->len <= size) {
            // Doubling past half of SIZE_MAX would wrap, so the buffer is marked failed instead.
            if (cap > SIZE_MAX / 2) {
                out->failed = true;
                return nullptr;
            }
            cap *= 2;
        }
        char *grown = static_cast<char *>(jwt_malloc(cap));
        if (!grown) {
            out->failed = true;
            return nullptr;
        }
        if (out->len) {
            std::memcpy(grown, out->data, out->len);
        }
        // The old bytes are copied before the old buffer is freed. From here on the data is owned,
        // so a caller's room is never freed.
        dump_free(out);
        out->data = grown;
        out->cap = cap;
        out->borrowed = false;
    }
    char *at = out->data + out->len;
    out->len += size;
    return at;
}

// The writer callback shape that json_dump_callback and the direct writer share. Returning -1
// makes jansson stop writing.
int dump_append(const char *bytes, size_t size, void *ctx) {
    char *at = dump_room(static_cast<DumpBuffer *>(ctx), size);
    if (!at) {
        return -1;
    }
    std::memcpy(at, bytes, size);
    return 0;
}

} // namespace quillon

namespace {

// jansson's text of |value| in |out|; false when it could not be written.
bool jansson_dump(const json_t *value, int flags, DumpBuffer *out) {
    // Resets the buffer because the direct writer may have appended part of a text before
    // declining. Without this, jansson's output would follow those stray bytes.
    out->len = 0;
    out->failed = false;
    // Both checks are needed. A failed append also sets out->failed, and the mask keeps jansson
    // from seeing options this layer never passes.
    return json_dump_callback(value, dump_append, out,
                              static_cast<size_t>(flags) & kSerializeMask) == 0 &&
           !out->failed;
}

// A new object holding the members of |object| with |extra| set over them.
json_t *copy_with(const json_t *object, jwt_json_members_t extra) {
    // JsonPtr releases the partial copy on the early return below.
    JsonPtr copy(jwt_json_clone_members(object));
    for (size_t i = 0; copy && i < extra.count; i++) {
        const jwt_json_member_t &m = extra.at[i];
        // An extra member is a string when it has text, else an integer.
        json_t *value = m.text ? json_string(m.text) : json_integer(m.number);
        if (json_object_set_new(copy.get(), m.name, value) != 0) {
            return nullptr;
        }
    }
    return copy.release();
}

// The text of |value| (with |extra| over its members): written directly
// where the direct writer can, else by jansson.
char *serialize(const json_t *value, jwt_json_members_t extra, int flags, char *room,
                size_t room_len) {
    DumpBuffer out;
    // The caller's room is used until it is outgrown. Because borrowed is set, dump_free then
    // leaves it alone.
    if (room) {
        out.data = room;
        out.cap = room_len;
        out.borrowed = true;
    }
    Direct direct = Direct::kDecline;
    // The direct writer runs only for zero indentation with compact separators, the one layout it
    // reproduces.
    if ((flags & 0x1F) == 0 && (flags & JWT_JSON_COMPACT)) {
        direct = write_direct(&out, value, flags & JWT_JSON_SORT_KEYS, extra);
    }
    // kFailed means the buffer could not grow. It is not retried with jansson; only kDecline is.
    bool ok = direct == Direct::kDone;
    if (direct == Direct::kDecline) {
        JsonPtr copy(extra.count ? copy_with(value, extra) : nullptr);
        // With extra members, jansson writes a merged copy, so a failed copy fails the whole
        // serialization.
        ok = (!extra.count || copy) && jansson_dump(extra.count ? copy.get() : value, flags, &out);
    }
    if (!ok || !out.data) {
        dump_free(&out);
        return nullptr;
    }
    // dump_room always leaves a byte past len, so this NUL stays inside the buffer. The result is
    // either |room| itself or a new allocation.
    out.data[out.len] = '\0';
    return out.data;
}

} // namespace
char *jwt_json_serialize_into(const jwt_json_t *value, jwt_json_members_t extra, int flags,
                              char *room, size_t room_len) {
    // Only objects and arrays serialize; extra members need an object.
    bool object = value && json_is_object(value);
    bool array = value && json_is_array(value);
    // Example: an array with no extra members passes. An array with extra members, a string or
    // null returns null.
    if (!object && !(array && !extra.count)) {
        return nullptr;
    }
    return serialize(value, extra, flags, room, room_len);
}

char *jwt_json_serialize(const jwt_json_t *value, int flags) {
    return jwt_json_serialize_into(value, {}, flags, nullptr, 0);
}

// The direct reader goes first. When it declines, jansson parses the same whole text, so errors
// and refusals come from jansson.
jwt_json_t *jwt_json_parse(const char *text, int flags, jwt_json_error_t *error) {
    if (json_t *direct = text ? jwt_json_parse_direct(text, std::strlen(text), flags) : nullptr) {
        return direct;
    }
    json_error_t jerr{};
    // jansson gets no null text. A null text gets a record of its own and a null result.
    if (!text) {
        std::snprintf(jerr.text, sizeof(jerr.text), "wrong arguments");
        return parsed(nullptr, jerr, error);
    }
    return parsed(json_loads(text, parse_options(flags), &jerr), jerr, error);
}

jwt_json_t *jwt_json_parse_buf(const char *buf, size_t len, int flags, jwt_json_error_t *error) {
    if (json_t *direct = jwt_json_parse_direct(buf, len, flags)) {
        return direct;
    }
    json_error_t jerr{};
    return parsed(json_loadb(buf, len, parse_options(flags), &jerr), jerr, error);
}

// Files and streams skip the direct reader and always go to jansson.
jwt_json_t *jwt_json_parse_file(const char *path, int flags, jwt_json_error_t *error) {
    json_error_t jerr{};
    return parsed(json_load_file(path, parse_options(flags), &jerr), jerr, error);
}

jwt_json_t *jwt_json_parse_fp(FILE *fp, int flags, jwt_json_error_t *error) {
    json_error_t jerr{};
    return parsed(json_loadf(fp, parse_options(flags), &jerr), jerr, error);
}

void jwt_json_release(jwt_json_t *value) { json_decref(value); }

// Clearing the pointer means a repeated call releases nothing.
void jwt_json_releasep(jwt_json_t **value) {
    if (value) {
        json_decref(*value);
        *value = nullptr;
    }
}
