#!/usr/bin/env bash
# The shell completions offer what the program accepts:
#   completions_test.sh <qorm2> <source folder>
# The command words come from the command table (src/app/commands.cpp); each command's
# options come from the program itself (`qorm2 <command> -h` prints "Usage of <name>:"
# and the options on standard error). An option's kind follows from that list: no
# value (flag), a folder ("directory" in its text), a file (file, path, prefix or a
# file ending), or another value. Each completion file is loaded in its own shell,
# asked for the command words, each command's options and what follows each option,
# and the answers must match. Exit status 77 (skipped) when a shell is missing.
set -euo pipefail
qorm2=$(realpath "$1")
src=$(realpath "$2")
comp=$src/completions
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
missing=()
for shell in bash fish zsh; do command -v "$shell" >/dev/null || missing+=("$shell"); done

# (The dashed spellings of version are for scripts, not offered.)
mapfile -t commands < <(grep -o 'Command{"[a-z][a-z0-9-]*"' "$src/src/app/commands.cpp" | cut -d'"' -f2 | sort)
((${#commands[@]} > 10)) || { echo "no command table in $src/src/app/commands.cpp" >&2; exit 1; }

# Expected: "<command> <option> <kind>" lines, and the command words.
printf '%s\n' "${commands[@]}" >"$work/commands.expected"
for cmd in "${commands[@]}"; do
  help=$("$qorm2" "$cmd" -h </dev/null 2>&1 >/dev/null || true)
  [[ $help == "Usage of "* ]] || continue
  awk -v cmd="$cmd" '
    function emit() { if (name == "") return
      kind = "flag"
      if (type != "") { kind = "value"
        if (desc ~ /[Dd]irector/) kind = "dir"
        else if (tolower(desc) ~ /file|path|prefix|\.json|\.qorm2/) kind = "file" }
      print cmd, name, kind; name = "" }
    /^  -/ { emit(); name = $1; type = $2; desc = ""; next }
    /^    \t/ { sub(/^    \t/, ""); desc = $0 }
    END { emit() }' <<<"$help"
done | sort >"$work/options.expected"
[ -s "$work/options.expected" ] || { echo "no option list from $qorm2" >&2; exit 1; }

# A folder to complete paths in: one file, one folder.
mkdir -p "$work/here/folder"
touch "$work/here/file.txt"
cd "$work/here"

compare() {  # compare <shell> <what>
  if ! diff -u "$work/$2.expected" "$work/$2.$1" >"$work/diff"; then
    echo "$1 completion differs from the program ($2; - program, + completion):" >&2
    cat "$work/diff" >&2
    failed=1
  fi
}
failed=0

# Each shell answers every question in one run: it prints the command words, then
# "<command> <option> <kind>" for each option it offers, the kind judged from what it
# offers after "-option " (file.txt: file; only folder/: dir) and after "-option -"
# (options again: a flag; nothing: a value).

# ---- bash: the completion function as bash-completion calls it ------------------------
bash --norc -c '
  source "$1" && complete -p qorm2 >/dev/null || exit 1
  shift
  ask() { COMP_WORDS=(qorm2 "$@"); COMP_CWORD=$#; COMPREPLY=(); _qorm2; }
  ask ""
  printf "%s\n" "${COMPREPLY[@]}" >commands.bash
  for cmd in "$@"; do
    ask "$cmd" -
    for opt in "${COMPREPLY[@]}"; do
      ask "$cmd" "$opt" ""
      after=" ${COMPREPLY[*]} "
      if [[ $after == *" file.txt "* ]]; then kind=file
      elif [[ $after == *" folder "* || $after == *" folder/ "* ]]; then kind=dir
      else
        ask "$cmd" "$opt" -
        if ((${#COMPREPLY[@]})); then kind=flag; else kind=value; fi
      fi
      echo "$cmd $opt $kind"
    done
  done' _ "$comp/qorm2.bash" "${commands[@]}" >options.bash || { echo "bash: the completion does not load" >&2; exit 1; }
sort -o "$work/commands.bash" commands.bash
sort -o "$work/options.bash" options.bash
compare bash commands
compare bash options

# ---- fish: `complete -C` on the loaded file ---------------------------------------------
# fish reads "-option -" as the start of another option whether or not -option takes a
# value, so flags are told from values by fish's own list of the loaded completions
# (--exclusive or --require-parameter: takes a value).
if command -v fish >/dev/null; then
  fish --no-config -c '
    source $argv[1]
    function ask; complete -C "qorm2 $argv" | string replace -r "\t.*" ""; end
    ask "" >commands.fish
    set -l takes_value (complete -c qorm2 | string match -r -- "--(?:exclusive|require-parameter) .*")
    for cmd in $argv[2..-1]
      for opt in (ask "$cmd -" | string match -- "-*")
        set -l after (ask "$cmd $opt ")
        set -l kind value
        if contains file.txt $after
          set kind file
        else if contains folder/ $after
          set kind dir
        else if not string match -q -r -- " -o $(string sub -s 2 -- $opt) .*__fish_seen_subcommand_from [^'"'"']*\b$cmd\b" $takes_value
          set kind flag
        end
        echo $cmd $opt $kind
      end
    end' "$comp/qorm2.fish" "${commands[@]}" >options.fish
  sort -o "$work/commands.fish" commands.fish
  sort -o "$work/options.fish" options.fish
  compare fish commands
  compare fish options
fi

# ---- zsh: the autoloaded function with the completion system's builtins stubbed -------
if command -v zsh >/dev/null; then
  # compinit finds the file on fpath and binds it to qorm2 (#compdef).
  bound=$(zsh -f -c 'fpath=($1 $fpath); autoload -Uz compinit; compinit -u -d $2; print -r -- $_comps[qorm2]' \
          _ "$comp" "$work/zcompdump")
  [ "$bound" = _qorm2 ] || { echo "zsh: compinit does not bind _qorm2 to qorm2 ($bound)" >&2; failed=1; }
  zsh -f -c '
    fpath=($1 $fpath); autoload -Uz _qorm2; shift
    typeset -ga got
    compadd() { [[ $1 == -- ]] && shift; got+=("$@"); }
    _describe() { local -a a; a=(${(P)${@[-1]}}); got+=(${a%%:*}); }
    _files() { if [[ $1 == -/ ]]; then got+=(folder/); else got+=(file.txt folder/); fi; }
    _message() { :; }
    ask() { got=(); PREFIX=$1; shift; words=(qorm2 "$@"); CURRENT=$#words; _qorm2; }
    ask "" ""
    print -rl -- $got >commands.zsh
    for cmd in "$@"; do
      ask - $cmd -
      for opt in $got; do
        ask "" $cmd $opt ""
        if (( $got[(Ie)file.txt] )); then kind=file
        elif (( $got[(Ie)folder/] )); then kind=dir
        else
          ask - $cmd $opt -
          if (( $#got )); then kind=flag; else kind=value; fi
        fi
        print -r -- "$cmd $opt $kind"
      done
    done' _ "$comp" "${commands[@]}" >options.zsh
  sort -o "$work/commands.zsh" commands.zsh
  sort -o "$work/options.zsh" options.zsh
  compare zsh commands
  compare zsh options
fi

((failed == 0)) || exit 1
if ((${#missing[@]})); then
  echo "not checked (shell missing): ${missing[*]}" >&2
  exit 77
fi
echo "bash, fish and zsh completions match $(wc -l <"$work/options.expected") options of ${#commands[@]} commands"
