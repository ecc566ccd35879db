#!/bin/sh
# The folders of src/chunkwarden are layers: each may include only the
# folders listed for it here, all of them below it.  Prints every include
# that crosses a layer the wrong way and fails when there is one.
#
#   tests/check_layers.sh [SOURCE_DIR [README]]
#
# With a README, its include graph (the lines "    FOLDER → A, B, ...")
# must name exactly the folders each folder includes.
set -eu
src="${1:-$(dirname "$0")/../src/chunkwarden}"
readme="${2:-}"

# folder: the folders it may include, lowest first.
allowed() {
  case "$1" in
    arith) echo "" ;;
    ground) echo "arith" ;;
    io) echo "arith ground" ;;
    zcheck) echo "arith ground io" ;;
    chunks) echo "arith ground io zcheck" ;;
    correct) echo "arith ground io zcheck chunks" ;;
    feed) echo "arith ground io zcheck chunks correct" ;;
    drive) echo "arith ground io zcheck chunks correct feed" ;;
    cli) echo "arith ground io zcheck chunks correct feed drive" ;;
    api) echo "arith ground io zcheck chunks correct feed drive" ;;
    *) echo "UNKNOWN" ;;
  esac
}

status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  may=$(allowed "$folder")
  if [ "$may" = UNKNOWN ]; then
    echo "$folder: a folder the layer table does not know" >&2
    status=1
    continue
  fi
  for file in "$dir"*.h "$dir"*.cpp; do
    [ -e "$file" ] || continue
    # '#include "folder/name.h"' lines: the folder named.
    for used in $(sed -n 's|^#include "\([a-z_]*\)/[a-z_]*\.h".*|\1|p' "$file" | sort -u); do
      [ "$used" = "$folder" ] && continue
      case " $may " in
        *" $used "*) ;;
        *) echo "$folder/$(basename "$file") includes $used/, which is not below $folder" >&2
           status=1 ;;
      esac
    done
  done
done
if [ -n "$readme" ]; then
  for dir in "$src"/*/; do
    folder=$(basename "$dir")
    used=$(cat "$dir"*.h "$dir"*.cpp 2>/dev/null |
           sed -n 's|^#include "\([a-z_]*\)/[a-z_]*\.h".*|\1|p' | grep -v "^$folder\$" | sort -u | tr '\n' ' ')
    line=$(grep -E "^    $folder +→" "$readme" || true)
    if [ -z "$line" ]; then
      echo "$readme: no line for $folder in the include graph" >&2
      status=1
      continue
    fi
    drawn=$(echo "${line#*→}" | tr ',' '\n' | tr -d ' ' | grep -v '^$' | sort -u | tr '\n' ' ')
    if [ "$used" != "$drawn" ]; then
      echo "$readme: $folder is drawn including '$drawn' but includes '$used'" >&2
      status=1
    fi
  done
fi
[ $status -eq 0 ] && echo "layers: every include points down"
exit $status
