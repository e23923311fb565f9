#!/usr/bin/env bash
# The main job on a fresh machine: installs what the build needs, builds and
# installs mirovex into a virtual environment, then serves the example
# declarative MCP server over HTTP (endpoint http://127.0.0.1:8000/mcp).
#   bash tools/serve.sh [--host HOST] [--port PORT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
need=()
for pkg in g++ ccache libsqlite3-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ] && command -v apt-get >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
fi
venv=${MIROVEX_VENV:-$root/build/venv-serve}
py=$(command -v python3.11 || command -v python3)
[ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
"$venv/bin/pip" install -q --upgrade pip
"$venv/bin/pip" install -q "$root"
exec "$venv/bin/python" "$root/examples/weather/server.py" "$@"
