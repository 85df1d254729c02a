#!/usr/bin/env bash
# The bash completion written from the option table, as bash runs it: each program registered,
# each form's options, each option's values, frame and gain files (*.raw) and folders.
#   completion_test.sh COMPLETION_FILE
set -u
# shellcheck source=/dev/null
source "$1" || { echo "cannot source $1"; exit 1; }
failed=0

for program in zel2rgb zelflat zeldark; do
  complete -p "$program" 2>/dev/null | grep -q -- '-F _zel_complete' ||
    { echo "FAIL: no completion for $program"; failed=1; }
done

# offers EXPECTED WORD...: what completing the last word offers, sorted, each followed by a space.
offers() {
  local expected=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _zel_complete "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  local got
  got=$( ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ')
  if [[ $got != "$expected" ]]; then
    echo "FAIL: ${COMP_WORDS[*]}|: offered '$got', expected '$expected'"
    failed=1
  fi
}

cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
touch a.raw b.raw c.png notes.txt
mkdir pics

offers '--batch ' zel2rgb --ba
offers '--batch --help --version --watch -h ' zel2rgb -
offers 'a.raw b.raw pics ' zel2rgb ''
# The single run reads its first argument alone.
offers '' zel2rgb a.raw ''
offers '--jobs ' zel2rgb --batch --j
offers '--update ' zel2rgb --batch a.raw --u
offers '' zel2rgb --watch pics --u
offers '--match ' zel2rgb --watch pics --m
offers '-0 ' zel2rgb --batch -0
offers 'fast fastest ' zel2rgb --batch --compression f
offers '16 8 ' zel2rgb --watch pics --depth ''
offers 'a.raw b.raw pics ' zel2rgb --batch --flat ''
offers 'a.raw b.raw pics ' zel2rgb --batch -q ''
offers 'pics ' zel2rgb --batch -o ''
# "--out=p" as bash splits it where '=' breaks words.
offers 'pics ' zel2rgb --batch --out = p
offers 'pics ' zel2rgb --watch ''
offers '' zel2rgb --batch -j ''
offers '--balance ' zelflat --b
offers 'c.png pics ' zelflat --preview ''
offers 'a.raw b.raw pics ' zelflat --dark ''
offers '--replace ' zeldark --r
offers '' zeldark --b
offers 'a.raw b.raw pics ' zeldark m.raw ''

exit $failed
