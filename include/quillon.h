/* quillon.h: the public C API of the Quillon JOSE library (JWS, JWT claims,
 * JWK and JWK Sets, thumbprints, JWE).
 *
 * Conventions, stated once for the whole header:
 *  - Results: functions returning int give 0 for success and non-zero (1) for
 *    failure unless their comment says otherwise; functions returning a pointer
 *    give NULL for failure. An operation given a NULL object fails quietly.
 *  - Error state: builders, checkers, key sets and key items carry an error
 *    flag and a message of at most 255 characters. The first message since the
 *    last *_error_clear() stays; read it with the family's *_error_msg(). Each
 *    verification clears its checker's error first, so after it the message is
 *    that verification's own. A key set's error (jwks_error) means the document
 *    could not be read or memory ran out; a bad key in a readable document
 *    sets only its item's error (jwks_item_error), never the set's.
 *  - Ownership: every buffer or string the library returns to you comes from
 *    jwt_malloc() and is freed with __jwt_freemem(). Texts and JSON values read
 *    out of objects are borrowed and live as long as their owner.
 *  - Keys: builders and checkers borrow key items; free a key set only after
 *    every object that uses its items.
 *  - Threads: no global locks. Use each object from one thread at a time (one
 *    builder or checker per thread); a key set that is not being loaded into
 *    or freed from may be shared by builders and checkers on many threads.
 *    Set allocation hooks and the crypto backend before sharing the library.
 *  - Language: C11 or later (jwt_value_t holds an anonymous union), or C++.
 */
#ifndef QUILLON_H
#define QUILLON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUILLON_BUILDING)
#define QUILLON_API __attribute__((visibility("default")))
#else
#define QUILLON_API
#endif

/* Enumerations hold any int a C caller passes; C++ is told so. */
#ifdef __cplusplus
#define QUILLON_ENUM_INT : int
#else
#define QUILLON_ENUM_INT
#endif

/* Results that decide trust must be looked at. */
#define QUILLON_MUST_CHECK __attribute__((warn_unused_result))

/* ------------------------------------------------------------------------ */
/* Types                                                                     */
/* ------------------------------------------------------------------------ */

/* A JSON value of the JSON layer (reference counted). */
typedef struct json_t jwt_json_t;

/* The short-lived token object handed to callbacks. */
typedef struct jwt jwt_t;

/* Builder and checker: two roles of one record. */
typedef struct jwt_builder jwt_builder_t;
typedef struct jwt_checker jwt_checker_t;

/* One signature entry of a builder's or checker's signature list. */
typedef struct jwt_signature jwt_signature_t;

/* A key set and one key in it. */
typedef struct jwks jwks_t;
typedef struct jwk_item jwk_item_t;

/* JWE builder, checker and recipient. */
typedef struct jwe_builder jwe_builder_t;
typedef struct jwe_checker jwe_checker_t;
typedef struct jwe_recipient jwe_recipient_t;

/* JWS algorithms. Values 15 to 17 are reserved identifiers without a name. */
typedef enum QUILLON_ENUM_INT {
    JWT_ALG_NONE = 0,
    JWT_ALG_HS256 = 1,
    JWT_ALG_HS384 = 2,
    JWT_ALG_HS512 = 3,
    JWT_ALG_RS256 = 4,
    JWT_ALG_RS384 = 5,
    JWT_ALG_RS512 = 6,
    JWT_ALG_ES256 = 7,
    JWT_ALG_ES384 = 8,
    JWT_ALG_ES512 = 9,
    JWT_ALG_PS256 = 10,
    JWT_ALG_PS384 = 11,
    JWT_ALG_PS512 = 12,
    JWT_ALG_ES256K = 13,
    JWT_ALG_EDDSA = 14,
    JWT_ALG_INVAL = 18
} jwt_alg_t;

/* Registered claims: automatic claims of the builder, switches of the checker
 * and failure bits of claim validation. */
typedef enum QUILLON_ENUM_INT {
    JWT_CLAIM_ISS = 1,
    JWT_CLAIM_SUB = 2,
    JWT_CLAIM_AUD = 4,
    JWT_CLAIM_EXP = 8,
    JWT_CLAIM_NBF = 16,
    JWT_CLAIM_IAT = 32,
    JWT_CLAIM_JTI = 64
} jwt_claims_t;

/* Serializations of jwt_builder_set_format(). */
enum QUILLON_ENUM_INT {
    JWT_FORMAT_COMPACT = 0,
    JWT_FORMAT_FLATTENED = 1,
    JWT_FORMAT_GENERAL = 2
};

/* How many signatures of a JSON-serialized token must verify. */
typedef enum QUILLON_ENUM_INT {
    JWT_SIG_POLICY_ANY = 0,
    JWT_SIG_POLICY_ALL = 1
} jwt_sig_policy_t;

/* Typed claim and header access. */
typedef enum QUILLON_ENUM_INT {
    JWT_VALUE_NONE = 0,
    JWT_VALUE_INT = 1,
    JWT_VALUE_STR = 2,
    JWT_VALUE_BOOL = 3,
    JWT_VALUE_JSON = 4
} jwt_value_type_t;

typedef enum QUILLON_ENUM_INT {
    JWT_VALUE_ERR_NONE = 0,
    JWT_VALUE_ERR_EXIST = 1,
    JWT_VALUE_ERR_NOEXIST = 2,
    JWT_VALUE_ERR_TYPE = 3,
    JWT_VALUE_ERR_INVALID = 4
} jwt_value_error_t;

/* A value record: zero it before use (memset, or = {0}), then fill in type,
 * name and, to set, the value. */
typedef struct {
    jwt_value_type_t type;
    const char *name; /* NULL or "" means the whole object where allowed */
    union {
        int64_t int_val;
        const char *str_val;
        int bool_val;
        char *json_val;
    };
    int replace;             /* set: overwrite an existing member (else _ERR_EXIST) */
    int pretty;              /* JSON get: indented text instead of compact */
    jwt_value_error_t error; /* outcome of the last get or set on this record */
} jwt_value_t;

/* The key choice handed to builder and checker callbacks, which may change
 * key and alg. */
typedef struct {
    const jwk_item_t *key;
    jwt_alg_t alg;
    void *ctx;
} jwt_config_t;

/* Claims callback (builder) and verify callback (checker): 0 to go on. */
typedef int (*jwt_callback_t)(jwt_t *token, jwt_config_t *config);
/* "jti" generator: a new string from jwt_malloc(), or NULL. */
typedef char *(*jwt_jti_gen_cb_t)(jwt_t *token, jwt_config_t *config);
/* "jti" judge: 0 to accept the token's "jti". */
typedef int (*jwt_jti_check_cb_t)(jwt_t *token, jwt_config_t *config, const char *jti);

