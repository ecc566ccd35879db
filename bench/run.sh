#!/usr/bin/env bash
# Builds the benchmark in release mode, makes its input files, times
# chunkwarden beside a plain libpng decode of the same files (the small
# suite/ files also through the Python module, beside Pillow's verify() and
# load()), times
# --correct on three twins of the photo whose CRCs fail and checks that each
# copy is the photo again, times --salvage on a cut photo and on one with
# zeroed image data and checks that each copy decodes, measures peak
# memory on two image heights, times the hostile shapes (many length fields
# that run past the end of the file, many bad CRCs each before a private
# chunk, many empty IDAT chunks), runs the
# micro-benchmarks, and writes the report to bench/out/report.md (--quick:
# report-quick.md), also printed.
#
#   bench/run.sh [--quick] [--runs N] [--before REV] [--baseline PROGRAM]
#
# --quick: small images, a batch of 50, one run each and short
# micro-benchmarks; checks that everything builds and runs, in well under a
# minute.  --runs N: runs per measurement (median reported; default 5).
# --before REV: also builds chunkwarden as of the git revision REV and
# times it beside this one on the photo and its twins (--salvage too, on
# photo-trunc.png and photo-zeroed.png), and on the hostile shapes, in the
# same run.
# --baseline PROGRAM: another chunkwarden (an earlier build) timed beside
# this one on the hostile shapes instead.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
runs=""
before=""
baseline=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --runs) runs="${2:?--runs needs a number}"; shift ;;
    --runs=*) runs="${1#--runs=}" ;;
    --before) before="${2:?--before needs a revision}"; shift ;;
    --before=*) before="${1#--before=}" ;;
    --baseline) baseline="${2:?--baseline needs a program}"; shift ;;
    --baseline=*) baseline="${1#--baseline=}" ;;
    *) echo "usage: bench/run.sh [--quick] [--runs N] [--before REV] [--baseline PROGRAM]" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$runs" ] || runs=$([ $quick -eq 1 ] && echo 1 || echo 5)
case "$runs" in ''|*[!0-9]*|0) echo "bench/run.sh: --runs needs a positive number" >&2; exit 2 ;; esac
if [ -n "$baseline" ]; then
  baseline=$(realpath "$baseline")
  [ -x "$baseline" ] || { echo "bench/run.sh: $baseline is not a program" >&2; exit 2; }
fi

if [ $quick -eq 1 ]; then
  width=400 height=300 tall=1200 batch=50 mode=quick long_lengths=200 empty_idats=100000
  micro_flags=(--benchmark_min_time=0.01)
else
  width=4000 height=3000 tall=12000 batch=1000 mode=full long_lengths=4000 empty_idats=10000000
  micro_flags=()
fi

# Build tools, libpng, zlib, and Google Benchmark for the micro-benchmarks.
scripts/install-deps.sh bench

out=bench/out
build=$out/build
mkdir -p "$build"
# The build's output is shown only when it fails.
if ! { cmake -S bench -B "$build" -DCMAKE_BUILD_TYPE=Release && cmake --build "$build" -j4; } \
    >"$build/bench-build.log" 2>&1; then
  cat "$build/bench-build.log" >&2
  echo "bench/run.sh: the build failed" >&2
  exit 1
fi

# The earlier revision, exported and built the same way (its own bench
# project, release mode), chunkwarden alone.
cw_before=""
if [ -n "$before" ]; then
  before_dir=$out/before
  rm -rf "$before_dir/src"
  mkdir -p "$before_dir/src"
  if ! { git archive "$before" | tar -x -C "$before_dir/src" &&
         cmake -S "$before_dir/src/bench" -B "$before_dir/build" -DCMAKE_BUILD_TYPE=Release &&
         cmake --build "$before_dir/build" -j4 --target chunkwarden; } >"$build/before-build.log" 2>&1; then
    cat "$build/before-build.log" >&2
    echo "bench/run.sh: the build of $before failed" >&2
    exit 1
  fi
  cw_before=$PWD/$before_dir/build/chunkwarden/src/chunkwarden/chunkwarden
  # The hostile shapes are timed with it too, unless a baseline is named.
  [ -n "$baseline" ] || baseline=$cw_before
