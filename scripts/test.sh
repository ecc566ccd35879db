#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite in
# a regular build (its end-to-end tests once more under valgrind), the whole
# suite again in a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# the Debian package, a minute of fuzzing for each fuzz target, and the
# benchmark in its quick form.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"

# The Debian package, built and unpacked into a scratch root to check it.
scripts/package.sh

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHUNKWARDEN_SANITIZE=ON
cmake --build build-asan -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

scripts/fuzz.sh "${FUZZ_SECONDS:-60}" 1

# The benchmark in its quick form, so that it keeps building and running.
bench/run.sh --quick
