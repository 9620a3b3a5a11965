// jwt-builder.cpp: the token builder: its configuration, its key checks, and
// generation of one token per call in the compact or a JSON serialization.
#include "jwt-private.h"

#include <climits>
#include <cstring>

using namespace quillon;

namespace {

// Whether the builder may sign with |alg| and |key|; the message says why not.
int __setkey_check(jwt_builder_t *b, jwt_alg_t alg, const jwk_item_t *key) {
    return key_choice_check(b, alg, key, true);
}

void free_payload(jwt_builder_t *b) {
    wipe(b->payload, b->payload_len);
    __jwt_freemem(b->payload);
    b->payload = nullptr;
    b->payload_len = 0;
}

int set_int_claim(jwt_t *token, const char *name, int64_t value) {
    jwt_value_t v{};
    v.type = JWT_VALUE_INT;
    v.name = name;
    v.int_val = value;
    v.replace = 1;
    return jwt_claim_set(token, &v) == JWT_VALUE_ERR_NONE ? 0 : 1;
}

// A time claim |offset| seconds from |now|; an offset beyond the range of
// the claim gives its end rather than a time that wrapped around.
int64_t time_at(int64_t now, long offset) {
    int64_t at = 0;
    if (__builtin_add_overflow(now, static_cast<int64_t>(offset), &at)) {
        return offset > 0 ? INT64_MAX : INT64_MIN;
    }
    return at;
}

// "iat", "nbf" and "exp" as configured, at |now|.
struct TimeClaims {
    jwt_json_member_t member[3];
    size_t count = 0;
};
TimeClaims time_claims(const jwt_builder_t *b, int64_t now) {
    const struct {
        int bit;
        const char *name;
        int64_t value;
    } claims[] = {
        {JWT_CLAIM_IAT, "iat", now},
        {JWT_CLAIM_NBF, "nbf", time_at(now, b->nbf_offset)},
        {JWT_CLAIM_EXP, "exp", time_at(now, b->exp_offset)},
    };
    TimeClaims out;
    for (const auto &claim : claims) {
        if (b->flags & claim.bit) {
            out.member[out.count++] = {claim.name, nullptr, claim.value};
        }
    }
    return out;
}

// A claim that was asked for but could not be set fails generation: a token
// without its "exp" would never expire.
int add_time_claims(jwt_builder_t *b, jwt_t *token, int64_t now) {
    TimeClaims claims = time_claims(b, now);
    for (size_t i = 0; i < claims.count; i++) {
        if (set_int_claim(token, claims.member[i].name, claims.member[i].number) != 0) {
            fail(b, kNoMemory);
            return 1;
        }
    }
    return 0;
}

int add_jti(jwt_builder_t *b, jwt_t *token) {
    jwt_config_t config{nullptr, JWT_ALG_NONE, b->jti_ctx};
    MemPtr<> jti(b->jti_gen_cb(token, &config));
    if (!jti) {
        fail(b, "jti callback returned no id");
        return 1;
    }
    jwt_value_t v{};
    v.type = JWT_VALUE_STR;
    v.name = "jti";
    v.str_val = jti.get();
    v.replace = 1;
    if (jwt_claim_set(token, &v) != JWT_VALUE_ERR_NONE) {
        fail(b, "Error setting \"jti\" claim");
        return 1;
    }
    return 0;
}

// A token holding copies of the templates, or null when memory runs out.
// Claims are only ever set, replaced or deleted as whole members, so the
// token's object may share the template's member values; the header's
// "crit" array is appended to in place, so the header is copied deeply.
jwt_t *token_from_templates(const jwt_builder_t *b) {
    TokenPtr token(jwt_new_bare());
    JsonPtr claims(jwt_json_clone_members(b->claims));
    JsonPtr headers(jwt_json_clone(b->headers));
    if (!token || !claims || !headers) {
        return nullptr;
    }
    token->claims = claims.release();
    token->headers = headers.release();
    return token.release();
}

// The header steps: "b64" (RFC 7797) and the builder's "crit" names. From
// here on the token's outcome becomes the builder's.
int prepare_header(jwt_builder_t *b, jwt_t *token) {
    if (!b->b64) {
        if (!b->payload) {
            fail(b, "b64=false (RFC 7797) requires a raw payload set with "
                    "jwt_builder_setpayload()");
            return 1;
        }
        if (std::memchr(b->payload, 0, b->payload_len)) {
            fail(b, "An unencoded (b64=false) payload must not contain a NUL byte");
            return 1;
        }
        int ret = jwt_apply_b64_header(token);
        take_outcome(b, token);
        if (ret != 0) {
            return 1;
        }
    }
    int ret = jwt_write_crit(token, b->crit);
    take_outcome(b, token);
    return ret;
}

char *encode(jwt_builder_t *b, jwt_t *token) {
    char *out = nullptr;
    if (b->format == JWT_FORMAT_COMPACT) {
        if (b->sig_count > 1) {
            fail(b, "Compact serialization cannot carry multiple signatures");
            return nullptr;
        }
        if (jwt_head_setup(token) == 0) {
            out = jwt_encode_str(token);
        }
    } else {
        if (list_empty(&b->sigs)) {
            fail(b, "No key set for JSON serialization");
            return nullptr;
        }
        if (b->format == JWT_FORMAT_FLATTENED && b->sig_count > 1) {
            fail(b, "Flattened serialization allows only one signature");
            return nullptr;
        }
        out = jwt_encode_json(token, b);
    }
    take_outcome(b, token);
    return out;
}

// The key and algorithm to sign with, before a callback has its say.
jwt_config_t signing_config(const jwt_builder_t *b) {
    jwt_config_t config{b->key, b->alg, b->cb_ctx};
    if (config.alg == JWT_ALG_NONE && config.key) {
        config.alg = config.key->alg;
    }
    return config;
}

// Gives |token| what encoding reads besides its header and claims; false
// (with the message in the builder) when the key cannot sign with the
// algorithm.
bool arm_token(jwt_builder_t *b, jwt_t *token, const jwt_config_t &config) {
    if (__setkey_check(b, config.alg, config.key) != 0) {
        return false;
    }
    token->alg = config.alg;
    token->key = config.key;
    token->b64 = b->b64;
    token->detached = b->detached;
    token->payload = b->payload;
    token->payload_len = b->payload_len;
    return true;
}

// Whether the token can be written straight from the templates, with no
// token object of its own: when no callback sees a token, the header needs
// no "b64" or "crit" step and the form is compact. The text is the same.
bool writes_from_templates(const jwt_builder_t *b) {
    return !b->cb && !b->jti_gen_cb && b->format == JWT_FORMAT_COMPACT && b->sig_count <= 1 &&
           b->b64 && (!b->crit || !b->crit[0]) && !jwt_json_obj_get(b->headers, "crit");
}

// Generation without copying the templates: a token on the stack borrows
// them (encoding only reads them), and the time claims and the header's
// "typ" and "alg" are written over them.
char *generate_from_templates(jwt_builder_t *b, int64_t now) {
    jwt_t token{};
    token.claims = b->claims;
    token.headers = b->headers;
    if (!arm_token(b, &token, signing_config(b))) {
        return nullptr;
    }
    jwt_json_member_t head[2];
    size_t head_count = jwt_head_members(&token, head);
    TimeClaims claims = time_claims(b, now);
    char *out = jwt_encode_compact(&token, {head, head_count}, {claims.member, claims.count});
    take_outcome(b, &token);
    return out;
}

char *generate(jwt_builder_t *b, int64_t now) {
    if (writes_from_templates(b)) {
        return generate_from_templates(b, now);
    }
    TokenPtr token(token_from_templates(b));
    if (!token) {
        return nullptr;
    }
    if (add_time_claims(b, token.get(), now) != 0) {
        return nullptr;
    }
    if (b->jti_gen_cb && add_jti(b, token.get()) != 0) {
        return nullptr;
    }
    jwt_config_t config = signing_config(b);
    if (b->cb && b->cb(token.get(), &config) != 0) {
        fail(b, "User callback returned error");
        return nullptr;
    }
    if (!arm_token(b, token.get(), config) || prepare_header(b, token.get()) != 0) {
        return nullptr;
    }
    return encode(b, token.get());
}

} // namespace

