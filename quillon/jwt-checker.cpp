// jwt-checker.cpp: the checker object, its configuration, and the driver of
// one verification with its per-signature results.
#include "jwt-private.h"

#include <cstring>

using namespace quillon;

namespace {


// The checker's key choice check; unlike the builder's it needs no private
// key. 0, or 1 with the message in the checker.
int __setkey_check(jwt_checker_t *c, jwt_alg_t alg, const jwk_item_t *key) {
    return key_choice_check(c, alg, key, false);
}

const char *claim_member(jwt_claims_t claim) {
    switch (claim) {
    case JWT_CLAIM_ISS:
        return "iss";
    case JWT_CLAIM_SUB:
        return "sub";
    case JWT_CLAIM_AUD:
        return "aud";
    default:
        return nullptr;
    }
}

// The kept claims text is wiped; its buffer stays for the next token's.
void drop_claims_text(jwt_checker_t *c) {
    wipe(c->verified_claims_text, c->verified_claims_len);
    c->verified_claims_len = 0;
}

// Walks c->sigs in insertion order, counting entries, and returns the one at |index|; a null
// checker or an index past the last entry gives null, so callers treat both as "not verified".
const jwt_signature_t *sig_at(const jwt_checker_t *c, unsigned int index) {
    if (!c) {
        return nullptr;
    }
    unsigned int i = 0;
    for (const jwt_signature_t *sig : entries<jwt_signature_t>(&c->sigs)) {
        if (i++ == index) {
            return sig;
        }
    }
    return nullptr;
}

// A token object that lives for one verification, on the stack: what
// jwt_free would release goes with it.
class LocalToken {
  public:
    // Zeroed so that every member, including claims and headers, starts empty before either parser
    // fills it.
    LocalToken() { std::memset(static_cast<void *>(&token_), 0, sizeof(token_)); }
    // Copying is refused so that the two releases in the destructor run once per token.
    LocalToken(const LocalToken &) = delete;
    LocalToken &operator=(const LocalToken &) = delete;
    ~LocalToken() {
        jwt_json_release(token_.claims);
        jwt_json_release(token_.headers);
    }
    jwt_t *get() { return &token_; }
    jwt_t *operator->() { return &token_; }

  private:
    jwt_t token_;
};

// Parses the token, picks its key (fixed key, key ring by "kid", or embedded JWK), lets the user
// callback adjust that choice, checks "crit" and the key choice, and only then completes the
// verification. On success it records one verified signature and keeps the claims. Returns 0 or 1,
// with any message left in the checker.
int verify_compact(jwt_checker_t *c, const char *token) {
    LocalToken jwt;
    // A typical token is judged from views of its texts, and its JSON values
    // are built only when asked for; jwt_parse builds them at once for the
    // rest (and for an embedded key, which is read as JSON values).
    CompactText text;
    unsigned int input_len = 0;
    // With embedded_jwk set, the views are skipped and jwt_parse runs directly. Otherwise a views
    // failure falls back to jwt_parse. The token fails here only when the parse that finally ran
    // returns non-zero.
    if ((c->embedded_jwk || !jwt_parse_views(jwt.get(), token, &text, &input_len)) &&
        jwt_parse(jwt.get(), token, &input_len) != 0) {
        take_outcome(c, jwt.get());
        return 1;
    }
    // The checker's fixed key and algorithm are the starting choice. After jwt_checker_setkeyring
    // they are null and JWT_ALG_NONE.
    jwt_config_t config{c->key, c->alg, c->cb_ctx};
    // A key ring serves a signed token by its "kid"; without one, the ring's
    // keys are tried once the claims have passed (jwt_verify_complete).
    const char *kid = c->keyring ? token_member(jwt.get(), false, "kid").str : nullptr;
    // An "alg" of none never looks a key up. When the ring has no key for this "kid" and
    // algorithm, config keeps the checker's own key and algorithm.
    if (kid && jwt->alg != JWT_ALG_NONE) {
        config.key = jwks_find_bykid_for(c->keyring, kid, jwt->alg);
        if (config.key) {
            config.alg = jwt->alg;
        }
    }
    if (c->embedded_jwk) {
        // The returned key set is kept on the checker until the next reset or free, since
        // config.key is filled from it.
        c->embedded_jwks = jwt_embedded_jwk_key(c, jwt->headers, &config.key);
        if (!c->embedded_jwks) {
            fail(c, "Embedded JWK is missing or not confirmed");
            return 1;
        }
        // The algorithm then comes from the token itself.
        config.alg = jwt->alg;
    }
    // The callback sees the parsed token and may change config. Any non-zero return fails the
    // verification.
    if (c->cb && c->cb(jwt.get(), &config) != 0) {
        fail(c, "User callback returned error");
        return 1;
    }
    // Names the token lists in "crit" are judged against those registered with
    // jwt_checker_understands.
    if (jwt_check_crit(jwt.get(), const_cast<const char **>(c->crit)) != 0) {
        take_outcome(c, jwt.get());
        return 1;
    }
    // This check runs on the final choice, after the key ring, embedded key and callback have had
    // their say. Its message is already in c.
    if (__setkey_check(c, config.alg, config.key) != 0) {
        return 1;
    }
    jwt->checker = c;
    jwt->key = config.key;
    // The result may be a different token object. Its outcome is taken whether it passed or not.
    jwt_t *out = jwt_verify_complete(jwt.get(), &config, token, input_len);
    take_outcome(c, out);
    if (out->error) {
        return 1;
    }
    // The list is empty here, since jwt_checker_verify reset it. A compact token carries one
    // signature, hence the count of 1.
    jwt_signature_t *sig = jwt_signature_append(c);
    if (!sig) {
        fail(c, kNoMemory);
        return 1;
    }
    sig->verified = 1;
    sig->key = out->key;
    sig->alg = out->alg;
    c->token_sig_count = 1;
    // A memory failure while keeping the claims still fails the whole verification, though the
    // signature entry stays recorded.
    return __checker_keep_claims(c, out);
}

} // namespace

