// jwt-private.h: the records the library's units share, their owning-pointer
// helpers, and the crypto-operations table. Nothing else belongs here.
#ifndef QUILLON_JWT_PRIVATE_H
#define QUILLON_JWT_PRIVATE_H

#include <quillon.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>


// ---------------------------------------------------------------------------
// Intrusive circular lists. A list head is the sentinel; entries begin with
// their links, so a head or an entry can be reached from a link pointer.
// ---------------------------------------------------------------------------

struct jwt_list {
    jwt_list *next;
    jwt_list *prev;
};

namespace quillon {

inline void list_init(jwt_list *head) {
    head->next = head;
    head->prev = head;
}

inline bool list_empty(const jwt_list *head) { return head->next == head; }

inline void list_append(jwt_list *head, jwt_list *node) {
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

inline void list_unlink(jwt_list *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = nullptr;
    node->prev = nullptr;
}

// A new zero-filled entry of type T (whose first member is its link) at the
// end of |head|, with |count| raised; null when memory runs out.
template <class T> T *list_append_new(jwt_list *head, int *count) {
    auto *entry = static_cast<T *>(jwt_malloc(sizeof(T)));
    if (!entry) {
        return nullptr;
    }
    std::memset(static_cast<void *>(entry), 0, sizeof(T));
    list_append(head, reinterpret_cast<jwt_list *>(entry));
    ++*count;
    return entry;
}

// Unlinks every entry of type T and hands it to |free_entry|; |count|
// becomes 0.
template <class T> void list_free_all(jwt_list *head, int *count, void (*free_entry)(T *)) {
    while (!list_empty(head)) {
        jwt_list *node = head->next;
        list_unlink(node);
        free_entry(reinterpret_cast<T *>(node));
    }
    *count = 0;
}

// Walks the entries of type T (whose first member is a jwt_list) of a list.
template <class T> struct ListRange {
    const jwt_list *head;
    struct Iter {
        const jwt_list *at;
        T *operator*() const { return reinterpret_cast<T *>(const_cast<jwt_list *>(at)); }
        Iter &operator++() {
            at = at->next;
            return *this;
        }
        bool operator!=(const Iter &o) const { return at != o.at; }
    };
    Iter begin() const { return {head->next}; }
    Iter end() const { return {head}; }
};
template <class T> ListRange<T> entries(const jwt_list *head) { return {head}; }

} // namespace quillon

// ---------------------------------------------------------------------------
// Key sets and key items
// ---------------------------------------------------------------------------

struct jwk_x5c_t {
    unsigned char *der;
    size_t der_len;
};

// URL-loading state; nothing in this library sets it.
struct jwks_url_cache_t {
    char *url;
    char *body;
};

// Sorted lookups of a large set, made on first use (jwks.cpp).
struct jwks_index_t;
// One index by "kid", one by thumbprint for each digest.
constexpr size_t kJwksIndexes = 4;

struct jwks {
    jwt_list link; // first item (next) and last item (prev); the set when empty
    int error;
    char error_msg[256];
    jwks_url_cache_t *url_cache;
    jwks_index_t *index[kJwksIndexes]; // null until made; dropped when items change
};

struct jwk_item {
    jwt_list link;
    char *pem;               // written on first request (jwks_item_pem), freed by the backend
    int provider;            // JWK_PROVIDER_*
    void *provider_data;     // EVP_PKEY for OpenSSL keys, raw bytes for "oct"
    size_t provider_data_len;
    int is_private;
    char curve[256];
    size_t bits;
    int error;
    char error_msg[256];
    jwk_kty_t kty;
    jwk_use_t use;
    unsigned int key_ops;
    jwt_alg_t alg;
    char *kid;
    jwk_x5c_t *x5c;
    size_t x5c_count;
    jwt_json_t *json; // deep copy of the JWK as read
    void *prepared;   // owned by the backend: contexts kept for reuse (for "oct" keys too)
};

// ---------------------------------------------------------------------------
// Token object, signature entries, builder and checker
// ---------------------------------------------------------------------------

namespace quillon {
class JsonView;
}

struct jwt {
    const jwk_item_t *key;
    // Built on first request (token_json) while a checker reads the token
    // from the views below; then these are what every reader sees.
    jwt_json_t *claims;
    jwt_json_t *headers;
    jwt_alg_t alg;
    int error;
    char error_msg[256];
    const unsigned char *payload;
    size_t payload_len;
    int b64;
    int detached;
    jwt_checker_t *checker;
    int claims_stand_in; // the payload is no JSON: |claims| is an empty object in its place
    // While a checker reads a compact token: the checked texts of its header
    // and claims, borrowed for that time (null otherwise).
    const quillon::JsonView *header_view;
    const quillon::JsonView *claims_view;
};

struct jwt_signature {
    jwt_list link;
    jwt_alg_t alg;
    const jwk_item_t *key;
    jwt_json_t *protected_; // "protected" is not a C++ identifier
    jwt_json_t *unprotected;
    char *protected_b64;
    char *signature_b64;
    int verified;
};

// The record behind both jwt_builder_t and jwt_checker_t: every field sits in
// the same place for both roles, each role using its own subset.
struct jwt_common {
    jwt_alg_t alg;
    const jwk_item_t *key;
    jwt_json_t *claims;  // builder: claim template; checker: expected iss/sub/aud
    jwt_json_t *headers; // builder: header template
    int flags;           // jwt_claims_t bits
    jwt_callback_t cb;
    void *cb_ctx;
    jwt_jti_gen_cb_t jti_gen_cb;     // builder
    jwt_jti_check_cb_t jti_check_cb; // checker
    void *jti_ctx;
    char **crit; // NULL-terminated owned names
    long exp_offset; // builder
    long nbf_offset; // builder
    int64_t exp_leeway; // checker
    int64_t nbf_leeway; // checker
    int format;         // builder: JWT_FORMAT_*
    jwt_list sigs;
    int sig_count;
    unsigned char *payload; // builder: owned raw payload
    size_t payload_len;
    int b64;
    int detached;
    jwks_t *keyring; // checker, borrowed
    jwt_sig_policy_t policy;
    int token_sig_count;
    char *expect_typ;
    jwt_alg_t *algs;
    size_t alg_count;
    char **required;
    size_t required_count;
    int embedded_jwk;
    jwk_thumbprint_hash_t thumbprint_hash;
    char *pinned_thumbprint;
    jwks_t *allowlist;     // borrowed
    jwks_t *embedded_jwks; // owned
    jwt_json_t *verified_claims; // checker: claims of the token last accepted, owned
    // checker: their text (0 bytes when none), while |verified_claims| is not
    // yet built from it, in a buffer of |verified_claims_room| bytes kept
    // from one token to the next
    unsigned char *verified_claims_text;
    size_t verified_claims_len;
    size_t verified_claims_room;
    int failed_claims;           // checker: jwt_claims_t bits of the last verification
    int error;
    char error_msg[256];
};

struct jwt_builder : jwt_common {};
struct jwt_checker : jwt_common {};

// ---------------------------------------------------------------------------
// JWE builder, checker and recipients
// ---------------------------------------------------------------------------

struct jwe_recipient {
    jwt_list link;
    jwe_alg_t alg;
    const jwk_item_t *key;
    char *apu;
    char *apv;
    jwt_json_t *header;
    unsigned char *encrypted_key;
    size_t encrypted_key_len;
};

// The recipient list that builder and checker share.
struct jwe_recipient_list {
    jwt_list recipients;
    int recipient_count;
};

struct jwe_builder {
    jwe_enc_t enc;
    jwt_json_t *protected_headers;
    jwt_json_t *unprotected_headers;
    jwe_recipient_list list;
    jwe_format_t format;
    int pbes2_count;
    unsigned char *aad;
    size_t aad_len;
    char *aad_b64;
    int error;
    char error_msg[256];
};

struct jwe_checker {
    jwe_enc_t enc;
    jwe_recipient_list list;
    unsigned char *aad;
    size_t aad_len;
    int error;
    char error_msg[256];
};

// ---------------------------------------------------------------------------
// Crypto-operations table
// ---------------------------------------------------------------------------

// Key members read out of a key file by the setforge slot.
struct jwk_key_param_t {
    const char *name;
    unsigned char *data; // from jwt_malloc, the caller's (it may be secret)
    size_t len;
};

struct jwk_key_params_t {
    int kty;
    int is_private;
    char crv[256];
    char alg[32];
    jwk_key_param_t params[8];
    int param_count;
};

namespace quillon {
// The setforge slot's failures: bytes that hold no key at all (import may
// take them as an HMAC secret), and key data that cannot be imported (an
// encrypted or truncated key, several keys or a certificate, bytes after
// the key, a key type without a JWK form), which must never become one.
constexpr int kSetforgeNoKey = 1;
constexpr int kSetforgeRefused = 2;
} // namespace quillon

// One backend's operations. Slots marked "may be null" are tested by callers.
struct jwt_crypto_ops_t {
    const char *name; // "openssl"
    int provider;     // JWK_PROVIDER_*
    // HMAC of the input with an "oct" key into a new buffer (no message).
    int (*sign_sha_hmac)(jwt_t *token, char **sig, unsigned int *sig_len, const char *input,
                         unsigned int input_len);
    // RSA, RSA-PSS, ECDSA (R||S) and EdDSA signature into a new buffer.
    int (*sign_sha_pem)(jwt_t *token, char **sig, unsigned int *sig_len, const char *input,
                        unsigned int input_len);
    // Verifies a raw signature; returns the token's error (0 = verified).
    int (*verify_sha_pem)(jwt_t *token, const char *input, unsigned int input_len,
                          const unsigned char *sig, int sig_len);
    int jwk_implemented; // slots 7 to 13 provided
    // JWK members to a key held by the item; failures flag the item.
    int (*process_eddsa)(jwt_json_t *jwk, jwk_item_t *item);
    int (*process_rsa)(jwt_json_t *jwk, jwk_item_t *item);
    int (*process_ec)(jwt_json_t *jwk, jwk_item_t *item);
    // The PEM text of a key item the process slots made (private when the
    // item is), in a new jwt_malloc buffer; null when it cannot be written.
    char *(*item_pem)(const jwk_item_t *item);
    // Releases what the process slots made for the item.
    void (*process_item_free)(jwk_item_t *item);
    // Key file bytes to JWK members: 0, kSetforgeNoKey or kSetforgeRefused
    // (may be null).
    int (*setforge)(const void *key, size_t len, jwk_key_params_t *params);
    // New key pair as PKCS#8 PEM (may be null).
    int (*generate_pem)(jwk_kty_t kty, const char *param, jwt_alg_t alg, char **pem,
                        size_t *pem_len);
    // One-shot SHA-256/384/512 into 64 bytes of room (may be null).
    int (*sha)(int bits, const void *data, size_t len, unsigned char *out, unsigned int *out_len);
    // PBKDF2 with HMAC-SHA-256/384/512.
    int (*pbkdf2)(int bits, const char *password, size_t password_len, const unsigned char *salt,
                  size_t salt_len, int iterations, unsigned char *out, size_t out_len);
    int jwe_implemented; // slots 17 to 28 provided
    // The decrypt slots' plaintext buffer has room for one byte more than
    // the ciphertext: the JWE checker ends the plaintext with a NUL there
    // and hands the buffer out as it is.
    int (*rng)(unsigned char *buf, size_t len);
    int (*encrypt_aes_gcm)(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                           const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                           size_t aad_len, const unsigned char *plaintext, size_t plaintext_len,
                           unsigned char **ciphertext, size_t *ciphertext_len, unsigned char **tag,
                           size_t *tag_len);
    int (*decrypt_aes_gcm)(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                           const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                           size_t aad_len, const unsigned char *ciphertext, size_t ciphertext_len,
                           const unsigned char *tag, size_t tag_len, unsigned char **plaintext,
                           size_t *plaintext_len);
    int (*encrypt_aes_cbc_hmac)(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                                const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                                size_t aad_len, const unsigned char *plaintext,
                                size_t plaintext_len, unsigned char **ciphertext,
                                size_t *ciphertext_len, unsigned char **tag, size_t *tag_len);
    int (*decrypt_aes_cbc_hmac)(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                                const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                                size_t aad_len, const unsigned char *ciphertext,
                                size_t ciphertext_len, const unsigned char *tag, size_t tag_len,
                                unsigned char **plaintext, size_t *plaintext_len);
    int (*wrap_aes_kw)(const jwk_item_t *kek, const unsigned char *cek, size_t cek_len,
                       unsigned char **out, size_t *out_len);
    int (*unwrap_aes_kw)(const jwk_item_t *kek, const unsigned char *wrapped, size_t wrapped_len,
                         unsigned char **out, size_t *out_len);
    int (*wrap_aes_kw_raw)(const unsigned char *kek, size_t kek_len, const unsigned char *cek,
                           size_t cek_len, unsigned char **out, size_t *out_len);
    int (*unwrap_aes_kw_raw)(const unsigned char *kek, size_t kek_len,
                             const unsigned char *wrapped, size_t wrapped_len,
                             unsigned char **out, size_t *out_len);
    int (*encrypt_cek_rsa)(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *cek,
                           size_t cek_len, unsigned char **out, size_t *out_len);
    int (*decrypt_cek_rsa)(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *encrypted,
                           size_t encrypted_len, unsigned char **out, size_t *out_len);
    int (*ecdh_derive)(jwe_alg_t alg, jwe_enc_t enc, const jwk_item_t *key, int generate,
                       jwt_json_t *header, unsigned char **key_out, size_t *key_len);
};

extern "C" {
extern const jwt_crypto_ops_t jwt_openssl_ops;
extern const jwt_crypto_ops_t *jwt_ops;

// The table that holds an item's key: the active one for provider 0 and 4,
// the OpenSSL one for provider 1, none otherwise.
const jwt_crypto_ops_t *jwt_item_ops(const jwk_item_t *item);

// ---------------------------------------------------------------------------
// OpenSSL backend slots (the functions behind jwt_openssl_ops)
// ---------------------------------------------------------------------------

int openssl_sign_sha_hmac(jwt_t *token, char **sig, unsigned int *sig_len, const char *input,
                          unsigned int input_len);
int openssl_sign_sha_pem(jwt_t *token, char **sig, unsigned int *sig_len, const char *input,
                         unsigned int input_len);
int openssl_verify_sha_pem(jwt_t *token, const char *input, unsigned int input_len,
                           const unsigned char *sig, int sig_len);
int openssl_sha(int bits, const void *data, size_t len, unsigned char *out, unsigned int *out_len);
int openssl_pbkdf2(int bits, const char *password, size_t password_len, const unsigned char *salt,
                   size_t salt_len, int iterations, unsigned char *out, size_t out_len);
int openssl_process_eddsa(jwt_json_t *jwk, jwk_item_t *item);
int openssl_process_rsa(jwt_json_t *jwk, jwk_item_t *item);
int openssl_process_ec(jwt_json_t *jwk, jwk_item_t *item);
char *openssl_item_pem(const jwk_item_t *item);
void openssl_process_item_free(jwk_item_t *item);
int openssl_setforge_params(const void *key, size_t len, jwk_key_params_t *params);
int openssl_generate_pem(jwk_kty_t kty, const char *param, jwt_alg_t alg, char **pem,
                         size_t *pem_len);
int openssl_rng(unsigned char *buf, size_t len);
int openssl_encrypt_aes_gcm(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                            const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                            size_t aad_len, const unsigned char *plaintext, size_t plaintext_len,
                            unsigned char **ciphertext, size_t *ciphertext_len,
                            unsigned char **tag, size_t *tag_len);
int openssl_decrypt_aes_gcm(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                            const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                            size_t aad_len, const unsigned char *ciphertext, size_t ciphertext_len,
                            const unsigned char *tag, size_t tag_len, unsigned char **plaintext,
                            size_t *plaintext_len);
int openssl_encrypt_aes_cbc_hmac(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                                 const unsigned char *iv, size_t iv_len,
                                 const unsigned char *aad, size_t aad_len,
                                 const unsigned char *plaintext, size_t plaintext_len,
                                 unsigned char **ciphertext, size_t *ciphertext_len,
                                 unsigned char **tag, size_t *tag_len);
int openssl_decrypt_aes_cbc_hmac(jwe_enc_t enc, const unsigned char *key, size_t key_len,
                                 const unsigned char *iv, size_t iv_len,
                                 const unsigned char *aad, size_t aad_len,
                                 const unsigned char *ciphertext, size_t ciphertext_len,
                                 const unsigned char *tag, size_t tag_len,
                                 unsigned char **plaintext, size_t *plaintext_len);
int openssl_wrap_aes_kw(const jwk_item_t *key, const unsigned char *cek, size_t cek_len,
                        unsigned char **out, size_t *out_len);
int openssl_unwrap_aes_kw(const jwk_item_t *key, const unsigned char *wrapped, size_t wrapped_len,
                          unsigned char **out, size_t *out_len);
int openssl_wrap_aes_kw_raw(const unsigned char *kek, size_t kek_len, const unsigned char *cek,
                            size_t cek_len, unsigned char **out, size_t *out_len);
int openssl_unwrap_aes_kw_raw(const unsigned char *kek, size_t kek_len,
                              const unsigned char *wrapped, size_t wrapped_len,
                              unsigned char **out, size_t *out_len);
int openssl_encrypt_cek_rsa(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *cek,
                            size_t cek_len, unsigned char **out, size_t *out_len);
int openssl_decrypt_cek_rsa(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *encrypted,
                            size_t encrypted_len, unsigned char **out, size_t *out_len);
int openssl_ecdh_derive(jwe_alg_t alg, jwe_enc_t enc, const jwk_item_t *key, int generate,
                        jwt_json_t *header, unsigned char **key_out, size_t *key_len);

// ---------------------------------------------------------------------------
// Token core
// ---------------------------------------------------------------------------

jwt_t *jwt_new(void);
// A token whose claims and headers are null, for callers that set both (an
// empty object made only to be replaced costs allocations on every token).
jwt_t *jwt_new_bare(void);
void jwt_free(jwt_t *jwt);
int jwt_sign(jwt_t *jwt, char **sig, unsigned int *sig_len, const char *input,
             unsigned int input_len);
jwt_t *jwt_verify_sig(jwt_t *jwt, const char *input, unsigned int input_len, const char *sig);
int jwt_base64uri_encode(char **out, const void *in, int len);
// The length of the base64url text of |len| bytes, and that text written into
// |out| (room for that length and a NUL); returns the length.
size_t jwt_base64uri_len(size_t len);
size_t jwt_base64uri_encode_to(char *out, const void *in, size_t len);
void *jwt_base64uri_decode(const char *in, int *out_len);
size_t base64_decode(const char *in, size_t len, unsigned char *out);
// Appends to |keys| the JWK of a PEM or DER key, or with JWK_IMPORT_HMAC of
// bytes that hold no key, an "oct" JWK of them; JWK_IMPORT_KID adds a "kid".
int jwt_setforge(const void *data, size_t len, int flags, jwt_json_t *keys);
// With JWK_IMPORT_KID in |flags|, sets "kid" to the JWK's SHA-256 thumbprint.
int jwt_gen_kid(jwt_json_t *jwk, int kty, int flags);

// A copy of |s| from jwt_malloc (null for null or lack of memory).
char *jwt_str_dup(const char *s);

// A new object holding the members of |object| themselves (not copies); for
// a token's claims, which are only ever changed member by member.
jwt_json_t *jwt_json_clone_members(const jwt_json_t *object);

// |value| itself, with one more reference to it (null for null).
jwt_json_t *jwt_json_hold(jwt_json_t *value);

// Members that a serialization writes over those of an object that is not to
// change (a builder's template): each the string |text|, or the integer
// |number| when |text| is null. Names are distinct.
struct jwt_json_member_t {
    const char *name;
    const char *text;
    int64_t number;
};
struct jwt_json_members_t {
    const jwt_json_member_t *at;
    size_t count;
};
// The text jwt_json_serialize gives for |value| with |extra| set on it (an
// object; they replace members of the same name), written into |room|
// (|room_len| bytes; may be null) when it fits there, else into a new buffer
// that the caller frees.
char *jwt_json_serialize_into(const jwt_json_t *value, jwt_json_members_t extra, int flags,
                              char *room, size_t room_len);

// The JSON layer's direct reader, which jwt_json_parse and jwt_json_parse_buf
// try first: the value jansson would parse from the |len| bytes of |text|,
// or null where it leaves the text to jansson (anything but plain objects,
// arrays, strings, integers and literals, and every error).
jwt_json_t *jwt_json_parse_direct(const char *text, size_t len, int flags);

// Overwrites the text of a string value with zeros, for a value that held a
// secret and is about to be released; other values are left alone.
void jwt_json_str_wipe(jwt_json_t *value);

// ---------------------------------------------------------------------------
// Claim and header workers
// ---------------------------------------------------------------------------

jwt_value_error_t __getter(jwt_json_t *object, jwt_value_t *value);
jwt_value_error_t __setter(jwt_json_t *object, jwt_value_t *value);
jwt_value_error_t __deleter(jwt_json_t *object, const char *name);

// ---------------------------------------------------------------------------
// Key sets
// ---------------------------------------------------------------------------

jwks_t *jwks_new(void);
// A key item made from |jwk|, which it holds as its own when |take| is set
// (the caller then drops its reference without wiping: the item wipes the
// key when it is freed) and as a copy otherwise.
jwk_item_t *jwk_process_one(jwks_t *set, jwt_json_t *jwk, bool take);
// Adds the keys of a document the caller has just read and releases
// without wiping: the items take its keys themselves, no copies.
jwks_t *jwks_process(jwks_t *set, jwt_json_t *document, const jwt_json_error_t *error);
// Adds copies of the keys in |array|, which the caller keeps.
jwks_t *jwks_process_array(jwks_t *set, jwt_json_t *array);
jwks_t *__jwks_load_strn(jwks_t *set, const char *text, size_t len, int allow_null_text);
// Sets member |name| of |object| to a string of |text|: 0, or 1.
int jwk_set_str(jwt_json_t *object, const char *name, const char *text);
// Deletes the private members of a |kty| key from a JWK, wiping them first.
void jwk_strip_private(jwt_json_t *jwk, jwk_kty_t kty);
// Releases a JWK, an array of JWKs or a JWK Set, first overwriting the text
// of every member that may hold private key material, whatever the key type.
void jwk_release_wiped(jwt_json_t *value);
// Adds |item| at the end of |set|; every change of a set's items goes through
// this or the freeing operations, which drop the set's indexes.
void jwks_append_item(jwks_t *set, jwk_item_t *item);
// The first item, in list order, whose "kid" is |kid| and that can verify
// with |alg| (any item for JWT_ALG_NONE); null when none.
const jwk_item_t *jwks_find_bykid_for(const jwks_t *set, const char *kid, jwt_alg_t alg);

// ---------------------------------------------------------------------------
// Encoding: compact and JSON serializations, "crit"
// ---------------------------------------------------------------------------

extern const char *const jwt_registered_headers[20];
// The last names of that table are the members JWE generation writes itself
// ("alg", "enc" and those of key management), which no caller may set.
constexpr size_t kJweWrittenHeaders = 9;
// The members a compact header gets over the token's own ("typ" unless
// there, then "alg"), into room for two; their number.
size_t jwt_head_members(const jwt_t *jwt, jwt_json_member_t *members);
int jwt_head_setup(jwt_t *jwt);
int jwt_apply_b64_header(jwt_t *jwt);
int jwt_build_payload_part(jwt_t *jwt, char **part, size_t *part_len);
char *jwt_encode_str(jwt_t *jwt);
// jwt_encode_str with |head_extra| and |claims_extra| written over the
// token's header and claims (which it leaves as they are).
char *jwt_encode_compact(jwt_t *jwt, jwt_json_members_t head_extra,
                         jwt_json_members_t claims_extra);
int jwt_write_crit(jwt_t *token, char **names);
int jwt_validate_crit(jwt_t *token, jwt_json_t *crit);
char *jwt_encode_json(jwt_t *token, jwt_common *owner);
// Unlinks and frees every signature entry of a builder or checker.
void jwt_signature_free_all(jwt_common *owner);

// ---------------------------------------------------------------------------
// Verification: parsing, header checks, claims, JSON serializations
// ---------------------------------------------------------------------------

const char *json_str(jwt_json_t *obj, const char *name);
jwt_json_t *jwt_base64uri_decode_to_json(const char *text);
int jwt_parse(jwt_t *jwt, const char *token, unsigned int *input_len);
int jwt_payload_b64(jwt_t *jwt, int *b64);
// The "b64" rule applied to |headers|, its failure flagging |jwt|.
int jwt_header_b64(jwt_t *jwt, const jwt_json_t *headers, int *b64);
int jwt_check_crit(jwt_t *jwt, const char **understood);
int jwt_typ_alg_ok(jwt_t *jwt);
jwks_t *jwt_embedded_jwk_key(jwt_checker_t *checker, jwt_json_t *headers, const jwk_item_t **key);
jwt_t *jwt_verify_complete(jwt_t *jwt, jwt_config_t *config, const char *token,
                           unsigned int input_len);
int detached_b64(const char *protected_b64);
char *detached_payload_part(int b64, const unsigned char *payload, size_t len);
int __verify_claims(jwt_t *jwt);
int __check_str_claim(jwt_t *jwt, int claim, const char *name);
int __verify_required(jwt_t *jwt);
int __verify_jti(jwt_t *jwt);
int jwt_verify_json(jwt_checker_t *c, const char *text);
int build_sig_entry(jwt_checker_t *c, jwt_json_t *entry);
void try_candidate(jwt_t *token, jwt_signature_t *sig, const jwk_item_t *key, const char *input,
                   unsigned int input_len);
// Drops what a checker's last verification left: signature results, the
// embedded key set, the verified claims and the failed-claim bits.
void __checker_reset(jwt_checker_t *c);
// Keeps the claims of the token |c| has just accepted, when it has claims
// (a JSON object), for the verified-claims operations: their values, or
// their text while they were read from a view. 0, or 1 with the checker
// flagged when memory runs out.
int __checker_keep_claims(jwt_checker_t *c, jwt_t *token);

// ---------------------------------------------------------------------------
// JWE core. No service writes a message; outputs are new jwt_malloc buffers
// that become the caller's, who wipes the secret ones before freeing them.
// ---------------------------------------------------------------------------

// Algorithm classes: "dir" and "ECDH-ES"; the four ECDH-ES algorithms;
// "ECDH-ES" alone; the three A*GCMKW; the three PBES2 algorithms.
int jwe_alg_is_direct(jwe_alg_t alg);
int jwe_alg_is_ecdh(jwe_alg_t alg);
int jwe_alg_is_ecdh_direct(jwe_alg_t alg);
int jwe_alg_is_gcmkw(jwe_alg_t alg);
int jwe_alg_is_pbes2(jwe_alg_t alg);

// Why |key| cannot serve |alg| when |encrypting| (1) or decrypting (0), or
// null when it can. The text is constant.
const char *jwe_key_usage_check(const jwk_item_t *key, jwe_alg_t alg, int encrypting);
// A random CEK of the length of |enc|.
int jwe_generate_cek(jwe_enc_t enc, unsigned char **cek, size_t *cek_len);
// The CEK of "dir": a copy of the key's bytes, which must be exactly as long
// as the CEK of |enc|. Null, or the message ("dir key length does not match
// enc", "Error allocating memory").
const char *jwe_dir_cek(const jwk_item_t *key, jwe_enc_t enc, unsigned char **cek,
                        size_t *cek_len);
// The AAD of RFC 7516: the protected text, then "." and the "aad" text when
// given. |*owned| says whether the caller frees it (else it is
// |protected_b64| itself).
int jwe_build_aad(const char *protected_b64, const char *aad_b64, unsigned char **aad,
                  size_t *aad_len, int *owned);
// Content encryption with the CEK and IV lengths of |enc|.
int jwe_encrypt_content(jwe_enc_t enc, const unsigned char *cek, size_t cek_len,
                        const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                        size_t aad_len, const unsigned char *plaintext, size_t plaintext_len,
                        unsigned char **ciphertext, size_t *ciphertext_len, unsigned char **tag,
                        size_t *tag_len);
// Content decryption; fails unless the tag authenticates.
int jwe_decrypt_content(jwe_enc_t enc, const unsigned char *cek, size_t cek_len,
                        const unsigned char *iv, size_t iv_len, const unsigned char *aad,
                        size_t aad_len, const unsigned char *ciphertext, size_t ciphertext_len,
                        const unsigned char *tag, size_t tag_len, unsigned char **plaintext,
                        size_t *plaintext_len);
// CEK to encrypted key and back for A*KW and RSA-OAEP*.
int jwe_encrypt_cek(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *in, size_t in_len,
                    unsigned char **out, size_t *out_len);
int jwe_decrypt_cek(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *in, size_t in_len,
                    unsigned char **out, size_t *out_len);
// AES-GCM key wrap: writes "iv" and "tag" into |header|, reads them back.
int jwe_gcmkw_wrap(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *cek, size_t cek_len,
                   jwt_json_t *header, unsigned char **out, size_t *out_len);
int jwe_gcmkw_unwrap(jwe_alg_t alg, const jwk_item_t *key, jwt_json_t *header,
                     const unsigned char *encrypted, size_t encrypted_len, unsigned char **out,
                     size_t *out_len);
// PBES2 with the "oct" key as password: writes "p2s" and "p2c" (|count|, 0
// for the default) into |header|, reads them back. Counts above
// jwe_pbes2_max_count are refused both ways.
int jwe_pbes2_wrap(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *cek, size_t cek_len,
                   int count, jwt_json_t *header, unsigned char **out, size_t *out_len);
int jwe_pbes2_unwrap(jwe_alg_t alg, const jwk_item_t *key, jwt_json_t *header,
                     const unsigned char *encrypted, size_t encrypted_len, unsigned char **out,
                     size_t *out_len);
extern const int jwe_pbes2_default_count;
extern const int jwe_pbes2_max_count;
// ECDH-ES: the sender (|generate| 1) writes "epk" into |header|, the
// recipient reads it. The output is the CEK for "ECDH-ES", else the
// key-encryption key.
int jwe_ecdh_derive(jwe_alg_t alg, jwe_enc_t enc, const jwk_item_t *key, int generate,
                    jwt_json_t *header, unsigned char **out, size_t *out_len);
// AES key wrap under raw key bytes.
int jwe_aeskw_wrap_raw(const unsigned char *kek, size_t kek_len, const unsigned char *in,
                       size_t in_len, unsigned char **out, size_t *out_len);
int jwe_aeskw_unwrap_raw(const unsigned char *kek, size_t kek_len, const unsigned char *in,
                         size_t in_len, unsigned char **out, size_t *out_len);

// The recipient list of a JWE builder or checker. A zero-filled list is a
// valid empty one. first: the first recipient or null; first_or_add: the
// first, appended when the list is empty; append: a new zero-filled
// recipient at the end (null when memory runs out).
jwe_recipient_t *jwe_recipient_first(jwe_recipient_list *list);
jwe_recipient_t *jwe_recipient_first_or_add(jwe_recipient_list *list);
jwe_recipient_t *jwe_recipient_append(jwe_recipient_list *list);
// Frees a recipient its caller has unlinked, with its texts, header and
// encrypted key.
void jwe_recipient_free(jwe_recipient_t *r);
// Unlinks and frees every recipient of the list.
void jwe_recipient_free_all(jwe_recipient_list *list);
} // extern "C"

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

namespace quillon {

// Overwrites |len| bytes with zeros in a way the compiler keeps.
void wipe(void *ptr, size_t len);
// Compares two buffers in time that depends only on |len|; true when equal.
bool const_time_equal(const void *a, const void *b, size_t len);

// The message of every failure to allocate that has no message of its own.
inline constexpr char kNoMemory[] = "Error allocating memory";

// Records a failure: the flag is set every time, the message written only into
// an empty buffer, so the first message since the last clearing stays.
[[gnu::format(printf, 3, 4)]] void record_error(int *flag, char *msg, const char *fmt, ...);
template <class Obj, class... Args> void fail(Obj *obj, const char *fmt, Args... args) {
    if constexpr (sizeof...(Args) == 0) {
        record_error(&obj->error, obj->error_msg, "%s", fmt); // a plain message, never a format
    } else {
        record_error(&obj->error, obj->error_msg, fmt, args...);
    }
}
// Replaces an object's outcome with a token's (message cut to 255 characters).
void copy_outcome(int *flag, char *msg, const jwt_t *from);
template <class Obj> void take_outcome(Obj *obj, const jwt_t *from) {
    copy_outcome(&obj->error, obj->error_msg, from);
}
template <class Obj> void clear_error(Obj *obj) {
    obj->error = 0;
    obj->error_msg[0] = '\0';
}

// Whole seconds since the epoch; replaceable by tests.
extern time_t (*now_source)(time_t *);
inline int64_t now_seconds() { return static_cast<int64_t>(now_source(nullptr)); }

// True when |text|, past leading spaces, tabs, CRs and LFs, opens a JSON
// serialization ("{") rather than a compact token.
bool starts_json(const char *text);

// Key type that a JWS algorithm requires (JWK_KTY_NONE for none and 15 to 17).
jwk_kty_t alg_key_type(jwt_alg_t alg);

// What the library knows of each named curve, in one table that key
// parsing, signing, key agreement, import and export all read: the JOSE
// "crv" text, the key type, OpenSSL's name for it (an EC group, or an OKP
// key type), the byte length of one coordinate (EC) or of the raw public
// key (OKP), the JWS algorithm bound to it (RFC 7518 section 3.4, RFC 8037;
// none for key-agreement curves) and whether ECDH-ES may use it.
struct Curve {
    const char *crv;
    jwk_kty_t kty;
    const char *ossl_name;
    size_t size;
    jwt_alg_t sign_alg;
    bool ecdh;
};
// The number of curves in the curve table, and the position of |curve|, one
// of its rows, in it: for what is kept per curve.
constexpr size_t kCurveCount = 8;
size_t curve_index(const Curve &curve);
// The curve whose JOSE "crv" is exactly |crv|, or null (also for null).
const Curve *curve_by_crv(const char *crv);
// The curve OpenSSL calls |name| (EC group or OKP key type), or null.
const Curve *curve_by_ossl_name(const char *name);
// The first curve bound to the signing algorithm |alg|, or null.
const Curve *curve_by_sign_alg(jwt_alg_t alg);
// Whether |key| can sign or verify with |alg|: the key type the algorithm
// requires and, for ECDSA and EdDSA, the curve bound to it.
bool alg_fits_key(jwt_alg_t alg, const jwk_item_t *key);
// Whether a checker may try |key| on a signature made with |alg|: an item
// not in error that fits |alg| and whose own "alg", when it has one, is |alg|.
bool key_may_verify(const jwk_item_t *key, jwt_alg_t alg);
// An item whose loading failed may hold a partial key, or may have lost the
// restriction its "alg" meant to set: no builder or checker (JWS or JWE)
// uses it. 0, or 1 with the reason in |owner|.
template <class Obj> int refuse_key_in_error(Obj *owner, const jwk_item_t *key) {
    if (key && key->error) {
        fail(owner, "Key item is in error: %s", key->error_msg);
        return 1;
    }
    return 0;
}
// The key choice check of builders (|signing|) and checkers: 0, or 1 with the
// reason in |owner|: an item in error, no key where an algorithm needs one,
// no private key to sign with, a key that does not fit the algorithm, or one
// whose own "alg" differs.
int key_choice_check(jwt_common *owner, jwt_alg_t alg, const jwk_item_t *key, bool signing);

// What the library knows of each JWE key-management algorithm, in one table
// (indexed by jwe_alg_t) that the names, the key checks and the key
// management all read.
enum class JweKeyMgmt { kDirect, kAesKw, kRsaOaep, kEcdhDirect, kEcdhKw, kGcmKw, kPbes2 };
struct JweAlg {
    const char *name;
    JweKeyMgmt kind;
    jwk_kty_t kty;     // of the key; none for ECDH-ES, whose curve decides
    size_t kek_len;    // bytes of the AES key that wraps the CEK: the "oct" key
                       // itself (A*KW, A*GCMKW), the PBKDF2 output (PBES2),
                       // the Concat KDF output (ECDH-ES+A*KW); 0 otherwise
    int hash_bits;     // PBES2 HMAC, RSA-OAEP digest (160 = SHA-1); 0 otherwise
    const char *unfit; // why a key does not fit, for jwe_key_usage_check
};
// The row of |alg| from 1 to 16, else null.
const JweAlg *jwe_alg_info(jwe_alg_t alg);

// The same for the content-encryption algorithms (indexed by jwe_enc_t).
enum class JweCipher { kGcm, kCbcHmac };
struct JweEnc {
    const char *name;
    JweCipher cipher;
    size_t cek_len; // CBC: MAC key and AES key, each half of it
    size_t iv_len;
    size_t tag_len;
};
// The row of |enc| from 1 to 6, else null.
const JweEnc *jwe_enc_info(jwe_enc_t enc);
// The CEK and IV lengths of |enc|: 0 outside 1 to 6.
size_t jwe_enc_cek_len(jwe_enc_t enc);
size_t jwe_enc_iv_len(jwe_enc_t enc);

// The key checks of JWE builders (|encrypting| 1) and checkers: a valid
// "alg", a key, no item in error, and a key that serves the algorithm in
// that direction. 0, or 1 with the reason in |owner|.
template <class Obj>
int jwe_key_choice_check(Obj *owner, jwe_alg_t alg, const jwk_item_t *key, int encrypting) {
    if (!jwe_alg_info(alg) || !key) {
        fail(owner, "%s", jwe_key_usage_check(key, alg, encrypting));
        return 1;
    }
    if (refuse_key_in_error(owner, key) != 0) {
        return 1;
    }
    if (const char *why = jwe_key_usage_check(key, alg, encrypting)) {
        fail(owner, "%s", why);
        return 1;
    }
    return 0;
}
// jwe_builder_setkey and jwe_checker_setkey: the checks, then |alg| and
// |key| go to the first recipient (made when there is none) and |enc| to
// |owner|.
template <class Obj>
int jwe_set_first_key(Obj *owner, jwe_alg_t alg, jwe_enc_t enc, const jwk_item_t *key,
                      int encrypting) {
    if (!jwe_alg_info(alg)) {
        fail(owner, "Invalid JWE key management alg");
        return 1;
    }
    if (!jwe_enc_info(enc)) {
        fail(owner, "Invalid JWE content encryption enc");
        return 1;
    }
    if (jwe_key_choice_check(owner, alg, key, encrypting) != 0) {
        return 1;
    }
    jwe_recipient_t *first = jwe_recipient_first_or_add(&owner->list);
    if (!first) {
        fail(owner, kNoMemory);
        return 1;
    }
    first->alg = alg;
    first->key = key;
    owner->enc = enc;
    return 0;
}
// The error state operations of both JWE objects.
template <class Obj> int jwe_error_of(const Obj *obj) {
    return !obj || obj->error ? 1 : 0;
}
template <class Obj> const char *jwe_error_msg_of(const Obj *obj) {
    return obj ? obj->error_msg : nullptr;
}

// NULL-terminated lists of owned names. Adding keeps one copy of each name;
// false when memory runs out (the list is then unchanged).
bool name_list_add(char ***list, const char *name);
void name_list_free(char **list);

// The rule builders and checkers apply to a callback and its context: a
// callback replaces both; without one, a context alone replaces the old
// context, and no context clears both.
template <class Cb>
int set_callback(jwt_common *owner, Cb *slot, void **ctx_slot, Cb cb, void *ctx) {
    if (cb || !ctx) {
        *slot = cb;
        *ctx_slot = cb ? ctx : nullptr;
        return 0;
    }
    if (!*slot) {
        fail(owner, "Setting ctx without a cb won't work");
        return 1;
    }
    *ctx_slot = ctx;
    return 0;
}
// The shape every "crit" must have, for writing and verifying alike: a
// non-empty array of strings. Each name goes, with its index, to |each|,
// which flags |owner| (a token, or a JWE checker) and returns false to stop.
// 0, or 1 with |owner| flagged; the messages begin with |prefix| ("JWE "
// for JWE headers).
template <class Obj, class Each>
int for_each_crit_name(Obj *owner, const jwt_json_t *crit, Each each, const char *prefix = "") {
    if (!jwt_json_is_array(crit)) {
        fail(owner, "%s\"crit\" header must be an array", prefix);
        return 1;
    }
    size_t count = jwt_json_arr_size(crit);
    if (count == 0) {
        fail(owner, "%s\"crit\" header must not be empty", prefix);
        return 1;
    }
    for (size_t i = 0; i < count; i++) {
        const char *name = jwt_json_str_val(jwt_json_arr_get(crit, i));
        if (!name) {
            fail(owner, "%s\"crit\" header entries must be strings", prefix);
            return 1;
        }
        if (!each(name, i)) {
            return 1;
        }
    }
    return 0;
}

// How a JSON serialization (JWS or JWE) lists its entries: the general form
// holds them in the array |list| ("signatures", "recipients"), the flattened
// form is itself the one entry and holds |flat| members, which the general
// form must not. |max| (0 for none) bounds the entries; |too_many| is a
// format taking it.
struct JsonEntries {
    const char *list;
    const char *const *flat; // null-terminated
    const char *mixed;       // messages
    const char *not_array;
    const char *empty;
    size_t max;
    const char *too_many;
};
// Hands every entry of |doc|, in order, to |each|, which returns 0 to go on.
// 0, or 1 with |owner| flagged by the shape's message or by |each|.
template <class Obj, class Each>
int for_each_json_entry(Obj *owner, jwt_json_t *doc, const JsonEntries &shape, Each each) {
    jwt_json_t *list = jwt_json_obj_get(doc, shape.list);
    if (!list) {
        return each(doc);
    }
    for (const char *const *member = shape.flat; *member; member++) {
        if (jwt_json_obj_get(doc, *member)) {
            fail(owner, shape.mixed);
            return 1;
        }
    }
    if (!jwt_json_is_array(list)) {
        fail(owner, shape.not_array);
        return 1;
    }
    size_t n = jwt_json_arr_size(list);
    if (n == 0) {
        fail(owner, shape.empty);
        return 1;
    }
    if (shape.max && n > shape.max) {
        fail(owner, shape.too_many, shape.max);
        return 1;
    }
    for (size_t i = 0; i < n; i++) {
        if (each(jwt_json_arr_get(list, i)) != 0) {
            return 1;
        }
    }
    return 0;
}

// Whether a JSON serialization's unprotected |header| holds a member that
// must be integrity protected: "crit" (RFC 7515 section 4.1.11) or "b64"
// (RFC 7797 section 3).
inline bool holds_protected_only(const jwt_json_t *header) {
    return jwt_json_obj_get(header, "crit") || jwt_json_obj_get(header, "b64");
}

inline bool alg_is_hmac(jwt_alg_t alg) { return alg >= JWT_ALG_HS256 && alg <= JWT_ALG_HS512; }

// Owning pointers for the library's own handles.
template <auto Fn> struct FnDeleter {
    template <class T> void operator()(T *p) const { Fn(p); }
};
using JsonPtr = std::unique_ptr<jwt_json_t, FnDeleter<jwt_json_release>>;
template <class T = char> using MemPtr = std::unique_ptr<T, FnDeleter<__jwt_freemem>>;
using TokenPtr = std::unique_ptr<jwt_t, FnDeleter<jwt_free>>;
using JwksPtr = std::unique_ptr<jwks_t, FnDeleter<jwks_free>>;
// JWKs that may hold private members.
using SecretJwkPtr = std::unique_ptr<jwt_json_t, FnDeleter<jwk_release_wiped>>;

// A jwt_malloc buffer holding secret bytes: wiped before it is freed.
class SecretBuf {
  public:
    SecretBuf() = default;
    SecretBuf(unsigned char *data, size_t len) : data_(data), len_(len) {}
    SecretBuf(const SecretBuf &) = delete;
    SecretBuf &operator=(const SecretBuf &) = delete;
    SecretBuf(SecretBuf &&o) noexcept : data_(o.data_), len_(o.len_) { o.release(); }
    SecretBuf &operator=(SecretBuf &&o) noexcept {
        if (this != &o) {
            size_t len = o.len_;
            reset(o.release(), len);
        }
        return *this;
    }
    ~SecretBuf() { reset(); }
    // A new zero-filled buffer of |len| bytes (plus one spare NUL); empty when
    // memory runs out.
    static SecretBuf alloc(size_t len);
    // The same without the zeros, for a buffer its caller writes before
    // reading (a large decoded part or plaintext is not written twice).
    static SecretBuf alloc_unfilled(size_t len);
    void reset(unsigned char *data = nullptr, size_t len = 0);
    unsigned char *release() {
        unsigned char *d = data_;
        data_ = nullptr;
        len_ = 0;
        return d;
    }
    unsigned char *data() const { return data_; }
    size_t size() const { return len_; }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    unsigned char *data_ = nullptr;
    size_t len_ = 0;
};

// The text of one JSON serialization as it is written, by the direct writer
// or by jansson's: in the caller's room while it fits, else in a buffer from
// jwt_malloc. jansson does not stop on every failed write (with sorted keys
// it drops a member name and carries on), so the buffer remembers a failure
// and the whole text is refused.
struct DumpBuffer {
    char *data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;
    bool borrowed = false; // |data| is the caller's room, not to be freed here
};
// Room for |size| more bytes of text (and the NUL that ends it); null, with
// the buffer marked failed, when memory runs out.
char *dump_room(DumpBuffer *out, size_t size);
// Appends |size| bytes to the DumpBuffer |ctx|: 0, or -1 when memory runs
// out (jansson's dump callback).
int dump_append(const char *bytes, size_t size, void *ctx);
void dump_free(DumpBuffer *out);

// What the direct writer made of a value: its text, nothing (it leaves the
// value to jansson, and what it wrote is to be discarded), or a failed write.
enum class Direct { kDone, kDecline, kFailed };
// The JSON layer's direct writer, which compact serializations try first:
// appends to |out| the compact text jansson writes for |value| (members
// sorted by name when |sort|, with |extra| over them; only a sorted text has
// extra members). It declines characters outside printable ASCII, reals,
// deep nesting and objects with many members to sort.
Direct write_direct(DumpBuffer *out, const jwt_json_t *value, bool sort,
                    jwt_json_members_t extra);

// The base64url text of the SHA-2 digest (|bits| 256/384/512, through the
// active table) of |len| bytes, or of its left half; null on any failure.
char *b64_digest(int bits, const void *data, size_t len, bool half = false);
// The digest size of a thumbprint hash selector: 256, 384, 512, or 0.
int thumbprint_hash_bits(jwk_thumbprint_hash_t hash);

// Adding one member, given as a JSON text (any JSON value), to a header
// object that is made on first use: the outcome. A failed call leaves
// |*object| as it was. |reserved| tells the names the caller's
// serialization writes itself.
enum class HeaderAdd {
    kAdded,
    kNoNameOrValue,
    kReserved,
    kPresent,
    kNotJson,
    kNoObject,
    kNotStored
};
HeaderAdd add_header_json(jwt_json_t **object, const char *name, const char *json,
                          bool (*reserved)(const char *name));

// The base64url text of |obj| serialized as headers are (compact, members
// sorted), and its length.
enum class B64Json { kOk, kNoText, kNoEncoding };
B64Json b64_json(const jwt_json_t *obj, MemPtr<> *out, size_t *out_len);

// The bytes of a base64url text (at least one) in a wiping buffer; empty
// when the text is null or decodes to nothing.
SecretBuf b64url_decode_secret(const char *text);

// The AES key PBES2 |alg| derives from the password (the "oct" |key|), the
// salt input |p2s| and |count| iterations (RFC 7518 section 4.8.1.1):
// PBKDF2 over UTF8(alg) || 0x00 || p2s. Counts outside 1 to
// jwe_pbes2_max_count are refused.
bool pbes2_kek(jwe_alg_t alg, const jwk_item_t *key, const unsigned char *p2s, size_t p2s_len,
               int count, SecretBuf *kek);

// Sets member |name| of |object| to the base64url text of |len| bytes (at
// least one); false on failure. The working text is wiped.
bool set_b64_member(jwt_json_t *object, const char *name, const unsigned char *data, size_t len);

// The raw bytes of an "oct" key item (never a key object read as bytes);
// false when it holds none.
inline bool oct_key_bytes(const jwk_item_t *key, const unsigned char **bytes, size_t *len) {
    return key && key->kty == JWK_KTY_OCT && key->provider == JWK_PROVIDER_RAW &&
           jwks_item_key_oct(key, bytes, len) == 0;
}

// The bytes of a base64url text decoded as jwt_base64uri_decode does, into
// room of its own when they fit (the parts of a typical token then cost no
// allocation), else into a new buffer; wiped when it goes, as a part may be
// confidential. One decoding per object.
class DecodedPart {
  public:
    DecodedPart() = default;
    DecodedPart(const DecodedPart &) = delete;
    DecodedPart &operator=(const DecodedPart &) = delete;
    ~DecodedPart();
    // Decodes the |len| characters of |text|; false when they are no strict
    // base64url (or too many), or when memory runs out.
    bool decode(const char *text, size_t len);
    const unsigned char *data() const { return data_; }
    size_t size() const { return len_; }

