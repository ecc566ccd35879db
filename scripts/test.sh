#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, in named steps:
#
#   scripts/test.sh            every step below, in this order
#   scripts/test.sh STEP...    only those steps, in the order given:
#     regular     the regular build (warnings are errors) and every test but
#                 the valgrind pass
#     valgrind    the end-to-end tests once more, each with every program
#                 run under valgrind (registered per test, so ctest runs
#                 them in parallel)
#     portable    the build with CHUNKWARDEN_PORTABLE (every call that Linux
#                 alone has taken for absent, each fallback in its place;
#                 warnings are errors), and its unit and end-to-end tests
#                 (ctest -L 'quick|concurrent')
#     package     the Debian package and its lintian check
#     sanitizers  the whole suite again in a build with AddressSanitizer
#                 and UndefinedBehaviorSanitizer (warnings are errors)
#     threads     the tests of the check beside the decode, of runs on
#                 threads of their own in one process, of the library's
#                 contexts on two threads at once, of a salvaged copy's
#                 blocks made by workers (and every 20th trial of the
#                 engine comparison) in a build with ThreadSanitizer,
#                 whose every report fails the run
#     fuzz        a minute of fuzzing for each fuzz target
#     bench       the benchmark in its quick form
#   scripts/test.sh --quick    the regular build and its quick tests only
#                              (ctest -L quick), with only the packages the
#                              build and the suite need
#
# The packages come from scripts/install-deps.sh, with one apt-get update
# when any is missing.  JOBS (default: the number of cores) sets the
# parallel build and test jobs; FUZZ_SECONDS (default 60) the fuzzing time
# of each target.
set -euo pipefail
cd "$(dirname "$0")/.."

all_steps=(regular valgrind portable package sanitizers threads fuzz bench)
usage() {
  echo "usage: scripts/test.sh [--quick | STEP...]   (steps: ${all_steps[*]})" >&2
  exit 2
}
quick=0
steps=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    regular|valgrind|portable|package|sanitizers|threads|fuzz|bench) steps+=("$arg") ;;
    *) usage ;;
  esac
done
if [ $quick -eq 1 ] && [ ${#steps[@]} -gt 0 ]; then usage; fi
[ ${#steps[@]} -gt 0 ] || steps=("${all_steps[@]}")
export JOBS="${JOBS:-$(nproc)}"

# Each step's name as it starts, so that the log reads by step, and its
# wall time, printed at the end.
times=()
step_start=$SECONDS
step_begin() {
  echo "==== test.sh: $1 ($(date -u +%H:%M:%S))"
}
step_done() {
  times+=("$(printf '%5d s  %s' $((SECONDS - step_start)) "$1")")
  step_start=$SECONDS
}
print_times() {
  echo "test.sh: wall time of each step ($JOBS jobs):"
  printf '  %s\n' "${times[@]}"
  echo "  $(printf '%5d s' "$SECONDS")  in all"
}

# The packages: for --quick only the build's and the suite's.
step_begin "packages"
if [ $quick -eq 1 ]; then
  scripts/install-deps.sh build suite
else
  scripts/install-deps.sh test
fi
step_done "packages (scripts/install-deps.sh)"

regular_built=0
regular_build() {
  [ $regular_built -eq 0 ] || return 0
  step_begin "regular build"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHUNKWARDEN_TESTS=ON -DCHUNKWARDEN_WERROR=ON
  cmake --build build -j"$JOBS"
  step_done "regular build"
  regular_built=1
}

if [ $quick -eq 1 ]; then
  regular_build
  step_begin "quick tests"
  ctest --test-dir build --output-on-failure -j"$JOBS" --no-tests=error -L quick
  step_done "quick tests (ctest -L quick)"
  print_times
  exit 0
fi

for step in "${steps[@]}"; do
  [ "$step" = regular ] || [ "$step" = valgrind ] || step_begin "$step"
  case "$step" in
    regular)
      regular_build
      step_begin "regular"
      ctest --test-dir build --output-on-failure -j"$JOBS" --no-tests=error -LE valgrind
      step_done "regular: the whole suite but the valgrind pass"
      ;;
    valgrind)
      regular_build
      step_begin "valgrind"
      ctest --test-dir build --output-on-failure -j"$JOBS" --no-tests=error -L valgrind
      step_done "valgrind: the end-to-end tests under valgrind"
      ;;
    portable)
      # The fallbacks that other systems build, built and tested here.
      cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHUNKWARDEN_TESTS=ON \
        -DCHUNKWARDEN_PORTABLE=ON -DCHUNKWARDEN_WERROR=ON
      cmake --build build-portable -j"$JOBS"
      ctest --test-dir build-portable --output-on-failure -j"$JOBS" --no-tests=error -L 'quick|concurrent'
      step_done "portable: the build of the fallbacks and its unit and end-to-end tests"
      ;;
    package)
      # The Debian package, built without GoogleTest in sight, unpacked into
      # a scratch root to check it, and checked with lintian.
      scripts/package.sh
      step_done "package: Debian package and lintian (scripts/package.sh)"
      ;;
    sanitizers)
      cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHUNKWARDEN_TESTS=ON \
        -DCHUNKWARDEN_SANITIZE=ON -DCHUNKWARDEN_WERROR=ON
      cmake --build build-asan -j"$JOBS"
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir build-asan --output-on-failure -j"$JOBS" --no-tests=error
      step_done "sanitizers: sanitizer build and whole suite"
      ;;
    threads)
      cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHUNKWARDEN_TESTS=ON \
        -DCHUNKWARDEN_TSAN=ON -DCHUNKWARDEN_WERROR=ON
      cmake --build build-tsan -j"$JOBS" --target e2e_tests embed_tests api_tests
      # Kernels with more address-space randomisation than ThreadSanitizer's
      # runtime expects stop it at start ("unexpected memory mapping"): the
      # tests then run without randomisation.
      no_aslr=()
      if ! build-tsan/src/chunkwarden/chunkwarden --version >/dev/null 2>&1; then
        no_aslr=(setarch "$(uname -m)" -R)
      fi
      TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
        "${no_aslr[@]}" ctest --test-dir build-tsan --output-on-failure -j"$JOBS" --no-tests=error \
          -R '^(Concurrent|Engines|ApiThreads|Salvage|Splice)\.'
      step_done "threads: ThreadSanitizer build and the tests of the threads"
      ;;
    fuzz)
      scripts/fuzz.sh "${FUZZ_SECONDS:-60}" 1
      step_done "fuzz: fuzzing (scripts/fuzz.sh)"
      ;;
    bench)
      # The benchmark in its quick form, so that it keeps building and running.
      bench/run.sh --quick
      step_done "bench: quick benchmark (bench/run.sh --quick)"
      ;;
  esac
done
print_times
