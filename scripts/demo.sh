#!/bin/sh
# Builds both programs and their manual pages in build-demo/ (without the
# tests, so with only what the build needs installed; a folder of its own,
# so that the test command's build/ keeps its tests) and runs chunkwarden over the example
# files, writing a corrected copy of each into out/.  Each file is checked
# with --report -e, so that its lines say what was wrong and what was done;
# flipped-bit.png with --correct and cut-short.png with --salvage, which
# those two need.  A damaged file makes chunkwarden exit non-zero: that is
# the point of the demonstration, so the code is printed, not fatal.  The
# run ends with a sentence per example, in plain words.
set -e
cd "$(dirname "$0")/.."

scripts/install-deps.sh build
cmake -S . -B build-demo -DCHUNKWARDEN_TESTS=OFF
cmake --build build-demo -j"${JOBS:-$(nproc)}"

# What a FILE line's findings mean, one phrase each, in plain words.  $1 is
# the findings, $2 the file's lines (for the salvage's row counts).
explain() {
  said=""
  for word in $(echo "$1" | tr ',' ' '); do
    case "$word" in
      ok) phrase="nothing was wrong" ;;
      crc) phrase="a chunk's CRC was wrong" ;;
      corrected) phrase="--correct found from the CRC which bit had flipped, and flipped it back" ;;
      length) phrase="a chunk's length field was wrong, and the CRC showed where the chunk really ends" ;;
      too-far-back) phrase="the zlib header of the image data declared a window too small for it, which libpng refuses (\"invalid distance too far back\")" ;;
      truncated) phrase="the file ends inside its image data" ;;
      unreadable) phrase="its image cannot be read whole" ;;
      salvaged) phrase="--salvage wrote a new PNG with the $(echo "$2" | sed -n 's/.*salvage: \([0-9]* of [0-9]*\) rows recovered.*/\1/p') rows that were whole, and a fill for the rest" ;;
      *) phrase="$word" ;;
    esac
    said="${said:+$said; }$phrase"
  done
  echo "$said"
}

mkdir -p out
summary=""
cd examples
for name in *.png; do
  case "$name" in
    flipped-bit.png) option=--correct ;;
    cut-short.png) option=--salvage ;;
    *) option= ;;
  esac
  echo "== chunkwarden --report -e ${option:+$option }examples/$name (the copy: out/$name)"
  code=0
  rm -f "../out/$name"
  lines=$(../build-demo/src/chunkwarden/chunkwarden --report -e $option --prefix=../out/ "$name" 2>&1) || code=$?
  echo "$lines" | sed 's/^/   /'
  echo "   exit code $code"
  findings=$(echo "$lines" | sed -n 's/^FILE [0-9a-f]* \([^ ]*\) .*/\1/p')
  case ",$findings," in
    ,ok,) result="the copy in out/ is the same, byte for byte." ;;
    *,salvaged*) result="that is the copy in out/." ;;
    *) if [ -f "../out/$name" ]; then result="the copy in out/ has it right."; else result="no copy was written."; fi ;;
  esac
  summary="$summary
  $name: $(explain "$findings" "$lines"); $result"
done
cd ..

echo
echo "What was found (the exit code is a bit mask: 1 too far back, 2 a CRC, 4 a length,"
echo "8 cut short, 16 not readable whole; see man/chunkwarden.1):$summary"
echo
echo "The programs are build-demo/src/chunkwarden/chunkwarden and build-demo/src/lensmith/lensmith;"
echo "the corrected copies are in out/.  To install both programs and their manual"
echo "pages under /usr/local (as root): cmake --install build-demo --strip"
