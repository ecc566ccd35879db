#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one in turn.
#
#   scripts/fuzz.sh [seconds per target] [parallel jobs per target] [target ...]
#
# Defaults: 60 seconds, 1 job, the three targets (chunkwarden, lensmith,
# and library, the C API of libchunkwarden).  The
# corpora grow in build-fuzz/corpus/<target> from the seeds that make_seeds
# writes and from the minimized corpus committed in fuzz/corpus/<target>
# (when the target has one); each job's log is
# build-fuzz/logs/<target>/fuzz-<n>.log and anything found is saved as
# build-fuzz/artifacts/<target>-crash-... (or leak-, timeout-, oom-).  Exits
# 1 when a target found anything.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(chunkwarden lensmith library)

scripts/install-deps.sh fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHUNKWARDEN_FUZZ=ON \
  -DCHUNKWARDEN_WERROR=ON >/dev/null
cmake --build build-fuzz -j"${JOBS:-$(nproc)}" --target fuzz_chunkwarden fuzz_lensmith fuzz_library \
  make_seeds

cd build-fuzz
mkdir -p seeds/chunkwarden seeds/lensmith artifacts
./fuzz/make_seeds seeds/chunkwarden seeds/lensmith

# The lowest and highest of a column of numbers, as LOW-HIGH.
span() { sort -n | sed -n '1p;$p' | paste -sd- -; }

status=0
for target in "${targets[@]}"; do
  # Each target runs in a directory of its own, where the fuzzer writes
  # the fuzz-<n>.log of each job; two targets can run side by side.
  mkdir -p "corpus/$target" "logs/$target"
  rm -f logs/"$target"/*.log
  # Seed directories: make_seeds' files and the committed corpus.
  # The library's target reads the files of chunkwarden's seeds and corpus
  # (its first two bytes pick its options and calls).
  seeds_of=$target
  [ "$target" = library ] && seeds_of=chunkwarden
  seed_dirs=("../../seeds/$seeds_of")
  if [ -d "../fuzz/corpus/$seeds_of" ]; then seed_dirs+=("../../../fuzz/corpus/$seeds_of"); fi
  echo "fuzz_$target: $seconds s, $jobs job(s)"
  # Each job runs for the whole time and shares the corpus directory.
  # Standard output and error of the program under test are closed; the
  # fuzzer's own reports still reach the log.
  (cd "logs/$target" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "../../fuzz/fuzz_$target" "../../corpus/$target" "${seed_dirs[@]}" \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
      -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="../../artifacts/$target-" \
      -jobs="$jobs" -workers="$jobs" >main.log 2>&1) || true
  runs=$(cat logs/"$target"/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1/p' | awk '{s += $1} END {print s + 0}')
  found=$(ls artifacts | grep -c "^$target-" || true)
  echo "fuzz_$target: $runs runs, $(ls "corpus/$target" | wc -l) corpus files, $found finding(s)"
  # Resident memory per job, lowest-highest over the jobs: once the corpus
  # was loaded (the INITED line) and the peak at the end of the run.
  start=$(sed -n 's/.*INITED.* rss: \([0-9]*\)Mb.*/\1/p' logs/"$target"/fuzz-*.log | span)
  peak=$(sed -n 's/^stat::peak_rss_mb: *\([0-9]*\)/\1/p' logs/"$target"/fuzz-*.log | span)
  echo "fuzz_$target: RSS per job ${start:-?} MB at the start, peak ${peak:-?} MB"
  if [ "$found" -gt 0 ] || grep -lE '(==[0-9]+==ERROR|^SUMMARY: |runtime error:|deadly signal)' logs/"$target"/*.log >/dev/null; then
    echo "fuzz_$target found a problem; see build-fuzz/logs/$target and build-fuzz/artifacts" >&2
    status=1
  fi
done
exit $status
