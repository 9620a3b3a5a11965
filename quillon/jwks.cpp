// jwks.cpp: key sets and key items: reading JWK and JWK Set documents into
// items, lookups, accessors, freeing, and RFC 7638 / RFC 9278 thumbprints.
#include "jwt-private.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace quillon;

namespace {

// ---------------------------------------------------------------------------
// Items
// ---------------------------------------------------------------------------

jwk_item_t *item_of(jwt_list *link) { return reinterpret_cast<jwk_item_t *>(link); }

// Frees each decoded certificate buffer and then the array, and resets the pointer and count so
// that a second call finds nothing left to free.
void free_x5c(jwk_item_t *item) {
    if (!item->x5c) {
        return;
    }
    // Only the first x5c_count entries are freed; read_x5c raises that count before it stores each
    // buffer, so an entry whose decoding failed is still freed here.
    for (size_t i = 0; i < item->x5c_count; i++) {
        __jwt_freemem(item->x5c[i].der);
    }
    __jwt_freemem(item->x5c);
    item->x5c = nullptr;
    item->x5c_count = 0;
}

// Releases everything an item owns, unlinks it when it is linked, and frees
// the record.
void free_item(jwk_item_t *item) {
    // The backend releases what it made for any item (a key object, kept
    // contexts, for "oct" keys too) before the item's own bytes go.
    const jwt_crypto_ops_t *ops = jwt_item_ops(item);
    // The backend found for the item gets the first turn, while the item's fields are still intact
    // for it to read.
    if (ops && ops->process_item_free) {
        ops->process_item_free(item);
    }
    // Raw bytes are kept only for "oct" keys read by read_oct; they are overwritten before they
    // are freed because they are the secret itself.
    if (item->provider == JWK_PROVIDER_RAW) {
        wipe(item->provider_data, item->provider_data_len);
        __jwt_freemem(item->provider_data);
        item->provider_data = nullptr;
        item->provider_data_len = 0;
    }
    __jwt_freemem(item->kid);
    free_x5c(item);
    jwk_release_wiped(item->json);
    // An item that was never appended still has the null link it got from the zeroing in
    // jwk_process_one, so only an appended item is unlinked from its set.
    if (item->link.next) {
        list_unlink(&item->link);
    }
    __jwt_freemem(item);
}

using ItemPtr = std::unique_ptr<jwk_item_t, FnDeleter<free_item>>;

// Counts the index down while walking the list in order: index 0 gives the first item and index 2
// the third. An index at or past the item count runs off the end and gives null.
jwk_item_t *item_at(const jwks_t *set, size_t index) {
    if (!set) {
        return nullptr;
    }
    for (jwk_item_t *item : entries<jwk_item_t>(&set->link)) {
        if (index-- == 0) {
            return item;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Reading one JWK
// ---------------------------------------------------------------------------

// Raw bytes of an "oct" key. Errors here do not end the reading.
void read_oct(jwk_item_t *item) {
    const jwt_json_t *k = jwt_json_obj_get(item->json, "k");
    if (!jwt_json_is_string(k)) {
        fail(item, "Invalid JWK: missing `k`");
        return;
    }
    const char *text = jwt_json_str_val(k);
    if (!text || text[0] == '\0') {
        fail(item, "Invalid JWK: invalid `k`");
        return;
    }
    SecretBuf bytes = b64url_decode_secret(text);
    if (!bytes) {
        fail(item, "Invalid JWK: failed to decode `k`");
        return;
    }
    // An "oct" key is always private; its bytes go into provider_data, and free_item wipes them
    // there.
    item->is_private = 1;
    item->provider = JWK_PROVIDER_RAW;
    item->provider_data_len = bytes.size();
    // The size comes from the decoded byte count: a 32-byte "k" gives 256 bits.
    item->bits = bytes.size() * 8;
    item->provider_data = bytes.release();
}

// Hands the item to the backend slot for its key type. A backend without the
// slot cannot hold the key; say so rather than call through null.
void read_key_material(jwk_item_t *item, int (*slot)(jwt_json_t *, jwk_item_t *)) {
    if (!slot) {
        fail(item, "Key type not supported by the crypto backend");
        return;
    }
    // The slot reads the JWK members and records any error on the item itself; its return value is
    // not checked here.
    slot(item->json, item);
}

// Reads "kty" and the key material; false when reading must stop.
bool read_kty(jwk_item_t *item) {
    // A missing or non-string "kty" stops all further reading. The item is still returned by
    // jwk_process_one, carrying the error.
    const char *kty = jwt_json_str_val(jwt_json_obj_get(item->json, "kty"));
    if (!kty) {
        fail(item, "Invalid JWK: missing kty value");
        return false;
    }
    if (std::strcmp(kty, "EC") == 0) {
        item->kty = JWK_KTY_EC;
        read_key_material(item, jwt_ops->process_ec);
    } else if (std::strcmp(kty, "RSA") == 0) {
        item->kty = JWK_KTY_RSA;
        read_key_material(item, jwt_ops->process_rsa);
    } else if (std::strcmp(kty, "OKP") == 0) {
        item->kty = JWK_KTY_OKP;
        read_key_material(item, jwt_ops->process_eddsa);
    } else if (std::strcmp(kty, "oct") == 0) {
        item->kty = JWK_KTY_OCT;
        read_oct(item);
    } else {
        // An unknown type also stops reading, so "alg", "use", "key_ops", "kid" and "x5c" stay
        // unset on that item.
        fail(item, "Unknown or unsupported kty type '%s'", kty);
        return false;
    }
    return true;
}

// Values other than "sig" and "enc" are ignored, so use keeps the zero it got when the record was
// zeroed.
void read_use(jwk_item_t *item) {
    const char *use = jwt_json_str_val(jwt_json_obj_get(item->json, "use"));
    if (!use) {
        return;
    }
    if (std::strcmp(use, "sig") == 0) {
        item->use = JWK_USE_SIG;
    } else if (std::strcmp(use, "enc") == 0) {
        item->use = JWK_USE_ENC;
    }
}

// Maps each known "key_ops" name to a bit and ORs it into key_ops. Unknown names and non-string
// elements add nothing, and a repeated name sets the same bit again.
void read_key_ops(jwk_item_t *item) {
    static const struct {
        const char *name;
        unsigned int bit;
    } kOps[] = {{"sign", JWK_OP_SIGN},           {"verify", JWK_OP_VERIFY},
                {"encrypt", JWK_OP_ENCRYPT},     {"decrypt", JWK_OP_DECRYPT},
                {"wrapKey", JWK_OP_WRAP_KEY},    {"unwrapKey", JWK_OP_UNWRAP_KEY},
                {"deriveKey", JWK_OP_DERIVE_KEY}, {"deriveBits", JWK_OP_DERIVE_BITS}};
    const jwt_json_t *ops = jwt_json_obj_get(item->json, "key_ops");
    size_t count = jwt_json_arr_size(ops);
    for (size_t i = 0; i < count; i++) {
        const jwt_json_t *op = jwt_json_arr_get(ops, i);
        // A null element ends the loop, so elements after it are not read.
        if (!op) {
            break;
        }
        const char *name = jwt_json_str_val(op);
        for (const auto &known : kOps) {
            if (name && std::strcmp(name, known.name) == 0) {
                item->key_ops |= known.bit;
            }
        }
    }
}

// A missing or empty "kid" leaves kid null; such an item is then absent from the kid index and
// never matches a kid lookup.
void read_kid(jwk_item_t *item) {
    const char *kid = jwt_json_str_val(jwt_json_obj_get(item->json, "kid"));
    if (!kid || kid[0] == '\0') {
        return;
    }
    item->kid = jwt_str_dup(kid);
    if (!item->kid) {
        fail(item, "Error allocating memory for kid");
    }
}

// Decodes the "x5c" certificates; false when reading must stop (an error,
// or no certificate to check "x5t#S256" against).
bool read_x5c(jwk_item_t *item) {
    // A missing "x5c" is no error; returning false only skips the "x5t#S256" check.
    const jwt_json_t *x5c = jwt_json_obj_get(item->json, "x5c");
    if (!x5c) {
        return false;
    }
    if (!jwt_json_is_array(x5c)) {
        fail(item, "Invalid JWK: \"x5c\" is not an array");
        return false;
    }
    size_t count = jwt_json_arr_size(x5c);
    // An empty array allocates nothing and leaves x5c null with a count of zero.
    if (count == 0) {
        return false;
    }
    // An item must not look whole while it lacks certificates its document
    // names, so running out of memory here flags it.
    const char *no_memory = "Error allocating memory for x5c";
    item->x5c = static_cast<jwk_x5c_t *>(jwt_malloc(count * sizeof(jwk_x5c_t)));
    if (!item->x5c) {
        fail(item, "%s", no_memory);
        return false;
    }
    // Zeroing first means every entry past x5c_count has a null der and a zero length.
    std::memset(item->x5c, 0, count * sizeof(jwk_x5c_t));
    for (size_t i = 0; i < count; i++) {
        const jwt_json_t *entry = jwt_json_arr_get(x5c, i);
        if (!entry) {
            break;
        }
        const char *text = jwt_json_str_val(entry);
        if (!text) {
            fail(item, "Invalid JWK: \"x5c\" entry is not a string");
            return false;
        }
        size_t len = std::strlen(text);
        // Base64 decodes to fewer bytes than its text length, so len bytes are always enough. The
        // minimum of 1 keeps an empty string from becoming a zero-size allocation.
        auto *der = static_cast<unsigned char *>(jwt_malloc(len ? len : 1));
        if (!der) {
            fail(item, "%s", no_memory);
            return false;
        }
        // Raising the count before the decode makes this buffer reachable from free_x5c, even if
        // the return below leaves it with bad contents.
        item->x5c_count = i + 1;
        item->x5c[i].der = der;
        // A result of zero bytes counts as failure, so an empty string in "x5c" is rejected too.
        item->x5c[i].der_len = base64_decode(text, len, der);
        if (item->x5c[i].der_len == 0) {
            fail(item, "Invalid JWK: \"x5c\" entry is not valid base64");
            return false;
        }
    }
    return true;
}

void check_x5t_s256(jwk_item_t *item) {
    const char *x5t = jwt_json_str_val(jwt_json_obj_get(item->json, "x5t#S256"));
    if (!x5t) {
        return;
    }
    // The hash covers only the first (leaf) certificate. A count of zero, which happens when the
    // first array element is null, means there is nothing to hash, and that is reported as a
    // mismatch.
    MemPtr<> expected(item->x5c_count > 0
                          ? b64_digest(256, item->x5c[0].der, item->x5c[0].der_len)
                          : nullptr);
    if (!expected || std::strcmp(expected.get(), x5t) != 0) {
        fail(item, "\"x5t#S256\" does not match the \"x5c\" leaf certificate");
    }
}

// Walks the JWKs of an array in order; a null element ends the walk.
void process_elements(jwks_t *set, const jwt_json_t *array, bool take) {
    // Items come back from jwk_process_one even with errors, so a bad JWK still takes its place in
    // the set; only a failed allocation leaves an element out.
    size_t count = jwt_json_arr_size(array);
    for (size_t i = 0; i < count; i++) {
        jwt_json_t *jwk = jwt_json_arr_get(array, i);
        if (!jwk) {
            break;
        }
        if (jwk_item_t *item = jwk_process_one(set, jwk, take)) {
            jwks_append_item(set, item);
        }
    }
}

// ---------------------------------------------------------------------------
// Indexes
// ---------------------------------------------------------------------------

// Sets from this size on are searched through sorted indexes, each made on
// the first lookup that needs it: a verification may look keys up once per
// signature, and a thumbprint costs a digest per item. Smaller sets are
// walked.
constexpr size_t kIndexFrom = 16;
// Slot 0 of set->index holds the kid index, and the thumbprint index for hash value h sits in slot
// 1 + h.
constexpr size_t kKidIndex = 0; // then one per jwk_thumbprint_hash_t

struct IndexEntry {
    const char *text; // a "kid", or a thumbprint the index owns
    const jwk_item_t *item;
    // Entries are sorted by text and then by pos, so lower_bound lands on the earliest listed item
    // among equal texts.
    size_t pos; // in the list: equal texts keep list order
};

} // namespace

// An immutable array sorted by text; its entries follow the record.
struct jwks_index_t {
    // The number of entries filled in, which can be fewer than the items, since items without a
    // text are left out.
    size_t count;
    bool owns_texts;
    IndexEntry *entry;

    // The first entry, in list order, whose text is |text| and whose item
    // |accept| takes; null when none.
    template <class Accept> const jwk_item_t *find(const char *text, Accept accept) const {
        const IndexEntry *begin = entry;
        const IndexEntry *end = entry + count;
        // Finds the first entry whose text is not less than the one sought; the loop below then
        // scans the run of equal texts in list order.
        const IndexEntry *at =
            std::lower_bound(begin, end, text, [](const IndexEntry &e, const char *t) {
                return std::strcmp(e.text, t) < 0;
            });
        for (; at != end && std::strcmp(at->text, text) == 0; at++) {
            if (accept(at->item)) {
                return at->item;
            }
        }
        return nullptr;
    }
};

namespace {

// The header and its entries are a single allocation from make_index. Texts are freed only in
// thumbprint indexes, because the kid index borrows each item's kid.
void free_index(jwks_index_t *index) {
    if (!index) {
        return;
    }
    for (size_t i = 0; index->owns_texts && i < index->count; i++) {
        __jwt_freemem(const_cast<char *>(index->entry[i].text));
    }
    __jwt_freemem(index);
}

// Called before any change to the list: an index stores item pointers and list positions, so a
// stale one could return a freed item or miss a new one.
void drop_indexes(jwks_t *set) {
    for (jwks_index_t *&index : set->index) {
        free_index(index);
        index = nullptr;
    }
}

// Stops after n links instead of counting the whole list, so checking a large set against
// kIndexFrom costs at most 16 steps.
bool has_at_least(const jwks_t *set, size_t n) {
    for (const jwt_list *link = set->link.next; n && link != &set->link; link = link->next) {
        n--;
    }
    return n == 0;
}

// An index of the items for which |text_of| gives a text (it returns false
// when an item that should have one has none, and no index is made then, so
// that a lack of memory never hides a key for good); null on failure.
template <class TextOf>
jwks_index_t *make_index(const jwks_t *set, bool owns_texts, TextOf text_of) {
    // Room is reserved for every item even though items without a text take no entry.
    size_t n = jwks_item_count(set);
    auto *index =
        static_cast<jwks_index_t *>(jwt_malloc(sizeof(jwks_index_t) + n * sizeof(IndexEntry)));
    if (!index) {
        return nullptr;
    }
    index->count = 0;
    index->owns_texts = owns_texts;
    // The entries start right after the header inside the same block.
    index->entry = reinterpret_cast<IndexEntry *>(index + 1);
    size_t pos = 0;
    for (const jwk_item_t *item : entries<jwk_item_t>(&set->link)) {
        const char *text = nullptr;
        // A false result throws the partial index away; the caller then walks the list, and a
        // later lookup tries to build the index again.
        if (!text_of(item, &text)) {
            free_index(index);
            return nullptr;
        }
        if (text) {
            index->entry[index->count++] = {text, item, pos};
        }
        pos++;
    }
    // Ties are broken by pos because std::sort is not stable. For example, two items with kid "a"
    // at positions 2 and 0 are stored as 0, then 2.
    std::sort(index->entry, index->entry + index->count,
              [](const IndexEntry &a, const IndexEntry &b) {
                  int order = std::strcmp(a.text, b.text);
                  return order != 0 ? order < 0 : a.pos < b.pos;
              });
    return index;
}

// The index in |which| of a set large enough to have one, made by |make|
// when missing; null for small sets and when it cannot be made. Lookups do
// not change a set, so threads that share one may race to make an index:
// the first published wins and the others free theirs.
template <class Make> const jwks_index_t *index_of(const jwks_t *set, size_t which, Make make) {
    // Lookups receive a const set, so the slot is cast to writable. It is only ever written
    // through the atomic exchange below.
    auto **slot = const_cast<jwks_index_t **>(&set->index[which]);
    if (jwks_index_t *ready = __atomic_load_n(slot, __ATOMIC_ACQUIRE)) {
        return ready;
    }
    // A set under kIndexFrom items gets no index. The caller walks the list, which finds the same
    // items in the same order.
    if (!has_at_least(set, kIndexFrom)) {
        return nullptr;
    }
    jwks_index_t *fresh = make();
    if (!fresh) {
        return nullptr;
    }
    jwks_index_t *expected = nullptr;
    if (__atomic_compare_exchange_n(slot, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        return fresh;
    }
    // Losing the exchange places the winner's index in expected, and every thread then uses that
    // one index.
    free_index(fresh);
    return expected;
}

// The kid index borrows item->kid pointers; these stay valid because any change to the list drops
// the index first.
const jwks_index_t *kid_index(const jwks_t *set) {
    return index_of(set, kKidIndex, [set] {
        return make_index(set, false, [](const jwk_item_t *item, const char **text) {
            *text = item->kid;
            return true;
        });
    });
}

// ---------------------------------------------------------------------------
// Thumbprints
// ---------------------------------------------------------------------------

struct ThumbprintMembers {
    jwk_kty_t kty;
    const char *names[4];
};

// The members RFC 7638 hashes for each key type, in lexicographic order.
constexpr ThumbprintMembers kThumbprintMembers[] = {
    {JWK_KTY_EC, {"crv", "kty", "x", "y"}},
    {JWK_KTY_RSA, {"e", "kty", "n", nullptr}},
    {JWK_KTY_OKP, {"crv", "kty", "x", nullptr}},
    {JWK_KTY_OCT, {"k", "kty", nullptr, nullptr}},
};

// Gives the RFC 7638 member list for a key type, or null for JWK_KTY_NONE and any other value, and
// then no thumbprint can be made.
const ThumbprintMembers *thumbprint_members(jwk_kty_t kty) {
    for (const auto &m : kThumbprintMembers) {
        if (m.kty == kty) {
            return &m;
        }
    }
    return nullptr;
}

// Each table position matches a jwk_thumbprint_hash_t value: 0 is SHA-256, 1 is SHA-384 and 2 is
// SHA-512.
struct ThumbprintHash {
    int bits;
    const char *name; // as in RFC 9278 URIs
};
constexpr ThumbprintHash kThumbprintHashes[] = {{256, "sha-256"}, {384, "sha-384"},
                                                {512, "sha-512"}};
constexpr char kThumbprintUriPrefix[] = "urn:ietf:params:oauth:jwk-thumbprint:";
// The string literal's size counts its terminating NUL, which is subtracted here.
constexpr size_t kThumbprintUriPrefixLen = sizeof(kThumbprintUriPrefix) - 1; // 37

// The cast to unsigned makes a negative enum value huge, so the single bound check against 3
// rejects it along with values of 3 and above.
const ThumbprintHash *thumbprint_hash(jwk_thumbprint_hash_t hash) {
    auto v = static_cast<unsigned>(hash);
    return v < 3 ? &kThumbprintHashes[v] : nullptr;
}

} // namespace

// Gives 0 for any hash value the table does not hold.
int quillon::thumbprint_hash_bits(jwk_thumbprint_hash_t hash) {
    const ThumbprintHash *h = thumbprint_hash(hash);
    return h ? h->bits : 0;
}

// The digest buffer holds 64 bytes, enough for SHA-512. The backend must report exactly bits / 8
// bytes (32 for 256), or nothing is encoded.
char *quillon::b64_digest(int bits, const void *data, size_t len, bool half) {
    unsigned char digest[64];
    unsigned int digest_len = 0;
    if (!jwt_ops->sha || jwt_ops->sha(bits, data, len, digest, &digest_len) != 0 ||
        digest_len == 0 || digest_len != static_cast<unsigned int>(bits / 8)) {
        return nullptr;
    }
    char *out = nullptr;
    // When half is set, only the first half of the digest is encoded: 16 of SHA-256's 32 bytes.
    if (jwt_base64uri_encode(&out, digest, static_cast<int>(half ? digest_len / 2 : digest_len)) <=
        0) {
        __jwt_freemem(out);
        return nullptr;
    }
    return out;
}

// The decoded bytes pass into a SecretBuf before the length is checked, so the buffer has an owner
// on every path, including the empty result returned for failures.
SecretBuf quillon::b64url_decode_secret(const char *text) {
    int len = 0;
    auto *raw = static_cast<unsigned char *>(jwt_base64uri_decode(text, &len));
    SecretBuf bytes(raw, raw && len > 0 ? static_cast<size_t>(len) : 0);
    if (len <= 0) {
        return {};
    }
    return bytes;
}

// ---------------------------------------------------------------------------
// Reading documents
// ---------------------------------------------------------------------------

jwks_t *jwks_new(void) {
    // The set is zeroed, so its error flag, message, index slots and URL cache all start empty.
    // list_init then makes the head point to itself, which every walk reads as "no items".
    auto *set = static_cast<jwks_t *>(jwt_malloc(sizeof(jwks_t)));
    if (!set) {
        return nullptr;
    }
    std::memset(set, 0, sizeof(*set));
    list_init(&set->link);
    return set;
}

// Builds one item from one JWK object. It returns null only when allocation fails, and flags the
// set in that case. Any other problem is recorded on the item, which is still returned so the
// caller can keep it.
jwk_item_t *jwk_process_one(jwks_t *set, jwt_json_t *jwk, bool take) {
    const char *no_memory = "Error allocating memory for jwk_item_t";
    auto *raw = static_cast<jwk_item_t *>(jwt_malloc(sizeof(jwk_item_t)));
    if (!raw) {
        fail(set, "%s", no_memory);
        return nullptr;
    }
    std::memset(raw, 0, sizeof(*raw));
    ItemPtr item(raw);
    // With take, the item keeps a hold on the caller's JSON value; otherwise it gets its own
    // clone. Either way, free_item releases item->json.
    item->json = take ? jwt_json_hold(jwk) : jwt_json_clone(jwk);
    if (!item->json) {
        fail(set, "%s", no_memory);
        return nullptr;
    }
    // Releasing ownership hands the item back in its error state; the ItemPtr would otherwise free
    // it on return.
    if (!read_kty(item.get())) {
        return item.release();
    }
    const jwt_json_t *alg = jwt_json_obj_get(item->json, "alg");
    if (alg && !jwt_json_is_string(alg)) {
        fail(item.get(), "Invalid alg type");
        return item.release();
    }
    if (alg) {
        item->alg = jwt_str_alg(jwt_json_str_val(alg));
    }
    read_use(item.get());
    read_key_ops(item.get());
    read_kid(item.get());
    if (read_x5c(item.get())) {
        check_x5t_s256(item.get());
    }
    // Errors from the reads above live on the item only; the set's own error flag is not changed
    // by them.
    return item.release();
}

// A null document means the parse failed, and the parser's source and message become the set's
// error. An object with a "keys" member is read as a JWK Set, and anything else as a single JWK.
jwks_t *jwks_process(jwks_t *set, jwt_json_t *document, const jwt_json_error_t *error) {
    if (!document) {
        fail(set, "%s: %s", error ? error->source : "", error ? error->text : "");
        return set;
    }
    // Any "keys" member switches to set mode; process_elements walks it as an array, so a
    // non-array "keys" gives no items and no error.
    if (const jwt_json_t *keys = jwt_json_obj_get(document, "keys")) {
        process_elements(set, keys, true);
        return set;
    }
    if (jwk_item_t *item = jwk_process_one(set, document, true)) {
        jwks_append_item(set, item);
    }
    return set;
}

// Elements are cloned rather than held, so the caller keeps ownership of the array and must
// release it afterwards.
jwks_t *jwks_process_array(jwks_t *set, jwt_json_t *array) {
    process_elements(set, array, false);
    return set;
}

// When allow_null_text is set, a null text gives a new empty set instead of null; jwks_create
// relies on this. A parse error leaves the set returned but flagged.
jwks_t *__jwks_load_strn(jwks_t *set, const char *text, size_t len, int allow_null_text) {
    if (!text && !allow_null_text) {
        return nullptr;
    }
    if (!set && !(set = jwks_new())) {
        return nullptr;
    }
    // The parsed document lives only until the end of this block. Items either hold or clone what
    // they keep, so releasing it here is not a problem.
    if (text) {
        jwt_json_error_t error{};
        JsonPtr doc(jwt_json_parse_buf(text, len, JWT_JSON_DECODE_ANY, &error));
        jwks_process(set, doc.get(), &error);
    }
    return set;
}

// Needs a NUL-terminated text, because its length is taken with strlen.
jwks_t *jwks_load(jwks_t *set, const char *text) {
    if (!text) {
        return nullptr;
    }
    return __jwks_load_strn(set, text, std::strlen(text), 0);
}

jwks_t *jwks_load_strn(jwks_t *set, const char *text, size_t len) {
    return __jwks_load_strn(set, text, len, 0);
}

// A null path returns null before any set is made. A file that cannot be read or parsed gives the
// set back with its error flag set.
jwks_t *jwks_load_fromfile(jwks_t *set, const char *path) {
    if (!path || (!set && !(set = jwks_new()))) {
        return nullptr;
    }
    jwt_json_error_t error{};
    JsonPtr doc(jwt_json_parse_file(path, JWT_JSON_DECODE_ANY, &error));
    return jwks_process(set, doc.get(), &error);
}

jwks_t *jwks_load_fromfp(jwks_t *set, FILE *fp) {
    if (!fp || (!set && !(set = jwks_new()))) {
        return nullptr;
    }
    jwt_json_error_t error{};
    JsonPtr doc(jwt_json_parse_fp(fp, JWT_JSON_DECODE_ANY, &error));
    return jwks_process(set, doc.get(), &error);
}

// jwks_create(nullptr) gives an empty set, whereas jwks_create_strn(nullptr, n) gives null.
jwks_t *jwks_create(const char *text) {
    return __jwks_load_strn(nullptr, text, text ? std::strlen(text) : 0, 1);
}

jwks_t *jwks_create_strn(const char *text, size_t len) {
    return jwks_load_strn(nullptr, text, len);
}

jwks_t *jwks_create_fromfile(const char *path) { return jwks_load_fromfile(nullptr, path); }

jwks_t *jwks_create_fromfp(FILE *fp) { return jwks_load_fromfp(nullptr, fp); }

// ---------------------------------------------------------------------------
// Set error state, lookups and freeing
// ---------------------------------------------------------------------------

int jwks_error(const jwks_t *set) { return !set || set->error ? 1 : 0; }

// Returns a count, not a flag: 1 for the set's own error plus 1 for each item in error. Three bad
// items in a set that is itself fine give 3.
int jwks_error_any(const jwks_t *set) {
    if (!set) {
        return 1;
    }
    int count = set->error ? 1 : 0;
    for (const jwk_item_t *item : entries<jwk_item_t>(&set->link)) {
        count += item->error ? 1 : 0;
    }
    return count;
}

const char *jwks_error_msg(const jwks_t *set) { return set ? set->error_msg : nullptr; }

void jwks_error_clear(jwks_t *set) {
    if (!set) {
        return;
    }
    set->error = 0;
    std::memset(set->error_msg, 0, sizeof(set->error_msg));
}

const jwk_item_t *jwks_item_get(const jwks_t *set, size_t index) { return item_at(set, index); }

// Walks the whole circular list. The set must not be null here.
size_t jwks_item_count(const jwks_t *set) {
    size_t count = 0;
    for (const jwt_list *link = set->link.next; link != &set->link; link = link->next) {
        count++;
    }
    return count;
}

// With JWT_ALG_NONE, the first item with a matching kid is returned. Otherwise an item counts only
// if key_may_verify accepts it for alg, and later items with the same kid are tried in list order.
const jwk_item_t *jwks_find_bykid_for(const jwks_t *set, const char *kid, jwt_alg_t alg) {
    auto accept = [alg](const jwk_item_t *item) {
        return alg == JWT_ALG_NONE || key_may_verify(item, alg);
    };
    // An index exists only for sets of at least kIndexFrom items; for smaller ones, or when
    // building it fails, the walk below gives the same answer.
    if (const jwks_index_t *index = kid_index(set)) {
        return index->find(kid, accept);
    }
    for (const jwk_item_t *item : entries<jwk_item_t>(&set->link)) {
        if (item->kid && std::strcmp(item->kid, kid) == 0 && accept(item)) {
            return item;
        }
    }
    return nullptr;
}

const jwk_item_t *jwks_find_bykid(const jwks_t *set, const char *kid) {
    return jwks_find_bykid_for(set, kid, JWT_ALG_NONE);
}

// The set takes ownership of the item, which free_item later releases.
void jwks_append_item(jwks_t *set, jwk_item_t *item) {
    drop_indexes(set);
    list_append(&set->link, &item->link);
}

// Returns 1 when an item was freed and 0 when the set is null or the index is past the end.
int jwks_item_free(jwks_t *set, size_t index) {
    jwk_item_t *item = item_at(set, index);
    if (!item) {
        return 0;
    }
    drop_indexes(set);
    free_item(item);
    return 1;
}

// Each free_item unlinks the item at the head, so the loop always frees the current first item
// until the list is empty.
int jwks_item_free_all(jwks_t *set) {
    if (!set) {
        return 0;
    }
    drop_indexes(set);
    int count = 0;
    while (!list_empty(&set->link)) {
        free_item(item_of(set->link.next));
        count++;
    }
    return count;
}

// Frees every item flagged in error and returns how many were freed; items without errors keep
// their order.
int jwks_item_free_bad(jwks_t *set) {
    drop_indexes(set);
    int count = 0;
    jwt_list *link = set->link.next;
    while (link != &set->link) {
        // The next link is read before freeing, because free_item unlinks and frees the current
        // one.
        jwt_list *next = link->next;
        if (item_of(link)->error) {
            free_item(item_of(link));
            count++;
        }
        link = next;
    }
    return count;
}

// Frees the items first (which drops the indexes), then the URL cache record and the strings it
// holds, and finally the set.
void jwks_free(jwks_t *set) {
    if (!set) {
        return;
    }
    jwks_item_free_all(set);
    if (set->url_cache) {
        __jwt_freemem(set->url_cache->url);
        __jwt_freemem(set->url_cache->body);
        __jwt_freemem(set->url_cache);
    }
    __jwt_freemem(set);
}

// ---------------------------------------------------------------------------
// Item accessors
// ---------------------------------------------------------------------------

int jwks_item_is_private(const jwk_item_t *item) { return item->is_private ? 1 : 0; }
int jwks_item_error(const jwk_item_t *item) { return item->error; }
const char *jwks_item_error_msg(const jwk_item_t *item) { return item->error_msg; }
// The curve is stored as a fixed character array; an empty one gives null rather than "".
const char *jwks_item_curve(const jwk_item_t *item) {
    return item->curve[0] ? item->curve : nullptr;
}
const char *jwks_item_kid(const jwk_item_t *item) { return item->kid; }
jwt_alg_t jwks_item_alg(const jwk_item_t *item) { return item->alg; }
jwk_kty_t jwks_item_kty(const jwk_item_t *item) { return item->kty; }
jwk_use_t jwks_item_use(const jwk_item_t *item) { return item->use; }
unsigned int jwks_item_key_ops(const jwk_item_t *item) { return item->key_ops; }
const char *jwks_item_pem(const jwk_item_t *item) {
    // Written on first request. Threads may ask at once: the first text
    // stored stays, any other is wiped and freed.
    char **slot = const_cast<char **>(&item->pem);
    // A PEM already stored is returned as it is. Otherwise one is made only for items whose
    // provider is JWK_PROVIDER_OPENSSL and whose backend has item_pem; all others get null.
    char *pem = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    const jwt_crypto_ops_t *ops = jwt_item_ops(item);
    if (pem || item->provider != JWK_PROVIDER_OPENSSL || !ops || !ops->item_pem) {
        return pem;
    }
    char *made = ops->item_pem(item);
    // If another thread stored its text first, the exchange fails and puts that text in pem.
    if (made && !__atomic_compare_exchange_n(slot, &pem, made, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE)) {
        // The losing text is wiped and freed, because it can hold private key material.
        SecretBuf(reinterpret_cast<unsigned char *>(made), std::strlen(made)).reset();
        return pem;
    }
    return made;
}
size_t jwks_item_key_bits(const jwk_item_t *item) { return item->bits; }
size_t jwks_item_x5c_count(const jwk_item_t *item) { return item->x5c_count; }

// Gives the DER bytes of certificate index, starting with the leaf at 0, or null when out of
// range. len is optional. The bytes remain owned by the item.
const unsigned char *jwks_item_x5c(const jwk_item_t *item, size_t index, size_t *len) {
    if (!item->x5c || index >= item->x5c_count) {
        return nullptr;
    }
    if (len) {
        *len = item->x5c[index].der_len;
    }
    return item->x5c[index].der;
}

// The string belongs to the item's JSON and is null when "x5t" is missing or is not a string.
const char *jwks_item_x5t(const jwk_item_t *item) {
    return item->json ? jwt_json_str_val(jwt_json_obj_get(item->json, "x5t")) : nullptr;
}

const char *jwks_item_x5t_s256(const jwk_item_t *item) {
    return item->json ? jwt_json_str_val(jwt_json_obj_get(item->json, "x5t#S256")) : nullptr;
}

// Returns 1 when the item has no raw key bytes. On 0, bytes points into the item's own storage,
// which stays valid only while the item exists.
int jwks_item_key_oct(const jwk_item_t *item, const unsigned char **bytes, size_t *len) {
    if (!item->provider_data || item->provider_data_len == 0) {
        return 1;
    }
    *bytes = static_cast<const unsigned char *>(item->provider_data);
    *len = item->provider_data_len;
    return 0;
}

// ---------------------------------------------------------------------------
// Thumbprints
// ---------------------------------------------------------------------------

char *jwt_jwk_thumbprint(const jwt_json_t *jwk, jwk_kty_t kty, int bits) {
    // Only types listed in kThumbprintMembers have a thumbprint; JWK_KTY_NONE gives null.
    const ThumbprintMembers *members = thumbprint_members(kty);
    if (!jwk || !members) {
        return nullptr;
    }
    // The canonical form of an "oct" key holds the key itself.
    SecretJwkPtr canonical(jwt_json_create());
    if (!canonical) {
        return nullptr;
    }
    // Copies just the required members, which the table lists already in order. Each must be a
    // string, or there is no thumbprint at all.
    for (const char *name : members->names) {
        if (!name) {
            break;
        }
        const jwt_json_t *value = jwt_json_obj_get(jwk, name);
        if (!jwt_json_is_string(value) ||
            jwt_json_obj_set(canonical.get(), name, jwt_json_clone(value)) != 0) {
            return nullptr;
        }
    }
    // A compact, key-sorted form gives RFC 7638's canonical JSON, for example
    // {"e":"AQAB","kty":"RSA","n":"..."} for an RSA key.
    char *text = jwt_json_serialize(canonical.get(), JWT_JSON_COMPACT | JWT_JSON_SORT_KEYS);
    if (!text) {
        return nullptr;
    }
    size_t text_len = std::strlen(text);
    // The canonical text is handed to a SecretBuf so that it is wiped and freed after hashing,
    // since for "oct" keys it contains "k".
    SecretBuf owned(reinterpret_cast<unsigned char *>(text), text_len);
    return b64_digest(bits, text, text_len);
}

// Items in error get no thumbprint, even when their JSON would give one. The caller owns and frees
// the returned string.
char *jwks_item_thumbprint(const jwk_item_t *item, jwk_thumbprint_hash_t hash) {
    const ThumbprintHash *h = thumbprint_hash(hash);
    if (!item || item->error || !item->json || !h) {
        return nullptr;
    }
    return jwt_jwk_thumbprint(item->json, item->kty, h->bits);
}

char *jwks_item_thumbprint_uri(const jwk_item_t *item, jwk_thumbprint_hash_t hash) {
    const ThumbprintHash *h = thumbprint_hash(hash);
    MemPtr<> thumbprint(h ? jwks_item_thumbprint(item, hash) : nullptr);
    if (!thumbprint) {
        return nullptr;
    }
    // 46 is the 37-byte prefix, 7 bytes for the hash name (each name is 7 long), 1 for the colon
    // and 1 for the terminating NUL.
    size_t size = std::strlen(thumbprint.get()) + 46;
    auto *uri = static_cast<char *>(jwt_malloc(size));
    if (uri) {
        std::snprintf(uri, size, "%s%s:%s", kThumbprintUriPrefix, h->name, thumbprint.get());
    }
    return uri;
}

// Thumbprints are recomputed from each item's JSON; large sets cache them in an index that owns
// the texts.
const jwk_item_t *jwks_find_bythumbprint(const jwks_t *set, jwk_thumbprint_hash_t hash,
                                         const char *thumbprint) {
    if (!set || !thumbprint || !thumbprint_hash(hash)) {
        return nullptr;
    }
    // Items in error have no thumbprint and are never found.
    const jwks_index_t *index = index_of(set, kKidIndex + 1 + hash, [set, hash] {
        // The index owns its thumbprint texts, so free_index frees them with the index.
        return make_index(set, true, [hash](const jwk_item_t *item, const char **text) {
            *text = jwks_item_thumbprint(item, hash);
            // A missing thumbprint is accepted only for items in error. A failure for any other
            // item aborts the index, so that item is not lost from later lookups.
            return *text || item->error;
        });
    });
    // The walk below covers small sets and failed index builds, hashing each item again on every
    // call.
    if (index) {
        return index->find(thumbprint, [](const jwk_item_t *) { return true; });
    }
    for (const jwk_item_t *item : entries<jwk_item_t>(&set->link)) {
        MemPtr<> mine(jwks_item_thumbprint(item, hash));
        if (mine && std::strcmp(mine.get(), thumbprint) == 0) {
            return item;
        }
    }
    return nullptr;
}

// Parses "<prefix><name>:<thumbprint>". For example,
// "urn:ietf:params:oauth:jwk-thumbprint:sha-256:abc" looks up "abc" under hash 0.
const jwk_item_t *jwks_find_bythumbprint_uri(const jwks_t *set, const char *uri) {
    if (!set || !uri || std::strncmp(uri, kThumbprintUriPrefix, kThumbprintUriPrefixLen) != 0) {
        return nullptr;
    }
    const char *rest = uri + kThumbprintUriPrefixLen;
    for (unsigned v = 0; v < 3; v++) {
        const char *name = kThumbprintHashes[v].name;
        size_t name_len = std::strlen(name);
        // The name must be followed by a colon, and the rest of the string after that colon is
        // used as the thumbprint unchanged.
        if (std::strncmp(rest, name, name_len) == 0 && rest[name_len] == ':') {
            return jwks_find_bythumbprint(set, static_cast<jwk_thumbprint_hash_t>(v),
                                          rest + name_len + 1);
        }
    }
    return nullptr;
}
