#!/usr/bin/env bash
# abm ui driven through a real terminal: tmux runs the screen in a pane,
# send-keys types, capture-pane reads what is shown.  One case a run, named
# by the first argument; every case starts from the same small book, and
# the cases that change it end by comparing the book file with the one the
# command line makes from the same start.  Each run has its own tmux server
# (-L, its socket in a directory of its own) and kills only that one;
# every wait is bounded.
#   ui_test.sh CASE ABM SCRATCH
# Exits 77 (skipped) when tmux is not installed.
set -euo pipefail
name=$1 abm=$2 scratch=$3/$1
command -v tmux >/dev/null || { echo "tmux is not installed: skipped"; exit 77; }

# A server of its own, also when the suite itself runs inside tmux, with
# its socket in a directory of its own that goes with it.
unset TMUX
TMUX_TMPDIR="$(mktemp -d)"
export TMUX_TMPDIR
socket="abm-ui-$name"
tm() { tmux -L "$socket" -f /dev/null "$@"; }
trap 'tm kill-server >/dev/null 2>&1 || true; rm -rf "$TMUX_TMPDIR"' EXIT

rm -rf "$scratch"
mkdir -p "$scratch"
book=$scratch/book expected=$scratch/expected
# The command line as a script runs it: no terminal to ask on, and the
# user's state (remembered listings) kept in the scratch directory.
export XDG_STATE_HOME="$scratch/state"
cli() { "$abm" -C "$1" "${@:2}" </dev/null >/dev/null; }
# The start: sorted as Cy Dee, Ann Lee, Bob Ray, Team (which holds Ann Lee).
cli "$book" add "Cy Dee" cy@example.org
cli "$book" add "Ann Lee" ann@example.org "team lead"
cli "$book" add "Bob Ray" bob@example.org
cli "$book" group new Team
cli "$book" group add Team "Ann Lee"
cp -r "$book" "$expected"

fail() {
  echo "FAIL ($name): $*" >&2
  echo "--- the screen:" >&2
  tm capture-pane -p >&2 || true
  exit 1
}

screen() { tm capture-pane -p "$@"; }

# Waits until the screen shows `text` (or, with gone, no longer does); a few
# seconds at most.
wait_screen() {
  local how=$1 text=$2
  for _ in $(seq 50); do
    if screen | grep -qF -- "$text"; then
      [ "$how" = see ] && return 0
    else
      [ "$how" = gone ] && return 0
    fi
    sleep 0.1
  done
  fail "the screen does not $([ "$how" = see ] && echo show || echo lose) \"$text\""
}

# The screen's program runs under $launcher: a UTF-8 locale, or (latin1) a
# Latin-1 one behind luit, which converts between it and tmux's UTF-8.
launcher="env LC_ALL=C.UTF-8 TERM=screen"
start() {
  local width=$1 height=$2
  shift 2
  tm new-session -d -x "$width" -y "$height" \
    "$launcher $(printf '%q ' "$abm" -C "$book" ui "$@") \
       >$(printf '%q' "$scratch/out") 2>$(printf '%q' "$scratch/err"); \
     echo \$? >$(printf '%q' "$scratch/status"); sleep 60"
  wait_screen see "${first_seen:-Bob Ray}"
}

# Steps: "key NAME..." (tmux key names), "type TEXT", "see TEXT", "gone TEXT",
# "run ARGS..." (the command line on the book, as another program).
steps() {
  local step
  for step in "$@"; do
    case $step in
      key\ *) tm send-keys ${step#key }; sleep 0.1 ;;
      type\ *) tm send-keys -l -- "${step#type }"; sleep 0.1 ;;
      see\ *) wait_screen see "${step#see }" ;;
      gone\ *) wait_screen gone "${step#gone }" ;;
      run\ *) eval "timeout 5 \"\$abm\" -C \"\$book\" ${step#run }" </dev/null >/dev/null \
        || fail "another program could not change the book: ${step#run }" ;;
      *) fail "unknown step \"$step\"" ;;
    esac
  done
}