  private:
    static constexpr size_t kRoom = 2048;
    unsigned char room_[kRoom];
    size_t room_used_ = 0; // written, so wiped at the end
    SecretBuf heap_;
    const unsigned char *data_ = nullptr;
    size_t len_ = 0;
};

// The kinds of JSON values, and one member of an object as token checks read
// it: its kind (kNone when absent) and, for a string or an integer, its
// value.
enum class JsonKind : unsigned char {
    kNone,
    kString,
    kInteger,
    kReal,
    kTrue,
    kFalse,
    kNull,
    kArray,
    kObject
};
struct JsonMember {
    JsonKind kind;
    const char *str; // kString: the text, NUL-terminated
    int64_t integer; // kInteger
};
// The member |name| of |object| (any JSON value, or null) as a JsonMember.
JsonMember json_member(const jwt_json_t *object, const char *name);

// A token part's JSON object read by the JSON layer's direct reader without
// building JSON values (jwt-json-direct.cpp): its members with their kinds,
// and the values of strings and integers. A checker judges a typical token
// from these and builds the JSON values only when something asks for them.
class JsonView {
  public:
    static constexpr size_t kMaxMembers = 64;
    JsonView() = default;
    JsonView(const JsonView &) = delete;
    JsonView &operator=(const JsonView &) = delete;
    ~JsonView();
    // Reads the object in the |len| bytes of |text|, which must outlive the
    // view. True only when jwt_json_parse_buf with JWT_JSON_REJECT_DUPLICATES
    // reads the text as an object, with the members found here: false for
    // every text that parse refuses and for those this reader leaves to the
    // general path (what the direct reader declines, any text that is not
    // an object, bytes outside ASCII in strings, escapes in member names,
    // more than kMaxMembers members in one object), and when memory runs out.
    bool read(const char *text, size_t len);
    JsonMember find(const char *name) const;
    size_t count() const { return count_; }
    // The |i|th member, in the order of the text: its name (|*name_len|
    // bytes in the text, not NUL-terminated) and its value.
    const char *name(size_t i, size_t *name_len) const {
        *name_len = entries_[i].name_len;
        return entries_[i].name;
    }
    const JsonMember &value(size_t i) const { return entries_[i].value; }
    const char *text() const { return text_; }
    size_t size() const { return len_; }

