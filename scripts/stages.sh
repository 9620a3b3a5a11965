# shellcheck shell=bash
# stages.sh: calm output for the set-up, demonstration and test scripts,
# which source it. Each stage prints one line with its time and what it
# counted; its whole output goes to a log file, and when it fails the part of
# the log that shows why is printed with the log's path, and the script ends
# with status 1.
#
#   stage_logs DIR              where the logs go (made if missing)
#   stage NAME TITLE CMD...     runs CMD (a command or a function, under
#                               set -e) with its output in DIR/NAME.log;
#                               call it as a command of its own, not in if,
#                               && or ||, where bash would ignore set -e
#   counted TEXT                inside a stage: what the stage's line reports
#   ctest_counted               inside a stage, after ctest: "P/T passed"
#   clock SECONDS               a duration as "41s" or "3m 05s"

stage_name=$(basename "$0")
stage_dir=

stage_logs() {
  stage_dir=$1
  mkdir -p "$stage_dir"
}

clock() {
  if [ "$1" -lt 60 ]; then
    printf '%ds' "$1"
  else
    printf '%dm %02ds' $(($1 / 60)) $(($1 % 60))
  fi
}

counted() {
  printf '%s' "$*" >&3
}

# The count of the ctest run whose output is in this stage's log so far.
ctest_counted() {
  local summary total failed skipped
  summary=$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$STAGE_LOG" | tail -n 1)
  total=${summary##* out of }
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$summary")
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\((Skipped|Disabled|Not Run)\)' "$STAGE_LOG" || true)
  if [ "$skipped" -gt 0 ]; then
    counted "$((total - failed - skipped))/$total passed, $skipped skipped"
  else
    counted "$((total - failed))/$total passed"
  fi
}

# What shows a failure: a build's first error on, the failing tests without
# the ones that passed, or else the end of the log.
stage_excerpt() {
  local log=$1
  if grep -q '^FAILED: ' "$log"; then
    sed -n '/^FAILED: /,$p' "$log" | head -n 120
  elif grep -qE 'tests? failed out of' "$log"; then
    grep -vE '^ *Start +[0-9]+: |Test +#[0-9]+: .* Passed ' "$log" | tail -n 200
  else
    tail -n 60 "$log"
  fi
}

stage() {
  local name=$1 title=$2
  shift 2
  local log="$stage_dir/$name.log" counts="$stage_dir/$name.count"
  local start=$SECONDS rc=0 took
  printf '%s: %-34s ' "$stage_name" "$title"
  # In the background, so that set -e holds inside: bash ignores it in a
  # command whose status is tested.
  (
    set -e
    shopt -s inherit_errexit
    STAGE_LOG=$log
    "$@"
  ) 3>"$counts" >"$log" 2>&1 </dev/null &
  wait $! || rc=$?
  took=$(clock $((SECONDS - start)))
  if [ "$rc" -eq 0 ]; then
    printf 'ok %8s   %s\n' "$took" "$(cat "$counts")"
    return 0
  fi
  printf 'FAILED after %s\n' "$took"
  {
    echo "---- $title failed (status $rc); the failing part of $log:"
    stage_excerpt "$log"
    echo "---- the whole output is in $log"
  } >&2
  exit 1
}
