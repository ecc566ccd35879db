# bash completion for chunkwarden: its options, the values of --strip,
# --keep and --fail-on, and PNG file names.
_chunkwarden() {
  local cur prev
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}

  local options="--optimize --strip= --keep= --max --max= --quiet --errors --warnings
    --report --fail-on= --json --list --out= --suffix= --prefix= --in-place --backup=
    --keep-partial --correct --salvage --salvage=all --no-clobber --mkdir --preserve --jobs= --files-from=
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
    --out|--files-from) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --prefix|--suffix|--backup) return ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return
  fi
  # PNG files, and folders to go into.
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -X '!*.[pP][nN][gG]' -- "$cur") $(compgen -d -- "$cur"))
}
complete -F _chunkwarden chunkwarden
