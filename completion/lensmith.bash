# bash completion for lensmith: its options and PNG file names.
_lensmith() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "-v --verbose -h --help -V --version --" -- "$cur"))
    return
  fi
  # Split at new lines only, so that a name with spaces stays one.
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -X '!*.[pP][nN][gG]' -- "$cur") $(compgen -d -- "$cur"))
}
complete -F _lensmith lensmith
