#!/usr/bin/env bash
# Builds the Python module from python/ with pip, from the checker's
# sources alone (no earlier CMake build: setuptools compiles them), and
# installs it into the folder DIR, for PYTHONPATH:
#
#   scripts/python-build.sh DIR
#
# Debian's python3 is /usr/bin/python3, named in full: another python3 may
# come first on the PATH.  --target installs into DIR alone: nothing goes
# into the system (which Debian's pip refuses, as an externally managed
# environment) and no virtual environment is needed.  pip builds in the
# folder it is given (build/, *.egg-info): a copy of python/ beside links
# to the sources, so that the tree stays as it is and two builds never
# share objects.  JOBS sources are compiled at once (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 1 ] || { echo "usage: scripts/python-build.sh DIR" >&2; exit 2; }
dest=$1
python=/usr/bin/python3
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cp -r python "$tree/python"
rm -rf "$tree/python/build" "$tree/python"/*.egg-info
ln -s "$PWD/src" "$tree/src"
ln -s "$PWD/CMakeLists.txt" "$tree/CMakeLists.txt"
ln -s "$PWD/cmake" "$tree/cmake"
rm -rf "$dest"
JOBS="${JOBS:-4}" "$python" -m pip install --quiet --no-build-isolation --no-deps --no-index \
  --target "$dest" "$tree/python" >"$tree/pip.log" 2>&1 || {
  cat "$tree/pip.log" >&2
  echo "python-build.sh: the module did not build" >&2
  exit 1
}
[ -f "$dest/chunkwarden/py.typed" ] && [ -f "$dest/chunkwarden/__init__.pyi" ] ||
  { echo "python-build.sh: the module is installed without its type stubs" >&2; exit 1; }
