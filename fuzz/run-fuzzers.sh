#!/usr/bin/env bash
# Runs fuzz targets for a while on copies of their seeds, two at a time:
#   fuzz/run-fuzzers.sh BUILD_DIR SECONDS [TARGET...]
# (all targets when none is named). Fails when any target finds a crash, a
# leak, a sanitizer report, a broken invariant or an input slower than
# FUZZ_TIMEOUT seconds (default 1). New inputs go to BUILD_DIR/fuzz-corpus,
# what a target finds to BUILD_DIR/fuzz-artifacts; the seeds are not touched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(verify_compact verify_json verify_detached jwks_load key_import base64url json_roundtrip
    jwe_compact jwe_json jwe_epk)
fi
timeout_s=${FUZZ_TIMEOUT:-1}

work="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
logs="$build/fuzz-logs"
mkdir -p "$work" "$artifacts" "$logs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

run_one() {
  local t=$1
  mkdir -p "$work/$t"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb=2048 \
    -dict="$here/dict/$t.dict" -artifact_prefix="$artifacts/$t-" -print_final_stats=1 \
    "$work/$t" "$here/corpus/$t" >"$logs/$t.log" 2>&1
}

failed=()
report() {
  local t=$1 rc=$2
  local stats
  stats=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$logs/$t.log" | tail -n 1 || true)
  printf '%-16s rc=%d  %s\n' "$t" "$rc" "$stats"
  if [ "$rc" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|invariant broken' "$logs/$t.log"; then
    failed+=("$t")
    echo "---- $t: last lines of $logs/$t.log"
    tail -n 40 "$logs/$t.log"
  fi
}

# Two at a time: the machine has two cores.
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pids=()
  names=()
  for t in "${targets[@]:i:2}"; do
    run_one "$t" &
    pids+=($!)
    names+=("$t")
  done
  for j in "${!pids[@]}"; do
    rc=0
    wait "${pids[$j]}" || rc=$?
    report "${names[$j]}" "$rc"
  done
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzzing: no finding in ${#targets[@]} targets"
