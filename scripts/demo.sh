#!/bin/sh
# Builds both programs and their manual pages (without the tests, so with
# only what the build needs installed) and runs chunkwarden over the example
# files, writing a corrected copy of each into out/.  A damaged file makes
# chunkwarden exit non-zero: that is the point of the demonstration, so the
# code is printed, not fatal.
set -e
cd "$(dirname "$0")/.."

scripts/install-deps.sh build
cmake -S . -B build -DCHUNKWARDEN_TESTS=OFF
cmake --build build -j"${JOBS:-$(nproc)}"

mkdir -p out
cd examples
for name in *.png; do
  echo "== examples/$name -> out/$name"
  code=0
  ../build/src/chunkwarden/chunkwarden --prefix=../out/ "$name" || code=$?
  echo "   exit code $code"
done
cd ..

echo
echo "The programs are build/src/chunkwarden/chunkwarden and build/src/lensmith/lensmith;"
echo "the corrected copies are in out/.  To install both programs and their manual"
echo "pages under /usr/local (as root): cmake --install build --strip"
