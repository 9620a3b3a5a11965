// fuzz_keys.h: the fixed test keys of the fuzz targets and of the seed
// generator, as JWKs for the library and as PEM for the harnesses' own
// OpenSSL checks. They protect nothing; they only make seeds reproducible.
#ifndef QUILLON_FUZZ_KEYS_H
#define QUILLON_FUZZ_KEYS_H

namespace fuzz {

// HS256 secret: 32 bytes, base64url in the JWK, hex here for the harnesses.
constexpr char kHmacJwk[] =
    R"({"kty":"oct","kid":"hs","alg":"HS256","k":"BCTTj4r5CK531joKkET658NO1RGtKUPjSTk_JcklTNw"})";
constexpr unsigned char kHmacSecret[32] = {
    0x04, 0x24, 0xd3, 0x8f, 0x8a, 0xf9, 0x08, 0xae, 0x77, 0xd6, 0x3a, 0x0a, 0x90, 0x44, 0xfa, 0xe7,
    0xc3, 0x4e, 0xd5, 0x11, 0xad, 0x29, 0x43, 0xe3, 0x49, 0x39, 0x3f, 0x25, 0xc9, 0x25, 0x4c, 0xdc};

// P-256 key pair. kEcThumbprint is its RFC 7638 SHA-256 thumbprint as
// python3-jwcrypto computed it, so the pinned value comes from other code.
constexpr char kEcPrivateJwk[] = R"({"kty":"EC","crv":"P-256","kid":"ec",)"
                                 R"("x":"ftfVtsH8o5QhDzpkDoC5lRfNbINNKtS-Jauyjp30j6s",)"
                                 R"("y":"MGSKxR-mj8QEBNscg5R6udY6yUymhxC2nIa1dspZZuw",)"
                                 R"("d":"unnnHVB5qqsslVKjEG-WJhyVfQid37Mbj3DGG2Zb3dk"})";
constexpr char kEcPublicJwk[] = R"({"kty":"EC","crv":"P-256","kid":"ec",)"
                                R"("x":"ftfVtsH8o5QhDzpkDoC5lRfNbINNKtS-Jauyjp30j6s",)"
                                R"("y":"MGSKxR-mj8QEBNscg5R6udY6yUymhxC2nIa1dspZZuw"})";
constexpr char kEcThumbprint[] = "Bf-azgiwUQP2vqI9EOImqfPMJSfbSLPwoyGFDDaYzrw";
constexpr char kEcPublicPem[] = "-----BEGIN PUBLIC KEY-----\n"
                                "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEftfVtsH8o5QhDzpkDoC5lRfNbINN\n"
                                "KtS+Jauyjp30j6swZIrFH6aPxAQE2xyDlHq51jrJTKaHELachrV2yllm7A==\n"
                                "-----END PUBLIC KEY-----\n";

// Ed25519 key pair.
constexpr char kEdPrivateJwk[] = R"({"kty":"OKP","crv":"Ed25519","alg":"EdDSA",)"
                                 R"("x":"uKnfRARbWdmJcP1LhFXDe1VJifRAwyACHFTfHHqt32w",)"
                                 R"("d":"eGgcm1IQEG_XwCBCZ9Z9D3hU10TGCxyUPNamrY8aV9U"})";
constexpr char kEdPublicJwk[] = R"({"kty":"OKP","crv":"Ed25519","alg":"EdDSA",)"
                                R"("x":"uKnfRARbWdmJcP1LhFXDe1VJifRAwyACHFTfHHqt32w"})";
constexpr char kEdPublicPem[] = "-----BEGIN PUBLIC KEY-----\n"
                                "MCowBQYDK2VwAyEAuKnfRARbWdmJcP1LhFXDe1VJifRAwyACHFTfHHqt32w=\n"
                                "-----END PUBLIC KEY-----\n";

} // namespace fuzz

#endif
