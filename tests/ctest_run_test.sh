#!/usr/bin/env bash
# scripts/ctest-run reruns, once and alone, a test whose output shows that
# LeakSanitizer's own tracer crashed, and says so; any other failure, a
# rerun that fails again, or a skipped test fails the run.
#   ctest_run_test.sh SOURCE_DIR
set -uo pipefail
work="$(mktemp -d "${TMPDIR:-/tmp}/batch-ctestrun-XXXXXX")"
trap 'rm -rf "$work"' EXIT
status=0

# The stand-ins count their runs in $work/runs.NAME. "tracer.once" ends as a
# test process does when the tracer dies at its exit, on its first run only.
cat > "$work/stand-in" <<'SH'
#!/bin/sh
echo run >> "$RUNS/runs.$1"
runs="$(wc -l < "$RUNS/runs.$1")"
case "$1" in
  tracer.once|tracer.always)
    echo "[  PASSED  ] 1 test."
    if [ "$1" = tracer.always ] || [ "$runs" -eq 1 ]; then
      echo "Tracer caught signal 11: addr=0x30 pc=0x7f75140e80f0 sp=0x7f75117ffd10"
      echo "==4242==LeakSanitizer has encountered a fatal error."
      echo "==4242==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1"
      exit 1
    fi ;;
  plain) echo "Expected equality of these values"; exit 1 ;;
  skipped) exit 77 ;;
esac
exit 0
SH
chmod +x "$work/stand-in"
mkdir "$work/build"
{
  for name in passes tracer.once tracer.always plain skipped; do
    echo "add_test($name \"$work/stand-in\" $name)"
  done
  echo "set_tests_properties(skipped PROPERTIES SKIP_RETURN_CODE 77)"
  echo "set_tests_properties(passes tracer.once tracer.always plain skipped PROPERTIES ENVIRONMENT RUNS=$work)"
} > "$work/build/CTestTestfile.cmake"

# Each case: the tests selected, the verdict (0 or 1), whether the rerun is
# announced, then the runs each test must have had.
cases=(
  "passes|0|no|passes=1"
  "tracer.once|0|yes|tracer.once=2"
  "tracer.always|1|yes|tracer.always=2"
  "plain|1|no|plain=1"
  "plain|tracer.once|1|yes|plain=1 tracer.once=2"
  "passes|tracer.once|skipped|1|yes|passes=1 tracer.once=2 skipped=1"
)
for case in "${cases[@]}"; do
  IFS='|' read -r -a fields <<<"$case"
  n=${#fields[@]}
  counts="${fields[n - 1]}" announced="${fields[n - 2]}" verdict="${fields[n - 3]}"
  selection="$(IFS='|'; echo "${fields[*]:0:n-3}")"
  rm -f "$work"/runs.*
  # Under the shell options of ./test.
  out="$(bash -euo pipefail -c '. "$1/scripts/ctest-run"; shift; run_ctest "$@"' _ "$1" \
    "$work/build" -R "^($selection)\$" 2>&1)"
  rc=$?
  problems=()
  [ "$verdict" -eq 0 ] && [ "$rc" -ne 0 ] && problems+=("failed the run")
  [ "$verdict" -eq 1 ] && [ "$rc" -eq 0 ] && problems+=("passed the run")
  said=no
  [[ "$out" == *"LeakSanitizer's tracer crashed in"*"run once more"* ]] && said=yes
  [ "$said" = "$announced" ] || problems+=("rerun announced: $said")
  for count in $counts; do
    name="${count%=*}"
    got=0
    [ -f "$work/runs.$name" ] && got="$(wc -l < "$work/runs.$name")"
    [ "$got" -eq "${count#*=}" ] || problems+=("$name ran $got times")
  done
  if [ ${#problems[@]} -gt 0 ]; then
    echo "$selection: $(IFS=';'; echo "${problems[*]}") (want exit ${verdict/1/non-zero}, $counts); said:"
    echo "$out"
    status=1
  fi
done
exit "$status"
