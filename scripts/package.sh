#!/usr/bin/env bash
# Builds the Debian packages in build-package/ (a release build, configured
# with the tests asked for and GoogleTest hidden, so that it also shows that
# the programs build without it), unpacks them into a scratch root and checks
# what they hold.  chunkwarden: both programs (stripped), both manual pages,
# the copyright file and the changelog, the lintian overrides, nothing else;
# a control file with a Maintainer, a Homepage and a Depends field naming
# the libpng and zlib runtime packages; programs that run.  libchunkwarden0:
# the shared library with its soname link, a symbols file that lists what
# it exports, its shlibs file and ldconfig trigger.  libchunkwarden-dev: the
# header, the link name, the pkg-config file and the manual page, with
# which a C program builds against the unpacked library and runs.
# python3-chunkwarden: the Python module, which gives the command's records
# from the unpacked packages.  Then lintian --pedantic checks the four
# packages: any error or warning fails.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

# What building and checking the package needs, installed when missing.
scripts/install-deps.sh package

build=build-package
# A group-writable umask, as many users have: the modes in the package must
# not follow it (lintian checks them).
umask 0002
mkdir -p "$build"
# Prefix /usr, the package's: the library then goes to the multiarch
# folder (lib/TRIPLET), where Debian wants it and its pkg-config file.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCHUNKWARDEN_TESTS=ON \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1 | tee "$build/configure.log"
grep -q "GoogleTest was not found: the programs are built, the tests are not" "$build/configure.log" ||
  fail "configuring without GoogleTest gave no note that the tests are left out"
