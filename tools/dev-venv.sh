#!/usr/bin/env bash
# Development set-up: a virtual environment with the pinned dependencies, and an
# incremental rebuild + install of this work tree into it.
#   tools/dev-venv.sh VENV [PYTHON]   create VENV (once) and install the work tree
# Re-running it rebuilds incrementally (the build directory is kept per venv).
set -euo pipefail
venv=${1:?usage: tools/dev-venv.sh VENV [PYTHON]}
python=${2:-python3}
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
  "$venv/bin/pip" install -q --upgrade pip
  "$venv/bin/pip" install -q scikit-build-core pybind11 cmake ninja
  "$venv/bin/pip" install -q -r "$root/requirements-test.txt"
fi
tag=$("$venv/bin/python" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')
"$venv/bin/pip" install -q --no-deps --no-build-isolation \
  -Cbuild-dir="$root/build/dev-$tag${MIROVEX_SANITIZE:+-san}" \
  -Ccmake.define.MIROVEX_BUILD_PROBE=ON \
  ${MIROVEX_SANITIZE:+-Ccmake.define.MIROVEX_SANITIZE=ON -Ccmake.build-type=Debug} \
  "$root"
