#!/usr/bin/env bash
# Development set-up: a virtual environment with the pinned dependencies
# (constraints.txt), and an incremental rebuild + install of this work tree into it.
#   tools/dev-venv.sh VENV [PYTHON]   create VENV (once) and install the work tree
# Re-running it rebuilds incrementally (the build directory is kept per venv) and
# brings the dependencies to the pinned versions when the pin files changed.
set -euo pipefail
venv=${1:?usage: tools/dev-venv.sh VENV [PYTHON]}
python=${2:-python3}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
sync_dependencies "$venv" "$root"
tag=$("$venv/bin/python" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')
"$venv/bin/pip" install -q --no-deps --no-build-isolation \
  -Cbuild-dir="$root/build/dev-$tag${MIROVEX_SANITIZE:+-san}" \
  -Ccmake.define.MIROVEX_BUILD_PROBE=ON \
  ${MIROVEX_SANITIZE:+-Ccmake.define.MIROVEX_SANITIZE=ON -Ccmake.build-type=Debug} \
  "$root"
