#!/usr/bin/python3
# Regenerates rs256-ring.jwks and rs256-tokens.json: compact RS256 tokens made
# by a peer JOSE library (python3-jwcrypto) with the "rsa" key of
# ../sign-keys.json, and a JWK Set of public keys in which tokcheck -r finds
# that key by "kid" or by trying the keys in order (an EC key, the RSA key of
# RFC 7515 A.2 from ../jws/keys.json, then the signing key).
import json
import os

from jwcrypto import jwk, jws

HERE = os.path.dirname(os.path.abspath(__file__))
PRIVATE = ("d", "p", "q", "dp", "dq", "qi")


def key_of(path, kid):
    with open(os.path.join(HERE, path)) as f:
        return next(k for k in json.load(f)["keys"] if k["kid"] == kid)


def public(key, kid):
    out = {k: v for k, v in key.items() if k not in PRIVATE}
    out.update(kid=kid, alg="RS256")
    return out


signer = key_of("../sign-keys.json", "rsa")
with open(os.path.join(HERE, "es256-pub.jwk")) as f:
    ec = json.load(f)
ring = {"keys": [ec, public(key_of("../jws/keys.json", "rsa"), "rsa-old"),
                 public(signer, "rsa-1")]}
with open(os.path.join(HERE, "rs256-ring.jwks"), "w") as f:
    json.dump(ring, f, indent=2)
    f.write("\n")

claims = json.dumps({"iss": "https://idp.example", "sub": "alice"}).encode()
tokens = {}
for name, header in (("kid", {"alg": "RS256", "kid": "rsa-1"}),
                     ("no_kid", {"alg": "RS256"}),
                     ("unknown_kid", {"alg": "RS256", "kid": "rsa-2"})):
    token = jws.JWS(claims)
    token.add_signature(jwk.JWK(**signer), "RS256", protected=json.dumps(header))
    tokens[name] = token.serialize(compact=True)
with open(os.path.join(HERE, "rs256-tokens.json"), "w") as f:
    json.dump({"source": "python3-jwcrypto", "tokens": tokens}, f, indent=1)
    f.write("\n")