/* JSON layer: serialization flags (low five bits: indentation) and parse
 * flags. */
#define JWT_JSON_COMPACT 32
#define JWT_JSON_SORT_KEYS 128
#define JWT_JSON_REJECT_DUPLICATES 1
#define JWT_JSON_DECODE_ANY 8

/* Parse-error record, filled only when a parse fails. */
typedef struct {
    char text[160];
    char source[80];
    int line;
    int column;
    long position;
} jwt_json_error_t;

/* Key types, uses, operations and backend numbers of key items. */
typedef enum QUILLON_ENUM_INT {
    JWK_KTY_NONE = 0,
    JWK_KTY_EC = 1,
    JWK_KTY_RSA = 2,
    JWK_KTY_OKP = 3,
    JWK_KTY_OCT = 4
} jwk_kty_t;

typedef enum QUILLON_ENUM_INT {
    JWK_USE_NONE = 0,
    JWK_USE_SIG = 1,
    JWK_USE_ENC = 2
} jwk_use_t;

typedef enum QUILLON_ENUM_INT {
    JWK_OP_NONE = 0x00,
    JWK_OP_SIGN = 0x01,
    JWK_OP_VERIFY = 0x02,
    JWK_OP_ENCRYPT = 0x04,
    JWK_OP_DECRYPT = 0x08,
    JWK_OP_WRAP_KEY = 0x10,
    JWK_OP_UNWRAP_KEY = 0x20,
    JWK_OP_DERIVE_KEY = 0x40,
    JWK_OP_DERIVE_BITS = 0x80
} jwk_key_op_t;

enum QUILLON_ENUM_INT {
    JWK_PROVIDER_NONE = 0,
    JWK_PROVIDER_OPENSSL = 1,
    JWK_PROVIDER_RAW = 4
};

/* Flags of key import and generation. */
#define JWK_IMPORT_KID 0x1
#define JWK_IMPORT_HMAC 0x2

/* Digest of RFC 7638 thumbprints. */
typedef enum QUILLON_ENUM_INT {
    JWK_THUMBPRINT_SHA256 = 0,
    JWK_THUMBPRINT_SHA384 = 1,
    JWK_THUMBPRINT_SHA512 = 2
} jwk_thumbprint_hash_t;

/* JWE key management and content encryption algorithms. */
typedef enum QUILLON_ENUM_INT {
    JWE_ALG_NONE = 0,
    JWE_ALG_DIR = 1,
    JWE_ALG_A128KW = 2,
    JWE_ALG_A192KW = 3,
    JWE_ALG_A256KW = 4,
    JWE_ALG_RSA_OAEP = 5,
    JWE_ALG_RSA_OAEP_256 = 6,
    JWE_ALG_ECDH_ES = 7,
    JWE_ALG_ECDH_ES_A128KW = 8,
    JWE_ALG_ECDH_ES_A192KW = 9,
    JWE_ALG_ECDH_ES_A256KW = 10,
    JWE_ALG_A128GCMKW = 11,
    JWE_ALG_A192GCMKW = 12,
    JWE_ALG_A256GCMKW = 13,
    JWE_ALG_PBES2_HS256_A128KW = 14,
    JWE_ALG_PBES2_HS384_A192KW = 15,
    JWE_ALG_PBES2_HS512_A256KW = 16,
    JWE_ALG_INVAL = 17
} jwe_alg_t;

typedef enum QUILLON_ENUM_INT {
    JWE_ENC_NONE = 0,
    JWE_ENC_A128GCM = 1,
    JWE_ENC_A192GCM = 2,
    JWE_ENC_A256GCM = 3,
    JWE_ENC_A128CBC_HS256 = 4,
    JWE_ENC_A192CBC_HS384 = 5,
    JWE_ENC_A256CBC_HS512 = 6,
    JWE_ENC_INVAL = 7
} jwe_enc_t;

typedef enum QUILLON_ENUM_INT {
    JWE_FORMAT_COMPACT = 0,
    JWE_FORMAT_FLATTENED = 1,
    JWE_FORMAT_GENERAL = 2
} jwe_format_t;

/* ------------------------------------------------------------------------ */
/* Allocation hooks                                                          */
/* ------------------------------------------------------------------------ */

typedef void *(*jwt_malloc_t)(size_t);
typedef void (*jwt_free_t)(void *);

/* jwt_malloc: allocates through the malloc hook (malloc when unset). */
QUILLON_API void *jwt_malloc(size_t size);
/* __jwt_freemem: frees a buffer the library returned, through the free hook. */
QUILLON_API void __jwt_freemem(void *ptr);
/* jwt_set_alloc: installs both hooks (NULL restores the system's) for the
 * library and its JSON values; call it before anything else. Returns 0. */
QUILLON_API int jwt_set_alloc(jwt_malloc_t pmalloc, jwt_free_t pfree);
/* jwt_get_alloc: writes the current hooks (NULL when unset) to non-NULL outs. */
QUILLON_API void jwt_get_alloc(jwt_malloc_t *pmalloc, jwt_free_t *pfree);

/* ------------------------------------------------------------------------ */
/* JSON layer (over jansson). Gets return borrowed values; sets and appends   */
/* take over the value's reference, also when they fail.                     */
/* ------------------------------------------------------------------------ */

typedef int (*jwt_json_foreach_cb_t)(const char *name, jwt_json_t *value, void *ctx);