[ ! -e "$build/tests" ] || fail "configuring without GoogleTest still set up the tests"
cmake --build "$build" -j"${JOBS:-$(nproc)}"
rm -f "$build"/*.deb "$build"/*.deb.sha256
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
usr/share/bash-completion/completions/chunkwarden
usr/share/bash-completion/completions/lensmith
usr/share/doc/chunkwarden/changelog.Debian.gz
usr/share/doc/chunkwarden/copyright
usr/share/lintian/overrides/chunkwarden
usr/share/man/man1/chunkwarden.1.gz
usr/share/man/man1/lensmith.1.gz
usr/share/zsh/vendor-completions/_chunkwarden
usr/share/zsh/vendor-completions/_lensmith"
found=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$found" = "$expected" ] || fail "$deb holds:
$found
expected:
$expected"

for program in chunkwarden lensmith; do
  [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program is not executable"
  description=$(file -b "$root/usr/bin/$program")
  case "$description" in ELF\ *) ;; *) fail "usr/bin/$program is not an ELF program: $description" ;; esac
  case "$description" in *", stripped"*) ;; *) fail "usr/bin/$program is not stripped: $description" ;; esac
done

# The completions load in bash and complete what they should.
for program in chunkwarden lensmith; do
  bash -n "$root/usr/share/bash-completion/completions/$program" ||
    fail "the bash completion of $program does not parse"
done
words=$(bash -c '. "$1"; COMP_WORDS=(chunkwarden --strip = tEXt,tI); COMP_CWORD=3; _chunkwarden
  echo "${COMPREPLY[*]}"' _ "$root/usr/share/bash-completion/completions/chunkwarden" 2>/dev/null)
[ "$words" = "tEXt,tIME" ] || fail "the bash completion of --strip=tEXt,tI gives: $words"

# The copyright file in Debian's machine-readable format, and a changelog
# whose latest entry is the package's version.
doc=$root/usr/share/doc/chunkwarden
head -n 1 "$doc/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "usr/share/doc/chunkwarden/copyright is not in the machine-readable format"
gzip -t "$doc/changelog.Debian.gz" || fail "changelog.Debian.gz is not a valid gzip file"
gzip -dc "$doc/changelog.Debian.gz" >"$root/changelog"
changelog_version=$(dpkg-parsechangelog -l "$root/changelog" -S Version)
rm "$root/changelog"
[ "$changelog_version" = "$(dpkg-deb -f "$deb" Version)" ] ||
  fail "the changelog's latest version is $changelog_version, the package's $(dpkg-deb -f "$deb" Version)"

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
for field in Package Version Architecture Maintainer Homepage Section Description; do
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

# The library's two packages, unpacked into a root of their own.
one_deb() {
  local found=("$build/$1"_*.deb)
  [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] || fail "expected one $1_*.deb in $build"
  echo "${found[0]}"
}
library_deb=$(one_deb libchunkwarden0)
dev_deb=$(one_deb libchunkwarden-dev)
libroot="$root/library"
mkdir "$libroot"
dpkg-deb -x "$library_deb" "$libroot"
dpkg-deb -x "$dev_deb" "$libroot"
triplet=$(gcc -print-multiarch 2>/dev/null || true)
libdir="usr/lib${triplet:+/$triplet}"
version=$(dpkg-deb -f "$library_deb" Version)
expected="usr/include/chunkwarden.h
$libdir/libchunkwarden.so
$libdir/libchunkwarden.so.0
$libdir/libchunkwarden.so.${version%-*}
$libdir/pkgconfig/chunkwarden.pc
usr/share/doc/libchunkwarden-dev/changelog.Debian.gz
usr/share/doc/libchunkwarden-dev/copyright
usr/share/doc/libchunkwarden0/changelog.Debian.gz
usr/share/doc/libchunkwarden0/copyright
usr/share/lintian/overrides/libchunkwarden-dev
usr/share/lintian/overrides/libchunkwarden0
usr/share/man/man3/libchunkwarden.3.gz"
expected=$(echo "$expected" | LC_ALL=C sort)
found=$(cd "$libroot" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$found" = "$expected" ] || fail "the library's packages hold:
$found
expected:
$expected"
[ "$(readlink "$libroot/$libdir/libchunkwarden.so.0")" = "libchunkwarden.so.${version%-*}" ] ||
  fail "libchunkwarden.so.0 does not point to libchunkwarden.so.${version%-*}"
soname=$(objdump -p "$libroot/$libdir/libchunkwarden.so.0" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libchunkwarden.so.0 ] || fail "the library's soname is $soname"
case "$(file -b -L "$libroot/$libdir/libchunkwarden.so.0")" in
  *", stripped"*) ;; *) fail "the packaged library is not stripped" ;;
esac
# Only the C API is exported, and the symbols file lists exactly that.
exported=$(nm -D --defined-only "$libroot/$libdir/libchunkwarden.so.0" | awk '{print $3}' | LC_ALL=C sort)
[ -z "$(echo "$exported" | grep -v '^cw_')" ] || fail "the library exports more than cw_ functions:
$(echo "$exported" | grep -v '^cw_')"
dpkg-deb --ctrl-tarfile "$library_deb" | tar -xO ./symbols >"$root/symbols"
listed=$(sed -n 's/^ \([a-z_0-9]*\)@Base .*/\1/p' "$root/symbols" | LC_ALL=C sort)
[ "$listed" = "$exported" ] || fail "debian/libchunkwarden0/symbols lists:
$listed
the library exports:
$exported"
for control in shlibs triggers; do
  dpkg-deb --ctrl-tarfile "$library_deb" | tar -t | grep -qx "./$control" ||
    fail "libchunkwarden0 has no $control control file"
done
case "$(dpkg-deb -f "$dev_deb" Depends)" in
  "libchunkwarden0 (= $version)") ;;
  *) fail "libchunkwarden-dev depends on: $(dpkg-deb -f "$dev_deb" Depends)" ;;
esac
warnings=$(gzip -dc "$libroot/usr/share/man/man3/libchunkwarden.3.gz" | groff -man -ww -z 2>&1) ||
  fail "groff failed on libchunkwarden.3.gz"