// Clears only what one verification produced; keys, expected claims, flags and allowlists stay.
// The claims text buffer is kept for reuse.
void __checker_reset(jwt_checker_t *c) {
    jwt_signature_free_all(c);
    c->token_sig_count = 0;
    jwks_free(c->embedded_jwks);
    c->embedded_jwks = nullptr;
    jwt_json_releasep(&c->verified_claims);
    drop_claims_text(c);
    c->failed_claims = 0;
}

// Keeps either the raw text of claims that were only viewed, or takes ownership of the built
// claims object. Any earlier kept claims are dropped first.
int __checker_keep_claims(jwt_checker_t *c, jwt_t *token) {
    jwt_json_releasep(&c->verified_claims);
    drop_claims_text(c);
    if (!token->claims && token->claims_view) {
        // Only the text is kept; the values are built if they are asked for.
        const JsonView *view = token->claims_view;
        // The buffer only grows. For example, with 100 bytes of room a 300-byte text gets a new
        // 300-byte buffer, while an 80-byte text reuses the old one.
        if (view->size() > c->verified_claims_room) {
            SecretBuf room = SecretBuf::alloc_unfilled(view->size());
            if (!room) {
                fail(c, kNoMemory);
                return 1;
            }
            __jwt_freemem(c->verified_claims_text); // wiped by drop_claims_text
            c->verified_claims_room = room.size();
            c->verified_claims_text = room.release();
        }
        // No NUL is written; verified_claims_len carries the length, which the later parse is
        // given.
        std::memcpy(c->verified_claims_text, view->text(), view->size());
        c->verified_claims_len = view->size();
        return 0;
    }
    // Then nothing is kept: verified_claims stays null and the text length stays 0.
    if (token->claims_stand_in || !jwt_json_is_object(token->claims)) {
        return 0;
    }
    c->verified_claims = token->claims;
    // Cleared so that the token's release does not free the object the checker now owns.
    token->claims = nullptr;
    return 0;
}