/* jwt_json_set_alloc: the allocation functions of every JSON value. */
QUILLON_API void jwt_json_set_alloc(jwt_malloc_t pmalloc, jwt_free_t pfree);
/* jwt_json_create: a new empty object. */
QUILLON_API jwt_json_t *jwt_json_create(void);
/* jwt_json_create_arr: a new empty array. */
QUILLON_API jwt_json_t *jwt_json_create_arr(void);
/* jwt_json_create_str: a string value, NULL unless the text is valid UTF-8. */
QUILLON_API jwt_json_t *jwt_json_create_str(const char *text);
/* jwt_json_create_int: an integer value. */
QUILLON_API jwt_json_t *jwt_json_create_int(int64_t value);
/* jwt_json_create_bool: the shared true (non-zero) or false. */
QUILLON_API jwt_json_t *jwt_json_create_bool(int value);
/* jwt_json_obj_get: the member |name| of |obj| (borrowed), or NULL. */
QUILLON_API jwt_json_t *jwt_json_obj_get(const jwt_json_t *obj, const char *name);
/* jwt_json_obj_set: sets member |name|, taking over |value|. */
QUILLON_API int jwt_json_obj_set(jwt_json_t *obj, const char *name, jwt_json_t *value);
/* jwt_json_obj_del: removes member |name|. */
QUILLON_API int jwt_json_obj_del(jwt_json_t *obj, const char *name);
/* jwt_json_obj_clear: removes every member. */
QUILLON_API int jwt_json_obj_clear(jwt_json_t *obj);
/* jwt_json_obj_merge: every member of |source| replaces or joins |target|'s. */
QUILLON_API int jwt_json_obj_merge(jwt_json_t *target, jwt_json_t *source);
/* jwt_json_obj_merge_new: adds only the members missing in |target|. */
QUILLON_API int jwt_json_obj_merge_new(jwt_json_t *target, jwt_json_t *source);
/* jwt_json_obj_foreach: calls |cb| per member; returns its first non-zero
 * result, else 0. The object must not change during the walk. */
QUILLON_API int jwt_json_obj_foreach(jwt_json_t *obj, jwt_json_foreach_cb_t cb, void *ctx);
/* jwt_json_arr_size: element count, 0 for a non-array. */
QUILLON_API size_t jwt_json_arr_size(const jwt_json_t *arr);
/* jwt_json_arr_get: element |index| (borrowed), or NULL. */
QUILLON_API jwt_json_t *jwt_json_arr_get(const jwt_json_t *arr, size_t index);
/* jwt_json_arr_append: appends |value|, taking it over. */
QUILLON_API int jwt_json_arr_append(jwt_json_t *arr, jwt_json_t *value);
/* jwt_json_is_*: 1 when the value is non-NULL and of that type, else 0. */
QUILLON_API int jwt_json_is_object(const jwt_json_t *value);
QUILLON_API int jwt_json_is_array(const jwt_json_t *value);
QUILLON_API int jwt_json_is_string(const jwt_json_t *value);
QUILLON_API int jwt_json_is_int(const jwt_json_t *value);
QUILLON_API int jwt_json_is_bool(const jwt_json_t *value);
QUILLON_API int jwt_json_is_true(const jwt_json_t *value);
/* jwt_json_str_val: the UTF-8 text of a string (borrowed), NULL otherwise. */
QUILLON_API const char *jwt_json_str_val(const jwt_json_t *value);
/* jwt_json_int_val: the integer, 0 for a non-integer. */
QUILLON_API int64_t jwt_json_int_val(const jwt_json_t *value);
/* jwt_json_clone: an independent deep copy. */
QUILLON_API jwt_json_t *jwt_json_clone(const jwt_json_t *value);
/* jwt_json_serialize: new text (free with __jwt_freemem) of an object or
 * array; flags are JWT_JSON_COMPACT, JWT_JSON_SORT_KEYS and an indent. */
QUILLON_API char *jwt_json_serialize(const jwt_json_t *value, int flags);
/* jwt_json_parse*: parse with JWT_JSON_REJECT_DUPLICATES / _DECODE_ANY;
 * on failure NULL, and |error| (when given) is filled. */
QUILLON_API jwt_json_t *jwt_json_parse(const char *text, int flags, jwt_json_error_t *error);
QUILLON_API jwt_json_t *jwt_json_parse_buf(const char *buf, size_t len, int flags,
                                           jwt_json_error_t *error);
QUILLON_API jwt_json_t *jwt_json_parse_file(const char *path, int flags, jwt_json_error_t *error);
QUILLON_API jwt_json_t *jwt_json_parse_fp(FILE *fp, int flags, jwt_json_error_t *error);
/* jwt_json_release: drops one reference (NULL is ignored). */
QUILLON_API void jwt_json_release(jwt_json_t *value);
/* jwt_json_releasep: releases *|value| and sets it to NULL. */
QUILLON_API void jwt_json_releasep(jwt_json_t **value);

/* ------------------------------------------------------------------------ */
/* Crypto backend                                                            */
/* ------------------------------------------------------------------------ */

/* jwt_get_crypto_ops: name of the active backend ("openssl"). */
QUILLON_API const char *jwt_get_crypto_ops(void);
/* jwt_get_crypto_ops_t: provider number of the active backend. */
QUILLON_API int jwt_get_crypto_ops_t(void);
/* jwt_set_crypto_ops: selects a backend by exact name. */
QUILLON_API int jwt_set_crypto_ops(const char *name);
/* jwt_set_crypto_ops_t: selects a backend by provider number. */
QUILLON_API int jwt_set_crypto_ops_t(int provider);
/* jwt_crypto_ops_supports_jwk: 1 when the active backend processes JWKs. */
QUILLON_API int jwt_crypto_ops_supports_jwk(void);

/* ------------------------------------------------------------------------ */
/* Algorithm names                                                           */
/* ------------------------------------------------------------------------ */

/* jwt_alg_str: the constant "alg" text of |alg|, or NULL. */
QUILLON_API const char *jwt_alg_str(jwt_alg_t alg);
/* jwt_str_alg: the algorithm named exactly by |alg|, or JWT_ALG_INVAL. */
QUILLON_API jwt_alg_t jwt_str_alg(const char *alg);
/* jwe_alg_str: the constant "alg" text of a JWE key management algorithm,
 * NULL outside 1 to 16. */
QUILLON_API const char *jwe_alg_str(jwe_alg_t alg);
/* jwe_str_alg: the algorithm named exactly by |text|, or JWE_ALG_INVAL. */
QUILLON_API jwe_alg_t jwe_str_alg(const char *text);
/* jwe_enc_str: the constant "enc" text of a content encryption algorithm,
 * NULL outside 1 to 6. */
QUILLON_API const char *jwe_enc_str(jwe_enc_t enc);
/* jwe_str_enc: the algorithm named exactly by |text|, or JWE_ENC_INVAL. */
QUILLON_API jwe_enc_t jwe_str_enc(const char *text);

/* ------------------------------------------------------------------------ */
/* Claims and headers of a token (in callbacks) and of a builder's templates. */
/* Get and set return the jwt_value_error_t and also store it in |value|.     */
/* ------------------------------------------------------------------------ */

/* jwt_claim_get: reads a claim; JWT_VALUE_STR texts are borrowed, JSON
 * texts are new. */
