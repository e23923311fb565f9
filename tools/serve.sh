#!/usr/bin/env bash
# The main job on a fresh machine: installs what the build needs, builds and
# installs mirovex into a virtual environment, then serves the example
# declarative MCP server over HTTP (endpoint http://127.0.0.1:8000/mcp) with
# the package's own command, `mirovex run examples/weather/tools.py`, which
# tells a port in use or out of range in one line and ends quietly on Ctrl-C.
#   bash tools/serve.sh [--host HOST] [--port PORT]
# The build directory (build/serve-cpXY) and the environment (build/venv-serve,
# or MIROVEX_VENV) are kept: a later run rebuilds only what changed, and skips
# the install when nothing that the build is made from has changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
install_system_packages g++ ccache libsqlite3-dev
venv=${MIROVEX_VENV:-$root/build/venv-serve}
py=$(command -v python3.11 || command -v python3)
if [ ! -x "$venv/bin/python" ]; then
  echo "== creating the environment $venv"
  "$py" -m venv "$venv"
fi
tag=$("$venv/bin/python" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')
build_dir="$root/build/serve-$tag"
stamp="$venv/.mirovex-build"
want=$(source_fingerprint "$root" "$tag" "$build_dir")
installed() {
  [ "$(cat "$stamp" 2>/dev/null)" = "$want" ] && [ -x "$venv/bin/mirovex" ] &&
    compgen -G "$venv/lib/python*/site-packages/mirovex.*.so" >/dev/null
}
if installed; then
  echo "== mirovex is up to date in $venv"
else
  rm -f "$stamp"
  echo "== installing pip and the build tools (pinned)"
  pip_pinned "$venv" "$root" -q --upgrade pip
  pip_pinned "$venv" "$root" -q scikit-build-core pybind11 cmake ninja
  echo "== building and installing mirovex with its pinned dependencies (build directory $build_dir)"
  log="$venv/mirovex-build.log"
  # No build isolation: the same compiler inputs every time, so the kept
  # build directory and ccache are reused. The full output goes to the log;
  # the screen shows the dependencies and the compile steps as they go.
  if ! pip_pinned "$venv" "$root" -v --no-build-isolation -Cbuild-dir="$build_dir" "$root" 2>&1 | tee "$log" |
      { grep --line-buffered -E '^ *(\[[0-9]+/[0-9]+\] |\*\*\* |Collecting |Installing collected|Successfully installed)' |
        sed -u 's/^ *//' || true; }; then
    echo "== the build failed; the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  echo "$want" >"$stamp"
fi
# The example's descriptions are its own tools.yaml, whatever the caller's
# environment names; named outright, since the path `run` derives from the
# script's would have every ".py" of the checkout's own path replaced too.
export MCP_YML_PATH="$root/examples/weather/tools.yaml"
exec "$venv/bin/mirovex" run "$root/examples/weather/tools.py" --host 127.0.0.1 --port 8000 "$@"
