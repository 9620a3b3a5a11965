#!/bin/sh
# Regenerates import/: key files made by the openssl command in every form
# that key import reads (PKCS#8 and traditional PEM, SubjectPublicKeyInfo
# PEM, DER of both), files it must refuse, and import/thumbprints.json with
# the RFC 7638 SHA-256 thumbprint of each key as python3-jwcrypto computes
# it from the files (so that the tests compare with an independent result).
set -eu
out=$(cd "$(dirname "$0")" && pwd)/import
rm -rf "$out"
mkdir -p "$out"
cd "$out"

# name, then genpkey arguments; the key in all four forms.
forms() {
    name=$1
    shift
    openssl genpkey "$@" -out "$name.pem" 2>/dev/null
    openssl pkey -in "$name.pem" -pubout -out "$name.pub.pem"
    openssl pkey -in "$name.pem" -outform DER -out "$name.der"
    openssl pkey -in "$name.pem" -pubout -outform DER -out "$name.pub.der"
}

# EC values of minimal length lose their leading zero bytes: keep making
# keys until one of the coordinates or the private value has one.
short_ec() { # name, curve, bytes per value
    while :; do
        openssl genpkey -algorithm EC -pkeyopt "ec_paramgen_curve:$2" -out try.pem
        if /usr/bin/python3 - "$3" <<'PY'
import sys
from cryptography.hazmat.primitives import serialization as s
key = s.load_pem_private_key(open("try.pem", "rb").read(), None)
n = key.private_numbers()
size = int(sys.argv[1])
short = lambda v: v.bit_length() <= 8 * (size - 1)
sys.exit(0 if short(n.private_value) or short(n.public_numbers.x)
         or short(n.public_numbers.y) else 1)
PY
        then break; fi
    done
    mv try.pem "$1.pem"
    openssl pkey -in "$1.pem" -pubout -out "$1.pub.pem"
    openssl pkey -in "$1.pem" -outform DER -out "$1.der"
    openssl pkey -in "$1.pem" -pubout -outform DER -out "$1.pub.der"
}

forms rsa -algorithm RSA -pkeyopt rsa_keygen_bits:2048
forms rsa-pss -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048
short_ec p256 P-256 32
forms p384 -algorithm EC -pkeyopt ec_paramgen_curve:P-384
short_ec p521 P-521 66
forms secp256k1 -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1
forms ed25519 -algorithm ED25519
forms ed448 -algorithm ED448
forms x25519 -algorithm X25519
forms x448 -algorithm X448

# Traditional PEM forms of the same keys, and a SEC1 key after its
# parameters as `openssl ecparam -genkey` writes it.
openssl pkey -in rsa.pem -traditional -out rsa.pkcs1.pem
openssl pkey -in p384.pem -traditional -out p384.sec1.pem
{ openssl ecparam -name secp384r1; cat p384.sec1.pem; } >p384.params.pem

# Files import refuses.
openssl pkey -in p256.pem -aes256 -passout pass:secret -out p256.enc.pem
openssl pkcs8 -topk8 -in p256.pem -v2 aes256 -passout pass:secret -outform DER -out p256.enc.der
openssl req -x509 -key p256.pem -subj /CN=quillon -days 1 -out p256.cert.pem 2>/dev/null
openssl x509 -in p256.cert.pem -outform DER -out p256.cert.der
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP256r1 -out brainpool.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out rsa-512.pem 2>/dev/null

/usr/bin/python3 - <<'PY'
import json
from cryptography.hazmat.primitives import serialization as s
from jwcrypto import jwk
from jwcrypto.common import base64url_encode

def thumbprint(name):
    data = open(name + ".pem", "rb").read()
    key = s.load_pem_private_key(data, None)
    try:
        return jwk.JWK.from_pem(data).thumbprint()
    except jwk.InvalidJWKValue:
        # This jwcrypto reads no X25519/X448 key file; it takes their JWK.
        crv = {"X25519PrivateKey": "X25519", "X448PrivateKey": "X448"}
        kind = [v for k, v in crv.items() if k in type(key).__name__][0]
        raw = key.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)
        return jwk.JWK(kty="OKP", crv=kind, x=base64url_encode(raw)).thumbprint()

names = ["rsa", "rsa-pss", "p256", "p384", "p521", "secp256k1", "ed25519", "ed448",
         "x25519", "x448"]
with open("thumbprints.json", "w") as fp:
    json.dump({n: thumbprint(n) for n in names}, fp, indent=1)
    fp.write("\n")
PY
rm -f try.pem