jwt_builder_t *jwt_builder_new(void) {
    auto *b = static_cast<jwt_builder_t *>(jwt_malloc(sizeof(jwt_builder_t)));
    if (!b) {
        return nullptr;
    }
    std::memset(b, 0, sizeof(*b));
    list_init(&b->sigs);
    b->flags = JWT_CLAIM_IAT;
    b->format = JWT_FORMAT_COMPACT;
    b->b64 = 1;
    b->claims = jwt_json_create();
    b->headers = jwt_json_create();
    if (!b->claims || !b->headers) {
        jwt_builder_free(b);
        return nullptr;
    }
    return b;
}

void jwt_builder_free(jwt_builder_t *b) {
    if (!b) {
        return;
    }
    jwt_json_release(b->claims);
    jwt_json_release(b->headers);
    name_list_free(b->crit);
    jwt_signature_free_all(b);
    free_payload(b);
    wipe(b, sizeof(*b));
    __jwt_freemem(b);
}

int jwt_builder_setkey(jwt_builder_t *b, jwt_alg_t alg, const jwk_item_t *key) {
    if (!b || __setkey_check(b, alg, key) != 0) {
        return 1;
    }
    jwt_signature_t *first = jwt_signature_first_or_add(b);
    if (!first) {
        fail(b, kNoMemory);
        return 1;
    }
    b->alg = alg;
    b->key = key;
    first->alg = alg;
    first->key = key;
    return 0;
}