QUILLON_API jwt_value_error_t jwt_claim_get(jwt_t *jwt, jwt_value_t *value);
/* jwt_claim_set: writes a claim (copied). */
QUILLON_API jwt_value_error_t jwt_claim_set(jwt_t *jwt, jwt_value_t *value);
/* jwt_claim_del: removes claim |name|, or every claim for NULL or "". */
QUILLON_API jwt_value_error_t jwt_claim_del(jwt_t *jwt, const char *name);
/* jwt_header_get, jwt_header_set, jwt_header_del: the same on the header. */
QUILLON_API jwt_value_error_t jwt_header_get(jwt_t *jwt, jwt_value_t *value);
QUILLON_API jwt_value_error_t jwt_header_set(jwt_t *jwt, jwt_value_t *value);
QUILLON_API jwt_value_error_t jwt_header_del(jwt_t *jwt, const char *name);
/* jwt_builder_claim_*, jwt_builder_header_*: the same on a builder's
 * claim and header templates. */
QUILLON_API jwt_value_error_t jwt_builder_claim_get(jwt_builder_t *builder, jwt_value_t *value);
QUILLON_API jwt_value_error_t jwt_builder_claim_set(jwt_builder_t *builder, jwt_value_t *value);
QUILLON_API jwt_value_error_t jwt_builder_claim_del(jwt_builder_t *builder, const char *name);
QUILLON_API jwt_value_error_t jwt_builder_header_get(jwt_builder_t *builder, jwt_value_t *value);
QUILLON_API jwt_value_error_t jwt_builder_header_set(jwt_builder_t *builder, jwt_value_t *value);
QUILLON_API jwt_value_error_t jwt_builder_header_del(jwt_builder_t *builder, const char *name);

/* ------------------------------------------------------------------------ */
/* Confirmation claims (RFC 7800) and OpenID-style token hashes. Returned    */
/* texts are new: free them with __jwt_freemem.                              */
/* ------------------------------------------------------------------------ */

/* jwt_builder_setcnf: sets the claim "cnf" to {name: value}, replacing an
 * earlier "cnf"; 0, or 1 (the builder's error is not set). */
QUILLON_API int jwt_builder_setcnf(jwt_builder_t *builder, const char *name, const char *value);
/* jwt_builder_setcnf_jkt: "cnf" {"jkt": the key's RFC 7638 SHA-256
 * thumbprint}; 1 when the item has none (an item in error). */
QUILLON_API int jwt_builder_setcnf_jkt(jwt_builder_t *builder, const jwk_item_t *item);
/* jwt_builder_setcnf_jwk: "cnf" {"jwk": the key's public JWK}, never its
 * private members; 1 for an item in error. */
QUILLON_API int jwt_builder_setcnf_jwk(jwt_builder_t *builder, const jwk_item_t *item);
/* jwt_get_cnf: a copy of the string member |name| of the token's "cnf"
 * claim, or NULL. */
QUILLON_API char *jwt_get_cnf(jwt_t *jwt, const char *name);
/* jwt_token_hash: base64url of the SHA-2 digest of |text| chosen by |hash|,
 * or NULL. */
QUILLON_API char *jwt_token_hash(const char *text, jwk_thumbprint_hash_t hash);
/* jwt_token_hash_half: base64url of the left half of the digest that |alg|
 * uses ("at_hash", "c_hash"); NULL for "none" and unknown values. */
QUILLON_API char *jwt_token_hash_half(const char *text, jwt_alg_t alg);

/* ------------------------------------------------------------------------ */
/* Builder                                                                   */
/* ------------------------------------------------------------------------ */

/* jwt_builder_new: a new builder ("iat" on, compact, unsigned), or NULL. */
QUILLON_API jwt_builder_t *jwt_builder_new(void);
/* jwt_builder_free: frees the builder (keys are not touched); NULL is ignored. */
QUILLON_API void jwt_builder_free(jwt_builder_t *builder);
/* jwt_builder_setkey: the primary signing algorithm and private key;
 * JWT_ALG_NONE with a key takes the key's own "alg". The key must fit the
 * algorithm (ES256/ES384/ES512/ES256K only on P-256/P-384/P-521/secp256k1,
 * EdDSA on Ed25519 or Ed448) and must not be an item in error. RSASSA-PSS
 * signs with a salt as long as the digest. */
QUILLON_API int jwt_builder_setkey(jwt_builder_t *builder, jwt_alg_t alg, const jwk_item_t *key);
/* jwt_builder_add_signature: one more signature (general JSON form); the
 * entry is the builder's. */
QUILLON_API jwt_signature_t *jwt_builder_add_signature(jwt_builder_t *builder, jwt_alg_t alg,
                                                       const jwk_item_t *key);
/* jwt_builder_error: 1 when the builder is NULL or in error. */
QUILLON_API int jwt_builder_error(const jwt_builder_t *builder);
/* jwt_builder_error_msg: the message (empty when none), NULL for NULL. */
QUILLON_API const char *jwt_builder_error_msg(const jwt_builder_t *builder);
/* jwt_builder_error_clear: clears flag and message. */
QUILLON_API void jwt_builder_error_clear(jwt_builder_t *builder);
/* jwt_builder_enable_iat: switches "iat"; returns the previous state, -1
 * for NULL. */
QUILLON_API int jwt_builder_enable_iat(jwt_builder_t *builder, int enable);
/* jwt_builder_time_offset: "exp" or "nbf" at now + |secs|; 0 or less
 * turns the claim off. */
QUILLON_API int jwt_builder_time_offset(jwt_builder_t *builder, jwt_claims_t claim, long secs);
/* jwt_builder_setcb: the claims callback run before signing. */
QUILLON_API int jwt_builder_setcb(jwt_builder_t *builder, jwt_callback_t cb, void *ctx);
/* jwt_builder_getctx: the claims callback's context. */
QUILLON_API void *jwt_builder_getctx(jwt_builder_t *builder);
/* jwt_builder_setjti: the "jti" generator. */
QUILLON_API int jwt_builder_setjti(jwt_builder_t *builder, jwt_jti_gen_cb_t cb, void *ctx);
/* jwt_builder_setcrit: lists header |name| in "crit". */
QUILLON_API int jwt_builder_setcrit(jwt_builder_t *builder, const char *name);
/* jwt_builder_settyp: the "typ" header, NULL removes it. */
QUILLON_API int jwt_builder_settyp(jwt_builder_t *builder, const char *typ);
/* jwt_builder_set_format: JWT_FORMAT_COMPACT, _FLATTENED or _GENERAL. */
QUILLON_API int jwt_builder_set_format(jwt_builder_t *builder, int format);
/* jwt_builder_setpayload: a raw payload (copied) instead of the claims;
 * NULL or 0 removes it. */
