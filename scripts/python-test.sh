#!/usr/bin/env bash
# Builds the Python module (scripts/python-build.sh) into a scratch folder
# and runs its tests with pytest against the command named by
# CHUNKWARDEN_BIN (default: the regular build's).
#
#   scripts/python-test.sh [PYTEST ARGUMENTS...]
set -euo pipefail
cd "$(dirname "$0")/.."
export CHUNKWARDEN_BIN="${CHUNKWARDEN_BIN:-$PWD/build/src/chunkwarden/chunkwarden}"
[ -x "$CHUNKWARDEN_BIN" ] || { echo "python-test.sh: no program at $CHUNKWARDEN_BIN" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
scripts/python-build.sh "$scratch/site"
tests=$PWD/python/tests
# From the scratch folder, so that python/chunkwarden (the sources, with no
# extension built) cannot be imported in place of the built module.
cd "$scratch"
PYTHONPATH="$scratch/site" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -p no:cacheprovider "$@" "$tests"
