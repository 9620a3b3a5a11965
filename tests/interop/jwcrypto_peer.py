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

  jwcrypto_peer.py jwe-make DIR   makes two keys of every kind JWE uses
                                  (DIR/jwe/keys), and writes DIR/jwe_from_peer.json:
                                  the plan (every "alg" and "enc" pair jwcrypto
                                  offers, with the key of each) and tokens
                                  jwcrypto encrypted for every pair in the
                                  compact, flattened and general serializations,
                                  good ones and spoiled ones.
  jwcrypto_peer.py jwe-check DIR  decrypts every token of DIR/jwe_from_quillon.json
                                  and writes the verdicts to DIR/jwe_peer_results.json.

A JWE case is {"name", "format", "enc", "recipients": [{"alg", "kid"}],
"token", "plaintext", "aad", "expect"}: the token is accepted when every
listed recipient's key opens it to the plaintext.
"""
import json
import os
import sys
import time

from jwcrypto import jwe, jwk, jws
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


# ---------------------------------------------------------------------------
# JWE
# ---------------------------------------------------------------------------

JWE_KEYS = {
    "oct16": {"kty": "oct", "size": 128},
    "oct24": {"kty": "oct", "size": 192},
    "oct32": {"kty": "oct", "size": 256},
    "oct48": {"kty": "oct", "size": 384},
    "oct64": {"kty": "oct", "size": 512},
    "rsa": {"kty": "RSA", "size": 2048},
    "p256": {"kty": "EC", "crv": "P-256"},
    "p384": {"kty": "EC", "crv": "P-384"},
    "p521": {"kty": "EC", "crv": "P-521"},
    "x25519": {"kty": "OKP", "crv": "X25519"},
    "x448": {"kty": "OKP", "crv": "X448"},
    # The second recipient's key, which no pair uses: a key of a pair opens
    # its own recipient only.
    "companion": {"kty": "oct", "size": 128},
}
JWE_ALGS = ["dir", "A128KW", "A192KW", "A256KW", "RSA-OAEP", "RSA-OAEP-256", "ECDH-ES",
            "ECDH-ES+A128KW", "ECDH-ES+A192KW", "ECDH-ES+A256KW", "A128GCMKW", "A192GCMKW",
            "A256GCMKW", "PBES2-HS256+A128KW", "PBES2-HS384+A192KW", "PBES2-HS512+A256KW"]
JWE_ENCS = ["A128GCM", "A192GCM", "A256GCM", "A128CBC-HS256", "A192CBC-HS384",
            "A256CBC-HS512"]
CEK_BYTES = {"A128GCM": 16, "A192GCM": 24, "A256GCM": 32, "A128CBC-HS256": 32,
             "A192CBC-HS384": 48, "A256CBC-HS512": 64}
ECDH_KIDS = ["p256", "p384", "p521", "x25519", "x448"]
# How each serialization is spoiled, in turn: the key it was made for, or
# one of its parts ("encrypted_key" becomes "tag" where there is none, and
# "aad" becomes "iv" where there is none).
SPOILS = ["wrong-key", "ciphertext", "encrypted_key", "aad"]
JWE_AAD = "additional data: \u00e9t\u00e9"


def jwe_key_path(root, kid, public):
    return os.path.join(root, "jwe", "keys", kid + (".pub.jwk" if public else ".jwk"))


def jwe_load_key(root, kid, public=False):
    with open(jwe_key_path(root, kid, public), encoding="utf-8") as f:
        return jwk.JWK.from_json(f.read())


def jwe_make_keys(root):
    os.makedirs(os.path.join(root, "jwe", "keys"), exist_ok=True)
    for name, params in JWE_KEYS.items():
        for kid in (name, name + "-other"):
            key = jwk.JWK.generate(kid=kid, **params)
            symmetric = params["kty"] == "oct"
            for public, text in ((False, key.export_symmetric() if symmetric
                                  else key.export_private()),
                                 (True, key.export_symmetric() if symmetric
                                  else key.export_public())):
                with open(jwe_key_path(root, kid, public), "w", encoding="utf-8") as f:
                    f.write(text)


def jwe_kid(alg, enc):
    """The key of a pair: an "oct" key of the size the algorithm needs, the
    RSA key, or a curve taken in turn."""
    if alg == "dir":
        return "oct%d" % CEK_BYTES[enc]
    if alg.startswith("RSA"):
        return "rsa"
    if alg.startswith("ECDH"):
        return ECDH_KIDS[(JWE_ALGS.index(alg) + JWE_ENCS.index(enc)) % len(ECDH_KIDS)]
    if alg.startswith("PBES2"):
        return "oct32"
    return "oct%d" % (int(alg[1:4]) // 8)


def jwe_companion(alg):
    """A second recipient of another algorithm for general tokens; none for
    the algorithms that serve one recipient alone."""
    if alg in ("dir", "ECDH-ES"):
        return None
    return ("A128GCMKW" if alg == "A128KW" else "A128KW", "companion")


def jwe_plan():
    """Every pair jwcrypto offers: both of its lists, all combinations."""
    offered = set(jwe.default_allowed_algs)
    return [{"alg": a, "enc": e, "kid": jwe_kid(a, e)}
            for a in JWE_ALGS for e in JWE_ENCS if a in offered and e in offered]


def jwe_encrypt(root, fmt, enc, recipients, plaintext):
    """recipients: [(alg, kid)]. Compact: everything protected; flattened
    and general: "enc" protected, "alg" and "kid" in the recipient's own
    header, with an unprotected header and an AAD."""
    if fmt == "compact":
        alg, kid = recipients[0]
        token = jwe.JWE(plaintext.encode("utf-8"),
                        protected=json_encode({"alg": alg, "enc": enc, "kid": kid}))
        token.add_recipient(jwe_load_key(root, kid, public=True))
        return token.serialize(compact=True)
    token = jwe.JWE(plaintext.encode("utf-8"), protected=json_encode({"enc": enc}),
                    unprotected=json_encode({"cty": "text/plain"}),
                    aad=JWE_AAD.encode("utf-8"))
    for alg, kid in recipients:
        token.add_recipient(jwe_load_key(root, kid, public=True),
                            header=json_encode({"alg": alg, "kid": kid}))
    text = token.serialize(compact=False)
    if fmt == "general":
        doc = json.loads(text)
        if "recipients" not in doc:
            rec = {k: doc.pop(k) for k in ("header", "encrypted_key") if k in doc}
            doc["recipients"] = [rec]
        text = json.dumps(doc)
    return text


def jwe_spoil(token, fmt, part):
    """|token| with one character of |part| changed."""
    if fmt == "compact":
        parts = token.split(".")
        index = {"encrypted_key": 1, "iv": 2, "ciphertext": 3, "tag": 4}[part]
        parts[index] = flip(parts[index], len(parts[index]) // 2)
        return ".".join(parts)
    doc = json.loads(token)
    holder = doc["recipients"][0] if part == "encrypted_key" and "recipients" in doc else doc
    holder[part] = flip(holder[part], len(holder[part]) // 2)
    return json.dumps(doc)


def jwe_spoil_part(kind, fmt, alg):
    if kind == "encrypted_key" and alg in ("dir", "ECDH-ES"):
        return "tag"
    if kind == "aad" and fmt == "compact":
        return "iv"
    return kind


def jwe_peer_cases(root, plan):
    cases = []
    turn = 0
    for pair in plan:
        alg, enc, kid = pair["alg"], pair["enc"], pair["kid"]
        for fmt in FORMATS:
            recipients = [(alg, kid)]
            companion = jwe_companion(alg)
            if fmt == "general" and companion:
                recipients.append(companion)
            label = "%s/%s/%s" % (alg, enc, fmt)
            plaintext = "jwcrypto encrypted this with %s \u2013 %s" % (label, kid)
            good = jwe_encrypt(root, fmt, enc, recipients, plaintext)
            base = {"format": fmt, "enc": enc, "plaintext": plaintext,
                    "aad": None if fmt == "compact" else JWE_AAD}
            cases.append(dict(base, name=label, token=good, expect=True,
                              recipients=[{"alg": a, "kid": k} for a, k in recipients]))
            kind = SPOILS[turn % len(SPOILS)]
            turn += 1
            if kind == "wrong-key":
                spoiled = jwe_encrypt(root, fmt, enc, [(alg, kid + "-other")] + recipients[1:],
                                      plaintext)
            else:
                kind = jwe_spoil_part(kind, fmt, alg)
                spoiled = jwe_spoil(good, fmt, kind)
            cases.append(dict(base, name=label + "/" + kind, token=spoiled, expect=False,
                              recipients=[{"alg": alg, "kid": kid}]))
    return cases


def jwe_opens(root, case):
    """True when every listed recipient's key opens the token to the
    expected plaintext."""
    try:
        for rec in case["recipients"]:
            token = jwe.JWE()
            token.deserialize(case["token"])
            token.decrypt(jwe_load_key(root, rec["kid"]))
            if token.plaintext.decode("utf-8") != case["plaintext"]:
                return False
        return True
    except Exception:  # jwcrypto signals every refusal by an exception
        return False


def write_json(root, name, value):
    with open(os.path.join(root, name), "w", encoding="utf-8") as f:
        json.dump(value, f)


def judge(root, cases_name, results_name, verdict_name, verdict):
    """Writes the verdict on every case of |cases_name| to |results_name|."""
    with open(os.path.join(root, cases_name), encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    write_json(root, results_name,
               {"results": [{"name": c["name"], verdict_name: verdict(root, c)} for c in cases]})


def main(argv):
    modes = ("make", "check", "jwe-make", "jwe-check")
    if len(argv) != 3 or argv[1] not in modes:
        sys.stderr.write(__doc__)
        return 2
    root = argv[2]
    if argv[1] == "make":
        make_keys(root)
        write_json(root, "from_peer.json", {"algs": ALL_ALGS, "cases": peer_cases(root)})
    elif argv[1] == "check":
        judge(root, "from_quillon.json", "peer_results.json", "verified", verifies)
    elif argv[1] == "jwe-make":
        jwe_make_keys(root)
        plan = jwe_plan()
        write_json(root, "jwe_from_peer.json",
                   {"plan": plan, "aad": JWE_AAD, "cases": jwe_peer_cases(root, plan)})
    else:
        judge(root, "jwe_from_quillon.json", "jwe_peer_results.json", "opened", jwe_opens)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