QUILLON_API int jwt_builder_setpayload(jwt_builder_t *builder, const void *data, size_t len);
/* jwt_builder_setb64: 0 writes the payload unencoded (RFC 7797). */
QUILLON_API int jwt_builder_setb64(jwt_builder_t *builder, int flag);
/* jwt_builder_set_detached: non-zero leaves the payload out of the token. */
QUILLON_API int jwt_builder_set_detached(jwt_builder_t *builder, int flag);
/* jwt_builder_generate: a new token text (free with __jwt_freemem), or NULL
 * with the builder's error set. */
QUILLON_API char *jwt_builder_generate(jwt_builder_t *builder);

/* ------------------------------------------------------------------------ */
/* Signature entries of a builder or a checker (|owner| is either)           */
/* ------------------------------------------------------------------------ */

/* jwt_signature_first: the first entry, or NULL. */
QUILLON_API jwt_signature_t *jwt_signature_first(void *owner);
/* jwt_signature_append: a new empty entry at the end, or NULL. */
QUILLON_API jwt_signature_t *jwt_signature_append(void *owner);
/* jwt_signature_first_or_add: the first entry, made when there is none. */
QUILLON_API jwt_signature_t *jwt_signature_first_or_add(void *owner);
/* jwt_signature_free: frees an entry its caller has unlinked. */
QUILLON_API void jwt_signature_free(jwt_signature_t *sig);
/* jwt_signature_add_protected_json: one protected member (JSON text) of this
 * signature; never "alg", never twice. */
QUILLON_API int jwt_signature_add_protected_json(jwt_signature_t *sig, const char *name,
                                                 const char *json);
/* jwt_signature_add_header_json: one unprotected member of this signature. */
QUILLON_API int jwt_signature_add_header_json(jwt_signature_t *sig, const char *name,
                                              const char *json);
/* jwt_header_params_overlap: 1 when a member name of |b| is also in |a|. */
QUILLON_API int jwt_header_params_overlap(jwt_json_t *a, jwt_json_t *b);

/* ------------------------------------------------------------------------ */
/* Checker                                                                   */
/* ------------------------------------------------------------------------ */

/* jwt_checker_new: a new checker ("exp" and "nbf" checked), or NULL. */
QUILLON_API jwt_checker_t *jwt_checker_new(void);
/* jwt_checker_free: frees the checker (borrowed key sets untouched). */
QUILLON_API void jwt_checker_free(jwt_checker_t *checker);
/* jwt_checker_error: 1 when the checker is NULL or in error. */
QUILLON_API int jwt_checker_error(const jwt_checker_t *checker);
/* jwt_checker_error_msg: the message (empty when none), NULL for NULL. */
QUILLON_API const char *jwt_checker_error_msg(const jwt_checker_t *checker);
/* jwt_checker_error_clear: clears flag and message. */
QUILLON_API void jwt_checker_error_clear(jwt_checker_t *checker);
/* jwt_checker_setkey: the verification key and expected algorithm, which
 * every signature of a compact or JSON token must use, as must the key's own
 * "alg" when it has one; JWT_ALG_NONE with a key takes the key's own "alg".
 * Refused: a key that does not fit the algorithm (its type, or the curve of
 * ECDSA and EdDSA) and an item in error. RSASSA-PSS signatures verify with
 * any salt length, as signers on OpenSSL's defaults make them. */
QUILLON_API QUILLON_MUST_CHECK int jwt_checker_setkey(jwt_checker_t *checker, jwt_alg_t alg,
                                                      const jwk_item_t *key);
/* jwt_checker_setkeyring: a key set for compact and JSON-serialized tokens
 * (replacing the key). A signature with a protected "kid" is tried with the
 * first item of that "kid" that fits its algorithm; one without "kid" with
 * every fitting item in set order, for at most 8 signatures of a JSON token.
 * An item fits when its type (and curve) suits the algorithm and its own
 * "alg", if any, is that algorithm; items in error are never used. The
 * verify callback may choose another key. A JSON token may carry at most 100
 * signatures. */
QUILLON_API QUILLON_MUST_CHECK int jwt_checker_setkeyring(jwt_checker_t *checker, jwks_t *keyring,
                                                          jwt_sig_policy_t policy);
/* jwt_checker_setalgs: allowed algorithms (copied); NULL or 0 allows all. */
QUILLON_API QUILLON_MUST_CHECK int jwt_checker_setalgs(jwt_checker_t *checker,
                                                       const jwt_alg_t *algs, size_t count);
/* jwt_checker_expect_typ: the "typ" every token must carry; NULL removes. */
QUILLON_API QUILLON_MUST_CHECK int jwt_checker_expect_typ(jwt_checker_t *checker, const char *typ);
/* jwt_checker_require: claims that must be present (copied). */
QUILLON_API QUILLON_MUST_CHECK int jwt_checker_require(jwt_checker_t *checker, const char **names,
                                                       unsigned int count);
/* jwt_checker_understands: a header name this application handles in "crit". */
QUILLON_API QUILLON_MUST_CHECK int jwt_checker_understands(jwt_checker_t *checker,
                                                           const char *name);
/* jwt_checker_enable_embedded_jwk: trusts a header "jwk" with this pinned
 * thumbprint. */
QUILLON_API QUILLON_MUST_CHECK int jwt_checker_enable_embedded_jwk(jwt_checker_t *checker,
                                                                   jwk_thumbprint_hash_t hash,
                                                                   const char *thumbprint);
/* jwt_checker_enable_embedded_jwk_keyring: trusts a header "jwk" whose
 * thumbprint is that of a key in |allowlist| (borrowed). */
QUILLON_API QUILLON_MUST_CHECK int
jwt_checker_enable_embedded_jwk_keyring(jwt_checker_t *checker, jwk_thumbprint_hash_t hash,
                                        jwks_t *allowlist);
/* jwt_checker_time_leeway: leeway for "exp" or "nbf"; negative turns the
 * check off. */
QUILLON_API int jwt_checker_time_leeway(jwt_checker_t *checker, jwt_claims_t claim, int64_t secs);
/* jwt_checker_claim_set: expected "iss", "sub" or "aud". */
QUILLON_API QUILLON_MUST_CHECK int jwt_checker_claim_set(jwt_checker_t *checker,
                                                         jwt_claims_t claim, const char *value);
