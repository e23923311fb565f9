#!/usr/bin/env bash
# Builds mirovex with AddressSanitizer + UndefinedBehaviorSanitizer into a venv
# of its own (build/venv-san, or MIROVEX_SAN_VENV) and runs the given tests
# there; by default the loader, runtime, parser, utils and declarative suites.
# Works from any directory: test paths are taken relative to where it is run.
#   bash tools/sanitize.sh [pytest arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${MIROVEX_SAN_VENV:-$root/build/venv-san}
MIROVEX_SANITIZE=1 "$root/tools/dev-venv.sh" "$venv"
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
[ -f "$asan" ] && [ -f "$ubsan" ] || { echo "sanitize.sh: g++ has no libasan/libubsan" >&2; exit 1; }
if [ $# -eq 0 ]; then
  set -- "$root"/tests/test_loader.py "$root"/tests/test_runtime.py \
    "$root"/tests/parser "$root"/tests/utils "$root"/tests/declarative
fi
# The interpreter itself is not instrumented: leak reports would be about it.
# Child processes that the tests start inherit the preload and the options, and
# any report ends the process that makes it, so it fails its test. Options set
# by the caller come last and win (say ASAN_OPTIONS=detect_stack_use_after_return=1).
LD_PRELOAD="$asan $ubsan${LD_PRELOAD:+ $LD_PRELOAD}" \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir="$root" "$@"
