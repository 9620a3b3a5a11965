// jwt-setget.cpp: typed get, set and delete of claims and header parameters,
// on tokens and on builder templates alike; confirmation claims and token
// hashes.
#include "jwt-private.h"

#include <cstring>

using namespace quillon;

namespace {

constexpr int kPrettyFlags = JWT_JSON_SORT_KEYS | 4;
constexpr int kCompactFlags = JWT_JSON_COMPACT | JWT_JSON_SORT_KEYS;

bool has_name(const char *name) { return name && name[0] != '\0'; }

jwt_value_error_t set_error(jwt_value_t *value, jwt_value_error_t error) {
    value->error = error;
    return error;
}

// The member a typed set writes, or nullptr when the value is not storable.
jwt_json_t *make_member(const jwt_value_t *value) {
    switch (value->type) {
    case JWT_VALUE_INT:
        return jwt_json_create_int(value->int_val);
    case JWT_VALUE_STR:
        return jwt_json_create_str(value->str_val);
    case JWT_VALUE_BOOL:
        return jwt_json_create_bool(value->bool_val);
    default:
        return nullptr;
    }
}

// Stores |member| as |name|, honouring |replace|; takes over |member|. An
// existing member is replaced in one step, so a failure leaves it in place.
jwt_value_error_t store_named(jwt_json_t *object, jwt_value_t *value, jwt_json_t *member) {
    JsonPtr owned(member);
    if (!value->replace && jwt_json_obj_get(object, value->name)) {
        return set_error(value, JWT_VALUE_ERR_EXIST);
    }
    if (!owned || jwt_json_obj_set(object, value->name, owned.release()) != 0) {
        return set_error(value, JWT_VALUE_ERR_INVALID);
    }
    return JWT_VALUE_ERR_NONE;
}

jwt_value_error_t set_json(jwt_json_t *object, jwt_value_t *value) {
    // Claims set afresh for every token, as a service issuing tokens does:
    // strings and integers are set from a view of the text, most of them in
    // the values already there, with no object built and freed for them.
    if (value->replace && !has_name(value->name) && value->json_val) {
        quillon::JsonView view;
        if (view.read(value->json_val, std::strlen(value->json_val))) {
            int ret = quillon::json_merge_view(object, view);
            if (ret <= 0) {
                return ret == 0 ? JWT_VALUE_ERR_NONE : set_error(value, JWT_VALUE_ERR_INVALID);
            }
        }
    }
    JsonPtr parsed(jwt_json_parse(value->json_val, JWT_JSON_REJECT_DUPLICATES, nullptr));
    if (!parsed) {
        return set_error(value, JWT_VALUE_ERR_INVALID);
    }
    if (has_name(value->name)) {
        return store_named(object, value, parsed.release());
    }
    int ret = value->replace ? jwt_json_obj_merge(object, parsed.get())
                             : jwt_json_obj_merge_new(object, parsed.get());
    return ret == 0 ? JWT_VALUE_ERR_NONE : set_error(value, JWT_VALUE_ERR_INVALID);
}

} // namespace

jwt_value_error_t __getter(jwt_json_t *object, jwt_value_t *value) {
    value->error = JWT_VALUE_ERR_NONE;
    if (!object) {
        return set_error(value, JWT_VALUE_ERR_INVALID);
    }
    if (value->type == JWT_VALUE_JSON) {
        jwt_json_t *target = object;
        if (has_name(value->name)) {
            target = jwt_json_obj_get(object, value->name);
            if (!target) {
                return set_error(value, JWT_VALUE_ERR_NOEXIST);
            }
        }
        if (!jwt_json_is_object(target) && !jwt_json_is_array(target)) {
            return set_error(value, JWT_VALUE_ERR_INVALID);
        }
        value->json_val = jwt_json_serialize(target, value->pretty ? kPrettyFlags : kCompactFlags);
        return value->json_val ? JWT_VALUE_ERR_NONE : set_error(value, JWT_VALUE_ERR_INVALID);
    }
    if (value->type != JWT_VALUE_INT && value->type != JWT_VALUE_STR &&
        value->type != JWT_VALUE_BOOL) {
        return set_error(value, JWT_VALUE_ERR_INVALID);
    }
    if (!has_name(value->name)) {
        return set_error(value, JWT_VALUE_ERR_INVALID);
    }
    jwt_json_t *member = jwt_json_obj_get(object, value->name);
    if (!member) {
        return set_error(value, JWT_VALUE_ERR_NOEXIST);
    }
    switch (value->type) {
    case JWT_VALUE_INT:
        if (!jwt_json_is_int(member)) {
            return set_error(value, JWT_VALUE_ERR_TYPE);
        }
        value->int_val = jwt_json_int_val(member);
        return JWT_VALUE_ERR_NONE;
    case JWT_VALUE_STR:
        if (!jwt_json_is_string(member)) {
            return set_error(value, JWT_VALUE_ERR_TYPE);
        }
        value->str_val = jwt_json_str_val(member);
        return value->str_val ? JWT_VALUE_ERR_NONE : set_error(value, JWT_VALUE_ERR_INVALID);
    default:
        if (!jwt_json_is_bool(member)) {
            return set_error(value, JWT_VALUE_ERR_TYPE);
        }
        value->bool_val = jwt_json_is_true(member);
        return JWT_VALUE_ERR_NONE;
    }
}