// Starts with no key and alg none, exp and nbf checks on, policy ANY and SHA-256 thumbprints.
// c->claims holds the expected claim values. If that object cannot be made, the checker is freed
// and null returned.
jwt_checker_t *jwt_checker_new(void) {
    auto *c = static_cast<jwt_checker_t *>(jwt_malloc(sizeof(jwt_checker_t)));
    if (!c) {
        return nullptr;
    }
    std::memset(static_cast<void *>(c), 0, sizeof(*c));
    list_init(&c->sigs);
    c->claims = jwt_json_create();
    if (!c->claims) {
        __jwt_freemem(c);
        return nullptr;
    }
    c->alg = JWT_ALG_NONE;
    c->flags = JWT_CLAIM_EXP | JWT_CLAIM_NBF;
    c->policy = JWT_SIG_POLICY_ANY;
    c->thumbprint_hash = JWK_THUMBPRINT_SHA256;
    return c;
}

// Key, key ring and allowlist are not released here. Everything else the checker holds is freed,
// and the structure is wiped before it goes.
void jwt_checker_free(jwt_checker_t *c) {
    if (!c) {
        return;
    }
    jwt_json_release(c->claims);
    name_list_free(c->crit);
    jwt_signature_free_all(c);
    __jwt_freemem(c->expect_typ);
    __jwt_freemem(c->algs);
    name_list_free(c->required);
    __jwt_freemem(c->pinned_thumbprint);
    jwks_free(c->embedded_jwks);
    jwt_json_release(c->verified_claims);
    drop_claims_text(c);
    __jwt_freemem(c->verified_claims_text);
    wipe(c, sizeof(*c));
    __jwt_freemem(c);
}

// A null checker counts as being in error.
int jwt_checker_error(const jwt_checker_t *c) {
    return !c || c->error ? 1 : 0;
}

const char *jwt_checker_error_msg(const jwt_checker_t *c) {
    return c ? c->error_msg : nullptr;
}

void jwt_checker_error_clear(jwt_checker_t *c) {
    if (c) {
        clear_error(c);
    }
}

// The check runs first, so a rejected key leaves the previous setup in place. Setting a key drops
// any key ring; the two are exclusive.
int jwt_checker_setkey(jwt_checker_t *c, jwt_alg_t alg, const jwk_item_t *key) {
    if (!c) {
        return 1;
    }
    if (__setkey_check(c, alg, key) != 0) {
        return 1;
    }
    c->alg = alg;
    c->key = key;
    c->keyring = nullptr;
    return 0;
}

// The policy must not exceed JWT_SIG_POLICY_ALL. The single key and its algorithm are cleared in
// exchange.
int jwt_checker_setkeyring(jwt_checker_t *c, jwks_t *keyring, jwt_sig_policy_t policy) {
    if (!c) {
        return 1;
    }
    if (!keyring) {
        fail(c, "A keyring is required");
        return 1;
    }
    if (static_cast<unsigned>(policy) > JWT_SIG_POLICY_ALL) {
        fail(c, "Invalid verification policy");
        return 1;
    }
    c->keyring = keyring;
    c->policy = policy;
    c->key = nullptr;
    c->alg = JWT_ALG_NONE;
    return 0;
}

// A null list or a count of 0 removes the allowlist. Every entry is checked before anything is
// allocated, so a failure keeps the old list.
int jwt_checker_setalgs(jwt_checker_t *c, const jwt_alg_t *algs, size_t count) {
    if (!c) {
        return 1;
    }
    if (!algs || count == 0) {
        __jwt_freemem(c->algs);
        c->algs = nullptr;
        c->alg_count = 0;
        return 0;
    }
    for (size_t i = 0; i < count; i++) {
        if (static_cast<unsigned>(algs[i]) >= JWT_ALG_INVAL) {
            fail(c, "Invalid algorithm in allowlist");
            return 1;
        }
    }
    if (count > SIZE_MAX / sizeof(jwt_alg_t)) {
        fail(c, kNoMemory);
        return 1;
    }
    auto *copy = static_cast<jwt_alg_t *>(jwt_malloc(count * sizeof(jwt_alg_t)));
    if (!copy) {
        fail(c, kNoMemory);
        return 1;
    }
    std::memcpy(copy, algs, count * sizeof(jwt_alg_t));
    __jwt_freemem(c->algs);
    c->algs = copy;
    c->alg_count = count;
    return 0;
}

int jwt_checker_expect_typ(jwt_checker_t *c, const char *typ) {
    if (!c) {
        return 1;
    }
    char *copy = nullptr;
    if (typ) {
        copy = jwt_str_dup(typ);
        if (!copy) {
            fail(c, kNoMemory);
            return 1;
        }
    }
    __jwt_freemem(c->expect_typ);
    c->expect_typ = copy;
    return 0;
}

