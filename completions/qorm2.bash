# bash completion for qorm2                                  -*- shell-script -*-
# The options of each command are those `qorm2 <command> -h` lists; a test compares
# the two (tests/packaging/completions_test.sh).

_qorm2() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local commands="keygen seal unseal inspect seal-stream open-stream unseal-stream watch
                  split recover pq-keygen pq-seal pq-unseal pq-coproc fips-status selftest version"
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    return
  fi

  # options: every option; files / dirs: options whose value is a file / a folder;
  # values: other options that take a value.
  local options="" files="" dirs="" values=""
  local key="-key -keychain -keyfile"
  case ${COMP_WORDS[1]} in
    keygen) options="-keychain -out" files="-out" ;;
    seal)
      options="-bucket -fips -in $key -out -pass -pass-stdin"
      files="-in -keyfile -out" values="-bucket -key -pass" ;;
    unseal)
      options="-in $key -out -pass -pass-stdin"
      files="-in -keyfile -out" values="-key -pass" ;;
    inspect) options="-in" files="-in" ;;
    seal-stream)
      options="-chunk -in $key -out"
      files="-in -keyfile -out" values="-chunk -key" ;;
    open-stream | unseal-stream)
      options="-in $key -out"
      files="-in -keyfile -out" values="-key" ;;
    watch)
      options="-dir $key -once -out -remove-source -settle"
      files="-keyfile" dirs="-dir -out" values="-key -settle" ;;
    split) options="-k -key -keyfile -n" files="-keyfile" values="-k -key -n" ;;
    pq-keygen) options="-out" files="-out" ;;
    pq-seal) options="-in -out -pub" files="-in -out -pub" ;;
    pq-unseal) options="-in -out -sec" files="-in -out -sec" ;;
    *) return ;;
  esac

  # The value of the option before the cursor (options may be written with one or
  # two dashes, as the program accepts both).
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  [[ $prev == --?* ]] && prev=${prev#-}
  if [[ " $files " == *" $prev "* ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return
  fi
  if [[ " $dirs " == *" $prev "* ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    return
  fi
  if [[ " $values " == *" $prev "* ]]; then
    COMPREPLY=()
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  fi
}
complete -F _qorm2 qorm2
