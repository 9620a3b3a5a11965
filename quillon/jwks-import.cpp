// jwks-import.cpp: key sets made from key files and raw HMAC secrets, newly
// generated keys, and keys and sets written back out as JWK JSON.
#include "jwt-private.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>

using namespace quillon;

namespace {

struct PrivateMembers {
    jwk_kty_t kty;
    const char *names[6];
};

// The members that carry private key material, by key type.
constexpr PrivateMembers kPrivateMembers[] = {
    {JWK_KTY_RSA, {"d", "p", "q", "dp", "dq", "qi"}},
    {JWK_KTY_EC, {"d"}},
    {JWK_KTY_OKP, {"d"}},
    {JWK_KTY_OCT, {"k"}},
};

template <class Each> void for_private_members(jwk_kty_t kty, Each each) {
    for (const PrivateMembers &m : kPrivateMembers) {
        for (const char *name : m.names) {
            if (name && (kty == JWK_KTY_NONE || kty == m.kty)) {
                each(name);
            }
        }
    }
}

void wipe_members(jwt_json_t *jwk, jwk_kty_t kty) {
    for_private_members(
        kty, [jwk](const char *name) { jwt_json_str_wipe(jwt_json_obj_get(jwk, name)); });
}

// Reads a whole regular file into a wiping buffer: it may hold a private
// key. stdio's own buffer is left out, so that no copy stays behind in it.
bool read_key_file(const char *path, SecretBuf *out) {
    std::FILE *fp = std::fopen(path, "rb");
    if (!fp) {
        return false;
    }
    std::unique_ptr<std::FILE, FnDeleter<std::fclose>> file(fp);
    struct stat st;
    // A directory opens, but reports a size that is no byte count.
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode) ||
        std::setvbuf(fp, nullptr, _IONBF, 0) != 0 || std::fseek(fp, 0, SEEK_END) != 0) {
        return false;
    }
    long size = std::ftell(fp);
    if (size < 0 || std::fseek(fp, 0, SEEK_SET) != 0) {
        return false;
    }
    SecretBuf bytes = SecretBuf::alloc(static_cast<size_t>(size));
    if (!bytes || std::fread(bytes.data(), 1, bytes.size(), fp) != static_cast<size_t>(size)) {
        return false;
    }
    *out = std::move(bytes);
    return true;
}

// The size in bits of a new "oct" key; false with the set flagged.
bool oct_bits(jwks_t *set, const char *param, jwt_alg_t alg, size_t *bits) {
    if (!param || !param[0]) {
        *bits = alg == JWT_ALG_HS384 ? 384 : alg == JWT_ALG_HS512 ? 512 : 256;
        return true;
    }
    size_t value = 0;
    const char *p = param;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + static_cast<size_t>(*p - '0');
        if (value > INT_MAX) {
            break; // a size no buffer of this library takes: not a number to it
        }
    }
    if (p == param || *p != '\0') {
        fail(set, "Invalid oct key size [%s]", param);
        return false;
    }
    if (value < 112 || value % 8 != 0) {
        fail(set, "oct key size must be a multiple of 8 and >= 112");
        return false;
    }
    *bits = value;
    return true;
}

void generate_oct(jwks_t *set, const char *param, jwt_alg_t alg, int flags) {
    size_t bits = 0;
    if (!oct_bits(set, param, alg, &bits)) {
        return;
    }
    SecretBuf raw = SecretBuf::alloc(bits / 8);
    if (!raw) {
        return;
    }
    if (!jwt_ops->rng || jwt_ops->rng(raw.data(), raw.size()) != 0) {
        fail(set, "Random generation failed");
        return;
    }
    SecretJwkPtr jwk(jwt_json_create());
    if (!jwk || jwk_set_str(jwk.get(), "kty", "oct") != 0 ||
        !set_b64_member(jwk.get(), "k", raw.data(), raw.size()) ||
        (alg != JWT_ALG_NONE && jwk_set_str(jwk.get(), "alg", jwt_alg_str(alg)) != 0)) {
        return;
    }
    jwt_gen_kid(jwk.get(), JWK_KTY_OCT, flags);
    SecretJwkPtr keys(jwt_json_create_arr());
    if (keys && jwt_json_arr_append(keys.get(), jwk.release()) == 0) {
        jwks_process_array(set, keys.get());
    }
}

// The key-generation parameter for |kty| under |alg|: an algorithm bound to
// a curve picks that curve when none is named, and refuses another one.
bool curve_param(jwks_t *set, jwk_kty_t kty, jwt_alg_t alg, const char **param) {
    const Curve *bound = curve_by_sign_alg(alg);
    if ((kty != JWK_KTY_EC && kty != JWK_KTY_OKP) || !bound) {
        return true;
    }
    if (!*param || !(*param)[0]) {
        *param = bound->crv;
        return true;
    }
    const Curve *named = curve_by_crv(*param);
    if (named && named->kty == kty && named->sign_alg != alg) {
        fail(set, "Algorithm does not match the requested key type");
        return false;
    }
    return true;
}

