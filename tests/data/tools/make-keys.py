#!/usr/bin/python3
"""Writes the key fixtures of the encryption and key file tools' cases from
the key files in ../import/, converted by python3-jwcrypto and python3-
cryptography (not by the library under test):

  rsa.jwk, rsa-pub.jwk          RSA 2048 (import/rsa.pem), kid "rsa-1"
  x25519.jwk, x25519-pub.jwk    X25519 (import/x25519.pem), kid "x-1"
  oct128.jwk                    a 16-byte secret, no "alg" (dir, A128KW)
  split.jwks                    a set for keysplit: RSA private "a", RSA
                                public "b", RSA "alg" PS384, Ed448, EC P-256
                                public without "kid", a 32-byte secret
  unsafe.jwks                   keys whose "kid" would leave the directory

Run it again to rewrite them all; the cases read the files, not fixed
values, except the secret's bytes.
"""
import base64
import json
import os

from cryptography.hazmat.primitives import serialization as s
from jwcrypto import jwk

HERE = os.path.dirname(os.path.abspath(__file__))
IMPORT = os.path.join(HERE, "..", "import")


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def pem(name):
    with open(os.path.join(IMPORT, name), "rb") as f:
        return f.read()


def from_pem(name, private=True, **extra):
    key = jwk.JWK.from_pem(pem(name))
    doc = json.loads(key.export_private() if private else key.export_public())
    doc.pop("kid", None)
    doc.update(extra)
    return doc


def x25519(private, **extra):
    key = s.load_pem_private_key(pem("x25519.pem"), None)
    raw = s.Encoding.Raw
    doc = {"kty": "OKP", "crv": "X25519",
           "x": b64(key.public_key().public_bytes(raw, s.PublicFormat.Raw))}
    if private:
        doc["d"] = b64(key.private_bytes(raw, s.PrivateFormat.Raw, s.NoEncryption()))
    doc.update(extra)
    return doc


def write(name, doc):
    with open(os.path.join(HERE, name), "w") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")


write("rsa.jwk", from_pem("rsa.pem", kid="rsa-1"))
write("rsa-pub.jwk", from_pem("rsa.pem", private=False, kid="rsa-1"))
write("x25519.jwk", x25519(True, kid="x-1"))
write("x25519-pub.jwk", x25519(False, kid="x-1"))
write("oct128.jwk", {"kty": "oct", "k": b64(bytes(range(16)))})
write("split.jwks", {"keys": [
    from_pem("rsa.pem", kid="a"),
    from_pem("rsa.pem", private=False, kid="b"),
    from_pem("rsa-pss.pem", kid="pss", alg="PS384"),
    from_pem("ed448.pem", kid="ed448"),
    from_pem("p256.pem", private=False),
    {"kty": "oct", "kid": "hmac", "k": b64(bytes(range(32, 64)))},
]})
write("unsafe.jwks", {"keys": [
    {"kty": "oct", "kid": kid, "k": b64(bytes(range(32)))}
    for kid in ("../up", "a/b", "a\\b", "..")
] + [{"kty": "oct", "kid": "fine", "k": b64(bytes(range(32)))}]})
