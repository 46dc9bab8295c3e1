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

mapfile -t commands < <(grep -o 'Command{"[a-z0-9-]*"' "$src/src/app/commands.cpp" | cut -d'"' -f2 | sort)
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
kind_of() {  # kind_of <answers after "-opt "> <answers after "-opt -"> -> file|dir|value|flag
  if grep -qx 'file.txt' <<<"$1"; then echo file
  elif grep -qx 'folder/\?' <<<"$1"; then echo dir
  elif [ -n "$2" ]; then echo flag
  else echo value; fi
}

compare() {  # compare <shell> <what>
  if ! diff -u "$work/$2.expected" "$work/$2.$1" >"$work/diff"; then
    echo "$1 completion differs from the program ($2; - program, + completion):" >&2
    cat "$work/diff" >&2
    failed=1
  fi
}
failed=0

# ---- bash: the completion function as bash-completion calls it ------------------------
bash_ask() {  # bash_ask <word>... : the answers for the last word
  bash --norc -c 'source "$1" && complete -p qorm2 >/dev/null || exit 1; shift
                  COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _qorm2
                  ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}"' _ "$comp/qorm2.bash" qorm2 "$@"
}
bash_ask "" | sort >"$work/commands.bash"
for cmd in "${commands[@]}"; do
  for opt in $(bash_ask "$cmd" -); do
    echo "$cmd $opt $(kind_of "$(bash_ask "$cmd" "$opt" "")" "$(bash_ask "$cmd" "$opt" -)")"
  done
done | sort >"$work/options.bash"
compare bash commands
compare bash options

# ---- fish: `complete -C` on the loaded file ---------------------------------------------
if command -v fish >/dev/null; then
  fish_ask() { fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$comp/qorm2.fish" "$1" | cut -f1; }
  fish_ask "qorm2 " | sort >"$work/commands.fish"
  # Which options take a value (--exclusive / -x, or -r): from fish's own list of the
  # loaded completions, one "<command> <option>" line each.
  fish --no-config -c 'source $argv[1]; complete -c qorm2' "$comp/qorm2.fish" |
    awk '/ -o / && (/--exclusive/ || /--require-parameter/ || / -[rx] /) {
           match($0, / -o [^ ]+/); opt = substr($0, RSTART + 4, RLENGTH - 4)
           match($0, /__fish_seen_subcommand_from [^'"'"']+/)
           n = split(substr($0, RSTART + 28, RLENGTH - 28), cmds, " ")
           for (i = 1; i <= n; i++) print cmds[i], "-" opt }' | sort >"$work/fish.takes-value"
  for cmd in "${commands[@]}"; do
    for opt in $(fish_ask "qorm2 $cmd -" | grep '^-'); do
      after=$(fish_ask "qorm2 $cmd $opt ")
      flag=x
      grep -qx "$cmd $opt" "$work/fish.takes-value" && flag=""
      echo "$cmd $opt $(kind_of "$after" "$flag")"
    done
  done | sort >"$work/options.fish"
  compare fish commands
  compare fish options
fi

# ---- zsh: the autoloaded function with the completion system's builtins stubbed -------
if command -v zsh >/dev/null; then
  zsh_ask() {  # zsh_ask <prefix> <word>...
    zsh -f -c 'fpath=($1 $fpath); autoload -Uz _qorm2; PREFIX=$2; shift 2
               compadd() { [[ $1 == -- ]] && shift; print -rl -- "$@"; }
               _describe() { local -a a; a=(${(P)${@[-1]}}); print -rl -- ${a%%:*}; }
               _files() { if [[ $1 == -/ ]]; then print folder/; else print -l file.txt folder/; fi; }
               _message() { :; }
               words=(qorm2 "$@"); CURRENT=$#words; _qorm2' _ "$comp" "$@"
  }
  # compinit finds the file on fpath and binds it to qorm2 (#compdef).
  bound=$(zsh -f -c 'fpath=($1 $fpath); autoload -Uz compinit; compinit -u -d $2; print -r -- $_comps[qorm2]' \
          _ "$comp" "$work/zcompdump")
  [ "$bound" = _qorm2 ] || { echo "zsh: compinit does not bind _qorm2 to qorm2 ($bound)" >&2; failed=1; }
  zsh_ask "" "" | sort >"$work/commands.zsh"
  for cmd in "${commands[@]}"; do
    for opt in $(zsh_ask - "$cmd" -); do
      echo "$cmd $opt $(kind_of "$(zsh_ask "" "$cmd" "$opt" "")" "$(zsh_ask - "$cmd" "$opt" -)")"
    done
  done | sort >"$work/options.zsh"
  compare zsh commands
  compare zsh options
fi

((failed == 0)) || exit 1
if ((${#missing[@]})); then
  echo "not checked (shell missing): ${missing[*]}" >&2
  exit 77
fi
echo "bash, fish and zsh completions match $(wc -l <"$work/options.expected") options of ${#commands[@]} commands"
