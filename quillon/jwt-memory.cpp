// jwt-memory.cpp: the allocation hooks, secret wiping and the error-state
// helpers every object shares.
#include "jwt-private.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The one place outside the backend that includes OpenSSL: its cleanse and
// constant-time compare are what the library relies on for secrets.
#include <openssl/crypto.h>

namespace {
// With both hooks null, jwt_malloc and __jwt_freemem fall back to the C library's malloc and free.
jwt_malloc_t pfn_malloc = nullptr;
jwt_free_t pfn_free = nullptr;
} // namespace

void *jwt_malloc(size_t size) { return pfn_malloc ? pfn_malloc(size) : std::malloc(size); }

void __jwt_freemem(void *ptr) {
    if (pfn_free) {
        pfn_free(ptr);
    } else {
        std::free(ptr);
    }
}

int jwt_set_alloc(jwt_malloc_t pmalloc, jwt_free_t pfree) {
    pfn_malloc = pmalloc;
    pfn_free = pfree;
    // The JSON layer gets this file's wrappers rather than the raw hooks, so JSON values follow
    // whatever hooks are set now, including a reset to null.
    jwt_json_set_alloc(jwt_malloc, __jwt_freemem);
    return 0;
}

void jwt_get_alloc(jwt_malloc_t *pmalloc, jwt_free_t *pfree) {
    if (pmalloc) {
        *pmalloc = pfn_malloc;
    }
    if (pfree) {
        *pfree = pfn_free;
    }
}

namespace quillon {

void wipe(void *ptr, size_t len) {
    // A null pointer or zero length leaves nothing to wipe.
    if (ptr && len) {
        OPENSSL_cleanse(ptr, len);
    }
}

bool const_time_equal(const void *a, const void *b, size_t len) {
    return CRYPTO_memcmp(a, b, len) == 0;
}

void record_error(int *flag, char *msg, const char *fmt, ...) {
    *flag = 1;
    if (msg[0] != '\0') {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    // 256 is the size of every error_msg array; vsnprintf cuts longer messages and always ends
    // them with a NUL.
    std::vsnprintf(msg, 256, fmt, ap);
    va_end(ap);
}

void copy_outcome(int *flag, char *msg, const jwt_t *from) {
    // What "%.255s" would write, without a formatted print on every token.
    size_t len = strnlen(from->error_msg, 255);
    // For a 300-character message, 255 bytes are copied and msg[255] gets the NUL.
    std::memcpy(msg, from->error_msg, len);
    msg[len] = '\0';
    *flag = from->error;
}

time_t (*now_source)(time_t *) = std::time;

} // namespace quillon

char *jwt_str_dup(const char *s) {
    if (!s) {
        return nullptr;
    }
    size_t len = std::strlen(s) + 1;
    char *copy = static_cast<char *>(jwt_malloc(len));
    if (copy) {
        std::memcpy(copy, s, len);
    }
    return copy;
}

namespace quillon {

bool name_list_add(char ***list, const char *name) {
    size_t count = 0;
    // A null list counts as empty; a name already present returns early, leaving the list
    // unchanged.
    for (; *list && (*list)[count]; count++) {
        if (std::strcmp((*list)[count], name) == 0) {
            return true;
        }
    }
    MemPtr<> copy(jwt_str_dup(name));
    // Room for the old pointers, the new name and the closing null: two names need four slots. If
    // either allocation fails, MemPtr frees the other.
    MemPtr<char *> grown(static_cast<char **>(jwt_malloc((count + 2) * sizeof(char *))));
    if (!copy || !grown) {
        return false;
    }
    if (count) {
        std::memcpy(grown.get(), *list, count * sizeof(char *));
    }
    grown.get()[count] = copy.release();
    grown.get()[count + 1] = nullptr;
    // Only the old array goes; its names now live in the grown array.
    __jwt_freemem(*list);
    *list = grown.release();
    return true;
}

void name_list_free(char **list) {
    for (char **name = list; name && *name; name++) {
        __jwt_freemem(*name);
    }
    __jwt_freemem(list);
}

SecretBuf SecretBuf::alloc(size_t len) {
    SecretBuf buf = alloc_unfilled(len);
    if (buf) {
        std::memset(buf.data(), 0, len);
    }
    return buf;
}

SecretBuf SecretBuf::alloc_unfilled(size_t len) {
    // len + 1 would wrap to 0 here.
    if (len == SIZE_MAX) {
        return {};
    }
    auto *data = static_cast<unsigned char *>(jwt_malloc(len + 1));
    if (!data) {
        return {};
    }
    // The spare byte past the end stays NUL, so the bytes can be read as a C string.
    data[len] = 0;
    return {data, len};
}

void SecretBuf::reset(unsigned char *data, size_t len) {
    if (data_) {
        // The old buffer is wiped with its own length before it is freed.
        wipe(data_, len_);
        __jwt_freemem(data_);
    }
    data_ = data;
    len_ = len;
}

} // namespace quillon
