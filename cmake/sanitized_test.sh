#!/usr/bin/env bash
# Runs a test program of the sanitized build (CTest starts every test so):
#
#   cmake/sanitized_test.sh PROGRAM [ARGUMENTS...]
#
# A sanitizer report goes to standard error and ends the process that found
# it; but a `wf` or service program that a test starts may have its standard
# error on /dev/null, in a log or in a tmux pane, and its end may go
# unnoticed. So every sanitized process under this run writes its reports
# into a folder of the run's own instead, and a report found there once the
# program has ended is printed and fails the test, wherever it came from.
set -u

reports="$(mktemp -d "${TMPDIR:-/tmp}/wf-sanitizer.XXXXXX")"
trap 'rm -rf "$reports"' EXIT
# The sanitizers name the source lines of a report through llvm-symbolizer,
# which they do not always find on the PATH by themselves.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi
# Options already in the environment come after ours and win.
export ASAN_OPTIONS="log_path=$reports/report${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="log_path=$reports/report:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# A test that skips prints "[  SKIPPED ]", which CTest would count as a
# skip even when a report failed it. So CTest looks for the line printed at
# the end instead (see cmake/wf_layer.cmake), and only for a skip without a
# report: GoogleTest says in its JSON account whether the test skipped.
account="$reports/account.json"
args=("$@")
[[ " $* " == *" --gtest_filter="* ]] && args+=("--gtest_output=json:$account")

# The program runs as a child so that its reports can be read after it
# ends; a signal that stops this run (CTest's timeout) is passed on to it.
"${args[@]}" <&0 &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
status=0
wait "$child" || status=$?
# A signal ends the first wait early: wait again for the program's end.
while kill -0 "$child" 2>/dev/null; do
  wait "$child" || status=$?
done

shopt -s nullglob
found=("$reports"/report*)
if [ ${#found[@]} -gt 0 ]; then
  for report in "${found[@]}"; do
    echo "== sanitizer report ${report##*/}:" >&2
    cat "$report" >&2
  done
  echo "== the sanitizer reports above fail this test" >&2
  [ "$status" -eq 0 ] && status=1
elif [ "$status" -eq 0 ] && grep -q '"result": "SKIPPED"' "$account" 2>/dev/null; then
  echo "== skipped, with no sanitizer report"
fi
exit "$status"
