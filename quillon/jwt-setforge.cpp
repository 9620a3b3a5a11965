// jwt-setforge.cpp: the token core's JWK writer: key files read by the
// backend's setforge slot, and raw HMAC secrets, written as JWK objects with
// generated "kid"s.
#include "jwt-private.h"

#include <cstring>

using namespace quillon;

namespace {

// The member values the slot hands over, wiped and freed on every path.
class KeyParams {
  public:
    KeyParams() { std::memset(&params_, 0, sizeof(params_)); }
    KeyParams(const KeyParams &) = delete;
    KeyParams &operator=(const KeyParams &) = delete;
    ~KeyParams() {
        for (int i = 0; i < params_.param_count && i < 8; i++) {
            SecretBuf(params_.params[i].data, params_.params[i].len);
        }
    }
    jwk_key_params_t *get() { return &params_; }

  private:
    jwk_key_params_t params_;
};

const char *kty_text(int kty) {
    switch (kty) {
    case JWK_KTY_EC:
        return "EC";
    case JWK_KTY_RSA:
        return "RSA";
    case JWK_KTY_OKP:
        return "OKP";
    default:
        return nullptr;
    }
}

// Sets |name| to the base64url text of |len| bytes left-padded with zeros to
// |width| (0: as they are); false when they are longer.
bool set_padded(jwt_json_t *jwk, const char *name, const unsigned char *data, size_t len,
                size_t width) {
    if (width == 0 || len == width) {
        return set_b64_member(jwk, name, data, len);
    }
    SecretBuf wide = len < width ? SecretBuf::alloc(width) : SecretBuf();
    if (!wide) {
        return false;
    }
    std::memcpy(wide.data() + (width - len), data, len);
    return set_b64_member(jwk, name, wide.data(), width);
}

SecretJwkPtr key_jwk(const jwk_key_params_t &params) {
    const char *kty = kty_text(params.kty);
    SecretJwkPtr jwk(kty ? jwt_json_create() : nullptr);
    if (!jwk || jwk_set_str(jwk.get(), "kty", kty) != 0 ||
        (params.crv[0] && jwk_set_str(jwk.get(), "crv", params.crv) != 0)) {
        return nullptr;
    }
    // RFC 7518 sections 6.2.1.2, 6.2.1.3 and 6.2.2.1: EC coordinates and the
    // private value are exactly as long as the curve's field elements, with
    // leading zeros; peers refuse shorter ones. The slot gives them at
    // minimal length.
    size_t width = 0;
    if (params.kty == JWK_KTY_EC) {
        const Curve *curve = curve_by_crv(params.crv);
        if (!curve || curve->kty != JWK_KTY_EC) {
            return nullptr;
        }
        width = curve->size;
    }
    for (int i = 0; i < params.param_count && i < 8; i++) {
        const jwk_key_param_t &p = params.params[i];
        if (!p.name || !set_padded(jwk.get(), p.name, p.data, p.len, width)) {
            return nullptr;
        }
    }
    if (params.alg[0] && jwk_set_str(jwk.get(), "alg", params.alg) != 0) {
        return nullptr;
    }
    return jwk;
}

SecretJwkPtr hmac_jwk(const void *data, size_t len) {
    SecretJwkPtr jwk(jwt_json_create());
    if (!jwk || jwk_set_str(jwk.get(), "kty", "oct") != 0 ||
        !set_b64_member(jwk.get(), "k", static_cast<const unsigned char *>(data), len)) {
        return nullptr;
    }
    return jwk;
}

} // namespace

int jwt_gen_kid(jwt_json_t *jwk, int kty, int flags) {
    if (!(flags & JWK_IMPORT_KID)) {
        return 0;
    }
    MemPtr<> thumbprint(jwt_jwk_thumbprint(jwk, static_cast<jwk_kty_t>(kty), 256));
    return thumbprint && jwk_set_str(jwk, "kid", thumbprint.get()) == 0 ? 0 : 1;
}

int jwt_setforge(const void *data, size_t len, int flags, jwt_json_t *keys) {
    if (!data || len == 0 || !jwt_json_is_array(keys)) {
        return 1;
    }
    KeyParams params;
    int read = jwt_ops->setforge ? jwt_ops->setforge(data, len, params.get()) : kSetforgeNoKey;
    SecretJwkPtr jwk;
    int kty = JWK_KTY_NONE;
    if (read == 0) {
        jwk = key_jwk(*params.get());
        kty = params.get()->kty;
    } else if (read == kSetforgeNoKey && (flags & JWK_IMPORT_HMAC)) {
        jwk = hmac_jwk(data, len);
        kty = JWK_KTY_OCT;
    }
    // A "kid" asked for and not made fails the import: the key would be
    // found by none of the names its user expects.
    if (!jwk || jwt_gen_kid(jwk.get(), kty, flags) != 0) {
        return 1;
    }
    return jwt_json_arr_append(keys, jwk.release()) == 0 ? 0 : 1;
}
