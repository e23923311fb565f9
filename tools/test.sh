#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the tests:
#   system packages (apt-get), one virtual environment per CPython 3.10/3.11/3.12
#   found on the machine, with the packages at the versions of constraints.txt,
#   a build and install of mirovex into each, then pytest:
#   the whole suite on 3.11; on 3.10 and 3.12 everything but the end-to-end tests
#   of the servers and the command line (tests/e2e), except those of stopping
#   the commands and of the stdio children, whose code differs by version.
# Usage: bash tools/test.sh [extra pytest arguments for the full run]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. "$root/tools/lib.sh"
work=${MIROVEX_TEST_DIR:-$root/build/test}
mkdir -p "$work"

find_python() {  # find_python 3.11 -> an interpreter of that version, or nothing
  local v=$1 p
  for p in "python$v" "$(pyenv root 2>/dev/null)"/versions/"$v".*/bin/python"$v"; do
    if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import venv' 2>/dev/null; then
      command -v "$p"; return 0
    fi
  done
  return 1
}

install_into() {  # install_into VERSION: the venv $work/venv-VERSION, built and installed
  local v=$1 py venv
  py=$(find_python "$v") || return 1
  venv="$work/venv-$v"
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  sync_dependencies "$venv" "$root" >&2
  # No build isolation: the same compiler inputs each time, so ccache hits.
  pip_pinned "$venv" "$root" -q --no-build-isolation -Ccmake.define.MIROVEX_BUILD_PROBE=ON \
    -Cbuild-dir="$work/build-$v" "$root" >&2
}

# phase NAME COMMAND...: runs one phase of the run, with its header printed
# before it starts and its time after it; a phase that fails marks the run
# failed and returns non-zero.
status=0
phase() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "== $name: done in $((SECONDS - start)) s"
  else
    echo "== $name: FAILED after $((SECONDS - start)) s"
    status=1
  fi
  return "$rc"
}

run_pytest() {  # run_pytest VERSION ARGS...: pytest in that version's environment
  local v=$1
  shift
  (cd "$root" && "$work/venv-$v/bin/python" -m pytest -q -p no:cacheprovider "$@")
}

phase "system packages" install_system_packages ccache libsqlite3-dev tinyproxy || exit 1

for v in 3.10 3.12; do
  if ! find_python "$v" >/dev/null; then
    echo "== CPython $v: not on this machine, not built"
  elif phase "CPython $v: build" install_into "$v"; then
    phase "CPython $v: all but the end-to-end tests" run_pytest "$v" --ignore=tests/e2e || true
    phase "CPython $v: the end-to-end tests of signals and stdio children" \
      run_pytest "$v" tests/e2e/test_signals.py tests/e2e/test_stdio_children.py || true
  fi
done

find_python 3.11 >/dev/null || { echo "CPython 3.11 is required"; exit 1; }
phase "CPython 3.11: build" install_into 3.11 || exit 1
phase "CPython 3.11: the whole suite" run_pytest 3.11 "$@" || true
exit $status
