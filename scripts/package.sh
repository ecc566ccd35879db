#!/usr/bin/env bash
# Builds the Debian package in build-package/ (a release build without the
# tests), unpacks it into a scratch root and checks what it holds: both
# programs, both manual pages, nothing else, a Depends field naming the
# libpng and zlib runtime packages, and programs that run.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

# What building and checking the package needs, installed when missing.
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
command -v gzip >/dev/null || need+=(gzip)
command -v file >/dev/null || need+=(file)
command -v groff >/dev/null || need+=(groff-base)
dpkg -s dpkg-dev >/dev/null 2>&1 || need+=(dpkg-dev)
dpkg -s libpng-dev >/dev/null 2>&1 || need+=(libpng-dev)
dpkg -s zlib1g-dev >/dev/null 2>&1 || need+=(zlib1g-dev)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${need[@]}"
fi

build=build-package
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCHUNKWARDEN_TESTS=OFF
cmake --build "$build" -j"${JOBS:-$(nproc)}"
rm -f "$build"/chunkwarden_*.deb "$build"/chunkwarden_*.deb.sha256
(cd "$build" && cpack -G DEB)

debs=("$build"/chunkwarden_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one chunkwarden_*.deb in $build"
deb=${debs[0]}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

# Exactly these files; directories aside, nothing else (no tests, no library).
expected="usr/bin/chunkwarden
usr/bin/lensmith
usr/share/man/man1/chunkwarden.1.gz
usr/share/man/man1/lensmith.1.gz"
found=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$found" = "$expected" ] || fail "$deb holds:
$found
expected:
$expected"

for program in chunkwarden lensmith; do
  [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program is not executable"
  file -b "$root/usr/bin/$program" | grep -q '^ELF ' || fail "usr/bin/$program is not an ELF program"
done

for page in chunkwarden lensmith; do
  path="$root/usr/share/man/man1/$page.1.gz"
  gzip -t "$path" || fail "$page.1.gz is not a valid gzip file"
  gzip -dc "$path" | grep -q "^\.TH ${page^^} 1 " || fail "$page.1.gz has no .TH line for $page(1)"
  warnings=$(gzip -dc "$path" | groff -man -ww -z 2>&1) || fail "groff failed on $page.1.gz"
  [ -z "$warnings" ] || fail "groff warns on $page.1.gz: $warnings"
done

depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in *libpng*) ;; *) fail "Depends names no libpng package: $depends" ;; esac
case "$depends" in *zlib*) ;; *) fail "Depends names no zlib package: $depends" ;; esac
# Every package named must be one this system knows, so that the names are
# not stale (a library package renamed in a later release, say).
for dependency in $(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g'); do
  dpkg -s "$dependency" >/dev/null 2>&1 || fail "Depends names $dependency, which is not installed here"
done
for field in Package Version Architecture Maintainer Section Description; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "the control file has no $field field"
done

# The unpacked programs run on the example files.
code=0
"$root/usr/bin/chunkwarden" examples/clean.png >/dev/null || code=$?
[ "$code" -eq 0 ] || fail "the packaged chunkwarden exits $code on examples/clean.png"
code=0
"$root/usr/bin/chunkwarden" -q examples/bad-crc.png || code=$?
[ "$code" -eq 2 ] || fail "the packaged chunkwarden exits $code on examples/bad-crc.png, not 2"
"$root/usr/bin/lensmith" < examples/clean.png | cmp -s - examples/clean.png ||
  fail "the packaged lensmith changes examples/clean.png"

echo "package.sh: $deb is complete (Depends: $depends)"
