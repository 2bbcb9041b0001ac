#!/usr/bin/env bash
# Completes abm's command line with the scripts 'abm completion' writes, over
# a small book: commands, options and their values, files, the names of
# entries and groups, blanks and accents included, and the books of a config.  First bash's completion
# function on its own, for what it offers in each place; then bash (and zsh,
# when it is installed) on a terminal, where readline or zle quote what is
# completed.
#   completion_test.sh TOOL WORK_DIR PYTHON TERMINAL_DRIVER
set -uo pipefail
tool="$1" work="$2" python="$3" driver="$4"
rm -rf "$work"
mkdir -p "$work/bin" "$work/files" "$work/zsh"
ln -s "$tool" "$work/bin/abm"
export PATH="$work/bin:$PATH" HOME="$work" LANG=C.UTF-8 LC_ALL=C.UTF-8
unset XDG_CONFIG_HOME ABM_DIR
book="$work/book"
for entry in "Jan van%Dijk jan@example.nl" "José Müller jose@example.de" "Ann Lee ann@example.org"; do
  abm -C "$book" add "${entry% *}" "${entry##* }" >/dev/null || exit 1
done
abm -C "$book" group new "Old Friends" >/dev/null || exit 1
# Two books by name; the second has a person of its own.
mkdir -p "$work/.config/abm"
printf '[home]\ndirectory = ~/book\n\n[work]\ndirectory = ~/work-book\n' >"$work/.config/abm/config"
abm -b work add "Bob Ray" bob@example.net >/dev/null || exit 1
abm completion bash >"$work/abm.bash" || exit 1
abm completion zsh >"$work/zsh/_abm" || exit 1
touch "$work/files/contacts 2024.csv"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The replies of the completion function for the words of a command line,
# the last one being completed, sorted and joined by "|".
replies() {
  bash -c 'source "$1" && shift && COMP_WORDS=("$@") && COMP_CWORD=$(($# - 1))
    _abm abm "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' complete "$work/abm.bash" "$@" 2>"$work/stderr" |
    grep -v '^$' | sort | paste -sd'|'
  [ -s "$work/stderr" ] && fail "'$*' printed: $(cat "$work/stderr")"
}
# expect REPLIES WORD...: exactly these replies.
expect() {
  local wanted="$1" got
  shift
  got="$(replies "$@")"
  [ "$got" = "$wanted" ] || fail "'$*' offers '$got', not '$wanted'"
}
# expect_among REPLY... -- WORD...: these replies among others.
expect_among() {
  local -a wanted=()
  while [ "$1" != -- ]; do wanted+=("$1") && shift; done
  shift
  local got
  got="|$(replies "$@")|"
  for reply in "${wanted[@]}"; do
    [[ $got == *"|$reply|"* ]] || fail "'$*' does not offer '$reply' (offers '$got')"
  done
}

# Commands, options and their values come from the command table.
expect_among list add group export import sync completion help -- abm ''
expect_among export expand -- abm ex
expect_among export show -- abm help ''
expect 'add|new|remove' abm group ''
expect '--format' abm export --f
expect '--all|--book|--directory|--help|--json|--version' abm list --
expect 'csv|json|mutt|vcard' abm export --format ''
expect 'csv|json|mutt|vcard' abm export --format = ''
expect 'vcard' abm import --format v
expect 'bash' abm completion b
expect 'books|entries|groups' abm completion --names ''
expect "$work/files/contacts 2024.csv" abm import "$work/files/con"
expect "$work/files" abm -C "$work/fi"
expect "$work/files" abm --directory = "$work/fi"
# A new name, an address: nothing to offer.
expect '' abm -C "$book" add J
expect '' abm -C "$book" add 'Jan van%Dijk' ''

# Names from the book the command line names, as typed so far.
expect 'Jan van Dijk' abm -C "$book" show 'Jan\ v'
expect 'José Müller' abm -C "$book" show '"Jos'
expect 'Ann Lee' abm -C "$book" -- show "'A"
expect 'Old Friends' abm --directory = "$book" group add ''
expect 'Old Friends' abm -C "$book" expand ''
expect 'Ann Lee|Jan van Dijk|José Müller|Old Friends' abm -C "$book" group add 'Old\ Friends' ''
expect 'Jan van Dijk|José Müller' abm -C "$book" group add 'Old\ Friends' 'Ann\ Lee' J
# The books of the config, and the names of the book -b names, else of
# every book.
expect 'home|work' abm -b ''
expect 'work' abm --book = w
expect 'Bob Ray' abm -b work show ''
expect 'Old Friends' abm --book = home expand ''
expect 'Ann Lee|Bob Ray|Jan van Dijk|José Müller|Old Friends' abm show ''
# Matched as the commands match names: without regard to case and accents.
expect 'Ann Lee' abm -C "$book" show an
expect 'José Müller' abm -C "$book" show 'jose\ mu'
expect 'Jan van Dijk|José Müller' abm -C "$book" show j
# No book there: nothing offered, nothing printed.
expect '' abm -C "$work/missing" show ''

# On a terminal: the shell quotes what it completes, so each line runs with
# the words wanted.
typed=(
  "abm -C $book show Jan\t"
  "abm -C $book show \"Old F\t"
  "abm -C $book group add Old\\ Friends Jos\t"
  "abm export --format=c\t"
  "abm imp\t"
  "abm -b w\t"
  "abm --book=work show Bo\t"
  "abm -C $book show jose\t"
)
wanted=(
  "<abm><-C><$book><show><Jan van Dijk>"
  "<abm><-C><$book><show><Old Friends>"
  "<abm><-C><$book><group><add><Old Friends><José Müller>"
  "<abm><export><--format=csv>"
  "<abm><import>"
  "<abm><-b><work>"
  "<abm><--book=work><show><Bob Ray>"
  "<abm><-C><$book><show><José Müller>"
)
on_terminal() {
  local shell="$1" setup="$2" got
  local -a lines=()
  for line in "${typed[@]}"; do lines+=("$(printf '%b' "$line")"); done
  got="$("$python" "$driver" "$shell" "$setup" "${lines[@]}")"
  [ "$got" = "$(printf '%s\n' "${wanted[@]}")" ] ||
    fail "$shell on a terminal ran"$'\n'"$got"$'\n'"instead of"$'\n'"$(printf '%s\n' "${wanted[@]}")"
}
on_terminal bash "source $work/abm.bash"
if command -v zsh >/dev/null; then
  zsh -n "$work/zsh/_abm" || fail "the zsh script does not parse"
  on_terminal zsh "fpath=($work/zsh \$fpath); autoload -Uz compinit; compinit -u -D"
else
  echo "zsh is not installed: its script is not tried"
fi

[ "$failures" -eq 0 ] || exit 1
echo "completion test: ok"
