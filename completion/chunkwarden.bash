# bash completion for chunkwarden: its options, the values of --strip,
# --keep and --fail-on, and PNG file names.
_chunkwarden() {
  local cur prev
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}

  local options="--optimize --strip= --keep= --max --max= --quiet --errors --warnings
    --report --fail-on= --json --list --out= --suffix= --prefix= --in-place --backup=
    --keep-partial --correct --salvage --salvage= --no-clobber --mkdir --preserve --jobs= --files-from=
    --null --progress
    --summary --help --version --"
  local levels="none crc unsafe unused transform color all"
  local findings="crc corrected correctable length too-far-back check-bits optimized dropped trimmed truncated
    unreadable write-error unexpected salvaged salvaged-unverified any"
  local types="bKGD cHRM cICP cLLI eXIf gAMA hIST iCCP iTXt mDCV oFFs pCAL pHYs sBIT sCAL
    sPLT sRGB sTER tEXt tIME tRNS zTXt"

  # An option with its value after "=": bash splits the word at "=".
  if [[ $cur == = || $prev == = ]]; then
    local option=${COMP_WORDS[COMP_CWORD-1]}
    [[ $cur == = ]] && cur="" || option=${COMP_WORDS[COMP_CWORD-2]}
    # After a comma, the list goes on.
    local head="" word=$cur
    if [[ $word == *,* ]]; then head=${word%,*},; word=${word##*,}; fi
    case $option in
      --salvage) COMPREPLY=($(compgen -W "all" -- "$word")) ;;
      --strip) COMPREPLY=($(compgen -P "$head" -W "$levels $types" -- "$word")) ;;
      --keep) COMPREPLY=($(compgen -P "$head" -W "$types" -- "$word")) ;;
      --fail-on) COMPREPLY=($(compgen -P "$head" -W "$findings" -- "$word")) ;;
      --out|--files-from) COMPREPLY=($(compgen -f -- "$cur")) ;;
    esac
    [[ $head != "" ]] && compopt -o nospace 2>/dev/null
    return
  fi

  # An option whose value is the next word.
  case $prev in
    --strip) COMPREPLY=($(compgen -W "$levels $types" -- "$cur")); return ;;
    --keep) COMPREPLY=($(compgen -W "$types" -- "$cur")); return ;;
    --fail-on) COMPREPLY=($(compgen -W "$findings" -- "$cur")); return ;;
    --jobs|-j) COMPREPLY=($(compgen -W "0 1 2 4 8" -- "$cur")); return ;;
    --out|--files-from) _chunkwarden_names "$cur" ""; return ;;
    --prefix|--suffix|--backup) return ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return
  fi
  # PNG files, and folders to go into.
  _chunkwarden_names "$cur" '!*.[pP][nN][gG]'
}

# File names (those the filter in $2 keeps, all for "") and folders, one
# reply each: split at new lines only, so that a name with spaces stays one,
# and quoted by bash as file names are.
_chunkwarden_names() {
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  if [[ -n $2 ]]; then
    COMPREPLY=($(compgen -f -X "$2" -- "$1") $(compgen -d -- "$1"))
  else
    COMPREPLY=($(compgen -f -- "$1"))
  fi
}
complete -F _chunkwarden chunkwarden