/* jwt_checker_claim_get: the expected text (borrowed), or NULL. */
QUILLON_API const char *jwt_checker_claim_get(jwt_checker_t *checker, jwt_claims_t claim);
/* jwt_checker_claim_del: stops checking "iss", "sub" or "aud". */
QUILLON_API int jwt_checker_claim_del(jwt_checker_t *checker, jwt_claims_t claim);
/* jwt_checker_setcb: the verify callback; non-zero refuses a token. It runs
 * before the signature is checked: what it reads is not yet authenticated
 * (jwt_checker_verified_claims gives what was). */
QUILLON_API int jwt_checker_setcb(jwt_checker_t *checker, jwt_callback_t cb, void *ctx);
/* jwt_checker_getctx: the verify callback's context. */
QUILLON_API void *jwt_checker_getctx(jwt_checker_t *checker);
/* jwt_checker_setjti: the "jti" judge. */
QUILLON_API int jwt_checker_setjti(jwt_checker_t *checker, jwt_jti_check_cb_t cb, void *ctx);
/* jwt_checker_verify: 0 when |token| (compact or JSON) is accepted. A checker
 * with neither key nor key ring accepts unsecured ("alg": "none") compact
 * tokens. An unencoded ("b64": false) payload that opens with "{" must be a
 * JSON object, whose claims are checked; any other payload has no claims, so
 * every claim the checker expects or requires fails it. */
QUILLON_API QUILLON_MUST_CHECK int jwt_checker_verify(jwt_checker_t *checker, const char *token);
/* jwt_checker_verify_detached: the same with the payload given apart. */
QUILLON_API QUILLON_MUST_CHECK int jwt_checker_verify_detached(jwt_checker_t *checker,
                                                               const char *token,
                                                               const unsigned char *payload,
                                                               size_t payload_len);
/* jwt_checker_sig_count: signatures of the last token (compact: 1 when it
 * verified). */
QUILLON_API int jwt_checker_sig_count(const jwt_checker_t *checker);
/* jwt_checker_sig_verified: 1 when signature |index| verified. */
QUILLON_API int jwt_checker_sig_verified(const jwt_checker_t *checker, unsigned int index);
/* jwt_checker_sig_key: the key that verified signature |index|, or NULL. */
QUILLON_API const jwk_item_t *jwt_checker_sig_key(const jwt_checker_t *checker,
                                                  unsigned int index);
/* jwt_checker_verified_claims: the claims of the token the last verification
 * accepted (compact, detached or JSON), which unlike what the verify callback
 * reads passed every check of the checker, signature included, as new
 * compact JSON text with sorted members (free with __jwt_freemem).
 * NULL after a failed verification, before any, for an accepted token
 * without claims (a payload that is not a JSON object, such as an unencoded
 * one that is not JSON), or when memory runs out. */
QUILLON_API char *jwt_checker_verified_claims(jwt_checker_t *checker);
/* jwt_checker_verified_claim_get: jwt_claim_get on the same claims: a
 * JWT_VALUE_STR text is borrowed until the checker's next verification or
 * its free, a JWT_VALUE_JSON text is new. JWT_VALUE_ERR_INVALID when there
 * are no verified claims (see above). */
QUILLON_API QUILLON_MUST_CHECK jwt_value_error_t
jwt_checker_verified_claim_get(jwt_checker_t *checker, jwt_value_t *value);
/* jwt_checker_failed_claims: the jwt_claims_t bits of the claim checks that
 * failed in the last verification ("exp", "nbf", "iss", "sub", "aud", and
 * JWT_CLAIM_JTI for the "jti" judge), 0 when none did. A compact token's
 * claims are judged before its signature, so the bits may be set for a token
 * that is forged as well. A missing required claim has no bit: its message
 * names it. */
QUILLON_API int jwt_checker_failed_claims(const jwt_checker_t *checker);

/* ------------------------------------------------------------------------ */
/* Key sets: loading. Each returns the set (new for create), which carries    */
/* any error; NULL only for a NULL input or lack of memory.                  */
/* ------------------------------------------------------------------------ */

/* jwks_load: appends the keys of a JWK or JWK Set text to |set| (or a new one). */
QUILLON_API jwks_t *jwks_load(jwks_t *set, const char *text);
/* jwks_load_strn: the same for |len| bytes of text. */
QUILLON_API jwks_t *jwks_load_strn(jwks_t *set, const char *text, size_t len);
/* jwks_load_fromfile: the same from a file. */
QUILLON_API jwks_t *jwks_load_fromfile(jwks_t *set, const char *path);
/* jwks_load_fromfp: the same from an open stream, read to its end. */
QUILLON_API jwks_t *jwks_load_fromfp(jwks_t *set, FILE *fp);
/* jwks_create: a new set from text; NULL text gives an empty set. */
QUILLON_API jwks_t *jwks_create(const char *text);
/* jwks_create_strn, jwks_create_fromfile, jwks_create_fromfp: new sets. */
QUILLON_API jwks_t *jwks_create_strn(const char *text, size_t len);
QUILLON_API jwks_t *jwks_create_fromfile(const char *path);
QUILLON_API jwks_t *jwks_create_fromfp(FILE *fp);
/* URL loading is not available: these load nothing and return NULL (the
 * refresh returns |set| unchanged). */
QUILLON_API jwks_t *jwks_load_fromurl(jwks_t *set, const char *url, int verify);
QUILLON_API jwks_t *jwks_create_fromurl(const char *url, int verify);
QUILLON_API jwks_t *jwks_load_fromurl_cached(jwks_t *set, const char *url, int verify,
                                            const char *cache_path);
QUILLON_API jwks_t *jwks_refresh_fromurl(jwks_t *set, int force);

/* ------------------------------------------------------------------------ */
/* Key sets: import, generation and export. Import and generation append to  */
/* |set| (or a new one) and return it with any error, like loading.          */
/* ------------------------------------------------------------------------ */

/* jwks_load_fromkey: appends the key of |len| bytes of PEM or DER (public or
 * private RSA, RSA-PSS, EC, Ed25519, Ed448, X25519, X448); with
 * JWK_IMPORT_HMAC bytes that hold no key become an "oct" key, with
 * JWK_IMPORT_KID keys get their thumbprint as "kid". NULL for a NULL or
 * empty key. Encrypted keys and files of several keys are refused. */
QUILLON_API jwks_t *jwks_load_fromkey(jwks_t *set, const void *key, size_t len, int flags);
/* jwks_create_fromkey: the same into a new set. */
QUILLON_API jwks_t *jwks_create_fromkey(const void *key, size_t len, int flags);
/* jwks_load_fromkey_file: the same from a regular file; NULL when it cannot
 * be read whole or is empty. */
