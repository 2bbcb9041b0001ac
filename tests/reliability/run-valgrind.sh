#!/usr/bin/env bash
# Runs the given GoogleTest programs under valgrind and fails on any memory
# error or any definitely or possibly lost block.  Each program runs whole
# in one process; when that is not clean, its cases are rerun one process
# each (as CTest runs them) and only failures there count.  Cases whose name
# says they leave blocks behind (LeftBehind, LeavesBlocks: blocks released
# after the process's last ABMTerminate stay allocated by design) run alone,
# still checked for memory errors, with their leaks not counted.
#   run-valgrind.sh PROGRAM...
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }
log_dir="$(mktemp -d "${TMPDIR:-/tmp}/abm-valgrind.XXXXXX")"
trap 'rm -rf "$log_dir"' EXIT
export ABM_CRASH_KILLS="${ABM_CRASH_KILLS:-40}"
export ABM_CRASH_SAMPLE="${ABM_CRASH_SAMPLE:-20}"
marked='*LeftBehind*:*LeavesBlocks*'

# valgrind_run LEAK_KINDS LOG PROGRAM ARGS...
valgrind_run() {
  local leaks="$1" log="$2"
  shift 2
  valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds="$leaks" \
    --show-leak-kinds=definite,possible "$@" >"$log" 2>&1
}

run_case() {
  local program="$1" name="$2" leaks="$3" log_dir="$4"
  local log="$log_dir/$(basename "$program").${name//\//_}.log"
  if valgrind_run "$leaks" "$log" "$program" --gtest_filter="$name"; then
    rm -f "$log"
  else
    echo "FAILED under valgrind: $(basename "$program") $name"
    cat "$log"
    return 1
  fi
}
export -f valgrind_run run_case

list_cases() {  # PROGRAM FILTER -> "program<TAB>case<TAB>leaks" lines
  "$1" --gtest_list_tests --gtest_filter="$2" | awk -v program="$1" -v leaks="$3" '
    /^[^ ]/ { suite = $1; next }
    /^  / { print program "\t" suite $1 "\t" leaks }'
}

# run_whole PROGRAM: on failure, lists its cases for the one-by-one pass.
run_whole() {
  local program="$1" log_dir="$2" marked="$3"
  local base="$log_dir/$(basename "$program")"
  list_cases "$program" "$marked" none >"$base.cases"
  if ! valgrind_run definite,possible "$base.whole.log" "$program" --gtest_filter="-$marked"; then
    echo "$(basename "$program") is not clean run whole; rerunning its cases one by one"
    list_cases "$program" "-$marked" definite,possible >>"$base.cases"
  fi
}
export -f list_cases run_whole

printf '%s\n' "$@" | xargs -d '\n' -n 1 -P "$(nproc)" bash -c 'run_whole "$0" '"'$log_dir' '$marked'"
cases="$log_dir/all.cases"
cat "$log_dir"/*.cases >"$cases"

status=0
if [ -s "$cases" ]; then
  tr '\t' '\n' <"$cases" | xargs -d '\n' -n 3 -P "$(nproc)" \
    bash -c 'run_case "$0" "$1" "$2" '"'$log_dir'"
  status=$?
fi
[ $status -eq 0 ] && echo "valgrind: $# programs clean ($(wc -l <"$cases") cases run alone)"
exit $status