void generate_pem_key(jwks_t *set, jwk_kty_t kty, const char *param, jwt_alg_t alg, int flags) {
    if (!jwt_ops->generate_pem) {
        fail(set, "Key generation is not supported by the %s backend", jwt_ops->name);
        return;
    }
    if (!curve_param(set, kty, alg, &param)) {
        return;
    }
    char *pem = nullptr;
    size_t pem_len = 0;
    int rc = jwt_ops->generate_pem(kty, param, alg, &pem, &pem_len);
    SecretBuf owned(reinterpret_cast<unsigned char *>(pem), pem ? pem_len : 0);
    if (rc != 0 || !pem) {
        fail(set, "Could not generate a key for the requested type");
        return;
    }
    SecretJwkPtr keys(jwt_json_create_arr());
    if (!keys) {
        return;
    }
    if (jwt_setforge(pem, pem_len, flags, keys.get()) != 0) {
        fail(set, "Could not export the generated key");
        return;
    }
    owned.reset();
    jwt_json_t *first = jwt_json_arr_get(keys.get(), 0);
    if (first && alg != JWT_ALG_NONE && jwk_set_str(first, "alg", jwt_alg_str(alg)) != 0) {
        return;
    }
    jwks_process_array(set, keys.get());
}

// A copy of the item's JWK, without its private members unless asked.
SecretJwkPtr export_copy(const jwk_item_t *item, int with_private) {
    SecretJwkPtr copy(item->json ? jwt_json_clone(item->json) : nullptr);
    if (copy && !with_private) {
        jwk_strip_private(copy.get(), item->kty);
    }
    return copy;
}

constexpr int kExportFlags = 2; // indented by two, members in their order

} // namespace

// ---------------------------------------------------------------------------
// JWK members
// ---------------------------------------------------------------------------

int jwk_set_str(jwt_json_t *object, const char *name, const char *text) {
    jwt_json_t *value = jwt_json_create_str(text);
    return value && jwt_json_obj_set(object, name, value) == 0 ? 0 : 1;
}

void jwk_strip_private(jwt_json_t *jwk, jwk_kty_t kty) {
    if (kty == JWK_KTY_NONE) {
        return; // an unknown type has no private members to name
    }
    for_private_members(kty, [jwk](const char *name) {
        jwt_json_str_wipe(jwt_json_obj_get(jwk, name));
        jwt_json_obj_del(jwk, name);
    });
}

void jwk_release_wiped(jwt_json_t *value) {
    if (jwt_json_is_object(value)) {
        wipe_members(value, JWK_KTY_NONE);
        jwt_json_t *keys = jwt_json_obj_get(value, "keys");
        for (size_t i = 0; i < jwt_json_arr_size(keys); i++) {
            wipe_members(jwt_json_arr_get(keys, i), JWK_KTY_NONE);
        }
    }
    for (size_t i = 0; i < jwt_json_arr_size(value); i++) {
        wipe_members(jwt_json_arr_get(value, i), JWK_KTY_NONE);
    }
    jwt_json_release(value);
}

// ---------------------------------------------------------------------------
// Import
// ---------------------------------------------------------------------------

jwks_t *jwks_load_fromkey(jwks_t *set, const void *key, size_t len, int flags) {
    if (!key || len == 0 || (!set && !(set = jwks_new()))) {
        return nullptr;
    }
    SecretJwkPtr keys(jwt_json_create_arr());
    if (!keys) {
        return set;
    }
    if (jwt_setforge(key, len, flags, keys.get()) != 0) {
        fail(set, "Could not parse key as PEM, DER, or HMAC");
        return set;
    }
    jwks_process_array(set, keys.get());
    return set;
}

jwks_t *jwks_create_fromkey(const void *key, size_t len, int flags) {
    return jwks_load_fromkey(nullptr, key, len, flags);
}

jwks_t *jwks_load_fromkey_file(jwks_t *set, const char *path, int flags) {
    SecretBuf bytes;
    if (!path || !read_key_file(path, &bytes)) {
        return nullptr;
    }
    return jwks_load_fromkey(set, bytes.data(), bytes.size(), flags);
}

jwks_t *jwks_create_fromkey_file(const char *path, int flags) {
    return jwks_load_fromkey_file(nullptr, path, flags);
}

// ---------------------------------------------------------------------------
// Generation
// ---------------------------------------------------------------------------

jwks_t *jwks_generate(jwks_t *set, jwk_kty_t kty, const char *param, jwt_alg_t alg, int flags) {
    if (!set && !(set = jwks_new())) {
        return nullptr;
    }
    // "none" and unknown values need no key type, so they match none.
    if (alg != JWT_ALG_NONE && alg_key_type(alg) != kty) {
        fail(set, "Algorithm does not match the requested key type");
        return set;
    }
    if (kty == JWK_KTY_OCT) {
        generate_oct(set, param, alg, flags);
    } else {
        generate_pem_key(set, kty, param, alg, flags);
    }
    return set;
}

jwks_t *jwks_create_generate(jwk_kty_t kty, const char *param, jwt_alg_t alg, int flags) {
    return jwks_generate(nullptr, kty, param, alg, flags);
}

// ---------------------------------------------------------------------------
// Export
// ---------------------------------------------------------------------------

char *jwks_item_export(const jwk_item_t *item, int with_private) {
    if (!item) {
        return nullptr;
    }
    SecretJwkPtr copy = export_copy(item, with_private);
    return copy ? jwt_json_serialize(copy.get(), kExportFlags) : nullptr;
}

char *jwks_export(const jwks_t *set, int with_private) {
    if (!set) {
        return nullptr;
    }
    SecretJwkPtr doc(jwt_json_create());
    if (!doc || jwt_json_obj_set(doc.get(), "keys", jwt_json_create_arr()) != 0) {
        return nullptr;
    }
    jwt_json_t *keys = jwt_json_obj_get(doc.get(), "keys");
    for (const jwk_item_t *item : entries<jwk_item_t>(&set->link)) {
        // An item whose copy fails is left out; the others still go.
        SecretJwkPtr copy = export_copy(item, with_private);
        if (copy) {
            jwt_json_arr_append(keys, copy.release());
        }
    }
    return jwt_json_serialize(doc.get(), kExportFlags);
}
