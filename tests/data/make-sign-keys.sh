#!/bin/sh
# Regenerates sign-keys.json, sign-keys-thumbprints.json and rsa-sizes.json:
# keys made by the openssl command and written as JWKs from `openssl pkey
# -text` output, so that the fixtures do not depend on the library that reads
# them. Run make-peer-signatures.py afterwards.
set -eu
out=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

gen() { # name, genpkey arguments...
    name=$1
    shift
    openssl genpkey "$@" -out "$name.pem" 2>/dev/null
    openssl pkey -in "$name.pem" -text -noout >"$name.txt"
}

gen rsa -algorithm RSA -pkeyopt rsa_keygen_bits:2048
gen rsa-pss -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048
gen rsa-1023 -algorithm RSA -pkeyopt rsa_keygen_bits:1023
gen rsa-1024 -algorithm RSA -pkeyopt rsa_keygen_bits:1024
gen p256 -algorithm EC -pkeyopt ec_paramgen_curve:P-256
gen p384 -algorithm EC -pkeyopt ec_paramgen_curve:P-384
gen p521 -algorithm EC -pkeyopt ec_paramgen_curve:P-521
gen secp256k1 -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1
gen ed25519 -algorithm ED25519
gen ed448 -algorithm ED448
gen x25519 -algorithm X25519
gen x448 -algorithm X448
for n in 32 48 64; do openssl rand "$n" >"hs$n.bin"; done

python3 - "$out" <<'PY'
import base64, hashlib, json, re, sys

def b64u(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()

def fields(name):
    """Hex blocks of `openssl pkey -text` output, by label."""
    blocks, label = {}, None
    for line in open(name + ".txt"):
        m = re.match(r"^(\w+):\s*(.*)$", line)
        if m:
            label = m.group(1)
            rest = m.group(2)
            blocks[label] = rest if not re.match(r"^[0-9a-f:]+$", rest) or not rest else ""
            if rest and re.match(r"^[0-9a-f:]+$", rest):
                blocks[label] = rest
            continue
        if label and re.match(r"^\s+[0-9a-f:]+\s*$", line):
            blocks[label] += line.strip()
    return blocks

def octets(hexs):
    return bytes.fromhex(hexs.replace(":", ""))

def uint(hexs):
    raw = octets(hexs).lstrip(b"\0")
    return raw or b"\0"

def rsa(name, kid, alg, private=True):
    f = fields(name)
    e = int(re.match(r"(\d+)", f["publicExponent"]).group(1))
    jwk = {"kty": "RSA", "kid": kid, "alg": alg, "n": b64u(uint(f["modulus"])),
           "e": b64u(e.to_bytes((e.bit_length() + 7) // 8, "big"))}
    if private:
        for member, label in (("d", "privateExponent"), ("p", "prime1"), ("q", "prime2"),
                              ("dp", "exponent1"), ("dq", "exponent2"), ("qi", "coefficient")):
            jwk[member] = b64u(uint(f[label]))
    return jwk

def ec(name, kid, crv, alg, size):
    f = fields(name)
    pub = octets(f["pub"])
    assert pub[0] == 4 and len(pub) == 1 + 2 * size
    d = uint(f["priv"]).rjust(size, b"\0")
    return {"kty": "EC", "kid": kid, "alg": alg, "crv": crv, "x": b64u(pub[1:1 + size]),
            "y": b64u(pub[1 + size:]), "d": b64u(d)}

def okp(name, kid, crv, alg=None):
    f = fields(name)
    jwk = {"kty": "OKP", "kid": kid, "crv": crv, "x": b64u(octets(f["pub"])),
           "d": b64u(octets(f["priv"]))}
    if alg:
        jwk["alg"] = alg
    return jwk

def oct_key(n, alg):
    return {"kty": "oct", "kid": alg.lower(), "alg": alg, "k": b64u(open("hs%d.bin" % n, "rb").read())}

keys = [
    rsa("rsa", "rsa", "RS256"),
    rsa("rsa-pss", "rsa-pss", "PS256"),
    ec("p256", "p256", "P-256", "ES256", 32),
    ec("p384", "p384", "P-384", "ES384", 48),
    ec("p521", "p521", "P-521", "ES512", 66),
    ec("secp256k1", "secp256k1", "secp256k1", "ES256K", 32),
    okp("ed25519", "ed25519", "Ed25519", "EdDSA"),
    okp("ed448", "ed448", "Ed448", "EdDSA"),
    okp("x25519", "x25519", "X25519"),
    okp("x448", "x448", "X448"),
    oct_key(32, "HS256"),
    oct_key(48, "HS384"),
    oct_key(64, "HS512"),
]
# RFC 7638 thumbprints, computed here so that the tests compare with an
# independent result.
REQUIRED = {"EC": ("crv", "kty", "x", "y"), "RSA": ("e", "kty", "n"),
            "OKP": ("crv", "kty", "x"), "oct": ("k", "kty")}

def thumbprint(jwk):
    canon = json.dumps({m: jwk[m] for m in REQUIRED[jwk["kty"]]}, separators=(",", ":"),
                       sort_keys=True)
    return b64u(hashlib.sha256(canon.encode()).digest())

out = sys.argv[1]
with open(out + "/sign-keys-thumbprints.json", "w") as fp:
    json.dump({k["kid"]: thumbprint(k) for k in keys}, fp, indent=1)
    fp.write("\n")
with open(out + "/sign-keys.json", "w") as fp:
    json.dump({"keys": keys}, fp, indent=1)
    fp.write("\n")
with open(out + "/rsa-sizes.json", "w") as fp:
    json.dump({"keys": [rsa("rsa-1023", "rsa-1023", "RS256", False),
                        rsa("rsa-1024", "rsa-1024", "RS256")]}, fp, indent=1)
    fp.write("\n")
PY
