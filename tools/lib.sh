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
# installed build is current.
source_fingerprint() {
  local root=$1
  shift
  {
    printf '%s\n' "$@"
    (cd "$root" && find CMakeLists.txt pyproject.toml README.md constraints.txt src scripts -type f -print0 |
      LC_ALL=C sort -z | xargs -0 sha256sum)
  } | sha256sum | cut -d' ' -f1
}