fi

root=$PWD
# The Python module, built from the sources by pip (scripts/python-build.sh),
# for the check of the suite in-process; left out when it cannot be built.
py_site=$root/$out/python-site
if ! scripts/python-build.sh "$py_site" >"$build/python-build.log" 2>&1; then
  echo "bench/run.sh: the Python module did not build (see $build/python-build.log): not timed" >&2
  py_site=""
fi
gen=$root/$build/cw_gen
decode=$root/$build/cw_decode
timeit=$root/$build/cw_time
micro=$root/$build/cw_micro
cw=$root/$build/chunkwarden/src/chunkwarden/chunkwarden

# Input files, made again only when the sizes or the generator change.
files=$out/files-$mode
stamp="$width $height $tall $batch $long_lengths $empty_idats suite"
if [ ! -f "$files/stamp" ] || [ ! -f "$files/inputs.txt" ] || [ "$files/stamp" -ot "$gen" ] ||
   [ "$(cat "$files/stamp")" != "$stamp" ]; then
  rm -rf "$files"
  mkdir -p "$files"
  echo "Making the input files in $files:" >&2
  "$gen" "$files" $width $height $tall $batch $long_lengths $empty_idats | tee "$files/inputs.txt" >&2
  echo "$stamp" >"$files/stamp"
fi
written=$root/$out/written-$mode
rm -rf "$written"
mkdir -p "$written/batch"
logs=$root/$out/logs-$mode
rm -rf "$logs"
mkdir -p "$logs"

# Every measurement runs from inside the files folder, with short names.
cd "$files"
# The photo with its image data in one IDAT chunk, made by re-cutting it:
# the stream is whole before the first byte of its chunk is handed out.
[ photo-one-idat.png -nt photo.png ] || "$cw" -q --max --out=photo-one-idat.png photo.png
# salvaged_copy_decodes COPY FILE: stops the run unless the copy --salvage
# wrote of FILE is a PNG that libpng decodes whole and that chunkwarden
# finds nothing wrong with; otherwise the times measured were those of a
# failure.
salvaged_copy_decodes() {
  if ! "$decode" "$1" >&2 || ! "$cw" -q "$1" >&2; then
    echo "bench/run.sh: the copy chunkwarden --salvage wrote of $2, $1, does not decode" >&2
    exit 1
  fi
}
n=0
# measure FILE LABEL RUNS command...: appends to $results
#   file label median rss_kib status min max log
measure() {
  local file="$1" label="$2" count="$3"
  shift 3
  n=$((n + 1))
  local log="$logs/$n.log"
  local line
  line=$("$timeit" "$count" "$log" -- "$@")
  printf '%s\t%s\t%s\t%s\n' "$file" "$label" "${line// /$'\t'}" "$log" >>"$results"
  printf '  %-22s %-36s %s\n' "$file" "$label" "$line" >&2
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "Timing ($runs run(s) each; median seconds, peak RSS KiB, exit status, min, max):" >&2
results=$logs/table.tsv
: >"$results"
# The reference decode of photo-tfb.png fails at the first distance beyond
# 256 bytes, and those of the damaged twins photo-flip.png (a bit flipped
# mid-stream) and photo-cut.png (the last third of the IDAT chunks
# missing) fail too; photo.png (the same stream, whole and correctly
# labelled) is the base of those files' ratios.
for f in photo.png photo-adam7.png photo-small-idat.png photo-one-idat.png photo-tfb.png photo-flip.png photo-cut.png; do
  measure "$f" "libpng decode" "$runs" "$decode" "$f"
  measure "$f" "chunkwarden" "$runs" "$cw" "$f"
  # Writing a copy, the plain repair.
  [ "$f" = photo.png ] && measure "$f" "chunkwarden --out=" "$runs" "$cw" --out="$written/copy-$f" "$f"
  measure "$f" "chunkwarden --optimize" "$runs" "$cw" --optimize "$f"
  measure "$f" "chunkwarden --optimize --out=" "$runs" "$cw" --optimize --out="$written/$f" "$f"
  # Salvage of the photo whose last third of IDAT chunks is gone: a copy
  # of the rows it holds and a fill for the rest.
  if [ "$f" = photo-cut.png ]; then
    measure "$f" "chunkwarden --salvage --out=" "$runs" "$cw" --salvage --out="$written/salvaged-$f" "$f"
    salvaged_copy_decodes "$written/salvaged-$f" "$f"
  fi
  if [ -n "$cw_before" ]; then
    case "$f" in
      photo.png|photo-tfb.png|photo-flip.png|photo-cut.png)
        measure "$f" "chunkwarden (before)" "$runs" "$cw_before" "$f"
        measure "$f" "chunkwarden --optimize (before)" "$runs" "$cw_before" --optimize "$f" ;;
    esac
  fi
