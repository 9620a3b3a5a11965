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

// The JWE targets' keys. The "oct" secrets are given as bytes; the JWKs are
// made from them. Each private key comes as a JWK for the library and as
// PKCS#8 PEM for the harnesses' own OpenSSL decryption.
constexpr char kDirSecret[] = "fuzz-dir-key-016";   // 16 bytes: A128GCM
constexpr char kAesKwSecret[] = "fuzz-a128kw-key!"; // 16 bytes: A128KW
constexpr char kGcmKwSecret[] = "fuzz-gcmkw-key16"; // 16 bytes: A128GCMKW
constexpr char kPbes2Password[] = "fuzz-password";
// The PBES2 count of the seeds, small so that fuzzing stays fast.
constexpr int kPbes2SeedCount = 16;

// The P-256 key pair above, private half.
constexpr char kEcPrivatePem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgunnnHVB5qqsslVKj\n"
    "EG+WJhyVfQid37Mbj3DGG2Zb3dmhRANCAAR+19W2wfyjlCEPOmQOgLmVF81sg00q\n"
    "1L4lq7KOnfSPqzBkisUfpo/EBATbHIOUernWOslMpocQtpyGtXbKWWbs\n"
    "-----END PRIVATE KEY-----\n";

// X25519 key pair.
constexpr char kX25519PrivateJwk[] = R"({"kty":"OKP",)"
                                     R"("crv":"X25519",)"
                                     R"("x":"BpctgPW1q4EgXDVKpID3xApXPqOjYQxb9kbVL073rRQ",)"
                                     R"("d":"SCsopgk0kWhpuHfwRLIlaoWogSZADDVCPTgUno3_9VE"})";
constexpr char kX25519PrivatePem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VuBCIEIEgrKKYJNJFoabh38ESyJWqFqIEmQAw1Qj04FJ6N//VR\n"
    "-----END PRIVATE KEY-----\n";

// RSA-2048 key pair.
constexpr char kRsaPrivateJwk[] =
    R"({"kty":"RSA",)"
    R"("e":"AQAB",)"
    R"("n":"r1Grm7XWG06C0qlRnkQFAH0TC-I-MIYq1NguEJEoGq6af0G09-gUu4d4lW1ht7KPMv13vx4fdblihfu_crxmW)"
    R"(yTe9ArhUEoZuQZ6SOwbPgMEZxSIbK3ztZbSg_dlEGsBgt8krRtb6M5znD6H7J5bImq7CXMSCdMBETb6y1mGYXll-ZJ)"
    R"(mHEUjsIGI5_6oRTmmL6v1MV1V8R0i7ng8BXTO-3SevDaeq6rufKhk_W2MZGGCmEcmUZfIxjXDF6B7CWK6rHAMq-Clw)"
    R"(7kSSdr8-snQHDYbZfZTAnePRltZxVBfNzRBknt__tPxpZUk725sEcT_z1AWhfj5sAOdCdV6oPYL6Q",)"
    R"("d":"BDuoNXRioOpof3ph23zIM6Kxd-kcqAqHRHgbRaBhm-JRHec53b37aSs8UrxPPpKXwUsMLf_F0e951OMXFGe-3)"
    R"(27AmNsd5VTCsfxZbcMQpdLIE46T_C7HioADoXbS2H6C7PRjE_BsC88XTMOYP9Lzf51c2n2uJvFSrmYZ0FjfJSGRUDk)"
    R"(FiL91qpM2Upj9fhaIJCa0KNRduCi10PHVLyPH12ctZiUalMhpaniEyr6HDtm6vQH6ZWb4FdKElnTlhhCaYyzyodrTC)"
    R"(Pf2Cx77G3THvNR-BVH7sVZl3HkfGnUAXQF49G8AXgGjiohoj8qGuYNjSt0sibmSNXdLTnshmtOA8Q",)"
    R"("p":"8F99_PTcs1oZl3Q89dr70qZvjzMeMKLuNIR5c0P5xq8gEjpKQNIBSejz_edxayjPgWmIUsvjxq5d7Hs1fl4yR)"
    R"(0PjLF6BzXMpjsGpJ8NU1QMMLygW7yolSEq7FOMnha3HvoLcqUOWFvQIn2oZS7MYvMK9Ml7kp16DmO1zyaQYGDE",)"
    R"("q":"urd9d4d3lE7nHte1JOyDO_UCBpOl-Her7qbh0xgUhriuSgDcdISgh9wC_H1VCnYb8zDF63cVbFtpMaNGpl067)"
    R"(xYRbVPJwqYvNgZr1dVf4Jvd453elDoF7KYBcoN1qidZjKQ-oYD6le24RLHeeheC0QM8fsWmDrpVmvLLHnXh-Tk",)"
    R"("dp":"Zxi-A9nOM0rIwTIE13pGGhJytNu67idjvbi4Ep0sK3B_c_H2WRj5nobA57z1431MivgFlWWH23Z8KGqsBfhG)"
    R"(3lQawrQCPmlPgMBFWh2oa_hzqGIsfAX6magb15iaIfboPikIlby8Sjn-3Mj38oTtbkCkP09-CN872EK4L9smznE",)"
    R"("dq":"mOG3FNDR45h7e3CJvLL_fW9Oek4YvopWN_FixHJaFDlRU_zChZE21CccNtr0b71ng0dzNyppWzC5wE_9gCik)"
    R"(IbGDEW5irENgMq8tSogMmh9lnoLcBahAw5TlaHslM-5GT3cIZTrzcyGTGIQ_Mt7fWP56YR66qiJ-B4I3ODizj1k",)"
    R"("qi":"mAijrmv5oQxcRJVkyiqrDIAQAFdy6NSywdIG6MeZ2-p3GgkbuRSSQWpclScFKa5Ubhw0paohH5qOKX81M_v_)"
    R"(bhhoXU9Gr71UaJIH7wKaw70pHDGg-izJY29rE9ydgPDxBfSiPjwjt4gZzaRi9et-FpKFcogxLC0q6tNmrAQwRw0"})";