same_book() {
  local file
  for file in ADDRBOOK.DAT ADDRBOOK.EDITS; do
    if [ -e "$expected/$file" ] || [ -e "$book/$file" ]; then
      cmp "$expected/$file" "$book/$file" \
        || fail "$file differs from the command line's: $("$abm" -C "$book" list --all)"
    fi
  done
}

case $name in
  search)  # narrows on every key; Esc brings the book back; ? lists the keys
    start 100 20
    steps "key /" "type a" "see 4 shown" "type n" "see 1 shown" "gone Bob Ray" "see Ann Lee" \
      "key Escape" "see Bob Ray" "key ?" "see Keys of abm ui" "key x" "gone Keys of abm ui"
    ;;
  add)
    start 100 20
    steps "key a" "type Eve Fox" "key Tab" "type eve@example.org" "key Tab" "type new" \
      "key Enter" 'see added "Eve Fox"' "see eve@example.org"
    cli "$expected" add "Eve Fox" eve@example.org new
    ;;
  refusals)  # shown while typing; Esc leaves the book as it was
    start 100 20
    steps "key a" "type Łukasz" "see is not a character of Windows-1252" \
      "key C-u" "type Anna Maria Theresa of Lee" "see the name is over 24 characters" \
      "key C-u" "type Anna" "see the address is empty" "key Escape" "see nothing changed"
    ;;
  show)  # the entry page names the groups the person is in
    start 100 20
    steps "key j Enter" "see Address:   ann@example.org" "see Groups:    Team" "key x" \
      "key j Enter" "see bob@example.org" "gone Groups:"
    ;;
  edit)
    start 100 20
    steps "key j j e" "key Tab C-u" "type bob@example.net" "key Enter" 'see edited "Bob Ray"' \
      "see bob@example.net"
    cli "$expected" edit "Bob Ray" --address bob@example.net
    ;;
  delete)  # asks, naming the entry; n keeps it
    start 100 20
    steps "key j j d" 'see Delete "Bob Ray" <bob@example.org>? (y/n)' "key n" "see nothing deleted" \
      "key d" 'see Delete "Bob Ray"' "key y" 'see deleted "Bob Ray"' "gone bob@example.org"
    cli "$expected" delete "Bob Ray"
    ;;
  failed-save)  # the reason shows, and the screen keeps the book as it is
    start 100 20
    mkdir "$book/ADDRBOOK.TMP"
    steps "key a" "type Eve Fox" "key Tab" "type eve@example.org" "key Enter" \
      'see cannot add "Eve Fox": the book in' "see ADDRBOOK.TMP" "gone eve@example.org" \
      "see Bob Ray"
    rmdir "$book/ADDRBOOK.TMP"
    ;;
  group-new)
    start 100 20
    steps "key g" "type Friends" "key Enter" 'see added group "Friends"'
    cli "$expected" group new Friends
    ;;
  group-rename)
    start 100 20
    steps "key End e C-u" "type Crew" "key Enter" 'see edited group "Team"' "see Crew"
    cli "$expected" edit Team --name Crew
    ;;
  members-add)  # several picked at once
    start 100 20
    steps "key End m" 'see group "Team": 1 member' "key a" "see pick members" \
      "key Space j Space" "see 2 marked" "key Enter" 'see added 2 members to "Team"' \
      'see group "Team": 3 members'
    cli "$expected" group add Team "Cy Dee" "Bob Ray"
    ;;
  members-remove)
    start 100 20
    steps "key End m" 'see group "Team": 1 member' "key d" \
      'see Remove "Ann Lee" <ann@example.org> from the group "Team"? (y/n)' "key y" \
      'see removed "Ann Lee" from "Team"' "see (no members)"
    cli "$expected" group remove Team "Ann Lee"
    ;;
  resize)  # a narrow screen cuts the address; widened, it is laid out again; scrolled
    start 40 20
    steps "gone ann@example.org"
    tm resize-window -x 100 -y 8
    steps "see ann@example.org  team lead"
    [ "$(screen | tail -n 1 | cut -c1-7)" = " ? help" ] || fail "the keys are not on the last line"
    # Three rows of list now: End scrolls the first entry out of sight.
    tm resize-window -x 100 -y 7
    steps "key End" "see Team" "gone Cy Dee" "key Home" "see Cy Dee" "gone Team"
    ;;
  live)  # another program's change shows without a key; the cursor stays on Bob
    start 100 20
    steps "key j j" "run add 'Al Aab' al@example.org" "see Al Aab"
    screen -e | grep -F "Bob Ray" | grep -qE $'\e\\[(0;)?7m' || fail "the cursor left Bob Ray"
    # A form half typed holds no lock: the other program's change goes through.
    steps "key a" "type Ze" "run add 'Di Eck' di@example.org" "see 6 entries" "key Escape" \
      "see Di Eck"
    cli "$expected" add "Al Aab" al@example.org
    cli "$expected" add "Di Eck" di@example.org
    ;;
  select)  # the marked entries, groups flattened to any depth, on standard output alone
    for dir in "$book" "$expected"; do
      cli "$dir" group new Outer
      cli "$dir" group add Outer Team "Cy Dee"
    done
    start 100 20 --select
    steps "key j j Space Space" "see 2 marked" "key Enter"
    for _ in $(seq 50); do [ -s "$scratch/status" ] && break; sleep 0.1; done
    [ "$(cat "$scratch/status")" = 0 ] || fail "status $(cat "$scratch/status")"
    # Book order: Outer (Team's Ann Lee, then Cy Dee) sorts before Bob Ray.
    printf '%s <%s>\n' "Ann Lee" ann@example.org "Cy Dee" cy@example.org "Bob Ray" bob@example.org \
      | cmp - "$scratch/out" || fail "printed: $(cat "$scratch/out")"
    ;;
  select-unflattened)  # a group the library refuses to flatten still prints its persons
    # Top reaches 255 persons through four levels of eight groups, each
    # naming every group below it: past the library's cap once flattened.
    {
      echo "["
      for p in $(seq 255); do printf '{"kind":"person","name":"P%03d","address":"p%d@x"},\n' "$p" "$p"; done
      members=$(for p in $(seq 255); do printf '"P%03d",' "$p"; done)
      for level in E D C B; do
        for g in $(seq 8); do
          printf '{"kind":"group","name":"%s%d","members":[%s]},\n' "$level" "$g" "${members%,}"
        done
        members=$(for g in $(seq 8); do printf '"%s%d",' "$level" "$g"; done)
      done
      printf '{"kind":"group","name":"Top","members":[%s]}\n]\n' "${members%,}"
    } >"$scratch/chain.json"
    for dir in "$book" "$expected"; do cli "$dir" import "$scratch/chain.json"; done
    first_seen=B1 start 100 20 --select
    steps "key End" "key Space" "see 1 marked" "key Enter"
    for _ in $(seq 50); do [ -s "$scratch/status" ] && break; sleep 0.1; done
    [ "$(cat "$scratch/status")" = 0 ] || fail "status $(cat "$scratch/status"): $(cat "$scratch/err")"
    { for p in $(seq 255); do printf 'P%03d <p%d@x>\n' "$p" "$p"; done; } | sort >"$scratch/persons"
    sort "$scratch/out" | cmp - "$scratch/persons" || fail "printed $(wc -l <"$scratch/out") lines"
    ;;
  no-terminal)  # without a terminal to read keys from it ends at once, saying why
    status=0
    TERM=screen timeout 10 setsid "$abm" -C "$book" ui </dev/null >"$scratch/out" 2>"$scratch/err" \
      || status=$?
    [ "$status" = 1 ] || fail "status $status"
    grep -qF "needs a terminal" "$scratch/err" || fail "said: $(head -c 300 "$scratch/err")"
    ;;
  colours)  # on a colour terminal, and none under NO_COLOR
    start 100 20
    screen -e | head -n 1 | grep -qF $'\e[44m' || fail "no colours on a colour terminal"
    # A server of its own again: the first one may still be on its way out.
    tm kill-server
    socket+="-no-color"
    launcher="env LC_ALL=C.UTF-8 TERM=screen NO_COLOR=1"
    start 100 20
    ! screen -e | grep -qE $'\e\\[(3|4)[0-7]m' || fail "colours under NO_COLOR"
    screen -e | grep -qE $'\e\\[(0;)?7m' || fail "no cursor under NO_COLOR"
    ;;
  c-locale)  # the C locale's ASCII: letters beyond it as the ASCII letter nearest them
    launcher="env LC_ALL=C TERM=screen"
    cli "$book" add "Bjørn Ærø" bj@example.no "Ødegård"
    cli "$expected" add "Bjørn Ærø" bj@example.no "Ødegård"
    start 100 20
    steps "see Bjorn Aro  bj@example.no" "see Odegard" "key /" "type bjorn" "see 1 shown" \
      "gone Bob Ray" "key Escape" "see Bob Ray"
    ;;
  latin1)  # shown, typed and searched in a Latin-1 locale
    command -v luit >/dev/null || { echo "luit (x11-utils) is not installed: skipped"; exit 77; }
    mkdir -p "$scratch/locale"
    localedef -i en_US -f ISO-8859-1 "$scratch/locale/en_US.ISO-8859-1" >/dev/null 2>&1 \
      || { echo "no Latin-1 locale can be made (locales): skipped"; exit 77; }
    launcher="env LOCPATH=$scratch/locale LC_ALL=en_US.ISO-8859-1 TERM=screen"
    launcher+=" luit -encoding ISO-8859-1 --"
    cli "$book" add "Jürgen Müller" jm@example.de Café
    cli "$expected" add "Jürgen Müller" jm@example.de Café
    start 100 20
    # The search folds accents: "mull" finds Müller.
    steps "see Jürgen Müller  jm@example.de" "key /" "type mull" "see 1 shown" "key Escape" \
      "key a" "type Zoë Ünal" "key Tab" "type zu@example.org" "key Enter" 'see added "Zoë Ünal"'
    cli "$expected" add "Zoë Ünal" zu@example.org
    ;;
  books)  # every configured book on one screen; a change goes to its entry's book
    mkdir -p "$scratch/config/abm"
    printf '%s\n' "[home]" "directory = $book" "[work]" "directory = $scratch/work" \
      "[shared]" "directory = $scratch/shared" "read-only = yes" \
      "[club]" "directory = $scratch/club" >"$scratch/config/abm/config"
    cli "$scratch/work" add "Di Vo" di@example.org
    cli "$scratch/shared" add "Gus Ho" gus@example.org
    cp -r "$scratch/work" "$scratch/expected-work"
    launcher+=" HOME=$scratch XDG_CONFIG_HOME=$scratch/config"
    tm new-session -d -x 100 -y 20 "$launcher $(printf '%q ' "$abm" ui) 2>/dev/null; sleep 60"
    steps "see 3 books: home, work, shared" "see for want of their directories: club" \
      "see Bob Ray" "see Di Vo" "see shared  person  Gus Ho" \
      "key /" "type gus" "see 1 shown" "key Enter" "key d" 'see Delete "Gus Ho"' "key y" \
      'see the book "shared" is read-only' \
      "key Escape" "key /" "type di" "see 1 shown" "key Enter" "key e" "key Tab C-u" \
      "type di@example.net" "key Enter" 'see edited "Di Vo"' "see di@example.net" \
      "key Escape" "key a" "type Eve Fox" "key Tab" "type eve@example.org" "key Enter" \
      'see added "Eve Fox"' "see home    person  Eve Fox"
    cli "$expected" add "Eve Fox" eve@example.org
    cli "$scratch/expected-work" edit "Di Vo" --address di@example.net
    expected=$scratch/expected-work book=$scratch/work same_book
    [ "$("$abm" -C "$scratch/shared" list)" = "$(printf '#  Kind    Name    Address          Comment\n1  person  Gus Ho  gus@example.org')" ] \
      || fail "the read-only book changed"
    [ ! -e "$scratch/club" ] || fail "the missing book's directory was made"
    ;;
  *)
    fail "no case named $name"
    ;;
esac
same_book
echo "ok: $name"
