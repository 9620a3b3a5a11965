#!/usr/bin/python3
# Regenerates peer-signatures.json: compact JWS made by a peer JOSE library
# (python3-jwcrypto) with every signing key of sign-keys.json, so that the
# tests check our verification, and our deterministic signatures, against
# another implementation.
import json
import os

from jwcrypto import jwk, jws

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = [
    ("hs256", "HS256"), ("hs384", "HS384"), ("hs512", "HS512"),
    ("rsa", "RS256"), ("rsa", "RS384"), ("rsa", "RS512"),
    ("rsa", "PS256"), ("rsa", "PS384"), ("rsa", "PS512"),
    ("rsa-pss", "PS256"), ("rsa-pss", "PS384"), ("rsa-pss", "PS512"),
    ("p256", "ES256"), ("p384", "ES384"), ("p521", "ES512"),
    ("secp256k1", "ES256K"), ("ed25519", "EdDSA"), ("ed448", "EdDSA"),
]

keys = {k["kid"]: k for k in json.load(open(os.path.join(HERE, "sign-keys.json")))["keys"]}
out = []
for kid, alg in CASES:
    token = jws.JWS(("Signed by a peer with %s and key %s" % (alg, kid)).encode())
    token.add_signature(jwk.JWK(**keys[kid]), alg, protected=json.dumps({"alg": alg}))
    out.append({"kid": kid, "alg": alg, "compact": token.serialize(compact=True)})
with open(os.path.join(HERE, "peer-signatures.json"), "w") as fp:
    json.dump({"source": "python3-jwcrypto", "cases": out}, fp, indent=1)
    fp.write("\n")