QUILLON_API jwks_t *jwks_load_fromkey_file(jwks_t *set, const char *path, int flags);
QUILLON_API jwks_t *jwks_create_fromkey_file(const char *path, int flags);
/* jwks_generate: appends a new key of type |kty|: |param| is the size in
 * bits ("oct": at least 112, a multiple of 8; RSA: 2048 to 16384) or the
 * curve ("P-256", "Ed25519", "X25519", ...; NULL for the default or the
 * curve of |alg|); |alg| (0 for none) becomes the key's "alg". */
QUILLON_API jwks_t *jwks_generate(jwks_t *set, jwk_kty_t kty, const char *param, jwt_alg_t alg,
                                  int flags);
QUILLON_API jwks_t *jwks_create_generate(jwk_kty_t kty, const char *param, jwt_alg_t alg,
                                         int flags);
/* jwks_item_export: the item's JWK as JSON text, without its private
 * members unless |with_private|; NULL on failure. */
QUILLON_API char *jwks_item_export(const jwk_item_t *item, int with_private);
/* jwks_export: the set as a JWK Set text {"keys": [...]}, items in error
 * included; NULL on failure. */
QUILLON_API char *jwks_export(const jwks_t *set, int with_private);

/* ------------------------------------------------------------------------ */
/* Key sets and items                                                        */
/* ------------------------------------------------------------------------ */

/* jwks_error: 1 when |set| is NULL or has a set-level error; keys in error
 * are counted by jwks_error_any. */
QUILLON_API int jwks_error(const jwks_t *set);
/* jwks_error_any: the set's flag plus the number of items in error; 1 for NULL. */
QUILLON_API int jwks_error_any(const jwks_t *set);
/* jwks_error_msg: the set-level message (maybe empty), NULL for NULL. */
QUILLON_API const char *jwks_error_msg(const jwks_t *set);
/* jwks_error_clear: clears the set-level error (items keep theirs). */
QUILLON_API void jwks_error_clear(jwks_t *set);
/* jwks_item_get: the item at |index|, or NULL. */
QUILLON_API const jwk_item_t *jwks_item_get(const jwks_t *set, size_t index);
/* jwks_item_count: the number of items (|set| must not be NULL). */
QUILLON_API size_t jwks_item_count(const jwks_t *set);
/* jwks_find_bykid: the first item whose "kid" is |kid|, or NULL. */
QUILLON_API const jwk_item_t *jwks_find_bykid(const jwks_t *set, const char *kid);
/* jwks_item_free: frees the item at |index|; 1 when one was freed. */
QUILLON_API int jwks_item_free(jwks_t *set, size_t index);
/* jwks_item_free_all: frees every item; returns how many. */
QUILLON_API int jwks_item_free_all(jwks_t *set);
/* jwks_item_free_bad: frees the items in error; returns how many. */
QUILLON_API int jwks_item_free_bad(jwks_t *set);
/* jwks_free: frees the set and its items; NULL is ignored. */
QUILLON_API void jwks_free(jwks_t *set);

/* Item accessors (|item| must not be NULL); texts belong to the item. */
QUILLON_API int jwks_item_is_private(const jwk_item_t *item);
QUILLON_API int jwks_item_error(const jwk_item_t *item);
QUILLON_API const char *jwks_item_error_msg(const jwk_item_t *item);
/* jwks_item_curve: the "crv" text, NULL when none. */
QUILLON_API const char *jwks_item_curve(const jwk_item_t *item);
QUILLON_API const char *jwks_item_kid(const jwk_item_t *item);
QUILLON_API jwt_alg_t jwks_item_alg(const jwk_item_t *item);
QUILLON_API jwk_kty_t jwks_item_kty(const jwk_item_t *item);
QUILLON_API jwk_use_t jwks_item_use(const jwk_item_t *item);
QUILLON_API unsigned int jwks_item_key_ops(const jwk_item_t *item);
/* jwks_item_pem: the PEM text of an RSA, EC or OKP key, NULL when none. */
QUILLON_API const char *jwks_item_pem(const jwk_item_t *item);
QUILLON_API size_t jwks_item_key_bits(const jwk_item_t *item);
QUILLON_API size_t jwks_item_x5c_count(const jwk_item_t *item);
/* jwks_item_x5c: the DER bytes of certificate |index| and their length. */
QUILLON_API const unsigned char *jwks_item_x5c(const jwk_item_t *item, size_t index,
                                               size_t *len);
QUILLON_API const char *jwks_item_x5t(const jwk_item_t *item);
QUILLON_API const char *jwks_item_x5t_s256(const jwk_item_t *item);
/* jwks_item_key_oct: the raw bytes of an "oct" key; 1 for other keys. */
QUILLON_API int jwks_item_key_oct(const jwk_item_t *item, const unsigned char **bytes,
                                  size_t *len);

/* ------------------------------------------------------------------------ */
/* Thumbprints (RFC 7638, RFC 9278). Texts are new: free with __jwt_freemem. */
/* ------------------------------------------------------------------------ */

/* jwt_jwk_thumbprint: the thumbprint of a JWK object with |bits| 256/384/512. */
QUILLON_API char *jwt_jwk_thumbprint(const jwt_json_t *jwk, jwk_kty_t kty, int bits);
/* jwks_item_thumbprint: the item's thumbprint, NULL for a bad item. */
QUILLON_API char *jwks_item_thumbprint(const jwk_item_t *item, jwk_thumbprint_hash_t hash);
/* jwks_item_thumbprint_uri: "urn:ietf:params:oauth:jwk-thumbprint:<hash>:<tp>". */
QUILLON_API char *jwks_item_thumbprint_uri(const jwk_item_t *item, jwk_thumbprint_hash_t hash);
/* jwks_find_bythumbprint: the first item with this thumbprint, or NULL. */
QUILLON_API const jwk_item_t *jwks_find_bythumbprint(const jwks_t *set,
                                                     jwk_thumbprint_hash_t hash,
                                                     const char *thumbprint);
/* jwks_find_bythumbprint_uri: the same from a thumbprint URI. */
QUILLON_API const jwk_item_t *jwks_find_bythumbprint_uri(const jwks_t *set, const char *uri);

/* ------------------------------------------------------------------------ */
/* JWE builder. Recipients belong to their builder; keys are borrowed. The   */
/* first recipient is the one jwe_builder_setkey() and _set_partyinfo() set. */
/* ------------------------------------------------------------------------ */