[ -z "$warnings" ] || fail "groff warns on libchunkwarden.3.gz: $warnings"
# A C program builds with the flags of the packaged pkg-config file (its
# prefix found from its own folder) and runs on the packaged library.
flags=$(PKG_CONFIG_PATH="$libroot/$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR= \
  pkg-config --cflags --libs chunkwarden) || fail "pkg-config does not read chunkwarden.pc"
# shellcheck disable=SC2086
cc -std=c99 -pedantic-errors -Wall -Werror -o "$root/c_header" tests/api/c_header.c $flags ||
  fail "a C program does not build against the packaged header and library"
LD_LIBRARY_PATH="$libroot/$libdir" "$root/c_header" >/dev/null ||
  fail "a C program on the packaged library fails"

# The Python module's package: the module and its type stubs in Debian's
# dist-packages, its C part on the packaged library; imported from the
# unpacked root, it gives the command's records.
python_deb=$(one_deb python3-chunkwarden)
pyroot="$root/python"
mkdir "$pyroot"
dpkg-deb -x "$python_deb" "$pyroot"
site=usr/lib/python3/dist-packages
module=$(cd "$pyroot/$site/chunkwarden" && ls _chunkwarden.*.so)
expected="$site/chunkwarden/__init__.py
$site/chunkwarden/__init__.pyi
$site/chunkwarden/$module
$site/chunkwarden/py.typed
usr/share/doc/python3-chunkwarden/changelog.Debian.gz
usr/share/doc/python3-chunkwarden/copyright
usr/share/lintian/overrides/python3-chunkwarden"
found=$(cd "$pyroot" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$found" = "$(echo "$expected" | LC_ALL=C sort)" ] || fail "python3-chunkwarden holds:
$found"
case "$(dpkg-deb -f "$python_deb" Depends)" in
  "libchunkwarden0 (= $version), "*python3*) ;;
  *) fail "python3-chunkwarden depends on: $(dpkg-deb -f "$python_deb" Depends)" ;;
esac
LD_LIBRARY_PATH="$libroot/$libdir" PYTHONPATH="$pyroot/$site" /usr/bin/python3 - \
  "$root/usr/bin/chunkwarden" examples/bad-crc.png <<'PY' || fail "the packaged Python module fails"
import json, subprocess, sys
import chunkwarden
program, name = sys.argv[1:]
lines = subprocess.run([program, "--json", "-e", name], capture_output=True).stdout.splitlines()
result = chunkwarden.check(name, errors=True)
def order(records): return sorted(records, key=lambda r: json.dumps(r, sort_keys=True))
assert order(json.loads(line) for line in lines) == order(result.records()), lines
assert result.status == chunkwarden.CRC_ERROR and chunkwarden.__version__
PY

# lintian, with every tag shown (pedantic, informational and experimental
# ones too): an error or a warning fails the check.  The overrides that the
# packages carry, each with its reason, are shown too.
echo "package.sh: lintian --pedantic on $deb $library_deb $dev_deb $python_deb:"
lint=0
lintian --pedantic --display-info --display-experimental --fail-on error,warning \
  "$deb" "$library_deb" "$dev_deb" "$python_deb" >"$build/lintian.log" 2>&1 || lint=$?
sed 's/^/  /' "$build/lintian.log"
if [ "$lint" -ne 0 ] || grep -qE '^[EW]: ' "$build/lintian.log"; then
  fail "lintian reports an error or a warning on the packages (exit $lint)"
fi
echo "package.sh: the packages' lintian overrides:"
sed 's/^/  /' "$root/usr/share/lintian/overrides/chunkwarden" \
  "$libroot/usr/share/lintian/overrides/libchunkwarden0" \
  "$libroot/usr/share/lintian/overrides/libchunkwarden-dev" \
  "$pyroot/usr/share/lintian/overrides/python3-chunkwarden"

echo "package.sh: $deb is complete and lintian-clean (Depends: $depends)"
echo "package.sh: $library_deb, $dev_deb and $python_deb are complete and lintian-clean"
