#!/usr/bin/python3
"""Runs the command-line tools as a user does: one row of CASES per CTest test.

  tool-cases.py --list
  tool-cases.py --tool NAME=PATH [--tool NAME=PATH]... --data DIR CASE

A row gives the command (its first word names a tool given with --tool),
optional standard input and environment ("env"; NO_COLOR is unset unless a
row sets it), the exit status and pieces that stdout and stderr must (or must
not) hold. Arguments and input lines are expanded: "@name" is a fixture
token below, "{D}" the test data directory and "{S}" the case's own scratch
directory, which is also where the commands run; in the expected output
"{P}" is also the path of the command under test. A row may also pipe the
stdout of a first command ("pipe", fed the row's input) into the command
under test, or append it as the last argument ("pipe_arg"), after changing
it ("pipe_edit"); run commands before ("before"); check the token the command
printed ("claims", "header", "form", "sigs"), the files left in the scratch
directory ("files": name to mode) and anything else ("checks": a list of
what and a test of the run's Ctx). Commands run with the umask 022 unless a
row sets "umask"; a row with "hostname" runs in a UTS namespace of its own
with that host name, and is skipped where none can be made.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

ANY = object()  # a claim that must be present, with any value

GREEN, RED, YELLOW, MAGENTA, CYAN, RESET = (
    "\x1b[0;92m", "\x1b[0;91m", "\x1b[0;93m", "\x1b[0;95m", "\x1b[0;96m", "\x1b[0m")

USAGE_MINT = "Usage: "
USAGE_CHECK = "[OPTIONS] <token> [token(s)]\n"
ALL_ALGS = ("Algorithms supported:\n    none\n    HS256\n    HS384\n    HS512\n"
            "    RS256\n    RS384\n    RS512\n    ES256\n    ES384\n    ES512\n"
            "    PS256\n    PS384\n    PS512\n    ES256K\n    EdDSA\n")


def tok_line(emoji, colour, shown):
    return f"\n{emoji} {colour}[TOK]{RESET} {shown}\n"


def short(name):
    """How tokcheck shows a long token: its two ends."""
    return lambda t: tok_line("🔐", GREEN, t[name][:28] + "..." + t[name][-28:])


YES = f"👍 {GREEN}[YES]{RESET} Verified\n"
BAD = f"👎 {RED}[BAD]{RESET} "

# --- key files -----------------------------------------------------------------

IMPORT = "{D}/../import"  # key files made by the openssl command
HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "..", "data", "import", "thumbprints.json")) as f:
    IMPORT_TP = json.load(f)  # their thumbprints, as python3-jwcrypto computes them
OCT128_TP = "yWuy_m-e-utSri5M9exguV5vr5Y7Z5npmyOdjcd5j4g"  # of tools/oct128.jwk


def pem_key(path):
    """(private?, the public key's SubjectPublicKeyInfo) of a PEM file, as
    python3-cryptography reads it."""
    from cryptography.hazmat.primitives import serialization as ser
    with open(path, "rb") as f:
        data = f.read()
    try:
        public, private = ser.load_pem_private_key(data, None).public_key(), True
    except ValueError:
        public, private = ser.load_pem_public_key(data), False
    spki = public.public_bytes(ser.Encoding.DER, ser.PublicFormat.SubjectPublicKeyInfo)
    return private, spki


def import_key(ctx, name, private=True):
    """pem_key of an import/ file, as it would be written private or public."""
    return private, pem_key(IMPORT.replace("{D}", ctx.D) + "/" + name)[1]


CASES = [
    # --- usage, help and the algorithm list --------------------------------
    dict(name="mint_help", cmd=["tokmint", "-h"], status=0, out_exact="",
         err=[USAGE_MINT, "Generate and (optionally) sign a JSON Web Token",
              "--no-iat", "setforge(1)"]),
    dict(name="check_help", cmd=["tokcheck", "--help"], status=0, out_exact="",
         err=[USAGE_CHECK, "[OPTIONS] -\n", "-P, --policy=POLICY", "setforge(1).\n"]),
    dict(name="mint_list_ends_options", cmd=["tokmint", "-l", "-x"], status=0,
         out_exact=ALL_ALGS),
    dict(name="check_list_ends_options", cmd=["tokcheck", "--list", "-q", "-v"], status=0,
         out_exact=ALL_ALGS),
    dict(name="mint_unknown_option", cmd=["tokmint", "-x"], status=1, out_exact="",
         err=["ERROR: Unknown argument\n\n" + USAGE_MINT]),
    dict(name="mint_b_is_unknown", cmd=["tokmint", "-b", "x"], status=1,
         err=["ERROR: Unknown argument\n\n"]),
    dict(name="mint_extra_arguments", cmd=["tokmint", "extra"], status=1,
         err=["ERROR: Unknown extra arguments\n\n"]),
    dict(name="mint_alg_needs_key", cmd=["tokmint", "-a", "HS256"], status=1,
         err=["ERROR: An algorithm other than 'none' requires a key\n\n"]),
    dict(name="mint_unknown_alg", cmd=["tokmint", "--algorithm=XX256"], status=1,
         err=["ERROR: Unknown algorithm (use -l to see a list of supported algorithms)\n"]),
    dict(name="mint_unknown_format", cmd=["tokmint", "-F", "pretty"], status=1,
         err=["ERROR: Unknown --format (compact|flat|general)\n\n"]),
    dict(name="mint_quiet_then_verbose", cmd=["tokmint", "-q", "-v"], status=1,
         err=["ERROR: Using -q and -v makes no sense\n\n"]),
    dict(name="mint_verbose_then_quiet", cmd=["tokmint", "--verbose", "--quiet"], status=1,
         err=["ERROR: Using -q and -v makes no sense\n\n"]),
    dict(name="mint_too_many_keys", cmd=["tokmint"] + ["-k", "{D}/hs256.jwk"] * 17, status=1,
         err=["ERROR: Too many --key options\n\n"]),
    dict(name="check_no_tokens", cmd=["tokcheck", "-k", "{D}/hs256.jwk"], status=1,
         out_exact="", err=["ERROR: No token(s) given\n\nUsage: ", USAGE_CHECK]),
    dict(name="check_unknown_option", cmd=["tokcheck", "-x", "@hs256"], status=1,
         err=["ERROR: Unknown option\n\n"]),
    dict(name="check_unknown_alg", cmd=["tokcheck", "-a", "XX256", "@hs256"], status=1,
         err=["Unknown algorithm [XX256]\nUse -l to see a list of supported algorithms)\n"],
         err_not=["Usage:"]),
    # The key set is not read: its file does not even exist.
    dict(name="check_alg_with_keyring", cmd=["tokcheck", "-a", "ES256", "-r", "{D}/missing.jwks",
                                             "@hs256"], status=1,
         err=["ERROR: An algorithm other than 'none' requires a key\n\n"]),
    dict(name="check_key_and_keyring", cmd=["tokcheck", "-k", "{D}/hs256.jwk",
                                            "-r", "{D}/ring.jwks", "@hs256"], status=1,
         err=["ERROR: --key and --keyring are mutually exclusive\n\n"]),
    dict(name="check_unknown_policy", cmd=["tokcheck", "-P", "most", "@hs256"], status=1,
         err=["ERROR: Unknown --policy (any|all)\n\n"]),
    dict(name="check_quiet_then_verbose", cmd=["tokcheck", "-q", "-v", "@hs256"], status=1,
         err=["ERROR: Using -q and -v makes no sense\n\n"]),
    # The usage text names the program wherever it stands.
    dict(name="mint_usage_names_program", cmd=["tokmint", "-x"], status=1,
         err=["\n\nUsage: {P} [OPTIONS]\n\nGenerate"]),
    dict(name="check_usage_names_program", cmd=["tokcheck", "-h"], status=0,
         err=["Usage: {P} [OPTIONS] <token> [token(s)]\n       {P} [OPTIONS] -\n\nDecode"]),
    # An option without its argument is one the tool does not know.
    dict(name="mint_option_without_argument", cmd=["tokmint", "-q", "--key"], status=1,
         out_exact="", err=["ERROR: Unknown argument\n\n"]),
    dict(name="check_option_without_argument", cmd=["tokcheck", "@hs256", "-P"], status=1,
         out_exact="", err=["ERROR: Unknown option\n\n"]),
    dict(name="check_key_without_alg", cmd=["tokcheck", "-k", "{D}/oct-noalg.jwk", "@hs256"],
         status=1,
         err=['ERROR: Key does not contain an "alg" attribute and no --alg given\n\n']),
    dict(name="check_alg_mismatch", cmd=["tokcheck", "-a", "HS256", "-k", "{D}/hs384.jwk",
                                         "@hs256"], status=1,
         err=["ERR Loading key: Alg mismatch\n"]),

    # --- tokmint: output, claims and the JSON body --------------------------
    dict(name="mint_no_options", cmd=["tokmint"], status=0,
         err=["📃 " + RED + "[ALG]" + RESET + " none\n", "🔓 " + YELLOW + "[TOK]" + RESET + " \n"],
         claims={"iat": ANY}, header={"alg": "none"}, form="compact"),
    dict(name="mint_quiet", cmd=["tokmint", "-q", "-n", "-c", "s:sub=alice"], status=0,
         err_exact="", out_re=r"[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.\n", claims={"sub": "alice"}),
    dict(name="mint_claim_syntax",
         cmd=["tokmint", "-q", "-n", "-c", "b:f1=False", "-c", "b:f2=0", "-c", "b:f3=fine",
              "-c", "b:t1=yes", "-c", "b:t2=", "-c", "i:hex=0x10", "-c", "i:octal=010",
              "-c", "i:neg=-5", "-c", "i:neghex=-0x10", "-c", "i:max=9223372036854775807",
              "-c", "i:min=-9223372036854775808", "-c", "i:upto=7=x",
              "-c", "str:url=a=b", "--claim=s:empty="], status=0,
         claims={"f1": False, "f2": False, "f3": False, "t1": True, "t2": True, "hex": 16,
                 "octal": 8, "neg": -5, "neghex": -16, "max": 2**63 - 1, "min": -2**63,
                 "upto": 7, "url": "a", "empty": ""}),
    # An integer value must be wholly one number that fits: a typo is refused,
    # not minted as 0 (or as the number it starts with). The message shows
    # the argument as it was given.
    *[dict(name=f"mint_claim_int_refused_{tag}", cmd=["tokmint", "-q", "-c", f"i:n={value}"],
           status=1, out_exact="", err_exact=f"Invalid claim format [i:n={value}]\n")
      for tag, value in [("word", "abc"), ("trailing", "12abc"), ("empty", ""),
                         ("not_octal", "08"), ("bare_prefix", "0x"), ("space", " 5"),
                         ("over", "9223372036854775808"), ("under", "-9223372036854775809"),
                         ("second_value", "abc=1")]],
    dict(name="mint_claim_twice", cmd=["tokmint", "-c", "s:sub=a", "-c", "s:sub=b"], status=1,
         out_exact="", err_exact="Error setting s:sub=b\n"),
    dict(name="mint_claim_bad_type", cmd=["tokmint", "-c", "x:sub=a"], status=1,
         err=["ERROR: Invalid --claim format\n\n"]),
    dict(name="mint_claim_without_value", cmd=["tokmint", "-c", "s:sub"], status=1,
         err_exact="Invalid claim format [s]\n"),
    dict(name="mint_claim_without_type", cmd=["tokmint", "-c", "sub=a"], status=1,
         err_exact="Invalid claim format [sub=a]\n"),
    dict(name="mint_json_merge", cmd=["tokmint", "-q", "-n", "-j", '{"sub":"x","aud":"y"}',
                                      "-c", "s:sub=a"], status=0,
         claims={"sub": "a", "aud": "y"}),
    dict(name="mint_json_last_counts", cmd=["tokmint", "-q", "-j", '{"a":1}', "-j", '{"b":[2]}'],
         status=0, claims={"b": [2], "iat": ANY}),
    dict(name="mint_json_invalid", cmd=["tokmint", "-j", '{"a":1,"a":2}'], status=1,
         out_exact="", err=["Error setting JSON (4)\n"]),

    # --- tokmint: keys and serializations ----------------------------------
    dict(name="mint_signed_compact", cmd=["tokmint", "-k", "{D}/hs256.jwk", "-c", "s:sub=alice"],
         status=0,
         err=["🔑 " + GREEN + "[KEY]" + RESET + " {D}/hs256.jwk\n",
              "📃 " + GREEN + "[ALG]" + RESET + " HS256 (from key)\n",
              "🔐 " + GREEN + "[TOK]" + RESET + " \n"],
         form="compact", header={"alg": "HS256", "typ": "JWT"},
         claims={"sub": "alice", "iat": ANY}),
    dict(name="mint_alg_from_options", cmd=["tokmint", "-a", "HS256", "-k", "{D}/oct-noalg.jwk"],
         status=0, err=[GREEN + "[ALG]" + RESET + " HS256 (from options)\n"],
         header={"alg": "HS256", "typ": "JWT"}),
    dict(name="mint_key_without_alg", cmd=["tokmint", "-k", "{D}/oct-noalg.jwk"], status=1,
         err=['ERROR: No "alg" attribute in key and --alg not given\n\n']),
    dict(name="mint_flattened", cmd=["tokmint", "-q", "-F", "flat", "-k", "{D}/es256.jwk"],
         status=0, form="flat", header={"alg": "ES256", "typ": "JWT"},
         claims={"iat": ANY}),
    dict(name="mint_several_keys_general", cmd=["tokmint", "-q", "-k", "{D}/hs256.jwk",
                                                "-k", "{D}/es256.jwk"], status=0,
         form="general", sigs=2, claims={"iat": ANY}),
    dict(name="mint_several_keys_flat_is_general",
         cmd=["tokmint", "-q", "-F", "flat", "-k", "{D}/hs256.jwk", "-k", "{D}/es256.jwk"],
         status=0, form="general", sigs=2),
    dict(name="mint_public_key", cmd=["tokmint", "-k", "{D}/es256-pub.jwk"], status=1,
         err=["ERR Loading key: Signing requires a private key\n"]),
    dict(name="mint_second_key_without_alg", cmd=["tokmint", "-k", "{D}/hs256.jwk",
                                                  "-k", "{D}/oct-noalg.jwk"], status=1,
         err=['ERR adding signer (key 2): A signature requires an algorithm (not "none")\n']),

    # --- tokmint -v, with and without -p ------------------------------------
    dict(name="mint_verbose", cmd=["tokmint", "-v", "-k", "{D}/hs256.jwk", "-c", "s:sub=alice"],
         status=0,
         err=[MAGENTA + "[HEADER]" + RESET + "\n" + CYAN + "{}" + RESET + "\n",
              MAGENTA + "[PAYLOAD]" + RESET + "\n" + CYAN + "{\n",
              '    "sub": "alice"\n', "🔐 " + GREEN + "[TOK]"],
         claims={"sub": "alice", "iat": ANY}),
    # The command's output joins the diagnostics on stderr, uncoloured.
    dict(name="mint_verbose_pipe_cat", cmd=["tokmint", "-v", "-n", "-p", "cat",
                                            "-c", "s:sub=alice"], status=0,
         err=[MAGENTA + "[PAYLOAD]" + RESET + '\n{\n    "sub": "alice"\n}'], err_not=[CYAN],
         claims={"sub": "alice"}),
    dict(name="mint_verbose_pipe_fails", cmd=["tokmint", "-v", "-p", "false"], status=1,
         out_exact="", err=["ERR Generating Token: User callback returned error\n"]),
    dict(name="mint_pipe_command_not_found", cmd=["tokmint", "-v", "-p", "no-such-command-q9"],
         status=1, out_exact="", err=["ERR Generating Token: User callback returned error\n"]),
    # A command that leaves more than a pipe's worth of JSON unread is no
    # write error: its exit status decides.
    dict(name="mint_pipe_unread_input", cmd=["tokmint", "-v", "-n", "-p", "true",
                                             "-c", "s:big=" + "x" * 100000], status=0,
         out_re=r"[A-Za-z0-9_.-]+\n"),
    # -p alone changes nothing.
    dict(name="mint_print_without_verbose", cmd=["tokmint", "-q", "-p", "false"], status=0,
         claims={"iat": ANY}),

    # --- tokcheck: tokens and their display ---------------------------------
    dict(name="check_compact", cmd=["tokcheck", "-k", "{D}/hs256.jwk", "@hs256"], status=0,
         out=["🔑 " + GREEN + "[KEY]" + RESET + " {D}/hs256.jwk\n",
              "📃 " + GREEN + "[ALG]" + RESET + " HS256 (from key)\n", short("hs256"), YES],
         err_exact=""),
    dict(name="check_alg_from_options", cmd=["tokcheck", "-a", "HS256", "-k", "{D}/oct-noalg.jwk",
                                             "@hs256_noalg_key"], status=0,
         out=[GREEN + "[ALG]" + RESET + " HS256 (from options)\n", YES]),
    dict(name="check_tampered", cmd=["tokcheck", "-k", "{D}/hs256.jwk", "@tampered"], status=1,
         out=[BAD], out_not=["[YES]", "Failed claims"]),
    # Under the claims message, the claims that failed.
    dict(name="check_failed_claims", cmd=["tokcheck", "-k", "{D}/hs256.jwk", "@stale", "@hs256"],
         status=1, out=[BAD + "Failed one or more claims\n   Failed claims: exp, nbf\n\n🔐 ", YES]),
    dict(name="check_counts_failures", cmd=["tokcheck", "-k", "{D}/hs256.jwk", "@tampered",
                                            "@hs256", "not-a-token"], status=2,
         out_count={"[BAD]": 2, "[YES]": 1}),
    # Each token reports its own failure, not the one of the token before.
    dict(name="check_message_per_token", cmd=["tokcheck", "-k", "{D}/hs256.jwk", "@tampered", ""],
         status=2, out=[BAD + "Must pass a token\n"]),
    dict(name="check_quiet", cmd=["tokcheck", "-q", "-k", "{D}/hs256.jwk", "@hs256", "@tampered"],
         status=1, out_exact="", err_exact=""),
    dict(name="check_unsigned", cmd=["tokcheck", "@none60"], status=0,
         out=["📃 " + RED + "[ALG]" + RESET + " none (from options)\n", YES]),
    dict(name="check_shows_60_whole", cmd=["tokcheck", "@none60"], status=0,
         out=[lambda t: tok_line("🔓", YELLOW, t["none60"])]),
    dict(name="check_shows_61_by_ends", cmd=["tokcheck", "@none61"], status=0,
         out=[lambda t: tok_line("🔓", YELLOW, t["none61"][:28] + "..." + t["none61"][-28:])]),
    dict(name="check_stdin", cmd=["tokcheck", "-k", "{D}/hs256.jwk", "-", "ignored"],
         stdin=["@hs256", "@tampered", "@hs256"], status=1,
         out_count={"[YES]": 2, "[BAD]": 1}),
    # A line longer than any fixed buffer is still one token.
    dict(name="check_stdin_long_line", cmd=["tokcheck", "-k", "{D}/hs256.jwk", "-"],
         stdin=["@long", "@hs256"], status=0, out=[short("long")],
         out_count={"[TOK]": 2, "[YES]": 2}),
    dict(name="check_stdin_last_line_unterminated", cmd=["tokcheck", "-k", "{D}/hs256.jwk", "-"],
         stdin_raw="@hs256", status=0, out_count={"[YES]": 1}),
    # 300 failures must not wrap around to a status that reads as success.
    dict(name="check_status_capped", cmd=["tokcheck", "-q", "-"], stdin=["bad"] * 300,
         status=255),
    # A key ring serves compact tokens too: this one has no "kid", so the
    # ring's keys are tried.
    dict(name="check_keyring_compact", cmd=["tokcheck", "-r", "{D}/ring.jwks", "@hs256"],
         status=0, out=["🔑 " + GREEN + "[RING]" + RESET + " {D}/ring.jwks (policy=any)\n",
                        YES]),
    # RS256 tokens of a peer: by "kid", by trying the keys in order, and one
    # whose "kid" names no key (another key of the ring would verify it).
    dict(name="check_keyring_compact_rs256",
         cmd=["tokcheck", "-r", "{D}/rs256-ring.jwks", "@rs256_kid", "@rs256_no_kid",
              "@rs256_unknown_kid"], status=1,
         out=[lambda t: tok_line("🔓", YELLOW, t["rs256_unknown_kid"][:28] + "..." +
                                 t["rs256_unknown_kid"][-28:]) +
              BAD + 'No usable key in the keyring has the JWT\'s "kid"\n'],
         out_count={"[YES]": 2, "[BAD]": 1}),

    # --- tokmint into tokcheck ---------------------------------------------
    dict(name="mint_check_unsigned", pipe=["tokmint", "-q", "-c", "s:sub=alice"],
         cmd=["tokcheck", "-"], status=0, out=[YES]),
    dict(name="mint_check_hs256", pipe=["tokmint", "-q", "-k", "{D}/hs256.jwk"],
         cmd=["tokcheck", "-k", "{D}/hs256.jwk", "-"], status=0, out=[YES]),
    dict(name="mint_check_flat_es256", pipe=["tokmint", "-q", "-F", "flat", "-k", "{D}/es256.jwk"],
         cmd=["tokcheck", "-k", "{D}/es256-pub.jwk", "-"], status=0, out=[YES]),
    dict(name="mint_check_general_all",
         pipe=["tokmint", "-q", "-k", "{D}/hs256.jwk", "-k", "{D}/es256.jwk"],
         cmd=["tokcheck", "-r", "{D}/ring.jwks", "-P", "all", "-"], status=0,
         out=["(policy=all)\n", YES]),
    dict(name="mint_check_general_any_one_key",
         pipe=["tokmint", "-q", "-k", "{D}/hs256.jwk", "-k", "{D}/es256.jwk"],
         cmd=["tokcheck", "-r", "{D}/hs256.jwk", "-"], status=0, out=[YES]),
    dict(name="mint_check_general_all_one_key",
         pipe=["tokmint", "-q", "-k", "{D}/hs256.jwk", "-k", "{D}/es256.jwk"],
         cmd=["tokcheck", "-r", "{D}/hs256.jwk", "--policy=all", "-"], status=1,
         out=[BAD + "Signature policy not met (1 of 2 verified)\n"]),

    # --- tokcheck -v, with and without -p -----------------------------------
    dict(name="check_verbose", cmd=["tokcheck", "-v", "-k", "{D}/hs256.jwk", "@hs256"], status=0,
         out=[MAGENTA + "[HEADER]" + RESET + "\n" + CYAN + "{\n", '    "alg": "HS256",\n',
              MAGENTA + "[PAYLOAD]" + RESET + "\n", '    "sub": "alice"\n', YES]),
    dict(name="check_verbose_pipe_cat", cmd=["tokcheck", "-v", "-p", "cat", "-k", "{D}/hs256.jwk",
                                             "@hs256"], status=0,
         out=[MAGENTA + "[PAYLOAD]" + RESET + '\n{\n    "sub": "alice"\n}', YES], out_not=[CYAN]),
    # The long names of the options both tools share.
    dict(name="check_long_verbose_print", cmd=["tokcheck", "--verbose", "--print=cat",
                                               "-k", "{D}/hs256.jwk", "@hs256"], status=0,
         out=[MAGENTA + "[PAYLOAD]" + RESET + '\n{\n    "sub": "alice"\n}', YES], out_not=[CYAN]),
    dict(name="check_long_quiet", cmd=["tokcheck", "--quiet", "-k", "{D}/hs256.jwk", "@tampered"],
         status=1, out_exact="", err_exact=""),
    dict(name="check_verbose_pipe_fails", cmd=["tokcheck", "-v", "-p", "exit 3",
                                               "-k", "{D}/hs256.jwk", "@hs256", "@hs256"],
         status=2, out_count={BAD + "User callback returned error\n": 2}),
    # A command killed by a signal has failed, whatever the status bits say.
    dict(name="check_pipe_killed", cmd=["tokcheck", "-v", "-p", "kill -KILL $$",
                                        "-k", "{D}/hs256.jwk", "@hs256"], status=1,
         out=[BAD + "User callback returned error\n"]),
    dict(name="check_verbose_pipe_fails_json",
         pipe=["tokmint", "-q", "-F", "flat", "-k", "{D}/es256.jwk"],
         cmd=["tokcheck", "-v", "-p", "false", "-k", "{D}/es256-pub.jwk", "-"], status=1,
         out=[BAD + "Signature policy not met (0 of 1 verified)\n"]),

    # --- bad key files -------------------------------------------------------
    dict(name="mint_key_file_missing", cmd=["tokmint", "-k", "{D}/missing.jwk"], status=1,
         out_exact="", err=["ERR: Could not read JWK: ", "missing.jwk"]),
    dict(name="mint_key_file_unreadable", cmd=["tokmint", "-k", "{D}"], status=1,
         err=["ERR: Could not read JWK: "]),
    dict(name="mint_key_file_not_json", cmd=["tokmint", "-k", "{D}/not-json.jwk"], status=1,
         err=["ERR: Could not read JWK: "]),
    dict(name="mint_key_file_without_key", cmd=["tokmint", "-k", "{D}/empty.jwks"], status=1,
         out_exact="", err_exact="ERR: Could not read JWK: No key found in {D}/empty.jwks\n"),
    dict(name="mint_key_in_error", cmd=["tokmint", "-k", "{D}/bad-key.jwk"], status=1,
         err_exact="ERR: Could not read JWK: Invalid JWK: invalid `k`\n"),
    dict(name="check_key_file_missing", cmd=["tokcheck", "-k", "{D}/missing.jwk", "@hs256"],
         status=1, out_exact="", err=["ERR: Could not read JWK: ", "missing.jwk"]),
    dict(name="check_key_file_unreadable", cmd=["tokcheck", "-k", "{D}", "@hs256"], status=1,
         err=["ERR: Could not read JWK: "]),
    dict(name="check_key_file_without_key", cmd=["tokcheck", "-k", "{D}/empty.jwks", "@hs256"],
         status=1, err_exact="ERR: Could not read JWK: No key found in {D}/empty.jwks\n"),
    dict(name="check_key_in_error", cmd=["tokcheck", "-k", "{D}/bad-key.jwk", "@hs256"], status=1,
         err_exact="ERR: Could not read JWK: Invalid JWK: invalid `k`\n"),
    # --- NO_COLOR: no escape at all, the output otherwise the same ----------
    dict(name="mint_no_color_verbose", env={"NO_COLOR": "1"},
         cmd=["tokmint", "-v", "-n", "-k", "{D}/hs256.jwk", "-c", "s:sub=alice"], status=0,
         err_exact="🔑 [KEY] {D}/hs256.jwk\n📃 [ALG] HS256 (from key)\n[HEADER]\n{}\n"
                   '[PAYLOAD]\n{\n    "sub": "alice"\n}\n🔐 [TOK] \n',
         claims={"sub": "alice"}),
    dict(name="mint_no_color_unsigned", env={"NO_COLOR": "yes"}, cmd=["tokmint", "-n"], status=0,
         err_exact="📃 [ALG] none\n🔓 [TOK] \n"),
    dict(name="check_no_color_key", env={"NO_COLOR": "1"},
         cmd=["tokcheck", "-v", "-k", "{D}/hs256.jwk", "@hs256", "@tampered"], status=1,
         out=["🔑 [KEY] {D}/hs256.jwk\n📃 [ALG] HS256 (from key)\n\n🔐 [TOK] ",
              '[HEADER]\n{\n    "alg": "HS256",\n', "[PAYLOAD]\n{\n",
              "👍 [YES] Verified\n", "👎 [BAD] "], out_not=["\x1b"], err_exact=""),
    dict(name="check_no_color_keyring", env={"NO_COLOR": "1"},
         cmd=["tokcheck", "-r", "{D}/ring.jwks", "@none60"], status=1,
         out=[lambda t: "🔑 [RING] {D}/ring.jwks (policy=any)\n📃 [ALG] none (from options)\n"
                        f"\n🔓 [TOK] {t['none60']}\n👎 [BAD] "], out_not=["\x1b"]),
    # Set but empty is as if unset.
    dict(name="mint_no_color_empty", env={"NO_COLOR": ""}, cmd=["tokmint", "-n"], status=0,
         err_exact="📃 " + RED + "[ALG]" + RESET + " none\n🔓 " + YELLOW + "[TOK]" + RESET + " \n"),

    dict(name="check_keyring_not_json", cmd=["tokcheck", "-r", "{D}/not-json.jwk", "@hs256"],
         status=1, out_exact="", err=["ERR: Could not read keyring: "]),
    dict(name="check_keyring_without_key", cmd=["tokcheck", "-r", "{D}/empty.jwks", "@hs256"],
         status=1, err_exact="ERR: Could not read keyring: No key found in {D}/empty.jwks\n"),

    # --- jwe-seal and jwe-open: usage and options ---------------------------
    dict(name="seal_help", cmd=["jwe-seal", "-h"], status=0, out_exact="",
         err=["Usage: {P} [OPTIONS]\n\nEncrypt content into a JSON Web Encryption (JWE) token\n",
              "  ECDH-ES, ECDH-ES+A128KW, ECDH-ES+A192KW, ECDH-ES+A256KW\n",
              "See setforge(1) to convert a PEM/DER key\nto JWK format.\n"]),
    dict(name="open_help", cmd=["jwe-open", "--help"], status=0, out_exact="",
         err=["Usage: {P} [OPTIONS] [TOKEN]\n\nDecrypt and authenticate",
              "rejected. On success the decrypted plaintext is written to stdout.\n"]),
    # The options both tools share fail alike, in the order given.
    *[dict(name=f"{tool.replace('jwe-', '')}_option_{tag}", cmd=[tool] + args, status=1,
           out_exact="", err=[f"ERROR: {message}\n\nUsage: "])
      for tool in ("jwe-seal", "jwe-open")
      for tag, args, message in [
          ("unknown", ["-k", "{D}/oct128.jwk", "-x"], "Unknown argument"),
          ("without_argument", ["-a", "dir", "-e", "A128GCM", "-k"], "Unknown argument"),
          ("bad_alg", ["-a", "HS256"], "Unknown key management algorithm"),
          ("bad_enc", ["-e", "dir"], "Unknown content encryption algorithm"),
          ("no_key", ["-a", "dir", "-e", "A128GCM"], "A key file is required (-k)"),
          ("no_alg", ["-e", "A128GCM", "-k", "{D}/oct128.jwk"],
           "A key management algorithm is required (-a)"),
          ("no_enc", ["-k", "{D}/oct128.jwk", "-a", "dir"],
           "A content encryption algorithm is required (-e)"),
      ]],
    dict(name="seal_bad_format", cmd=["jwe-seal", "-f", "flat"], status=1,
         err=["ERROR: Unknown format (use compact, json-flat, or json-general)\n\n"]),
    dict(name="seal_too_many_recipients",
         cmd=["jwe-seal"] + ["-r", "RSA-OAEP:{D}/rsa-pub.jwk"] * 17, status=1,
         err=["ERROR: Too many recipients\n\n"]),
    # Sixteen more recipients are allowed.
    dict(name="seal_sixteen_recipients",
         cmd=["jwe-seal", "-k", "{D}/rsa-pub.jwk", "-a", "RSA-OAEP", "-e", "A128GCM", "-j", "x"]
         + ["-r", "RSA-OAEP:{D}/rsa-pub.jwk"] * 16, status=0,
         checks=[("17 recipients", lambda c: len(c.json()["recipients"]) == 17)]),

    # --- jwe-seal: tokens ----------------------------------------------------
    dict(name="seal_dir_compact", cmd=["jwe-seal", "-a", "dir", "-e", "A128GCM",
                                       "-k", "{D}/oct128.jwk", "-j", "hello"], status=0,
         err_exact="", out_re=r"[\w-]+\.\.[\w-]+\.[\w-]+\.[\w-]+\n",
         checks=[("header", lambda c: jwe_header(c.out) == {"alg": "dir", "enc": "A128GCM"})]),
    dict(name="seal_recipient_makes_general",
         cmd=["jwe-seal", "-k", "{D}/rsa-pub.jwk", "-a", "RSA-OAEP", "-e", "A256GCM",
              "-r", "RSA-OAEP:{D}/rsa-pub.jwk", "-j", "x"], status=0,
         checks=[("general JSON, two recipients",
                  lambda c: [r["header"]["alg"] for r in c.json()["recipients"]]
                  == ["RSA-OAEP", "RSA-OAEP"])]),
    dict(name="seal_format_overrides_recipients",
         cmd=["jwe-seal", "-k", "{D}/rsa-pub.jwk", "-a", "RSA-OAEP", "-e", "A256GCM",
              "-r", "RSA-OAEP:{D}/rsa-pub.jwk", "-f", "compact", "-j", "x"], status=1,
         out_exact="", err_exact="ERROR: Compact Serialization supports only one recipient\n"),
    dict(name="seal_flattened_with_aad",
         cmd=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "A128KW", "-e", "A128GCM",
              "-f", "json-flat", "-A", "{D}/hs256.jwk", "-j", "x"], status=0,
         checks=[("the file whole as aad", lambda c: b64url_decode(c.json()["aad"])
                  == open(c.D + "/hs256.jwk", "rb").read())]),
    dict(name="seal_aad_compact", cmd=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "A128KW",
                                       "-e", "A128GCM", "-A", "{D}/hs256.jwk", "-j", "x"],
         status=1, out_exact="",
         err_exact="ERROR: Compact Serialization cannot carry unprotected header or aad\n"),
    # An empty file sets no AAD, so the compact form stays possible.
    dict(name="seal_aad_empty", cmd=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "A128KW",
                                     "-e", "A128GCM", "-A", "/dev/null", "-j", "x"], status=0,
         out_re=r"[\w-]+\.[\w-]+\.[\w-]+\.[\w-]+\.[\w-]+\n"),
    *[dict(name=f"seal_aad_{tag}", cmd=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "A128KW",
                                        "-e", "A128GCM", "-f", "json-flat", "-A", path, "-j", "x"],
           status=1, out_exact="", err_exact=f"ERROR: Could not open aad file: {path}\n")
      for tag, path in [("missing", "{D}/missing"), ("directory", "{D}")]],
    # Recipients: each fails before anything is generated.
    *[dict(name=f"seal_recipient_{tag}",
           cmd=["jwe-seal", "-k", "{D}/rsa-pub.jwk", "-a", "RSA-OAEP", "-e", "A128GCM",
                "-r", arg, "-j", "x"], status=1, out_exact="", err=[message])
      for tag, arg, message in [
          ("no_colon", "{D}/rsa-pub.jwk", "ERROR: --recipient must be ALG:FILE\n"),
          ("unknown_alg", "RS256:{D}/rsa-pub.jwk", "ERROR: Unknown recipient algorithm: RS256\n"),
          ("missing_file", "RSA-OAEP:{D}/missing.jwk",
           "ERROR: Could not load recipient key: "),
          ("not_json", "RSA-OAEP:{D}/not-json.jwk", "ERROR: Could not load recipient key: "),
          ("without_key", "RSA-OAEP:{D}/empty.jwks", "ERROR: JWE requires a key\n"),
          ("wrong_kind", "RSA-OAEP:{D}/oct128.jwk", "ERROR: RSA-OAEP needs an RSA key\n"),
          ("direct", "dir:{D}/oct128.jwk",
           "ERROR: dir/ECDH-ES Direct cannot be combined with other recipients\n"),
      ]],
    *[dict(name=f"{tool.replace('jwe-', '')}_key_{tag}",
           cmd=[tool, "-k", path, "-a", "dir", "-e", "A128GCM"] + extra, status=1,
           out_exact="", err=[message])
      for tool, extra in [("jwe-seal", ["-j", "x"]), ("jwe-open", ["@jwe_dir"])]
      for tag, path, message in [
          ("missing", "{D}/missing.jwk", "ERROR: Could not load key: "),
          ("directory", "{D}", "ERROR: Could not load key: "),
          ("not_json", "{D}/not-json.jwk", "ERROR: Could not load key: "),
          ("without_key", "{D}/empty.jwks", "ERROR: No key found in file\n"),
          ("in_error", "{D}/bad-key.jwk",
           "ERROR: Key item is in error: Invalid JWK: invalid `k`\n"),
      ]],
    dict(name="seal_wrong_key_kind", cmd=["jwe-seal", "-k", "{D}/rsa-pub.jwk", "-a", "A128KW",
                                          "-e", "A128GCM", "-j", "x"], status=1,
         out_exact="", err_exact='ERROR: A128KW needs an "oct" key of 16 bytes\n'),
    dict(name="seal_dir_key_length", cmd=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "dir",
                                          "-e", "A256GCM", "-j", "x"], status=1,
         out_exact="", err_exact="ERROR: dir key length does not match enc\n"),
    dict(name="seal_stdin_unreadable", cmd=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "dir",
                                            "-e", "A128GCM"], stdin_path="{D}", status=1,
         out_exact="", err_exact="ERROR: Could not read the plaintext: Is a directory\n"),

    # --- jwe-seal into jwe-open ----------------------------------------------
    *[dict(name=f"open_round_trip_{alg}_{enc}".lower().replace("-", "_").replace("+", "_"),
           pipe=["jwe-seal", "-k", pub, "-a", alg, "-e", enc, "-j", "hello"],
           cmd=["jwe-open", "-k", key, "-a", alg, "-e", enc], status=0,
           out_exact="hello\n", err_exact="")
      for key, pub, alg, enc in [
          ("{D}/oct128.jwk", "{D}/oct128.jwk", "dir", "A128GCM"),
          ("{D}/oct128.jwk", "{D}/oct128.jwk", "A128KW", "A128CBC-HS256"),
          ("{D}/rsa.jwk", "{D}/rsa-pub.jwk", "RSA-OAEP", "A192GCM"),
          ("{D}/rsa.jwk", "{D}/rsa-pub.jwk", "RSA-OAEP-256", "A256CBC-HS512"),
          ("{D}/x25519.jwk", "{D}/x25519-pub.jwk", "ECDH-ES", "A256GCM"),
          ("{D}/x25519.jwk", "{D}/x25519-pub.jwk", "ECDH-ES+A256KW", "A192CBC-HS384"),
      ]],
    dict(name="open_token_as_argument", pipe_arg=True,
         pipe=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "dir", "-e", "A128GCM", "-j", "hi"],
         cmd=["jwe-open", "-k", "{D}/oct128.jwk", "-a", "dir", "-e", "A128GCM"], status=0,
         out_exact="hi\n"),
    # Read from standard input, the plaintext keeps its last line feed and
    # its NUL bytes.
    dict(name="open_plaintext_bytes_kept", stdin_raw=b"a\0b\n",
         pipe=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "A128KW", "-e", "A128GCM"],
         cmd=["jwe-open", "-k", "{D}/oct128.jwk", "-a", "A128KW", "-e", "A128GCM"], status=0,
         out_exact="a\0b\n\n"),
    dict(name="open_plaintext_empty", stdin_raw=b"",
         pipe=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "A128KW", "-e", "A128GCM"],
         cmd=["jwe-open", "-k", "{D}/oct128.jwk", "-a", "A128KW", "-e", "A128GCM"], status=0,
         out_exact="\n"),
    *[dict(name=f"open_general_{tag}",
           pipe=["jwe-seal", "-k", "{D}/rsa-pub.jwk", "-a", "RSA-OAEP-256", "-e", "A256GCM",
                 "-r", "ECDH-ES+A128KW:{D}/x25519-pub.jwk", "-j", "for both"],
           cmd=["jwe-open", "-k", key, "-a", alg, "-e", "A256GCM"], status=0,
           out_exact="for both\n")
      for tag, key, alg in [("first_recipient", "{D}/rsa.jwk", "RSA-OAEP-256"),
                            ("second_recipient", "{D}/x25519.jwk", "ECDH-ES+A128KW")]],
    # A JSON token written over several lines is read as one.
    dict(name="open_json_over_lines",
         pipe=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "A128KW", "-e", "A128GCM",
               "-f", "json-flat", "-A", "{D}/hs256.jwk", "-j", "hi"],
         pipe_edit=lambda text: json.dumps(json.loads(text), indent=4).replace("\n", "\r\n"),
         cmd=["jwe-open", "-k", "{D}/oct128.jwk", "-a", "A128KW", "-e", "A128GCM"], status=0,
         out_exact="hi\n"),
    *[dict(name=f"open_enc_mismatch_{form}",
           pipe=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "A128KW", "-e", "A256GCM",
                 "-f", form, "-j", "x"],
           cmd=["jwe-open", "-k", "{D}/oct128.jwk", "-a", "A128KW", "-e", "A128GCM"], status=1,
           out_exact="", err_exact=f"ERROR: {message}\n")
      for form, message in [("compact", "JWE alg/enc does not match expected"),
                            ("json-flat", "JWE enc does not match expected"),
                            ("json-general", "JWE enc does not match expected")]],
    dict(name="open_alg_mismatch", pipe=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "A128KW",
                                         "-e", "A128GCM", "-j", "x"],
         cmd=["jwe-open", "-k", "{D}/oct128.jwk", "-a", "dir", "-e", "A128GCM"], status=1,
         out_exact="", err_exact="ERROR: JWE alg/enc does not match expected\n"),
    # A token for another key: the same algorithms, a different secret.
    dict(name="open_other_key", cmd=["jwe-open", "-k", "{D}/oct128.jwk", "-a", "dir",
                                     "-e", "A128GCM", "@jwe_dir_other"], status=1,
         out_exact="", err_exact="ERROR: JWE authentication/decryption failed\n"),
    dict(name="open_peer_token", cmd=["jwe-open", "-k", "{D}/oct128.jwk", "-a", "dir",
                                      "-e", "A128GCM", "@jwe_dir"], status=0,
         out_exact="from a peer\n", err_exact=""),
    dict(name="open_public_key", cmd=["jwe-open", "-k", "{D}/rsa-pub.jwk", "-a", "RSA-OAEP",
                                      "-e", "A128GCM", "@jwe_dir"], status=1,
         out_exact="", err_exact="ERROR: JWE decryption requires a private key\n"),
    # Tokens cut short on standard input, in every part.
    *[dict(name=f"open_truncated_{tag}",
           pipe=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "A128KW", "-e", "A128GCM", "-f", form,
                 "-j", "a secret plaintext"],
           pipe_edit=cut, cmd=["jwe-open", "-k", "{D}/oct128.jwk", "-a", "A128KW",
                               "-e", "A128GCM"], status=1, out_exact="", err_re=r"ERROR: .+\n")
      for tag, form, cut in [
          ("compact_header", "compact", lambda t: t[:10]),
          ("compact_key", "compact", lambda t: t[:t.index(".") + 8]),
          ("compact_tag", "compact", lambda t: t.strip()[:-3]),
          ("compact_no_tag", "compact", lambda t: t.strip().rsplit(".", 1)[0] + "."),
          ("json_half", "json-general", lambda t: t[:len(t) // 2]),
          ("json_tag", "json-flat", lambda t: t.replace('"tag":"', '"tag":"AA')),
          ("empty", "compact", lambda t: ""),
      ]],
    dict(name="open_stdin_unreadable", cmd=["jwe-open", "-k", "{D}/oct128.jwk", "-a", "dir",
                                            "-e", "A128GCM"], stdin_path="{D}", status=1,
         out_exact="", err_exact="ERROR: Could not read the token: Is a directory\n"),
    # A plaintext that cannot be written is no success.
    dict(name="open_output_full", stdout_to="/dev/full",
         cmd=["jwe-open", "-k", "{D}/oct128.jwk", "-a", "dir", "-e", "A128GCM", "@jwe_dir"],
         status=1, err_exact="Error writing output: No space left on device\n"),
    dict(name="seal_output_full", stdout_to="/dev/full",
         cmd=["jwe-seal", "-k", "{D}/oct128.jwk", "-a", "dir", "-e", "A128GCM", "-j", "x"],
         status=1, err_exact="Error writing output: No space left on device\n"),

    # --- keysplit ------------------------------------------------------------
    dict(name="split_help", cmd=["keysplit", "-h"], status=0, out_exact="",
         err=["Usage: {P} [OPTIONS] <FILE> [FILE]...\n\nParse JSON Web Key format",
              "an attempt to create the file.\n"]),
    dict(name="split_unknown_option", cmd=["keysplit", "-x", "{D}/split.jwks"], status=1,
         err=["ERROR: Unknown option\n\nUsage: "]),
    dict(name="split_no_files", cmd=["keysplit", "-r"], status=1,
         err=["ERROR: No files to read\n\nUsage: "]),
    # Every kind of key under its name; private keys and secrets for their
    # owner alone, public keys with the default permissions.
    dict(name="split_set", cmd=["keysplit", "--dir={S}", "{D}/split.jwks"], status=0,
         out_exact="", err_exact="",
         files={"rsa_2048_a.pem": 0o600, "rsa_2048_b_pub.pem": 0o644,
                "rsa_pss_2048_pss.pem": 0o600, "eddsa_ED25519_ed448.pem": 0o600,
                f"ec_P-256_{IMPORT_TP['p256']}_pub.pem": 0o644, "oct_256_hmac.bin": 0o600},
         checks=[("six files", lambda c: len(c.listing()) == 6),
                 ("RSA private", lambda c: pem_key(c.path("rsa_2048_a.pem"))
                  == import_key(c, "rsa.pem")),
                 ("RSA public", lambda c: pem_key(c.path("rsa_2048_b_pub.pem"))
                  == import_key(c, "rsa.pem", private=False)),
                 ("Ed448", lambda c: pem_key(c.path("eddsa_ED25519_ed448.pem"))
                  == import_key(c, "ed448.pem")),
                 ("EC public", lambda c: pem_key(c.path(f"ec_P-256_{IMPORT_TP['p256']}_pub.pem"))
                  == import_key(c, "p256.pem", private=False)),
                 ("the secret's bytes", lambda c: c.read("oct_256_hmac.bin")
                  == bytes(range(32, 64)))]),
    # Secrets stay private even under a umask that hides nothing.
    dict(name="split_modes_umask_0", umask=0, cmd=["keysplit", "-d", "{S}", "{D}/split.jwks"],
         status=0, files={"rsa_2048_a.pem": 0o600, "rsa_2048_b_pub.pem": 0o666,
                          "oct_256_hmac.bin": 0o600}),
    # The directory defaults to the current one, also when given empty.
    *[dict(name=f"split_default_dir_{tag}", cmd=["keysplit"] + args + ["{D}/oct128.jwk"],
           status=0, files={f"oct_128_{OCT128_TP}.bin": 0o600})
      for tag, args in [("unset", []), ("empty", ["-d", ""])]],
    dict(name="split_stdin", cmd=["keysplit", "-d", "{S}", "-"], stdin_path="{D}/x25519.jwk",
         status=0, files={"eddsa_ED25519_x-1.pem": 0o600},
         checks=[("X25519", lambda c: pem_key(c.path("eddsa_ED25519_x-1.pem"))
                  == import_key(c, "x25519.pem"))]),
    dict(name="split_unsafe_ids", cmd=["keysplit", "-d", "{S}", "{D}/unsafe.jwks"], status=0,
         err_exact="Skipping key with unsafe id: ../up\nSkipping key with unsafe id: a/b\n"
                   "Skipping key with unsafe id: a\\b\nSkipping key with unsafe id: ..\n",
         checks=[("only the safe key", lambda c: c.listing() == ["oct_256_fine.bin"])]),
    # Each file that does not load is reported in its own words; the keys
    # of the others are written.
    dict(name="split_bad_files", cmd=["keysplit", "-d", "{S}", "{D}/missing.jwk",
                                      "{D}/not-json.jwk", "{D}/rsa-pub.jwk", "{D}"], status=0,
         err=["Error reading {D}/missing.jwk: ", "Error reading {D}/not-json.jwk: ",
              "Error reading {D}: "],
         err_count={"Error reading ": 3}, files={"rsa_2048_rsa-1_pub.pem": 0o644}),
    dict(name="split_bad_key_skipped", cmd=["keysplit", "-d", "{S}", "{D}/bad-key.jwk"],
         status=0, err_exact="", checks=[("nothing written", lambda c: c.listing() == [])]),
    *[dict(name=f"split_dir_{tag}", cmd=["keysplit", "-d", path, "{D}/oct128.jwk"], status=0,
           err=[f"{path}: doesn't exist or no access\n",
                f"{path}/oct_128_{OCT128_TP}.bin: {why}\n"])
      for tag, path, why in [("missing", "{S}/nope", "No such file or directory"),
                             ("file", "{D}/hs256.jwk", "Not a directory")]],
    dict(name="split_twice", before=[["keysplit", "-d", "{S}", "{D}/split.jwks"]],
         cmd=["keysplit", "-d", "{S}", "{D}/split.jwks"], status=0,
         err=["{S}/rsa_2048_a.pem: File exists\n"], err_count={": File exists\n": 6},
         checks=[("six files", lambda c: len(c.listing()) == 6)]),
    dict(name="split_retry", before=[["keysplit", "-d", "{S}", "{D}/split.jwks"]],
         cmd=["keysplit", "-r", "-d", "{S}", "{D}/split.jwks"], status=0, err_exact="",
         files={"rsa_2048_a-1.pem": 0o600, "rsa_2048_b_pub-1.pem": 0o644,
                "oct_256_hmac-1.bin": 0o600},
         checks=[("twelve files", lambda c: len(c.listing()) == 12)]),
    # Ten names in all: after "-9" the key is reported.
    dict(name="split_retry_exhausted",
         before=[["keysplit", "--retry", "-d", "{S}", "{D}/oct128.jwk"]] * 10,
         cmd=["keysplit", "--retry", "-d", "{S}", "{D}/oct128.jwk"], status=0,
         err_exact=f"{{S}}/oct_128_{OCT128_TP}-9.bin: File exists\n",
         checks=[("ten files", lambda c: len(c.listing()) == 10)]),

    # --- setforge ------------------------------------------------------------
    dict(name="forge_help", cmd=["setforge", "-h"], status=0, out_exact="",
         err=["Usage: {P} [OPTIONS] <FILE> [FILE]...\n\nParse PEM/DER file(s)",
              "thumbprint, which is deterministic) unless you use the -k option.\n"]),
    dict(name="forge_list", cmd=["setforge", "-l", "-x"], status=0, out_exact=ALL_ALGS),
    dict(name="forge_unknown_option", cmd=["setforge", "-x", "-o", "-", "{D}/hs256.jwk"],
         status=1, out_exact="", err=["ERROR: Unknown option\n\nUsage: "]),
    dict(name="forge_no_keys", cmd=["setforge", "-o", "-"], status=1,
         err=["ERROR: No key(s) given\n\nUsage: "]),
    dict(name="forge_no_output", cmd=["setforge", "{D}/hs256.jwk"], status=1,
         err=["ERROR: The --output argument is required\n\nUsage: "]),
    dict(name="forge_output_exists", cmd=["setforge", "-o", "{D}/hs256.jwk", "{D}/hs256.jwk"],
         status=1, err=["{D}/hs256.jwk: File exists\nERROR: The --output argument is required\n"]),
    dict(name="forge_output_dir_missing", cmd=["setforge", "-o", "{S}/no/set.jwks",
                                               "{D}/hs256.jwk"], status=1,
         err=["{S}/no/set.jwks: No such file or directory\nERROR: The --output argument"]),
    # A public key and a private EC key: their thumbprints (as a peer
    # computes them) as "kid", the EC key's "alg" and private part.
    dict(name="forge_stdout", cmd=["setforge", "-o", "-", IMPORT + "/rsa.pub.pem",
                                   IMPORT + "/p256.pem"], status=0,
         err_exact="Parsing 2 files (..) done\nGenerating JWKS...\n",
         out_re=r'\{\n  "quillon:comment": "Generated by Quillon",\n'
                r'  "quillon:date": "\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d+",\n'
                r'  "quillon:hostname": "[^"\n]*",\n  "keys": \[\n.*\n  \]\n\}\n',
         checks=[("two keys", lambda c: [(k["kty"], k["kid"], "d" in k, k.get("alg"))
                                         for k in c.json()["keys"]]
                  == [("RSA", IMPORT_TP["rsa"], False, None),
                      ("EC", IMPORT_TP["p256"], True, "ES256")])]),
    dict(name="forge_quiet", cmd=["setforge", "-q", "-o", "-", IMPORT + "/ed25519.pub.der"],
         status=0, err_exact="",
         checks=[("Ed25519", lambda c: [(k["crv"], k["kid"], k["alg"]) for k in c.json()["keys"]]
                  == [("Ed25519", IMPORT_TP["ed25519"], "EdDSA")])]),
    dict(name="forge_without_kid", cmd=["setforge", "-k", "-q", "-o", "-", IMPORT + "/rsa.der",
                                        IMPORT + "/p384.pub.pem"], status=0,
         checks=[("no kid", lambda c: [("kid" in k) for k in c.json()["keys"]]
                  == [False, False])]),
    # Bytes that are no key file become an HMAC secret, unless -m.
    dict(name="forge_hmac", cmd=["setforge", "-q", "-o", "-", IMPORT + "/README.md"], status=0,
         checks=[("the bytes as an oct key", lambda c: b64url_decode(c.json()["keys"][0]["k"])
                  == open(IMPORT.replace("{D}", c.D) + "/README.md", "rb").read())]),
    dict(name="forge_hmac_disabled", cmd=["setforge", "-m", "-q", "-o", "-",
                                          IMPORT + "/README.md"], status=1, out_exact="",
         err_exact=IMPORT + "/README.md: Could not parse key as PEM, DER, or HMAC\n"),
    # X25519 files are keys: with -m they become OKP keys, not a refusal.
    dict(name="forge_x25519", cmd=["setforge", "-m", "-q", "-o", "-", IMPORT + "/x25519.pem",
                                   IMPORT + "/x448.pub.der"], status=0,
         checks=[("X25519 and X448", lambda c: [(k["crv"], k["kid"], "d" in k)
                                                for k in c.json()["keys"]]
                  == [("X25519", IMPORT_TP["x25519"], True), ("X448", IMPORT_TP["x448"], False)])]),
    *[dict(name=f"forge_refused_{tag}", cmd=["setforge", "-m", "-o", "-", path], status=1,
           out_exact="", err=[message])
      for tag, path, message in [
          ("missing", "{D}/missing.pem", "Error parsing key file: {D}/missing.pem\n"),
          ("directory", "{D}", "Error parsing key file: {D}\n"),
          ("empty", "/dev/null", "Error parsing key file: /dev/null\n"),
          ("encrypted", IMPORT + "/p256.enc.pem", IMPORT + "/p256.enc.pem: "),
          ("certificate", IMPORT + "/p256.cert.pem", IMPORT + "/p256.cert.pem: "),
      ]],
    # The file written holds private keys: for its owner alone, even under a
    # umask that hides nothing; a set of public keys keeps the defaults.
    *[dict(name=f"forge_file_{tag}", umask=mask,
           cmd=["setforge", "--output={S}/set.jwks"] + [IMPORT + "/" + k for k in keys],
           status=0, out_exact=f"Parsing {len(keys)} files ({'.' * len(keys)}) done\n"
                               "Generating JWKS...\n", err_exact="",
           files={"set.jwks": mode},
           checks=[("the keys", lambda c, n=len(keys): len(c.json("set.jwks")["keys"]) == n)])
      for tag, mask, keys, mode in [
          ("private", 0o022, ["rsa.pub.pem", "p256.pem"], 0o600),
          ("private_umask_0", 0, ["ed448.der"], 0o600),
          ("secret", 0o022, ["README.md"], 0o600),
          ("public", 0o022, ["rsa.pub.pem", "p256.pub.der"], 0o644),
          ("public_umask_0", 0, ["x25519.pub.pem"], 0o666),
      ]],
    # An output file made before a later failure stays behind, empty.
    dict(name="forge_file_left_empty", cmd=["setforge", "-m", "-o", "{S}/set.jwks",
                                            IMPORT + "/p256.pem", IMPORT + "/README.md"],
         status=1, err=["README.md: Could not parse key as PEM, DER, or HMAC\n"],
         files={"set.jwks": 0o600}, checks=[("empty", lambda c: c.read("set.jwks") == b"")]),
    # A host name can never break the document: quotes, backslashes and
    # control characters are escaped, bytes that are no UTF-8 replaced.
    *[dict(name=f"forge_hostname_{tag}", hostname=host,
           cmd=["setforge", "-q", "-o", "-", IMPORT + "/rsa.pub.pem"], status=0,
           out=[f'  "quillon:hostname": {written},\n'],
           checks=[("valid JSON", lambda c, read=read: c.json()["quillon:hostname"] == read)])
      for tag, host, written, read in [
          ("escaped", b'a"b\\c\x01\xff', '"a\\"b\\\\c\\u0001\\ufffd"', 'a"b\\c\x01\ufffd'),
          ("utf8", "hôte".encode(), '"hôte"', "hôte"),
      ]],
    dict(name="forge_output_full", stdout_to="/dev/full",
         cmd=["setforge", "-q", "-o", "-", IMPORT + "/rsa.pub.pem"], status=1,
         err_exact="Error writing output: No space left on device\n"),

    # --- setforge into the other tools ---------------------------------------
    # PEM files to a set and back: the same keys, private ones still private.
    dict(name="forge_split_round_trip",
         before=[["setforge", "-q", "-o", "{S}/set.jwks", IMPORT + "/rsa.pem",
                  IMPORT + "/p521.pub.pem", IMPORT + "/x448.der"]],
         cmd=["keysplit", "-d", "{S}", "{S}/set.jwks"], status=0, err_exact="",
         files={f"rsa_2048_{IMPORT_TP['rsa']}.pem": 0o600,
                f"ec_P-521_{IMPORT_TP['p521']}_pub.pem": 0o644,
                f"eddsa_ED25519_{IMPORT_TP['x448']}.pem": 0o600},
         checks=[(name, lambda c, name=name, pem=pem, private=private:
                  pem_key(c.path(name)) == import_key(c, pem, private))
                 for name, pem, private in [
                     (f"rsa_2048_{IMPORT_TP['rsa']}.pem", "rsa.pem", True),
                     (f"ec_P-521_{IMPORT_TP['p521']}_pub.pem", "p521.pem", False),
                     (f"eddsa_ED25519_{IMPORT_TP['x448']}.pem", "x448.pem", True)]]),
    dict(name="forge_seal_open",
         before=[["setforge", "-q", "-o", "{S}/x.jwks", IMPORT + "/x25519.pem"],
                 ["setforge", "-q", "-o", "{S}/x-pub.jwks", IMPORT + "/x25519.pub.pem"]],
         pipe=["jwe-seal", "-k", "{S}/x-pub.jwks", "-a", "ECDH-ES", "-e", "A256GCM", "-j", "hi"],
         cmd=["jwe-open", "-k", "{S}/x.jwks", "-a", "ECDH-ES", "-e", "A256GCM"], status=0,
         out_exact="hi\n"),
    dict(name="forge_mint_check",
         before=[["setforge", "-q", "-o", "{S}/ec.jwks", IMPORT + "/p384.pem"],
                 ["setforge", "-q", "-o", "{S}/ec-pub.jwks", IMPORT + "/p384.pub.der"]],
         pipe=["tokmint", "-q", "-k", "{S}/ec.jwks", "-c", "s:sub=alice"],
         cmd=["tokcheck", "-k", "{S}/ec-pub.jwks", "-"], status=0,
         out=[GREEN + "[ALG]" + RESET + " ES384 (from key)\n", YES]),
]


# --- fixture tokens -----------------------------------------------------------

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_json(obj):
    return b64url(json.dumps(obj, separators=(",", ":"), sort_keys=True).encode())


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def hs256_token(key, claims, header=None):
    signing_input = b64url_json(header or {"alg": "HS256", "typ": "JWT"}) + "." + b64url_json(claims)
    mac = hmac.new(key, signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + b64url(mac)


def unsigned_of_length(length):
    """An unsigned token of exactly |length| characters."""
    for size in range(64):
        token = b64url_json({"alg": "none"}) + "." + b64url_json({"sub": "a" * size}) + "."
        if len(token) == length:
            return token
    raise ValueError(f"no unsigned token of {length} characters")


def jwe_dir_token(key, plaintext):
    """A compact JWE, "dir" with A128GCM, made by python3-cryptography."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    head = b64url_json({"alg": "dir", "enc": "A128GCM"})
    iv = bytes(range(12))
    sealed = AESGCM(key).encrypt(iv, plaintext, head.encode())
    return ".".join([head, "", b64url(iv), b64url(sealed[:-16]), b64url(sealed[-16:])])


def jwe_header(text):
    """The protected header of a compact JWE."""
    return json.loads(b64url_decode(text.strip().split(".")[0]))


def fixtures(data):
    def key(name):
        with open(os.path.join(data, name)) as f:
            return b64url_decode(json.load(f)["k"])
    hs = key("hs256.jwk")
    good = hs256_token(hs, {"sub": "alice"})
    head, _, sig = good.split(".")
    tokens = {
        "hs256": good,
        "tampered": head + "." + b64url_json({"sub": "mallory"}) + "." + sig,
        "long": hs256_token(hs, {"sub": "alice", "data": "x" * 3000}),
        "hs256_noalg_key": hs256_token(key("oct-noalg.jwk"), {"sub": "bob"}),
        "stale": hs256_token(hs, {"exp": 1, "nbf": 4102444800, "sub": "alice"}),
        "none60": unsigned_of_length(60),
        "none61": unsigned_of_length(61),
        "jwe_dir": jwe_dir_token(key("oct128.jwk"), b"from a peer"),
        "jwe_dir_other": jwe_dir_token(bytes(16), b"for another key"),
    }
    # RS256 tokens made by a peer library (make-rs256-tokens.py).
    with open(os.path.join(data, "rs256-tokens.json")) as f:
        for name, token in json.load(f)["tokens"].items():
            tokens["rs256_" + name] = token
    return tokens


# --- running one case ---------------------------------------------------------

class Failure(Exception):
    pass


class Skip(Exception):
    pass


SKIP_STATUS = 77  # CTest's SKIP_RETURN_CODE for these tests


def expect(cond, what, text=None):
    if not cond:
        raise Failure(what + ("" if text is None else "\n--- in ---\n" + text))


class Ctx:
    """What a row's checks see: the run's output, the data and scratch
    directories, and the files the command left."""

    def __init__(self, data, scratch):
        self.D, self.S = data, scratch
        self.out = self.err = ""

    def path(self, name):
        return os.path.join(self.S, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def json(self, name=None):
        return json.loads(self.out if name is None else self.read(name))

    def listing(self, sub="."):
        return sorted(os.listdir(self.path(sub)))


def expand(arg, ctx, tokens):
    if arg.startswith("@"):
        return tokens[arg[1:]]
    return arg.replace("{D}", ctx.D).replace("{S}", ctx.S)


def command(words, tools, ctx, tokens):
    expect(words[0] in tools, f"no --tool {words[0]}=PATH given")
    return [tools[words[0]]] + [expand(w, ctx, tokens) for w in words[1:]]


def in_namespace(argv, hostname):
    """|argv| run in a UTS namespace of its own named |hostname|."""
    probe = subprocess.run(["unshare", "--uts", "true"], capture_output=True)
    if probe.returncode != 0:
        raise Skip("no UTS namespace can be made here")
    script = 'printf %s "$0" >/proc/sys/kernel/hostname && exec "$@"'
    return ["unshare", "--uts", "sh", "-c", script, hostname] + argv


def run(argv, stdin, case, ctx, stdout=subprocess.PIPE):
    environ = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    environ.update(case.get("env") or {})
    if "hostname" in case:
        argv = in_namespace(argv, case["hostname"])
    if isinstance(stdin, bytes):
        proc = subprocess.run(argv, input=stdin, stdout=stdout, stderr=subprocess.PIPE,
                              timeout=60, env=environ, cwd=ctx.S)
    else:
        proc = subprocess.run(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                              timeout=60, env=environ, cwd=ctx.S)
    out = (proc.stdout or b"").decode("utf-8", "replace")
    err = proc.stderr.decode("utf-8", "replace")
    # A sanitizer report fails the case whatever the status was.
    expect("Sanitizer" not in err and "runtime error:" not in err,
           f"sanitizer report from {argv[0]}", err)
    return proc.returncode, out, err


def same_claims(expected, actual):
    if set(expected) != set(actual):
        return False
    return all(v is ANY or actual[k] == v for k, v in expected.items())


def decode_token(text):
    """(form, protected header, claims, signature count) of a printed token."""
    text = text.strip()
    if text.startswith("{"):
        doc = json.loads(text)
        claims = json.loads(b64url_decode(doc["payload"]))
        if "signatures" in doc:
            entries = doc["signatures"]
            form = "general"
        else:
            entries = [doc]
            form = "flat"
        header = json.loads(b64url_decode(entries[0]["protected"]))
        return form, header, claims, len(entries)
    parts = text.split(".")
    expect(len(parts) == 3, "not a compact token", text)
    return "compact", json.loads(b64url_decode(parts[0])), json.loads(b64url_decode(parts[1])), 1


def check_stream(case, key, text, t, ctx, prog):
    name = "stdout" if key == "out" else "stderr"

    def fill(piece):
        piece = piece(t) if callable(piece) else piece
        return piece.replace("{D}", ctx.D).replace("{S}", ctx.S).replace("{P}", prog)

    if key + "_exact" in case:
        expect(text == fill(case[key + "_exact"]), f"{name} is not exactly as expected", text)
    if key + "_re" in case:
        expect(re.fullmatch(case[key + "_re"], text, re.S), f"{name} does not match", text)
    for piece in case.get(key, []):
        expect(fill(piece) in text, f"{name} lacks {fill(piece)!r}", text)
    for piece in case.get(key + "_not", []):
        expect(fill(piece) not in text, f"{name} holds {fill(piece)!r}", text)
    for piece, count in case.get(key + "_count", {}).items():
        expect(text.count(fill(piece)) == count, f"{name} holds {piece!r} not {count} times", text)


def check_files(case, ctx):
    for name, mode in case.get("files", {}).items():
        expect(os.path.exists(ctx.path(name)), f"no file {name}", " ".join(ctx.listing()))
        got = stat.S_IMODE(os.stat(ctx.path(name)).st_mode)
        expect(got == mode, f"{name} has mode {got:o}, expected {mode:o}")


def run_stdin(case, ctx, tokens):
    """The input of the row's first command: bytes, a file descriptor (of a
    file or a directory) or None."""
    if "stdin" in case:
        return "".join(expand(line, ctx, tokens) + "\n" for line in case["stdin"]).encode()
    if "stdin_raw" in case:
        raw = case["stdin_raw"]
        return raw if isinstance(raw, bytes) else expand(raw, ctx, tokens).encode()
    if "stdin_path" in case:
        return os.open(expand(case["stdin_path"], ctx, tokens), os.O_RDONLY)
    return None


def run_case(case, tools, ctx):
    tokens = fixtures(ctx.D)
    os.umask(case.get("umask", 0o022))
    for words in case.get("before", []):
        status, _, err = run(command(words, tools, ctx, tokens), None, case, ctx)
        expect(status == 0, f"the command before, {words[0]}, failed", err)
    stdin = run_stdin(case, ctx, tokens)
    argv = command(case["cmd"], tools, ctx, tokens)
    if "pipe" in case:
        status, out, err = run(command(case["pipe"], tools, ctx, tokens), stdin, case, ctx)
        expect(status == 0, "the first command of the pipe failed", err)
        out = case.get("pipe_edit", lambda text: text)(out)
        stdin = None
        if case.get("pipe_arg"):
            argv.append(out.strip())
        else:
            stdin = out.encode()

    sink = open(case["stdout_to"], "wb") if "stdout_to" in case else subprocess.PIPE
    status, out, err = run(argv, stdin, case, ctx, sink)
    ctx.out, ctx.err = out, err
    expect(status == case["status"], f"exit status {status}, expected {case['status']}",
           "stdout:\n" + out + "\nstderr:\n" + err)
    check_stream(case, "out", out, tokens, ctx, argv[0])
    check_stream(case, "err", err, tokens, ctx, argv[0])
    check_files(case, ctx)
    for what, test in case.get("checks", []):
        expect(test(ctx), f"check failed: {what}", "stdout:\n" + out + "\nstderr:\n" + err)

    if any(k in case for k in ("claims", "header", "form", "sigs")):
        form, header, claims, sigs = decode_token(out)
        if "form" in case:
            expect(form == case["form"], f"token form is {form}", out)
        if "sigs" in case:
            expect(sigs == case["sigs"], f"token has {sigs} signatures", out)
        if "header" in case:
            expect(same_claims(case["header"], header), f"header is {header}")
        if "claims" in case:
            expect(same_claims(case["claims"], claims), f"claims are {claims}")


def tool_path(text):
    name, sep, path = text.partition("=")
    if not sep or not name or not path:
        raise argparse.ArgumentTypeError(f"not NAME=PATH: {text}")
    # Commands run in the scratch directory: a relative path would not hold.
    return name, os.path.abspath(path)


def main():
    parser = argparse.ArgumentParser(description="Runs one case of the tool table.")
    parser.add_argument("--list", action="store_true", help="print the names of the cases")
    parser.add_argument("--tool", type=tool_path, action="append", default=[],
                        metavar="NAME=PATH", help="where the tool NAME is; once per tool")
    parser.add_argument("--data", help="the test data directory")
    parser.add_argument("case", nargs="?", help="the name of the case to run")
    args = parser.parse_args()
    if args.list:
        print("\n".join(c["name"] for c in CASES))
        return 0
    if args.case is None or args.data is None:
        parser.error("a case and --data are needed")
    case = next((c for c in CASES if c["name"] == args.case), None)
    if case is None:
        print(f"no case named {args.case}", file=sys.stderr)
        return 2
    scratch = tempfile.mkdtemp(prefix="tool-case-")
    try:
        run_case(case, dict(args.tool), Ctx(os.path.abspath(args.data), scratch))
    except Skip as skip:
        print(f"skip {case['name']}: {skip}")
        return SKIP_STATUS
    except Failure as failure:
        print(f"FAIL {case['name']}: {failure}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"ok {case['name']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
