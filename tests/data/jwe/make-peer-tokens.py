#!/usr/bin/python3
# Regenerates peer-tokens.json: compact JWE tokens made by a peer JOSE
# library (python3-jwcrypto) with the keys of keys.json, for the algorithm
# combinations that no published example covers, so that the tests open
# another implementation's key management and content encryption.
import json
import os

from jwcrypto import jwe, jwk

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = [
    ("rsa", "RSA-OAEP-256", "A256GCM", {}),
    ("rsa", "RSA-OAEP", "A192CBC-HS384", {}),
    ("oct24", "A192KW", "A192GCM", {}),
    ("oct32", "A256KW", "A256CBC-HS512", {}),
    ("oct16", "A128GCMKW", "A128CBC-HS256", {}),
    ("oct24", "A192GCMKW", "A256GCM", {}),
    ("oct16", "PBES2-HS256+A128KW", "A128GCM", {}),
    ("oct24", "PBES2-HS384+A192KW", "A192CBC-HS384", {}),
    ("oct48", "dir", "A192CBC-HS384", {}),
    ("p521", "ECDH-ES", "A256GCM", {}),
    ("x448", "ECDH-ES", "A128CBC-HS256", {"apu": "QWxpY2U", "apv": "Qm9i"}),
    ("p256", "ECDH-ES+A128KW", "A256CBC-HS512", {"apu": "QWxpY2U"}),
    ("x25519", "ECDH-ES+A192KW", "A128GCM", {}),
    ("x448", "ECDH-ES+A256KW", "A192GCM", {}),
    ("p384", "ECDH-ES+A256KW", "A256GCM", {"apv": "Qm9i"}),
]

keys = {k["kid"]: k for k in json.load(open(os.path.join(HERE, "keys.json")))["keys"]}
out = []
for kid, alg, enc, extra in CASES:
    plaintext = "Encrypted by a peer with %s, %s and key %s" % (alg, enc, kid)
    header = dict(alg=alg, enc=enc, **extra)
    token = jwe.JWE(plaintext.encode(), protected=json.dumps(header))
    token.add_recipient(jwk.JWK(**keys[kid]))
    out.append({"kid": kid, "alg": alg, "enc": enc, "plaintext": plaintext,
                "compact": token.serialize(compact=True)})
with open(os.path.join(HERE, "peer-tokens.json"), "w") as fp:
    json.dump({"source": "python3-jwcrypto", "cases": out}, fp, indent=1)
    fp.write("\n")
