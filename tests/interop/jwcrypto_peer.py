#!/usr/bin/python3
"""The jwcrypto side of the interoperability tests.

  jwcrypto_peer.py make DIR    makes a key pair per key type (and a second,
                               "wrong" one), writes them as JWK files under
                               DIR/keys, and writes DIR/from_peer.json: tokens
                               that jwcrypto signed in the compact, flattened
                               and general serializations, good ones and
                               spoiled ones (wrong key, altered signature,
                               altered payload).
  jwcrypto_peer.py check DIR   verifies every token of DIR/from_quillon.json
                               with the public JWK files and writes the
                               verdicts to DIR/peer_results.json.

A case is {"name", "format", "algs", "kids", "token", "payload", "expect"}:
the token is accepted when every listed (kid, alg) pair verifies it and the
payload read back is the expected one.
"""
import json
import os
import sys
import time

from jwcrypto import jwk, jws
from jwcrypto.common import base64url_decode, base64url_encode, json_encode

# Key types and the algorithms each one signs with.
KEY_TYPES = {
    "oct": ({"kty": "oct", "size": 512}, ["HS256", "HS384", "HS512"]),
    "rsa": ({"kty": "RSA", "size": 2048},
            ["RS256", "RS384", "RS512", "PS256", "PS384", "PS512"]),
    "p256": ({"kty": "EC", "crv": "P-256"}, ["ES256"]),
    "p384": ({"kty": "EC", "crv": "P-384"}, ["ES384"]),
    "p521": ({"kty": "EC", "crv": "P-521"}, ["ES512"]),
    "secp256k1": ({"kty": "EC", "crv": "secp256k1"}, ["ES256K"]),
    "ed25519": ({"kty": "OKP", "crv": "Ed25519"}, ["EdDSA"]),
    "ed448": ({"kty": "OKP", "crv": "Ed448"}, ["EdDSA"]),
}
FORMATS = ["compact", "flattened", "general"]
# Every algorithm the peer is asked to accept, "none" excluded.
ALL_ALGS = sorted({alg for _, algs in KEY_TYPES.values() for alg in algs})


def key_path(root, kid, public):
    return os.path.join(root, "keys", kid + (".pub.jwk" if public else ".jwk"))


def load_key(root, kid, public=True):
    with open(key_path(root, kid, public), encoding="utf-8") as f:
        return jwk.JWK.from_json(f.read())


def make_keys(root):
    os.makedirs(os.path.join(root, "keys"), exist_ok=True)
    for name, (params, _) in KEY_TYPES.items():
        for kid in (name, name + "-other"):
            key = jwk.JWK.generate(kid=kid, **params)
            # A secret key is its own verification key.
            symmetric = params["kty"] == "oct"
            private = key.export_symmetric() if symmetric else key.export_private()
            public = key.export_symmetric() if symmetric else key.export_public()
            with open(key_path(root, kid, False), "w", encoding="utf-8") as f:
                f.write(private)
            with open(key_path(root, kid, True), "w", encoding="utf-8") as f:
                f.write(public)


def claims(label):
    return json_encode({"iss": "jwcrypto", "sub": "interop", "what": label,
                        "exp": int(time.time()) + 3600})


def sign(payload, signers, fmt):
    """signers: list of (private JWK, alg); several only for "general"."""
    token = jws.JWS(payload.encode("utf-8"))
    for key, alg in signers:
        protected = {"alg": alg, "kid": key.get("kid")}
        token.add_signature(key, None, json_encode(protected))
    if fmt == "compact":
        return token.serialize(compact=True)
    return token.serialize(compact=False)  # flattened for one signature, general for more


def as_general(token_text):
    doc = json.loads(token_text)
    if "signatures" in doc:
        return token_text
    sig = {k: doc.pop(k) for k in ("protected", "header", "signature") if k in doc}
    doc["signatures"] = [sig]
    return json.dumps(doc)


def flip(text, pos):
    return text[:pos] + ("B" if text[pos] == "A" else "A") + text[pos + 1:]


def alter_signature(token, fmt):
    if fmt == "compact":
        return flip(token, (token.rfind(".") + len(token)) // 2)
    doc = json.loads(token)
    entry = doc["signatures"][0] if "signatures" in doc else doc
    entry["signature"] = flip(entry["signature"], len(entry["signature"]) // 2)
    return json.dumps(doc)


def alter_payload(token, fmt):
    other = base64url_encode(claims("altered"))
    if fmt == "compact":
        head, _, sig = token.split(".")
        return ".".join([head, other, sig])
    doc = json.loads(token)
    doc["payload"] = other
    return json.dumps(doc)


def peer_cases(root):
    """Tokens jwcrypto signs; the companion of every alg is HS256 (ES256 for
    the HMAC algorithms) in the general serialization."""
    cases = []
    for name, (_, algs) in KEY_TYPES.items():
        for alg in algs:
            companion = ("p256", "ES256") if name == "oct" else ("oct", "HS256")
            for fmt in FORMATS:
                kids = [name] + ([companion[0]] if fmt == "general" else [])
                use_algs = [alg] + ([companion[1]] if fmt == "general" else [])
                label = "%s/%s/%s" % (alg, name, fmt)
                payload = claims(label)

                def make(signing_kids):
                    signers = [(load_key(root, k, False), a)
                               for k, a in zip(signing_kids, use_algs)]
                    text = sign(payload, signers, fmt)
                    return as_general(text) if fmt == "general" else text

                good = make(kids)
                base = {"format": fmt, "algs": use_algs, "kids": kids, "payload": payload}
                cases.append(dict(base, name=label, token=good, expect=True))
                wrong = make([name + "-other"] + kids[1:])
                cases.append(dict(base, name=label + "/wrong-key", token=wrong, expect=False))
                cases.append(dict(base, name=label + "/altered-signature",
                                  token=alter_signature(good, fmt), expect=False))
                cases.append(dict(base, name=label + "/altered-payload",
                                  token=alter_payload(good, fmt), expect=False))
    # One general token carrying a signature of every algorithm.
    pairs = [(name, alg) for name, (_, algs) in KEY_TYPES.items() for alg in algs]
    payload = claims("all")
    text = sign(payload, [(load_key(root, k, False), a) for k, a in pairs], "general")
    cases.append({"name": "all/general", "format": "general", "algs": [a for _, a in pairs],
                  "kids": [k for k, _ in pairs], "payload": payload, "token": text,
                  "expect": True})
    return cases


def verifies(root, case):
    """True when every (kid, alg) of the case verifies the token and the
    payload read back is the expected one."""
    try:
        for kid, alg in zip(case["kids"], case["algs"]):
            token = jws.JWS()
            token.deserialize(case["token"])
            token.allowed_algs = ALL_ALGS
            token.verify(load_key(root, kid), alg=alg)
            if token.payload.decode("utf-8") != case["payload"]:
                return False
        return True
    except Exception:  # jwcrypto signals every refusal by an exception
        return False


def main(argv):
    if len(argv) != 3 or argv[1] not in ("make", "check"):
        sys.stderr.write(__doc__)
        return 2
    root = argv[2]
    if argv[1] == "make":
        make_keys(root)
        with open(os.path.join(root, "from_peer.json"), "w", encoding="utf-8") as f:
            json.dump({"algs": ALL_ALGS, "cases": peer_cases(root)}, f)
        return 0
    with open(os.path.join(root, "from_quillon.json"), encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    results = [{"name": c["name"], "verified": verifies(root, c)} for c in cases]
    with open(os.path.join(root, "peer_results.json"), "w", encoding="utf-8") as f:
        json.dump({"results": results}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
