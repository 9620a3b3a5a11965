#!/usr/bin/env bash
# Runs every example program found in DIR as a newcomer would, on the data
# shipped in examples/, and checks the lines that show each did its work:
#   tests/run-examples.sh DIR
# The unit tests run it on the build tree; scripts/test on the examples built
# against an installed copy.
set -euo pipefail
bin=$(cd "$1" && pwd)
cd "$(dirname "$0")/../examples"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
ran=" "

# expect STATUS PATTERN... -- PROGRAM ARGS...: runs the example, which must
# exit with STATUS and print a line matching each extended regular PATTERN.
expect() {
  local status=$1 rc=0 patterns=()
  shift
  while [ "$1" != -- ]; do
    patterns+=("$1")
    shift
  done
  shift
  "$bin/$1" "${@:2}" >"$out" 2>&1 || rc=$?
  if [ "$rc" -ne "$status" ]; then
    echo "examples: $* exited with $rc, not $status; its output:" >&2
    cat "$out" >&2
    exit 1
  fi
  for pattern in "${patterns[@]}"; do
    if ! grep -qE -- "$pattern" "$out"; then
      echo "examples: $* printed no line matching /$pattern/; its output:" >&2
      cat "$out" >&2
      exit 1
    fi
  done
  ran+="$1 "
}

expect 0 '^    HS256$' '^    EdDSA$' -- list-algs

expect 0 '^minted: ey[^.]+\.ey[^.]+\.[^.]+$' '^verified sub: alice$' \
  '^expired token refused: Failed one or more claims \(the "exp" check failed\)$' -- hs256-token

# The identity provider's token verifies by its "kid". Its signature on
# another payload does not, and a payload with another audience and a past
# expiry is refused for those two claims.
token=$(cat id-token.jwt)
kid=bXE6ZKD-9vkDHbAfm5w8uR5orAecP5TxHs23ZSbjt3c
expect 0 "^verified with the key of kid $kid\$" '^sub: alice$' '^email: alice@example.com$' \
  '^claims: \{"aud":"quillon-examples",.*"sub":"alice"\}$' -- verify-jwks idp.jwks "$token"
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
forged=$(printf '{"aud":"quillon-examples","iss":"https://idp.example","sub":"mallory"}' | b64url)
expect 1 '^refused: .*Failed to verify signature$' -- \
  verify-jwks idp.jwks "${token%%.*}.$forged.${token##*.}"
forged=$(printf '{"aud":"other","exp":1,"iss":"https://idp.example","sub":"alice"}' | b64url)
expect 1 '^refused: Failed one or more claims$' '^failed claim: aud$' '^failed claim: exp$' -- \
  verify-jwks idp.jwks "${token%%.*}.$forged.${token##*.}"

# The JWK Set shipped beside verify-jwks is the public half of the key files
# shipped beside it.
expect 0 '^wrote a JWK Set of 2 public keys$' -- pem-to-jwks idp-retired-key.pub.pem throwaway-idp-key.pem
if ! "$bin/pem-to-jwks" idp-retired-key.pub.pem throwaway-idp-key.pem 2>/dev/null |
  cmp -s - idp.jwks; then
  echo "examples: pem-to-jwks does not reproduce idp.jwks" >&2
  exit 1
fi
expect 1 '^idp.jwks: Could not parse key as PEM, DER, or HMAC$' -- pem-to-jwks idp.jwks

expect 0 '^decrypted: The eagle lands at noon\.$' \
  '^damaged token refused: JWE authentication/decryption failed$' -- jwe-roundtrip

# Every example is run here.
for source in *.c; do
  if [[ "$ran" != *" ${source%.c} "* ]]; then
    echo "examples: ${source%.c} is not run by $0" >&2
    exit 1
  fi
done
echo "examples: all $(ls *.c | wc -l) examples ran as expected"
