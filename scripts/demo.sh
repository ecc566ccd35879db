#!/bin/sh
# Builds both programs and their manual pages in build-demo/ (without the
# tests, so with only what the build needs installed; a folder of its own,
# so that the test command's build/ keeps its tests) and runs chunkwarden over the example
# files, writing a corrected copy of each into out/.  A damaged file makes
# chunkwarden exit non-zero: that is the point of the demonstration, so the
# code is printed, not fatal.
set -e
cd "$(dirname "$0")/.."

scripts/install-deps.sh build
cmake -S . -B build-demo -DCHUNKWARDEN_TESTS=OFF
cmake --build build-demo -j"${JOBS:-$(nproc)}"

mkdir -p out
cd examples
for name in *.png; do
  echo "== examples/$name -> out/$name"
  code=0
  ../build-demo/src/chunkwarden/chunkwarden --prefix=../out/ "$name" || code=$?
  echo "   exit code $code"
done
cd ..

echo
echo "The programs are build-demo/src/chunkwarden/chunkwarden and build-demo/src/lensmith/lensmith;"
echo "the corrected copies are in out/.  To install both programs and their manual"
echo "pages under /usr/local (as root): cmake --install build-demo --strip"