// Null |names| means an empty list, which clears the requirement. All names are checked before
// copying. For count 2, three slots are made and the last stays null; after a failed duplicate,
// the null slots let name_list_free stop at the copies made so far.
int jwt_checker_require(jwt_checker_t *c, const char **names, unsigned int count) {
    if (!c) {
        return 1;
    }
    if (!names) {
        count = 0;
    }
    for (unsigned int i = 0; i < count; i++) {
        if (!names[i] || names[i][0] == '\0') {
            fail(c, "A required claim name is empty");
            return 1;
        }
    }
    // Kept NULL-terminated as well, so that it frees like every name list.
    char **copy = nullptr;
    if (count) {
        copy = static_cast<char **>(jwt_malloc((count + 1) * sizeof(char *)));
        if (!copy) {
            fail(c, kNoMemory);
            return 1;
        }
        std::memset(copy, 0, (count + 1) * sizeof(char *));
        for (unsigned int i = 0; i < count; i++) {
            copy[i] = jwt_str_dup(names[i]);
            if (!copy[i]) {
                name_list_free(copy);
                fail(c, kNoMemory);
                return 1;
            }
        }
    }
    name_list_free(c->required);
    c->required = copy;
    c->required_count = count;
    return 0;
}

// Appends to the names that may appear in "crit". Repeats are not checked here.
int jwt_checker_understands(jwt_checker_t *c, const char *name) {
    if (!c) {
        return 1;
    }
    if (!name || name[0] == '\0') {
        fail(c, "Must pass a header name");
        return 1;
    }
    if (!name_list_add(&c->crit, name)) {
        fail(c, kNoMemory);
        return 1;
    }
    return 0;
}

// Pinned-thumbprint mode: it drops any allowlist. The keyring variant below drops the pin, so only
// one source is active.
int jwt_checker_enable_embedded_jwk(jwt_checker_t *c, jwk_thumbprint_hash_t hash,
                                    const char *thumbprint) {
    if (!c) {
        return 1;
    }
    if (static_cast<unsigned>(hash) > JWK_THUMBPRINT_SHA512) {
        fail(c, "Invalid thumbprint algorithm");
        return 1;
    }
    if (!thumbprint || thumbprint[0] == '\0') {
        fail(c, "A pinned thumbprint is required to trust an embedded JWK");
        return 1;
    }
    char *copy = jwt_str_dup(thumbprint);
    if (!copy) {
        fail(c, kNoMemory);
        return 1;
    }
    __jwt_freemem(c->pinned_thumbprint);
    c->pinned_thumbprint = copy;
    c->allowlist = nullptr;
    c->thumbprint_hash = hash;
    c->embedded_jwk = 1;
    return 0;
}

int jwt_checker_enable_embedded_jwk_keyring(jwt_checker_t *c, jwk_thumbprint_hash_t hash,
                                            jwks_t *allowlist) {
    if (!c) {
        return 1;
    }
    if (static_cast<unsigned>(hash) > JWK_THUMBPRINT_SHA512) {
        fail(c, "Invalid thumbprint algorithm");
        return 1;
    }
    if (!allowlist) {
        fail(c, "An allowlist keyring is required to trust an embedded JWK");
        return 1;
    }
    __jwt_freemem(c->pinned_thumbprint);
    c->pinned_thumbprint = nullptr;
    c->allowlist = allowlist;
    c->thumbprint_hash = hash;
    c->embedded_jwk = 1;
    return 0;
}

// Only exp and nbf take a leeway; any other claim returns 1 without a message. A negative value
// also turns that check off. For example, (EXP, -1) stores -1 and clears JWT_CLAIM_EXP, while
// (EXP, 30) sets it.
int jwt_checker_time_leeway(jwt_checker_t *c, jwt_claims_t claim, int64_t secs) {
    if (!c) {
        return 1;
    }
    if (claim == JWT_CLAIM_EXP) {
        c->exp_leeway = secs;
    } else if (claim == JWT_CLAIM_NBF) {
        c->nbf_leeway = secs;
    } else {
        return 1;
    }
    if (secs < 0) {
        c->flags &= ~claim;
    } else {
        c->flags |= claim;
    }
    return 0;
}