jwt_value_error_t __setter(jwt_json_t *object, jwt_value_t *value) {
    value->error = JWT_VALUE_ERR_NONE;
    if (!object) {
        return set_error(value, JWT_VALUE_ERR_INVALID);
    }
    switch (value->type) {
    case JWT_VALUE_JSON:
        return set_json(object, value);
    case JWT_VALUE_STR:
        if (!value->str_val) {
            return set_error(value, JWT_VALUE_ERR_INVALID);
        }
        [[fallthrough]];
    case JWT_VALUE_INT:
    case JWT_VALUE_BOOL:
        if (!has_name(value->name)) {
            return set_error(value, JWT_VALUE_ERR_INVALID);
        }
        return store_named(object, value, make_member(value));
    default:
        return set_error(value, JWT_VALUE_ERR_INVALID);
    }
}

jwt_value_error_t __deleter(jwt_json_t *object, const char *name) {
    if (!object) {
        return JWT_VALUE_ERR_INVALID;
    }
    if (has_name(name)) {
        jwt_json_obj_del(object, name);
    } else {
        jwt_json_obj_clear(object);
    }
    return JWT_VALUE_ERR_NONE;
}

namespace {

using Worker = jwt_value_error_t (*)(jwt_json_t *, jwt_value_t *);

// The claims (which 1) or headers (which 0) of a token, built if a checker
// has read them from views only, or of a builder.
jwt_json_t *object_of(jwt_t *jwt, int which) {
    return jwt ? token_json(jwt, which != 0) : nullptr;
}
jwt_json_t *object_of(jwt_builder_t *b, int which) {
    return b ? (which ? b->claims : b->headers) : nullptr;
}

// Runs a get or set worker on the claims (which 1) or headers (which 0) of a
// token or builder.
template <class Owner>
jwt_value_error_t __run_it(Owner *owner, int which, jwt_value_t *value, Worker worker) {
    if (!value) {
        return JWT_VALUE_ERR_INVALID;
    }
    jwt_json_t *object = object_of(owner, which);
    if (!object) {
        return set_error(value, JWT_VALUE_ERR_INVALID);
    }
    return worker(object, value);
}

template <class Owner> jwt_value_error_t delete_in(Owner *owner, int which, const char *name) {
    if (!owner) {
        return JWT_VALUE_ERR_INVALID;
    }
    __deleter(object_of(owner, which), name);
    return JWT_VALUE_ERR_NONE;
}

} // namespace

jwt_value_error_t jwt_claim_get(jwt_t *jwt, jwt_value_t *value) {
    return __run_it(jwt, 1, value, __getter);
}
jwt_value_error_t jwt_claim_set(jwt_t *jwt, jwt_value_t *value) {
    return __run_it(jwt, 1, value, __setter);
}
jwt_value_error_t jwt_claim_del(jwt_t *jwt, const char *name) { return delete_in(jwt, 1, name); }
jwt_value_error_t jwt_header_get(jwt_t *jwt, jwt_value_t *value) {
    return __run_it(jwt, 0, value, __getter);
}
jwt_value_error_t jwt_header_set(jwt_t *jwt, jwt_value_t *value) {
    return __run_it(jwt, 0, value, __setter);
}
jwt_value_error_t jwt_header_del(jwt_t *jwt, const char *name) { return delete_in(jwt, 0, name); }

