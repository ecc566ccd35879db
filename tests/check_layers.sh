#!/bin/sh
# The folders of src/chunkwarden are layers: each may include only the
# folders listed for it here, all of them below it.  Prints every include
# that crosses a layer the wrong way and fails when there is one.
#
#   tests/check_layers.sh [SOURCE_DIR]
set -eu
src="${1:-$(dirname "$0")/../src/chunkwarden}"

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
    cli) echo "arith ground io zcheck chunks correct feed" ;;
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
[ $status -eq 0 ] && echo "layers: every include points down"
exit $status