// Only iss, sub and aud are accepted. The flag is set before the value is stored, and replace lets
// a second call overwrite the first.
int jwt_checker_claim_set(jwt_checker_t *c, jwt_claims_t claim, const char *value) {
    const char *name = claim_member(claim);
    if (!c || !name || !value) {
        return 1;
    }
    c->flags |= claim;
    jwt_value_t v{};
    v.type = JWT_VALUE_STR;
    v.name = name;
    v.str_val = value;
    v.replace = 1;
    return __setter(c->claims, &v) == JWT_VALUE_ERR_NONE ? 0 : 1;
}

const char *jwt_checker_claim_get(jwt_checker_t *c, jwt_claims_t claim) {
    const char *name = claim_member(claim);
    if (!c || !name) {
        return nullptr;
    }
    return json_str(c->claims, name);
}

int jwt_checker_claim_del(jwt_checker_t *c, jwt_claims_t claim) {
    const char *name = claim_member(claim);
    if (!c || !name) {
        return 1;
    }
    c->flags &= ~claim;
    __deleter(c->claims, name);
    return 0;
}

int jwt_checker_setcb(jwt_checker_t *c, jwt_callback_t cb, void *ctx) {
    return c ? set_callback(c, &c->cb, &c->cb_ctx, cb, ctx) : 1;
}

void *jwt_checker_getctx(jwt_checker_t *c) {
    return c ? c->cb_ctx : nullptr;
}

int jwt_checker_setjti(jwt_checker_t *c, jwt_jti_check_cb_t cb, void *ctx) {
    return c ? set_callback(c, &c->jti_check_cb, &c->jti_ctx, cb, ctx) : 1;
}

// The reset comes before the token is checked, so even an empty token leaves no earlier results.
// JSON-serialized tokens go to jwt_verify_json; everything else is read as compact.
int jwt_checker_verify(jwt_checker_t *c, const char *token) {
    if (!c) {
        return 1;
    }
    // Each verification reports its own reason and results, never ones left
    // over from an earlier token.
    clear_error(c);
    __checker_reset(c);
    if (!token || token[0] == '\0') {
        fail(c, "Must pass a token");
        return 1;
    }
    if (starts_json(token)) {
        return jwt_verify_json(c, token);
    }
    return verify_compact(c, token);
}

int jwt_checker_sig_count(const jwt_checker_t *c) {
    return c ? c->token_sig_count : 0;
}

// An index with no entry gives 0.
int jwt_checker_sig_verified(const jwt_checker_t *c, unsigned int index) {
    const jwt_signature_t *sig = sig_at(c, index);
    return sig && sig->verified ? 1 : 0;
}

// The key is returned only for an entry that verified.
const jwk_item_t *jwt_checker_sig_key(const jwt_checker_t *c, unsigned int index) {
    const jwt_signature_t *sig = sig_at(c, index);
    return sig && sig->verified ? sig->key : nullptr;
}

char *jwt_checker_verified_claims(jwt_checker_t *c) {
    jwt_value_t value{};
    value.type = JWT_VALUE_JSON;
    return jwt_checker_verified_claim_get(c, &value) == JWT_VALUE_ERR_NONE ? value.json_val
                                                                           : nullptr;
}

// On the first call after a view-based verification, the kept text is parsed with duplicate
// members rejected and cached in verified_claims. If that parse fails, the text stays and later
// calls try again. A null checker passes null claims to the getter.
jwt_value_error_t jwt_checker_verified_claim_get(jwt_checker_t *c, jwt_value_t *value) {
    if (!value) {
        return JWT_VALUE_ERR_INVALID;
    }
    if (c && !c->verified_claims && c->verified_claims_len) {
        // The text of an object that a view read: this parse builds what
        // reading the token would have built.
        c->verified_claims =
            jwt_json_parse_buf(reinterpret_cast<const char *>(c->verified_claims_text),
                               c->verified_claims_len, JWT_JSON_REJECT_DUPLICATES, nullptr);
    }
    return __getter(c ? c->verified_claims : nullptr, value);
}

int jwt_checker_failed_claims(const jwt_checker_t *c) {
    return c ? c->failed_claims : 0;
}
