#!/usr/bin/env bash
# Builds mirovex with AddressSanitizer + UndefinedBehaviorSanitizer into a venv
# of its own and runs the given tests there (default: loader and runtime tests).
#   bash tools/sanitize.sh [pytest arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${MIROVEX_SAN_VENV:-$root/build/venv-san}
MIROVEX_SANITIZE=1 "$root/tools/dev-venv.sh" "$venv"
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
cd "$root"
[ $# -gt 0 ] || set -- tests/test_loader.py tests/test_runtime.py
# The interpreter itself is not instrumented: leak reports would be about it.
LD_PRELOAD="$asan $ubsan" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
