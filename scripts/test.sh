#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#
#   scripts/test.sh            the whole suite in a regular build (its
#                              end-to-end tests once more under valgrind),
#                              the Debian package and its lintian check, the
#                              whole suite again in a build with
#                              AddressSanitizer and UndefinedBehaviorSanitizer,
#                              a minute of fuzzing for each fuzz target, and
#                              the benchmark in its quick form
#   scripts/test.sh --quick    the regular build and its quick tests only
#                              (ctest -L quick): everything but valgrind
#
# The packages come from scripts/install-deps.sh test, with one apt-get
# update when any is missing.  JOBS (default: the number of cores) sets the
# parallel build and test jobs; FUZZ_SECONDS (default 60) the fuzzing time
# of each target.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
export JOBS="${JOBS:-$(nproc)}"

# Each step's wall time, printed at the end.
times=()
step_start=$SECONDS
step_done() {
  times+=("$(printf '%5d s  %s' $((SECONDS - step_start)) "$1")")
  step_start=$SECONDS
}
print_times() {
  echo "test.sh: wall time of each step ($JOBS jobs):"
  printf '  %s\n' "${times[@]}"
  echo "  $(printf '%5d s' "$SECONDS")  in all"
}

scripts/install-deps.sh test
step_done "packages (scripts/install-deps.sh test)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHUNKWARDEN_TESTS=ON
cmake --build build -j"$JOBS"
step_done "regular build"
if [ $quick -eq 1 ]; then
  ctest --test-dir build --output-on-failure -j"$JOBS" --no-tests=error -L quick
  step_done "quick tests (ctest -L quick)"
  print_times
  exit 0
fi
ctest --test-dir build --output-on-failure -j"$JOBS" --no-tests=error
step_done "whole suite, and the end-to-end tests under valgrind"

# The Debian package, built without GoogleTest in sight, unpacked into a
# scratch root to check it, and checked with lintian.
scripts/package.sh
step_done "Debian package and lintian (scripts/package.sh)"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHUNKWARDEN_TESTS=ON -DCHUNKWARDEN_SANITIZE=ON
cmake --build build-asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$JOBS" --no-tests=error
step_done "sanitizer build and whole suite"

scripts/fuzz.sh "${FUZZ_SECONDS:-60}" 1
step_done "fuzzing (scripts/fuzz.sh)"

# The benchmark in its quick form, so that it keeps building and running.
bench/run.sh --quick
step_done "quick benchmark (bench/run.sh --quick)"
print_times