  private:
    struct Sink;
    struct Entry {
        const char *name; // in the text
        size_t name_len;
        JsonMember value;
    };
    static constexpr size_t kRoom = 1024;
    const char *text_ = nullptr;
    size_t len_ = 0;
    Entry entries_[kMaxMembers];
    size_t count_ = 0;
    // The top-level strings, each copied with a NUL: in room of its own
    // while they fit, else in a buffer as long as the text; wiped at the end.
    char room_[kRoom];
    SecretBuf heap_;
    char *strings_ = nullptr;
    size_t strings_used_ = 0;
    size_t strings_cap_ = 0;
};

// The decoded header and claims of a compact token and the views of them,
// for the time a checker reads the token.
struct CompactText {
    DecodedPart header;
    DecodedPart claims;
    JsonView header_view;
    JsonView claims_view;
};
// Reads a compact token as jwt_parse does, without building JSON values:
// true with the token's "alg" set, |jwt| reading its header and claims from
// the views in |text| and the signing input's length in |input_len|; false,
// with |jwt| untouched, for every token that jwt_parse refuses and for those
// it leaves to jwt_parse (what a view does not read, a "b64" header).
bool jwt_parse_views(jwt_t *jwt, const char *token, CompactText *text, unsigned int *input_len);
// The header (|claims| false) or the claims of |jwt| as JSON values; while
// a checker reads them from views, built on first request, as jwt_parse
// would have built them. Null when they cannot be built.
jwt_json_t *token_json(jwt_t *jwt, bool claims);
// One member of the header or the claims of |jwt|: from its JSON values
// when it has them, else from its views.
JsonMember token_member(jwt_t *jwt, bool claims, const char *name);

// Sets the members of |view| on |object| as jwt_json_obj_merge sets those of
// the values parsed from the view's text, without building that object: a
// string or integer member replaces the value of one already there in place
// (when nothing else holds it). 0 when done; 1, with |object| untouched, when
// the view holds a member this cannot set (a real number, an array or an
// object: the caller merges parsed values instead); -1 when memory runs out
// (some members set, as with jwt_json_obj_merge).
int json_merge_view(jwt_json_t *object, const JsonView &view);

} // namespace quillon

#endif // QUILLON_JWT_PRIVATE_H