done
# The twins changed after they were written, whose chunk CRCs fail:
# photo-bit.png (one bit of an IDAT chunk's data flipped), photo-byte.png
# (one byte of it changed) and photo-ascii.png (every LF made CR LF).
# Their ratios are to the decode of photo.png, which --correct gives back;
# a copy that is not photo.png byte for byte stops the run, since its
# times would be those of a failure.  The plain check of photo-bit.png
# shows what the correction adds.
for f in photo-bit.png photo-byte.png photo-ascii.png; do
  [ "$f" = photo-bit.png ] && measure "$f" "chunkwarden" "$runs" "$cw" "$f"
  measure "$f" "chunkwarden --correct --out=" "$runs" "$cw" --correct --out="$written/corrected-$f" "$f"
  if ! cmp photo.png "$written/corrected-$f" >&2; then
    echo "bench/run.sh: chunkwarden --correct did not give photo.png back from $f" >&2
    exit 1
  fi
done
# The two damages --salvage is for: photo-trunc.png (photo.png cut at two
# thirds of its size, inside an IDAT chunk: a download that stopped) and
# photo-zeroed.png (512 bytes of the middle IDAT chunk's data zeroed, its
# CRC left as written).  Their ratios are to the decode of photo.png, the
# file whole.  Each copy, the earlier build's too, must decode.
# photo-sub-zeroed.png is photo-sub.png (every row Sub-filtered) with the
# same 512 bytes zeroed, its ratio to the decode of photo-sub.png: what the
# resynchronisation past the damage recovers where rows do not read the
# rows above.
measure photo-sub.png "libpng decode" "$runs" "$decode" photo-sub.png
for f in photo-trunc.png photo-zeroed.png photo-sub-zeroed.png; do
  measure "$f" "chunkwarden --salvage --out=" "$runs" "$cw" --salvage --out="$written/salvaged-$f" "$f"
  salvaged_copy_decodes "$written/salvaged-$f" "$f"
  if [ -n "$cw_before" ]; then
    measure "$f" "chunkwarden --salvage --out= (before)" "$runs" "$cw_before" --salvage \
      --out="$written/salvaged-before-$f" "$f"
    salvaged_copy_decodes "$written/salvaged-before-$f" "$f"
  fi
