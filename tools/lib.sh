# Shared by the set-up scripts (sourced, not run): virtual environments whose
# packages come at the versions of constraints.txt, and builds of mirovex in a
# build directory that is kept between runs.

# pip_pinned VENV ROOT ARGS...: `pip install ARGS` in VENV under the constraints file.
pip_pinned() {
  local venv=$1 root=$2
  shift 2
  "$venv/bin/pip" install -c "$root/constraints.txt" "$@"
}

# sync_dependencies VENV ROOT [PIP-OPTIONS]: pip itself, the runtime and test
# dependencies and the build tools, at the pinned versions. Skipped when the
# pin files are unchanged since the last sync of VENV.
sync_dependencies() {
  local venv=$1 root=$2 opts=${3:--q} want stamp
  stamp="$venv/.mirovex-dependencies"
  want=$(cat "$root/constraints.txt" "$root/requirements-test.txt" | sha256sum | cut -d' ' -f1)
  [ "$(cat "$stamp" 2>/dev/null)" = "$want" ] && return 0
  pip_pinned "$venv" "$root" $opts --upgrade pip
  pip_pinned "$venv" "$root" $opts -r "$root/requirements-test.txt" scikit-build-core pybind11 cmake ninja
  echo "$want" >"$stamp"
}

# source_fingerprint ROOT EXTRA...: a digest of everything a build of mirovex
# is made from (and of EXTRA, say the build options), to tell whether an
# installed build is current. The README is left out: the package's metadata
# quotes it, but editing it changes nothing that runs.
source_fingerprint() {
  local root=$1
  shift
  {
    printf '%s\n' "$@"
    (cd "$root" && find CMakeLists.txt pyproject.toml constraints.txt src scripts -type f -print0 |
      LC_ALL=C sort -z | xargs -0 sha256sum)
  } | sha256sum | cut -d' ' -f1
}

# apt_get ARGS...: `apt-get ARGS` that waits, up to five minutes, for another
# package manager (a set-up script in another terminal, an automatic upgrade)
# to release its lock instead of failing at once. apt-get waits for the dpkg
# lock itself when asked to; for the lock of its package lists and of its
# download cache it does not, so those are tried again.
apt_get() {
  local deadline=$((SECONDS + 300)) err told=
  err=$(mktemp)
  until LC_ALL=C apt-get -o DPkg::Lock::Timeout=300 "$@" 2>"$err"; do
    if ! grep -q "Could not get lock" "$err" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$err" >&2
      rm -f "$err"
      return 1
    fi
    [ -n "$told" ] || echo "== waiting for another package manager to finish (up to 5 minutes)" >&2
    told=1
    sleep 2
  done
  cat "$err" >&2
  rm -f "$err"
}

# install_system_packages PKG...: installs those of the Debian packages that
# are missing (none: nothing is done; no apt-get: nothing can be done).
install_system_packages() {
  local need=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
  if [ ${#need[@]} -gt 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "== installing system packages: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt_get update -qq
    apt_get install -y -qq "${need[@]}" >/dev/null
  fi
}