jwt_value_error_t jwt_builder_claim_get(jwt_builder_t *b, jwt_value_t *value) {
    return __run_it(b, 1, value, __getter);
}
jwt_value_error_t jwt_builder_claim_set(jwt_builder_t *b, jwt_value_t *value) {
    return __run_it(b, 1, value, __setter);
}
jwt_value_error_t jwt_builder_claim_del(jwt_builder_t *b, const char *name) {
    return delete_in(b, 1, name);
}
jwt_value_error_t jwt_builder_header_get(jwt_builder_t *b, jwt_value_t *value) {
    return __run_it(b, 0, value, __getter);
}
jwt_value_error_t jwt_builder_header_set(jwt_builder_t *b, jwt_value_t *value) {
    return __run_it(b, 0, value, __setter);
}
jwt_value_error_t jwt_builder_header_del(jwt_builder_t *b, const char *name) {
    return delete_in(b, 0, name);
}

// ---------------------------------------------------------------------------
// Confirmation claims (RFC 7800) and token hashes
// ---------------------------------------------------------------------------

namespace {

// Sets the builder's "cnf" claim to {name: member}, replacing an earlier
// one in one step (a failure keeps it); takes over |member|.
int set_cnf(jwt_builder_t *b, const char *name, jwt_json_t *member) {
    JsonPtr owned(member);
    JsonPtr cnf(jwt_json_create());
    if (!owned || !cnf || !b->claims || jwt_json_obj_set(cnf.get(), name, owned.release()) != 0) {
        return 1;
    }
    return jwt_json_obj_set(b->claims, "cnf", cnf.release()) == 0 ? 0 : 1;
}

// The SHA-2 size OpenID Connect pairs with a JWS algorithm for its hashes
// of tokens, or 0.
int alg_hash_bits(jwt_alg_t alg) {
    switch (alg) {
    case JWT_ALG_HS256:
    case JWT_ALG_RS256:
    case JWT_ALG_ES256:
    case JWT_ALG_PS256:
    case JWT_ALG_ES256K:
        return 256;
    case JWT_ALG_HS384:
    case JWT_ALG_RS384:
    case JWT_ALG_ES384:
    case JWT_ALG_PS384:
        return 384;
    case JWT_ALG_HS512:
    case JWT_ALG_RS512:
    case JWT_ALG_ES512:
    case JWT_ALG_PS512:
    case JWT_ALG_EDDSA:
        return 512;
    default:
        return 0;
    }
}

char *token_hash(const char *text, int bits, bool half) {
    if (!text || bits == 0) {
        return nullptr;
    }
    return b64_digest(bits, text, std::strlen(text), half);
}

} // namespace

int jwt_builder_setcnf(jwt_builder_t *b, const char *name, const char *value) {
    if (!b || !value || !has_name(name)) {
        return 1;
    }
    return set_cnf(b, name, jwt_json_create_str(value));
}

int jwt_builder_setcnf_jkt(jwt_builder_t *b, const jwk_item_t *item) {
    if (!b || !item) {
        return 1;
    }
    MemPtr<> thumbprint(jwks_item_thumbprint(item, JWK_THUMBPRINT_SHA256));
    return thumbprint ? set_cnf(b, "jkt", jwt_json_create_str(thumbprint.get())) : 1;
}

int jwt_builder_setcnf_jwk(jwt_builder_t *b, const jwk_item_t *item) {
    // A key in error has no thumbprint for "jkt", and names no usable key by
    // value either.
    if (!b || !item || item->error) {
        return 1;
    }
    MemPtr<> text(jwks_item_export(item, 0));
    JsonPtr jwk(text ? jwt_json_parse(text.get(), 0, nullptr) : nullptr);
    return jwt_json_is_object(jwk.get()) ? set_cnf(b, "jwk", jwk.release()) : 1;
}

char *jwt_get_cnf(jwt_t *jwt, const char *name) {
    jwt_json_t *claims = jwt ? token_json(jwt, true) : nullptr;
    if (!name || !claims) {
        return nullptr;
    }
    const jwt_json_t *cnf = jwt_json_obj_get(claims, "cnf");
    const char *text =
        jwt_json_is_object(cnf) ? jwt_json_str_val(jwt_json_obj_get(cnf, name)) : nullptr;
    return text ? jwt_str_dup(text) : nullptr;
}

char *jwt_token_hash(const char *text, jwk_thumbprint_hash_t hash) {
    return token_hash(text, thumbprint_hash_bits(hash), false);
}

char *jwt_token_hash_half(const char *text, jwt_alg_t alg) {
    return token_hash(text, alg_hash_bits(alg), true);
}