done
batch_files=(batch/*.png)
b="batch/ (${#batch_files[@]} files)"
measure "$b" "libpng decode" "$runs" "$decode" "${batch_files[@]}"
measure "$b" "chunkwarden" "$runs" "$cw" "${batch_files[@]}"
measure "$b" "chunkwarden --optimize" "$runs" "$cw" --optimize "${batch_files[@]}"
measure "$b" "chunkwarden --optimize --prefix=" "$runs" "$cw" --optimize --prefix="$written/" "${batch_files[@]}"
# Small files at the cost of a peer: the batch, quietly, beside pngcheck,
# and the tiny suite/ files 20 times over in one serial run.
measure "$b" "chunkwarden -q" "$runs" "$cw" -q "${batch_files[@]}"
if command -v pngcheck >/dev/null; then
  measure "$b" "pngcheck -q" "$runs" pngcheck -q "${batch_files[@]}"
fi
suite_files=()
for _ in $(seq 20); do suite_files+=(suite/*.png); done
s="suite/ x20 (${#suite_files[@]} names)"
# The decode alone, for the share of libpng's own work (it inflates these
# images a row at a time, off zlib's fast path).
measure "$s" "libpng decode" "$runs" "$decode" "${suite_files[@]}"
measure "$s" "chunkwarden -q" "$runs" "$cw" -q "${suite_files[@]}"
if [ -n "$cw_before" ]; then
  measure "$s" "chunkwarden -q (before)" "$runs" "$cw_before" -q "${suite_files[@]}"
fi
if command -v pngcheck >/dev/null; then
  measure "$s" "pngcheck -q" "$runs" pngcheck -q "${suite_files[@]}"
fi
# The same files checked in-process: through the Python module (one
# Checker for all), and beside it Pillow's verify() (the chunks and their
# CRCs) and load() (the decode), each one Python process for all the names.
if [ -n "$py_site" ]; then
  measure "$s" "Python chunkwarden.Checker().check" "$runs" env PYTHONPATH="$py_site" \
    /usr/bin/python3 -c 'import sys, chunkwarden
c = chunkwarden.Checker()
for name in sys.argv[1:]: c.check(name)' "${suite_files[@]}"
fi
if /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
  for method in verify load; do
    measure "$s" "Python Pillow $method()" "$runs" /usr/bin/python3 -c "import sys
from PIL import Image
for name in sys.argv[1:]:
    try:
        Image.open(name).$method()
    except Exception:
        pass" "${suite_files[@]}"
  done
fi

# Several files at once: the batch serially (above) and with one job per
# CPU, and the peak memory of one run over 100,000 names (5,000 with
# --quick) read from a list: the names of the batch over and over.
measure "$b" "chunkwarden --jobs=0" "$runs" "$cw" --jobs=0 "${batch_files[@]}"
measure "$b" "chunkwarden --optimize --jobs=0" "$runs" "$cw" --optimize --jobs=0 "${batch_files[@]}"
jobs_results=$logs/jobs.tsv
results=$jobs_results
: >"$results"
names=$logs/names.txt
repeats=$([ $quick -eq 1 ] && echo 100 || echo $((100000 / ${#batch_files[@]})))
for ((k = 0; k < repeats; ++k)); do printf '%s\n' "${batch_files[@]}"; done >"$names"
name_count=$(wc -l <"$names")
measure "$name_count names" "chunkwarden -q --jobs=0 --files-from=" 1 "$cw" -q --jobs=0 --files-from="$names"
results=$logs/table.tsv

# Memory: the same width, four times the height.  One run each: the peak
# is what is compared, and the tall file takes four times as long.
memory=$logs/memory.tsv
results=$memory
: >"$results"
for f in photo.png photo-tall.png; do
  measure "$f" "libpng decode" 1 "$decode" "$f"
  measure "$f" "chunkwarden" 1 "$cw" "$f"
  measure "$f" "chunkwarden --optimize --out=" 1 "$cw" --optimize --out="$written/$f" "$f"
done

# The hostile shapes beside the small image they are built around, with
# the baseline program when one is given.
hostile=$logs/hostile.tsv
results=$hostile
: >"$results"
for f in small.png long-lengths.png long-lengths-2x.png bad-crcs.png bad-crcs-2x.png empty-idats.png; do
  measure "$f" "chunkwarden" "$runs" "$cw" "$f"
  # Every bad CRC is a chunk to correct: twice as many should take about
  # twice as long.
  case "$f" in
    bad-crcs.png|bad-crcs-2x.png) measure "$f" "chunkwarden --correct" "$runs" "$cw" --correct "$f" ;;
  esac
  if [ -n "$baseline" ]; then measure "$f" "baseline" "$runs" "$baseline" "$f"; fi
done
load_hostile=$(cut -d' ' -f1-3 /proc/loadavg)
cd "$root"

echo "Micro-benchmarks:" >&2
"$micro" --benchmark_color=false "${micro_flags[@]}" >"$logs/micro.txt" 2>&1

# The full run's report is report.md; a quick run does not overwrite it.
report=$out/report.md
[ $quick -eq 1 ] && report=$out/report-quick.md
{
  echo "# chunkwarden benchmark ($mode)"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "- cores (nproc): $(nproc); CPU: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
  echo "- load average: $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end (the machine may be shared)"
  echo "- build: CMAKE_BUILD_TYPE=Release, -O2, assertions on in chunkwarden"
  echo "- runs per measurement: $runs (median); images ${width}x${height} RGB 8-bit, batch of $batch"
  if [ -n "$before" ]; then
    echo "- \"(before)\": chunkwarden as of $before ($(git rev-parse --short "$before")), timed in the same run"
  fi
  echo
  echo "Ratios are to the plain libpng decode of the same file; photo-tfb.png, photo-flip.png"
  echo "and photo-cut.png, which libpng cannot decode, are measured against their whole,"
  echo "correctly labelled twin photo.png, and so are photo-bit.png, photo-byte.png and"
  echo "photo-ascii.png (one bit, one byte of an IDAT chunk changed, every LF made CR LF;"
  echo "the CRCs left as written), whose copies by --correct were checked to be photo.png,"
  echo "and photo-trunc.png and photo-zeroed.png (photo.png cut at two thirds of its size,"
  echo "inside an IDAT chunk; 512 bytes of an IDAT chunk's data zeroed, its CRC left as"
  echo "written), whose copies by --salvage were checked to decode; photo-sub-zeroed.png"
  echo "(every row Sub-filtered, the same 512 bytes zeroed) against photo-sub.png."
  echo
  echo "Input files (size, and compressed size over filtered image data):"
  echo
  echo '```'
  cat "$root/$files/inputs.txt"
  echo '```'
  echo
  echo "| file | program/options | median s | ratio to libpng decode | median CPU s | CPU ratio | peak RSS MB | note |"
  echo "|---|---|---:|---:|---:|---:|---:|---|"
  awk -F'\t' '
    function row(file, label, median, rss, status, note) {
      printf "| %s | %s | %.3f | %s | %.3f | %s | %.1f | %s |\n", file, label, median, ratio(file, median),
             cpu_s, cpu_ratio(file, cpu_s), rss / 1024, note
    }
    function cpu_ratio(file, c,   base) {
      base = file ~ /^photo-(tfb|flip|cut|trunc|zeroed|bit|byte|ascii)\.png$/ ? decode_cpu["photo.png"] : file == "photo-sub-zeroed.png" ? decode_cpu["photo-sub.png"] : decode_cpu[file]
      return base > 0 ? sprintf("%.2f", c / base) : "-"
    }
    # What the bits of the exit status of chunkwarden say.  A --correct row
    # is here only when its copy was checked to be photo.png, so its CRC
    # error was corrected.
    function meaning(status, label) {
      if (status == 1) return ": too far back, repaired"
      if (status == 2) return label ~ /--correct/ ? ": CRC error, corrected" : ": CRC error"
      if (status == 16) return ": file error, the image data does not decode"
      if (status == 24) return ": the file ends early, the image data does not decode"
      if (status == 18) return ": CRC error, the image data does not decode"
      return ""
    }
    # The rows a --salvage copy holds, from the line of the first run: the
    # times of two builds are of the same work only when these agree.
    function salvaged(path,   line, rows) {
      rows = ""
      while ((getline line < path) > 0)
        if (line ~ /: salvage: /) {
          if (match(line, /[0-9]+ of [0-9]+ rows recovered/)) rows = substr(line, RSTART, RLENGTH)
          if (match(line, /[0-9]+ decoded but unverified/)) rows = rows ", " substr(line, RSTART, RLENGTH)
          if (match(line, /[0-9]+ filled/)) rows = rows ", " substr(line, RSTART, RLENGTH)
          if (match(line, /[0-9]+ pixels in [0-9]+ whole rows recovered after the damage/))
            rows = rows ", " substr(line, RSTART, RLENGTH)
        }
      close(path)
      return rows
    }
    function ratio(file, median,   base) {
      base = file ~ /^photo-(tfb|flip|cut|trunc|zeroed|bit|byte|ascii)\.png$/ ? decode["photo.png"] : file == "photo-sub-zeroed.png" ? decode["photo-sub.png"] : decode[file]
      return base > 0 ? sprintf("%.2f", median / base) : "-"
    }
    {
      file = $1; label = $2; median = $3; rss = $4; status = $5; cpu_s = $8
      if (label == "libpng decode" && status == 0) { decode[file] = median; decode_cpu[file] = cpu_s }
      note = ""
      if (status != 0) {
        if (label == "libpng decode") note = "decode fails (exit " status ")"
        else if (label ~ /^chunkwarden/)
          note = "exit " status meaning(status, label)
        else note = "exit " status
      }
      if (label ~ /--salvage/ && (rows = salvaged($9)) != "") note = note (note == "" ? "" : "; ") rows
      row(file, label, median, rss, status, note)
    }' "$logs/table.tsv"
  echo
  # The aims for salvage, each against the decode of the clean file: a cut
  # photo at most 1.25x; past 512 zeroed bytes, with the resynchronisation,
  # at most 2.5x.
  awk -F'\t' '
    $2 == "libpng decode" && $5 == 0 { base[$1] = $3 }
    $2 == "chunkwarden --salvage --out=" { t[$1] = $3 }
    END {
      n = split("photo-trunc.png photo.png 1.25 photo-zeroed.png photo.png 2.5 photo-sub-zeroed.png photo-sub.png 2.5", aim, " ")
      for (i = 1; i <= n; i += 3)
        if (base[aim[i + 1]] > 0 && t[aim[i]] > 0)
          printf "- %s, chunkwarden --salvage --out=: %.2fx the libpng decode of %s (aim: at most %sx, %s)\n",
                 aim[i], t[aim[i]] / base[aim[i + 1]], aim[i + 1], aim[i + 2], t[aim[i]] / base[aim[i + 1]] <= aim[i + 2] + 0 ? "met" : "missed"
    }' "$logs/table.tsv"
  # The aim for the correction of one flipped bit: at most 3x the decode of
  # the clean photo.
  awk -F'\t' '
    $2 == "libpng decode" && $1 == "photo.png" && $5 == 0 { base = $3 }
    $2 == "chunkwarden --correct --out=" && $1 == "photo-bit.png" { t = $3 }
    END {
      if (base > 0 && t > 0)
        printf "- photo-bit.png, chunkwarden --correct --out=: %.2fx the libpng decode of photo.png (aim: at most 3x, %s)\n",
               t / base, t / base <= 3 ? "met" : "missed"
    }' "$logs/table.tsv"
  echo
  echo "## Small files beside a peer"
  echo
  echo "chunkwarden -q over pngcheck -q on the same names in one serial run, and"
  echo "the plain libpng decode of those names over pngcheck -q."
  echo
  echo "| files | chunkwarden -q / pngcheck -q | libpng decode / pngcheck -q |"
  echo "|---|---:|---:|"
  awk -F'\t' '
    $1 ~ /^(batch|suite)/ { t[$1 "\t" $2] = $3; files[$1] = 1 }
    END {
      for (f in files) {
        p = t[f "\tpngcheck -q"]
        if (p <= 0) continue
        printf "| %s | %.2fx | %.2fx |\n", f, t[f "\tchunkwarden -q"] / p, t[f "\tlibpng decode"] / p
      }
    }' "$logs/table.tsv"
  echo
  echo "## Several files at once"
  echo
  echo "The batch of $batch files, serially and with --jobs=0 (one worker process per"
  echo "online CPU: $(getconf _NPROCESSORS_ONLN)); the speed-up is the serial median over the --jobs=0 one."
  echo "Peak RSS is that of the largest single process (the parent, or one worker)."
  echo
  echo "| options | serial s | --jobs=0 s | speed-up |"
  echo "|---|---:|---:|---:|"
  awk -F'\t' '
    $1 ~ /^batch/ { t[$2] = $3 }
    END {
      split("chunkwarden|chunkwarden --optimize", labels, "|")
      for (i = 1; i <= 2; ++i) {
        s = t[labels[i]]; p = t[labels[i] " --jobs=0"]
        options = labels[i] == "chunkwarden" ? "(none)" : substr(labels[i], 13)
        speedup = (p > 0) ? sprintf("%.1fx", s / p) : "-"
        printf "| %s | %.3f | %.3f | %s |\n", options, s, p, speedup
      }
    }' "$logs/table.tsv"
  echo
  echo "A list of names (the batch over and over), read with --files-from: one run each."
  echo
  echo "| names | program/options | seconds | peak RSS MB |"
  echo "|---|---|---:|---:|"
  awk -F'\t' '{ printf "| %s | %s | %.3f | %.1f |\n", $1, $2, $3, $4 / 1024 }' "$jobs_results"
  echo
  echo "## Peak memory against image height"
  echo
  echo "Same width ($width pixels, so libpng's row buffers are the same size: $((width * 3)) bytes"
  echo "per row), heights $height and $tall.  One run each."
  echo
  echo "| file | program/options | seconds | peak RSS MB |"
  echo "|---|---|---:|---:|"
  awk -F'\t' '{ printf "| %s | %s | %.3f | %.1f |\n", $1, $2, $3, $4 / 1024 }' "$memory"
  echo
  awk -F'\t' -v row=$((width * 3)) -v h1=$height -v h2=$tall '
    { rss[$1 "\t" $2] = $4 }
    END {
      split("libpng decode|chunkwarden|chunkwarden --optimize --out=", labels, "|")
      for (i = 1; i <= 3; ++i) {
        d = rss["photo-tall.png\t" labels[i]] - rss["photo.png\t" labels[i]]
        # The peak of a single run moves by a few hundred KiB from run to run:
        # a difference below a mebibyte is noise, and said so.
        if (d > -1024 && d < 1024)
          printf "- %s: peak RSS the same within the noise of one run (under 1 MiB) going from %d to %d rows (one row is %.1f KiB)\n", labels[i], h1, h2, row / 1024
        else
          printf "- %s: peak RSS %+d KiB going from %d to %d rows (one row is %.1f KiB)\n", labels[i], d, h1, h2,
                 row / 1024
      }
    }' "$memory"
  echo
  echo "## Hostile shapes"
  echo
  echo "long-lengths.png: $long_lengths text chunks of about 1000 bytes whose length fields"
  echo "claim 0x7ffffff0 bytes (each end is found by the search); long-lengths-2x.png:"
  echo "twice as many.  bad-crcs.png: $long_lengths text chunks of about 1000 bytes with a"
  echo "wrong CRC, each before a chunk of a private type (prvt) that its own CRC confirms;"
  echo "bad-crcs-2x.png: twice as many (also timed with --correct, which tries each of them)."
  echo "empty-idats.png: $empty_idats empty IDAT chunks before the data of"
  echo "small.png, a 64x64 grey image.  $runs run(s) each, median; baseline: ${baseline:-none}."
  echo "Load average after these runs: $load_hostile."
  echo
  echo "| file | program | median s | min s | max s | peak RSS MB | exit |"
  echo "|---|---|---:|---:|---:|---:|---:|"
  awk -F'\t' '{ printf "| %s | %s | %.3f | %.3f | %.3f | %.1f | %s |\n", $1, $2, $3, $6, $7, $4 / 1024, $5 }' "$hostile"
  echo
  awk -F'\t' '
    { t[$1 "\t" $2] = $3; rss[$1 "\t" $2] = $4; seen[$2] = 1 }
    END {
      for (p in seen) {
        one = t["long-lengths.png\t" p]; two = t["long-lengths-2x.png\t" p]
        if (one > 0) printf "- %s: twice as many long length fields take %.2fx the time\n", p, two / one
        one = t["bad-crcs.png\t" p]; two = t["bad-crcs-2x.png\t" p]
        if (one > 0) printf "- %s: twice as many bad CRCs before private chunks take %.2fx the time\n", p, two / one
        if (("empty-idats.png\t" p) in rss)
          printf "- %s: peak RSS %+d KiB for the empty IDAT chunks over small.png\n", p,
                 rss["empty-idats.png\t" p] - rss["small.png\t" p]
      }
    }' "$hostile"
  echo
  echo "## Micro-benchmarks (Google Benchmark, 1 MiB of data per iteration)"
  echo
  echo "(A warning that the library was built as DEBUG is about Debian's build of Google"
  echo "Benchmark's own timing loop, not about the code measured.)"
  echo
  echo '```'
  cat "$logs/micro.txt"
  echo '```'
} >"$report"
cat "$report"
