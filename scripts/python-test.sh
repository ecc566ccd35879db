#!/usr/bin/env bash
# Builds the Python module from python/ with pip, from the sources alone
# (no earlier CMake build: setuptools compiles them), and runs its tests
# with pytest against the command named by CHUNKWARDEN_BIN (default: the
# regular build's).
#
#   scripts/python-test.sh [PYTEST ARGUMENTS...]
#
# Debian's python3 is /usr/bin/python3, named in full: another python3 may
# come first on the PATH.  The module is installed with --target into a
# scratch folder that the tests put on PYTHONPATH: nothing is installed
# into the system (which Debian's pip refuses, as an externally managed
# environment) and no virtual environment is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
python=/usr/bin/python3
export CHUNKWARDEN_BIN="${CHUNKWARDEN_BIN:-$PWD/build/src/chunkwarden/chunkwarden}"
[ -x "$CHUNKWARDEN_BIN" ] || { echo "python-test.sh: no program at $CHUNKWARDEN_BIN" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# pip builds in the folder it is given (build/, *.egg-info): a copy of
# python/ beside links to the sources, so that the tree stays as it is and
# two runs never share objects.
mkdir "$scratch/tree"
cp -r python "$scratch/tree/python"
rm -rf "$scratch/tree/python/build" "$scratch/tree/python"/*.egg-info
ln -s "$PWD/src" "$scratch/tree/src"
ln -s "$PWD/CMakeLists.txt" "$scratch/tree/CMakeLists.txt"
JOBS="${JOBS:-4}" "$python" -m pip install --quiet --no-build-isolation --no-deps --no-index \
  --target "$scratch/site" "$scratch/tree/python" >"$scratch/pip.log" 2>&1 || {
  cat "$scratch/pip.log" >&2
  echo "python-test.sh: the module did not build" >&2
  exit 1
}
[ -f "$scratch/site/chunkwarden/py.typed" ] && [ -f "$scratch/site/chunkwarden/__init__.pyi" ] ||
  { echo "python-test.sh: the module is installed without its type stubs" >&2; exit 1; }
cd "$scratch"
PYTHONPATH="$scratch/site" PYTHONDONTWRITEBYTECODE=1 \
  "$python" -m pytest -p no:cacheprovider "$@" "$OLDPWD/python/tests"
