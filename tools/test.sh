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

install_system_packages ccache libsqlite3-dev tinyproxy

find_python() {  # find_python 3.11 -> an interpreter of that version, or nothing
  local v=$1 p
  for p in "python$v" "$(pyenv root 2>/dev/null)"/versions/"$v".*/bin/python"$v"; do
    if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import venv' 2>/dev/null; then
      command -v "$p"; return 0
    fi
  done
  return 1
}

install_into() {  # install_into VERSION -> venv path on stdout
  local v=$1 py venv
  py=$(find_python "$v") || return 1
  venv="$work/venv-$v"
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  sync_dependencies "$venv" "$root" >&2
  # No build isolation: the same compiler inputs each time, so ccache hits.
  pip_pinned "$venv" "$root" -q --no-build-isolation -Ccmake.define.MIROVEX_BUILD_PROBE=ON \
    -Cbuild-dir="$work/build-$v" "$root" >&2
  echo "$venv"
}

status=0
for v in 3.10 3.12; do
  if venv=$(install_into "$v"); then
    echo "== CPython $v: build, then all but the end-to-end tests, and those of signals and stdio children"
    (cd "$root" && "$venv/bin/python" -m pytest -q -p no:cacheprovider --ignore=tests/e2e) || status=1
    (cd "$root" && "$venv/bin/python" -m pytest -q -p no:cacheprovider \
      tests/e2e/test_signals.py tests/e2e/test_stdio_children.py) || status=1
  else
    echo "== CPython $v: not on this machine, not built"
  fi
done

venv=$(install_into 3.11) || { echo "CPython 3.11 is required"; exit 1; }
echo "== CPython 3.11: the whole suite"
(cd "$root" && "$venv/bin/python" -m pytest -p no:cacheprovider -q "$@") || status=1
exit $status