/* jwe_builder_new: a new builder (compact, no recipient), or NULL. */
QUILLON_API jwe_builder_t *jwe_builder_new(void);
/* jwe_builder_free: frees the builder with its recipients; wipes the AAD. */
QUILLON_API void jwe_builder_free(jwe_builder_t *builder);
/* jwe_builder_error: 1 when the builder is NULL or in error. */
QUILLON_API int jwe_builder_error(const jwe_builder_t *builder);
/* jwe_builder_error_msg: the first message since the last clear (empty when
 * none), NULL for NULL. Success never clears it. */
QUILLON_API const char *jwe_builder_error_msg(const jwe_builder_t *builder);
/* jwe_builder_error_clear: clears flag and message. */
QUILLON_API void jwe_builder_error_clear(jwe_builder_t *builder);
/* jwe_builder_setkey: the content encryption |enc| and the first recipient's
 * key management |alg| and key (public, or the secret of "oct" keys). A key
 * whose own "alg" names another algorithm is refused; an EC key may carry
 * the signing algorithm of its curve (as imported keys do). */
QUILLON_API int jwe_builder_setkey(jwe_builder_t *builder, jwe_alg_t alg, jwe_enc_t enc,
                                   const jwk_item_t *key);
/* jwe_builder_add_recipient: one more recipient (owned by the builder), or
 * NULL. A second recipient switches to JWE_FORMAT_GENERAL; "dir" and
 * "ECDH-ES" serve one recipient alone. */
QUILLON_API jwe_recipient_t *jwe_builder_add_recipient(jwe_builder_t *builder, jwe_alg_t alg,
                                                       const jwk_item_t *key);
/* jwe_builder_set_partyinfo: "apu" and "apv" bytes (copied, either may be
 * NULL) of the first recipient, used by ECDH-ES; NULLs clear them. */
QUILLON_API int jwe_builder_set_partyinfo(jwe_builder_t *builder, const void *apu, size_t apu_len,
                                          const void *apv, size_t apv_len);
/* jwe_recipient_set_partyinfo: the same for any recipient. */
QUILLON_API int jwe_recipient_set_partyinfo(jwe_recipient_t *recipient, const void *apu,
                                            size_t apu_len, const void *apv, size_t apv_len);
/* jwe_recipient_add_header_json: one member (JSON text) of the recipient's
 * own unprotected header, written in the JSON serializations; never one the
 * builder writes itself ("alg", "enc", "epk", "apu", "apv", "iv", "tag",
 * "p2s", "p2c"), never twice. */
QUILLON_API int jwe_recipient_add_header_json(jwe_recipient_t *recipient, const char *name,
                                              const char *json_value);
/* jwe_builder_add_protected_json: one protected member (JSON text), under
 * the same rules. */
QUILLON_API int jwe_builder_add_protected_json(jwe_builder_t *builder, const char *name,
                                               const char *json_value);
/* jwe_builder_add_unprotected_json: one shared unprotected member (JSON
 * forms only; "crit" and "zip" belong in the protected header). */
QUILLON_API int jwe_builder_add_unprotected_json(jwe_builder_t *builder, const char *name,
                                                 const char *json_value);
/* jwe_builder_set_format: JWE_FORMAT_COMPACT, _FLATTENED or _GENERAL. */
QUILLON_API int jwe_builder_set_format(jwe_builder_t *builder, jwe_format_t format);
/* jwe_builder_set_aad: additional authenticated data (copied) for the JSON
 * forms; NULL or 0 removes it. */
QUILLON_API int jwe_builder_set_aad(jwe_builder_t *builder, const void *aad, size_t len);
/* jwe_builder_setpbes2: the PBES2 iteration count ("p2c"); 0 for the
 * library's own, which is also the most a checker accepts (100000). */
QUILLON_API int jwe_builder_setpbes2(jwe_builder_t *builder, int count);
/* jwe_builder_generate: a new token text (free with __jwt_freemem) holding
 * |len| bytes of |plaintext| (NULL when |len| is 0), or NULL with the
 * builder's error set. Each call makes a fresh CEK and IV. */
QUILLON_API char *jwe_builder_generate(jwe_builder_t *builder, const void *plaintext, size_t len);

/* ------------------------------------------------------------------------ */
/* JWE checker. It decrypts with one key, and only tokens of the "alg" and    */
/* "enc" it was given.                                                       */
/* ------------------------------------------------------------------------ */

/* jwe_checker_new: a new checker, or NULL. */
QUILLON_API jwe_checker_t *jwe_checker_new(void);
/* jwe_checker_free: frees the checker; wipes the AAD it holds. */
QUILLON_API void jwe_checker_free(jwe_checker_t *checker);
/* jwe_checker_error: 1 when the checker is NULL or in error. */
QUILLON_API int jwe_checker_error(const jwe_checker_t *checker);
/* jwe_checker_error_msg: the first message since the last clear (empty when
 * none), NULL for NULL. A successful decryption does not clear it. */
QUILLON_API const char *jwe_checker_error_msg(const jwe_checker_t *checker);
/* jwe_checker_error_clear: clears flag and message. */
QUILLON_API void jwe_checker_error_clear(jwe_checker_t *checker);
/* jwe_checker_setkey: the only key management |alg| and content encryption
 * |enc| accepted, and the private (or "oct") key that decrypts. */
QUILLON_API QUILLON_MUST_CHECK int jwe_checker_setkey(jwe_checker_t *checker, jwe_alg_t alg,
                                                      jwe_enc_t enc, const jwk_item_t *key);
/* jwe_checker_decrypt: the plaintext of a compact token, followed by a NUL
 * (free with __jwt_freemem), its length in |*len| when |len| is given; NULL
 * with the checker's error set. A wrong key and a damaged token fail alike,
 * with "JWE authentication/decryption failed". "zip" is refused. */
QUILLON_API QUILLON_MUST_CHECK char *jwe_checker_decrypt(jwe_checker_t *checker, const char *token,
                                                         size_t *len);
/* jwe_checker_decrypt_all: the same for a compact, flattened or general
 * token. In a general token the first recipient whose "alg" is the
 * checker's is the one decrypted. */
QUILLON_API QUILLON_MUST_CHECK char *jwe_checker_decrypt_all(jwe_checker_t *checker,
                                                             const char *token, size_t *len);
/* jwe_checker_get_aad: the "aad" of the last JSON token that decrypted
 * (borrowed, valid until the next decryption), its length in |*len|; NULL
 * when it had none. */
QUILLON_API const unsigned char *jwe_checker_get_aad(const jwe_checker_t *checker, size_t *len);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_H */