jwt_signature_t *jwt_builder_add_signature(jwt_builder_t *b, jwt_alg_t alg, const jwk_item_t *key) {
    if (!b) {
        return nullptr;
    }
    if (alg == JWT_ALG_NONE) {
        fail(b, "A signature requires an algorithm (not \"none\")");
        return nullptr;
    }
    if (__setkey_check(b, alg, key) != 0) {
        return nullptr;
    }
    bool first = list_empty(&b->sigs);
    jwt_signature_t *sig = jwt_signature_append(b);
    if (!sig) {
        fail(b, kNoMemory);
        return nullptr;
    }
    sig->alg = alg;
    sig->key = key;
    // The first entry is the primary signature: a compact token signs with it
    // too, rather than going out unsigned.
    if (first) {
        b->alg = alg;
        b->key = key;
    }
    if (b->sig_count > 1) {
        b->format = JWT_FORMAT_GENERAL;
    }
    return sig;
}

int jwt_builder_error(const jwt_builder_t *b) {
    return !b || b->error ? 1 : 0;
}

const char *jwt_builder_error_msg(const jwt_builder_t *b) {
    return b ? b->error_msg : nullptr;
}

void jwt_builder_error_clear(jwt_builder_t *b) {
    if (b) {
        clear_error(b);
    }
}

int jwt_builder_enable_iat(jwt_builder_t *b, int enable) {
    if (!b) {
        return -1;
    }
    int previous = (b->flags & JWT_CLAIM_IAT) ? 1 : 0;
    if (enable) {
        b->flags |= JWT_CLAIM_IAT;
    } else {
        b->flags &= ~JWT_CLAIM_IAT;
    }
    return previous;
}

int jwt_builder_time_offset(jwt_builder_t *b, jwt_claims_t claim, long secs) {
    if (!b || (claim != JWT_CLAIM_EXP && claim != JWT_CLAIM_NBF)) {
        return 1;
    }
    (claim == JWT_CLAIM_EXP ? b->exp_offset : b->nbf_offset) = secs;
    if (secs > 0) {
        b->flags |= claim;
    } else {
        b->flags &= ~claim;
    }
    return 0;
}

int jwt_builder_setcb(jwt_builder_t *b, jwt_callback_t cb, void *ctx) {
    return b ? set_callback(b, &b->cb, &b->cb_ctx, cb, ctx) : 1;
}

void *jwt_builder_getctx(jwt_builder_t *b) {
    return b ? b->cb_ctx : nullptr;
}

int jwt_builder_setjti(jwt_builder_t *b, jwt_jti_gen_cb_t cb, void *ctx) {
    return b ? set_callback(b, &b->jti_gen_cb, &b->jti_ctx, cb, ctx) : 1;
}

int jwt_builder_setcrit(jwt_builder_t *b, const char *name) {
    if (!b) {
        return 1;
    }
    if (!name || name[0] == '\0') {
        fail(b, "Must pass a header name");
        return 1;
    }
    if (!name_list_add(&b->crit, name)) {
        fail(b, kNoMemory);
        return 1;
    }
    return 0;
}

int jwt_builder_settyp(jwt_builder_t *b, const char *typ) {
    if (!b) {
        return 1;
    }
    if (!typ) {
        jwt_json_obj_del(b->headers, "typ");
        return 0;
    }
    // Setting the new value replaces the old in one step, so a failure keeps it.
    if (jwt_json_obj_set(b->headers, "typ", jwt_json_create_str(typ)) != 0) {
        fail(b, "Error setting \"typ\" header");
        return 1;
    }
    return 0;
}

int jwt_builder_set_format(jwt_builder_t *b, int format) {
    if (!b) {
        return 1;
    }
    if (static_cast<unsigned>(format) > JWT_FORMAT_GENERAL) {
        fail(b, "Invalid serialization format");
        return 1;
    }
    b->format = format;
    return 0;
}

int jwt_builder_setpayload(jwt_builder_t *b, const void *data, size_t len) {
    if (!b) {
        return 1;
    }
    if (!data || len == 0) {
        free_payload(b);
        return 0;
    }
    SecretBuf copy = SecretBuf::alloc(len);
    if (!copy) {
        fail(b, kNoMemory);
        return 1;
    }
    std::memcpy(copy.data(), data, len);
    free_payload(b);
    b->payload = copy.release();
    b->payload_len = len;
    return 0;
}

int jwt_builder_setb64(jwt_builder_t *b, int flag) {
    if (!b) {
        return 1;
    }
    b->b64 = flag ? 1 : 0;
    return 0;
}

int jwt_builder_set_detached(jwt_builder_t *b, int flag) {
    if (!b) {
        return 1;
    }
    b->detached = flag ? 1 : 0;
    return 0;
}

char *jwt_builder_generate(jwt_builder_t *b) {
    int64_t now = now_seconds();
    if (!b) {
        return nullptr;
    }
    char *out = generate(b, now);
    // Failures that have no message (lack of memory) still mark the builder.
    if (!out) {
        b->error = 1;
    }
    return out;
}
