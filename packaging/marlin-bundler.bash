# bash completion for marlin-bundler: its options, folders after -input and -output, parts after
# -list and -extract, parts and folders after -verify, and the levels 0-22 after -level. Values may follow an option after a space or after "=".

_marlin_bundler() {
  # _init_completion sets all four.
  # shellcheck disable=SC2034
  local cur prev words cword
  _init_completion -n = || return

  local options="-input -output -size -level -threads -nogui -browser -verify -list -find -long
    -extract -force -version -h -help"

  # "-option=value": complete the value, or for -nogui and the other switches their true/false.
  local option="$prev" value_follows=0
  if [[ $cur == -*=* ]]; then
    option=${cur%%=*}
    cur=${cur#*=}
    value_follows=1
  fi
  [[ $option == --?* ]] && option=${option#-}  # "--input" is "-input"

  case $option in
    -input | -output)
      _filedir -d
      return
      ;;
    -list | -extract)
      _filedir zip
      return
      ;;
    -verify)
      _filedir zip  # parts, and folders of parts
      return
      ;;
    -level)
      mapfile -t COMPREPLY < <(compgen -W "$(echo {0..22})" -- "$cur")
      return
      ;;
    -size | -threads | -find)
      return  # a number or a text of the user's choosing
      ;;
    -nogui | -browser | -force | -long)
      if ((value_follows)); then
        mapfile -t COMPREPLY < <(compgen -W "true false" -- "$cur")
        return
      fi
      ;;
  esac

  # The program takes no other arguments: offer the options, with two dashes after two.
  if [[ $cur == --* ]]; then
    mapfile -t COMPREPLY < <(compgen -P - -W "$options" -- "${cur#-}")
  elif [[ -z $cur || $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  fi
} &&
  complete -F _marlin_bundler marlin-bundler
