#!/usr/bin/env bash
# Runs the commands the README shows, so that none of them goes stale:
#
#   tests/check_readme.sh README BIN_DIRS EXAMPLES_DIR [PYTHON_MODULE]
#
# BIN_DIRS (folders separated by colons) hold the built chunkwarden and
# lensmith, put first on the PATH (then the system's /usr/bin and /bin);
# EXAMPLES_DIR the bundled examples, copied into a scratch folder as
# examples/, where every command runs.  PYTHON_MODULE is the built C part
# of the Python module (_chunkwarden*.so), put with the module's Python
# files on PYTHONPATH; without it, a recipe that needs the module is
# skipped.
#
# The links: every relative link of the README, and of each Markdown file
# it links to, names a file that exists, and a heading of that file when
# it has an anchor ("docs/guide.md#exit-code").
#
# The example session: in the section "## An example session", every line
# "    $ COMMAND" is run in one scratch folder, one after the other, and its
# standard output and standard error together must be the indented lines
# under it, up to the next command or the end of the block.
#
# The recipes: in the section "## Recipes", every indented block is a
# recipe.  Its last line states what it does, as a comment:
#
#     # exit N[, makes FILE...][, needs TOOL...]
#
# The block is run with sh; it must exit with N and make each FILE (a path
# from the folder it runs in), none of them empty, or print something on
# standard output when it names no file.  A TOOL that is absent (a program
# not on the PATH, or "python3-chunkwarden" for the Python module) skips
# the recipe with a note.  The first block makes the tree the others work
# on: it runs in the scratch folder, and each later block in a fresh copy
# of what it left there.
set -uo pipefail

[ $# -ge 3 ] || { echo "usage: $0 README BIN_DIRS EXAMPLES_DIR [PYTHON_MODULE]" >&2; exit 2; }
readme=$1 bin_dir=$2 examples=$3 python_module=${4:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
examples=$(cd "$examples" && pwd)
path=""
IFS=: read -r -a dirs <<<"$bin_dir"
for dir in "${dirs[@]}"; do path="$path$(cd "$dir" && pwd):"; done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export PATH="$path/usr/bin:/bin" LC_ALL=C
if [ -n "$python_module" ] && [ -f "$python_module" ]; then
  mkdir -p "$scratch/site/chunkwarden"
  cp "$source_dir"/python/chunkwarden/*.py "$python_module" "$scratch/site/chunkwarden/"
  export PYTHONPATH="$scratch/site" PYTHONDONTWRITEBYTECODE=1
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The lines of one section, from its heading to the next heading of its level.
section() {
  awk -v heading="$1" '
    $0 == heading { inside = 1; next }
    inside && /^## / { exit }
    inside { print }' "$readme"
}

fresh_examples() {
  mkdir -p "$1/examples"
  cp "$examples"/*.png "$1/examples/"
}

# The links.  A heading's anchor is its text in lower case, without the
# characters other than letters, digits, spaces, "_" and "-", its spaces
# made "-".
anchors() {
  sed -n 's/^#\{1,6\} //p' "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}
links=0
check_links() {
  local file=$1 link path anchor target
  while IFS= read -r link; do
    case "$link" in http://*|https://*|mailto:*) continue ;; esac
    links=$((links + 1))
    path=${link%%#*} anchor=""
    [ "$path" = "$link" ] || anchor=${link#*#}
    target=$file
    [ -z "$path" ] || target=$(dirname "$file")/$path
    if [ ! -e "$target" ]; then
      fail "$file: a link to $link, which is not there"
    elif [ -n "$anchor" ] && ! anchors "$target" | grep -qx -- "$anchor"; then
      fail "$file: a link to $link, a heading $target does not have"
    fi
  done < <(grep -o '\]([^)]*)' "$file" | sed 's/^](//; s/)$//')
}
check_links "$readme"
while IFS= read -r linked; do
  check_links "$(dirname "$readme")/$linked"
done < <(grep -o '\]([^)#]*\.md[)#]' "$readme" | sed 's/^](//; s/[)#]$//' | sort -u)
echo "links: $links checked"

# The example session.
session=$(section "## An example session")
[ -n "$session" ] || fail "$readme: no section \"## An example session\""
dir="$scratch/session"
fresh_examples "$dir"
commands=0
run_session_command() {
  [ -n "$command" ] || return 0
  commands=$((commands + 1))
  local got
  got=$(cd "$dir" && sh -c "$command" 2>&1)
  if [ "$got" != "$expected" ]; then
    fail "session: \$ $command"
    diff <(echo "$expected") <(echo "$got") | sed 's/^/    /' >&2
  fi
}
command="" expected=""
while IFS= read -r line; do
  case "$line" in
    '    $ '*)
      run_session_command
      command=${line#    $ } expected="" ;;
    '    '*)
      [ -n "$command" ] && expected="${expected:+$expected
}${line#    }" ;;
    *)
      run_session_command
      command="" expected="" ;;
  esac
done <<<"$session"
run_session_command
[ $commands -gt 0 ] || fail "the example session shows no command"
echo "session: $commands commands, each output as shown"

# The recipes, one block at a time.
recipes=$(section "## Recipes")
[ -n "$recipes" ] || fail "$readme: no section \"## Recipes\""
template="$scratch/tree"
fresh_examples "$template"
count=0 skipped=0
run_recipe() {
  [ -n "$block" ] || return 0
  count=$((count + 1))
  local first last exit_code="" makes="" needs="" clause
  first=$(echo "$block" | head -n 1)
  last=$(echo "$block" | tail -n 1)
  case "$last" in
    '# exit '*) ;;
    *) fail "recipe $count ($first): its last line is not \"# exit N, ...\""; return ;;
  esac
  local IFS=','
  for clause in ${last#\# }; do
    clause=${clause# }
    case "$clause" in
      'exit '*) exit_code=${clause#exit } ;;
      'makes '*) makes=${clause#makes } ;;
      'needs '*) needs=${clause#needs } ;;
      *) fail "recipe $count ($first): \"$clause\" is not exit, makes or needs" ;;
    esac
  done
  unset IFS
  local tool
  for tool in $needs; do
    if [ "$tool" = python3-chunkwarden ]; then
      python3 -c 'import chunkwarden' 2>/dev/null && continue
    elif command -v "$tool" >/dev/null; then
      continue
    fi
    echo "recipe $count skipped: $tool is not installed ($first)"
    skipped=$((skipped + 1))
    return
  done
  local dir="$scratch/recipe-$count"
  if [ $count -eq 1 ]; then dir=$template; else cp -a "$template" "$dir"; fi
  local code
  (cd "$dir" && sh -c "$block" >"$scratch/stdout" 2>"$scratch/stderr")
  code=$?
  if [ "$code" != "$exit_code" ]; then
    fail "recipe $count ($first): exit $code, not $exit_code"
    sed 's/^/    /' "$scratch/stdout" "$scratch/stderr" >&2
  fi
  local file
  for file in $makes; do
    [ -s "$dir/$file" ] || fail "recipe $count ($first): $file is not made, or empty"
  done
  if [ -z "$makes" ] && [ ! -s "$scratch/stdout" ]; then
    fail "recipe $count ($first): it makes no file and prints nothing"
  fi
}
block=""
while IFS= read -r line; do
  case "$line" in
    '    '*) block="${block:+$block
}${line#    }" ;;
    '') ;;
    *) run_recipe; block="" ;;
  esac
done <<<"$recipes"
run_recipe
[ $count -gt 1 ] || fail "the recipes section shows no recipe"
echo "recipes: $((count - skipped)) run, $skipped skipped; $failures failures"
[ $failures -eq 0 ]
