#!/usr/bin/env bash
# Installs the Debian packages that this project's commands need, when they
# are missing, with one "apt-get update" and one "apt-get install".
#
#   scripts/install-deps.sh [build|test] ...
#
# The two sets:
#   build  (the default) what building the two programs needs: scripts/demo.sh
#   test   everything scripts/test.sh needs: build, GoogleTest, valgrind, GNU
#          parallel, jq, groff, Pillow, strace, attr and acl, and python3-dev,
#          setuptools, pip and pytest for the Python module, for the suite,
#          and the parts below
# and the parts of test that a script run alone asks for:
#   suite    build and what the suite itself needs (scripts/test.sh --quick)
#   package  build and what scripts/package.sh needs (dpkg-dev, file, pkgconf,
#            lintian, groff)
#   bench    build, Google Benchmark, pngcheck (a peer to time small files
#            against), Pillow and the Python module's build, for bench/run.sh
#   fuzz     build, clang with its fuzzer runtime, and GoogleTest, for
#            scripts/fuzz.sh
#
# Packages are checked with "dpkg -s", so the check is the same on every
# architecture.  As root the packages are installed directly, otherwise
# with sudo; without either, the script names the missing packages, prints
# the command to run as root, and exits with 1.
set -euo pipefail

build_set=(cmake g++ make libpng-dev zlib1g-dev)
# groff-base formats the manual pages in package.sh's check; pkgconf reads the
# library's pkg-config file there; python3-dev builds the Python module's package.
package_set=(dpkg-dev file lintian groff-base pkgconf python3-dev)
# Pillow and the Python module's build: the in-process checks of the suite.
bench_set=(libbenchmark-dev pngcheck python3-pil python3-dev python3-setuptools python3-pip)
# The fuzz build takes its seeds from the tests' fixture builder, and so
# configures the tests too.
fuzz_set=(clang libclang-rt-dev libgtest-dev)
# GoogleTest for the suite, valgrind for its run under valgrind, groff for
# the test of the manual pages, Pillow to decode the frames of animated
# copies (libpng does not), GNU parallel for the test that splits a list of
# names over several runs, strace to inject faults into system calls, attr
# (setfattr) and acl (setfacl) to give the files repaired in place extended
# attributes and ACLs that the copy must keep, jq for the README's recipe
# that reads the JSON records (tests/check_readme.sh runs every recipe).
# The Python module builds with Debian's python3-dev, setuptools and pip,
# and its tests run under pytest (scripts/python-test.sh).
suite_set=(libgtest-dev valgrind groff-base python3-pil parallel jq strace attr acl
  python3-dev python3-setuptools python3-pip python3-pytest)

[ $# -gt 0 ] || set -- build
wanted=("${build_set[@]}")
for set in "$@"; do
  case "$set" in
    build) ;;
    suite) wanted+=("${suite_set[@]}") ;;
    package) wanted+=("${package_set[@]}") ;;
    bench) wanted+=("${bench_set[@]}") ;;
    fuzz) wanted+=("${fuzz_set[@]}") ;;
    test) wanted+=("${suite_set[@]}" "${package_set[@]}" "${bench_set[@]}" "${fuzz_set[@]}") ;;
    *)
      echo "usage: scripts/install-deps.sh [build|suite|test|package|bench|fuzz] ..." >&2
      exit 2
      ;;
  esac
done

# Each package once, in the order first named.
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | awk '!seen[$0]++')

# Installed, not only known to dpkg (a removed package whose configuration
# files remain is known too).
installed() {
  local status
  status=$(dpkg -s "$1" 2>/dev/null) || return 1
  [[ $'\n'"$status"$'\n' == *$'\nStatus: install ok installed\n'* ]]
}

if ! command -v dpkg >/dev/null || ! command -v apt-get >/dev/null; then
  echo "install-deps.sh: this is not a Debian system (no dpkg or apt-get)." >&2
  echo "Install the equivalents of these Debian packages, then build by hand (see \"Building\" in docs/guide.md):" >&2
  echo "  ${wanted[*]}" >&2
  exit 1
fi

missing=()
for package in "${wanted[@]}"; do
  installed "$package" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "install-deps.sh: these packages are missing: ${missing[*]}" >&2
  echo "Installing them needs root, and sudo is not installed. As root, run:" >&2
  echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
  echo "then run this command again." >&2
  exit 1
fi
echo "install-deps.sh: installing ${missing[*]}" >&2
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}"

still=()
for package in "${missing[@]}"; do
  installed "$package" || still+=("$package")
done
if [ ${#still[@]} -gt 0 ]; then
  echo "install-deps.sh: still not installed after apt-get: ${still[*]}" >&2
  exit 1
fi
