# bash completion for abm.  What may come where is abm's own answer, read
# from its command table and from the book: abm __complete CWORD WORD...
_abm() {
  local line
  COMPREPLY=()
  while IFS= read -r line; do
    COMPREPLY+=("$(printf '%q' "$line")")
  done < <("${COMP_WORDS[0]}" __complete "$COMP_CWORD" "${COMP_WORDS[@]}" 2>/dev/null)
}
complete -o bashdefault -o default -F _abm abm
