#!/bin/sh
# Builds chunkwarden and runs it over the example files, writing a corrected
# copy of each into out/.  A damaged file makes chunkwarden exit non-zero:
# that is the point of the demonstration, so the code is printed, not fatal.
set -e
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build
cmake --build build --target chunkwarden -j"$(nproc)"

mkdir -p out
cd examples
for name in *.png; do
  echo "== examples/$name -> out/$name"
  code=0
  ../build/src/chunkwarden/chunkwarden --prefix=../out/ "$name" || code=$?
  echo "   exit code $code"
done