constexpr char kRsaPrivatePem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQCvUaubtdYbToLS\n"
    "qVGeRAUAfRML4j4whirU2C4QkSgarpp/QbT36BS7h3iVbWG3so8y/Xe/Hh91uWKF\n"
    "+79yvGZbJN70CuFQShm5BnpI7Bs+AwRnFIhsrfO1ltKD92UQawGC3yStG1voznOc\n"
    "PofsnlsiarsJcxIJ0wERNvrLWYZheWX5kmYcRSOwgYjn/qhFOaYvq/UxXVXxHSLu\n"
    "eDwFdM77dJ68Np6rqu58qGT9bYxkYYKYRyZRl8jGNcMXoHsJYrqscAyr4KXDuRJJ\n"
    "2vz6ydAcNhtl9lMCd49GW1nFUF83NEGSe3/+0/GllSTvbmwRxP/PUBaF+PmwA50J\n"
    "1Xqg9gvpAgMBAAECggEABDuoNXRioOpof3ph23zIM6Kxd+kcqAqHRHgbRaBhm+JR\n"
    "Hec53b37aSs8UrxPPpKXwUsMLf/F0e951OMXFGe+327AmNsd5VTCsfxZbcMQpdLI\n"
    "E46T/C7HioADoXbS2H6C7PRjE/BsC88XTMOYP9Lzf51c2n2uJvFSrmYZ0FjfJSGR\n"
    "UDkFiL91qpM2Upj9fhaIJCa0KNRduCi10PHVLyPH12ctZiUalMhpaniEyr6HDtm6\n"
    "vQH6ZWb4FdKElnTlhhCaYyzyodrTCPf2Cx77G3THvNR+BVH7sVZl3HkfGnUAXQF4\n"
    "9G8AXgGjiohoj8qGuYNjSt0sibmSNXdLTnshmtOA8QKBgQDwX3389NyzWhmXdDz1\n"
    "2vvSpm+PMx4wou40hHlzQ/nGryASOkpA0gFJ6PP953FrKM+BaYhSy+PGrl3sezV+\n"
    "XjJHQ+MsXoHNcymOwaknw1TVAwwvKBbvKiVISrsU4yeFrce+gtypQ5YW9AifahlL\n"
    "sxi8wr0yXuSnXoOY7XPJpBgYMQKBgQC6t313h3eUTuce17Uk7IM79QIGk6X4d6vu\n"
    "puHTGBSGuK5KANx0hKCH3AL8fVUKdhvzMMXrdxVsW2kxo0amXTrvFhFtU8nCpi82\n"
    "BmvV1V/gm93jnd6UOgXspgFyg3WqJ1mMpD6hgPqV7bhEsd56F4LRAzx+xaYOulWa\n"
    "8ssedeH5OQKBgGcYvgPZzjNKyMEyBNd6RhoScrTbuu4nY724uBKdLCtwf3Px9lkY\n"
    "+Z6GwOe89eN9TIr4BZVlh9t2fChqrAX4Rt5UGsK0Aj5pT4DARVodqGv4c6hiLHwF\n"
    "+pmoG9eYmiH26D4pCJW8vEo5/tzI9/KE7W5ApD9PfgjfO9hCuC/bJs5xAoGBAJjh\n"
    "txTQ0eOYe3twibyy/31vTnpOGL6KVjfxYsRyWhQ5UVP8woWRNtQnHDba9G+9Z4NH\n"
    "czcqaVswucBP/YAopCGxgxFuYqxDYDKvLUqIDJofZZ6C3AWoQMOU5Wh7JTPuRk93\n"
    "CGU683MhkxiEPzLe31j+emEeuqoifgeCNzg4s49ZAoGBAJgIo65r+aEMXESVZMoq\n"
    "qwyAEABXcujUssHSBujHmdvqdxoJG7kUkkFqXJUnBSmuVG4cNKWqIR+ajil/NTP7\n"
    "/24YaF1PRq+9VGiSB+8CmsO9KRwxoPosyWNvaxPcnYDw8QX0oj48I7eIGc2kYvXr\n"
    "fhaShXKIMSwtKurTZqwEMEcN\n"
    "-----END PRIVATE KEY-----\n";

} // namespace fuzz

#endif
