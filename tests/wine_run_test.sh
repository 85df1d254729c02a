#!/usr/bin/env bash
# The wrapper the Windows tests run under, with a stand-in wine that fails to start a program a
# given number of times as wine's start.exe does (its text on standard output, status 1), and a
# stand-in sleep that only counts: a failed start is retried and leaves nothing on standard
# output, the program's own streams and status pass through, a program's own status 1 is not
# retried, and a start that never succeeds ends with status 1 after the last attempt.
#   wine_run_test.sh WINE_RUN_SCRIPT
set -u
wrapper=$1
failed=0
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

cat >"$work/bin/wine" <<'FAKE'
#!/bin/sh
count=$(cat "$WORK/starts" 2>/dev/null || echo 0)
echo $((count + 1)) >"$WORK/starts"
if [ "$count" -lt "$FAILED_STARTS" ]; then
  echo "Application could not be started, or no application associated with the specified file."
  echo "ShellExecuteEx failed: Internal error."
  exit 1
fi
exec "$@"
FAKE
printf '#!/bin/sh\necho "$1" >>"$WORK/pauses"\n' >"$work/bin/sleep"
cat >"$work/program" <<'PROGRAM'
#!/bin/sh
read -r line
echo "out $line"
echo "err" >&2
exit "$1"
PROGRAM
chmod +x "$work/bin/wine" "$work/bin/sleep" "$work/program"

# run FAILED_STARTS STATUS: runs the program through the wrapper with "in" on its input.
run() {
  rm -f "$work/starts" "$work/pauses"
  echo in | WORK=$work FAILED_STARTS=$1 PATH="$work/bin:$PATH" \
    sh "$wrapper" "$work/prefix" win64 "$work/program" "$2" >"$work/stdout" 2>"$work/stderr"
  echo $? >"$work/status"
}
# expect WHAT WANTED GOT
expect() {
  if [[ $2 != "$3" ]]; then
    echo "FAIL: $1: '$3', expected '$2'"
    failed=1
  fi
}

run 2 3
expect "starts after two failures" 3 "$(cat "$work/starts")"
expect "standard output" "out in" "$(cat "$work/stdout")"
expect "status" 3 "$(cat "$work/status")"
expect "pauses" "1 2" "$(tr '\n' ' ' <"$work/pauses" | sed 's/ $//')"
expect "standard error" "2 retries, err" \
  "$(grep -c 'trying again' "$work/stderr") retries, $(tail -n 1 "$work/stderr")"

run 0 1
expect "starts of a program that fails itself" 1 "$(cat "$work/starts")"
expect "its status" 1 "$(cat "$work/status")"
expect "its output" "out in" "$(cat "$work/stdout")"

run 100 0
expect "starts that never succeed" 6 "$(cat "$work/starts")"
expect "their status" 1 "$(cat "$work/status")"
expect "their last output" "ShellExecuteEx failed: Internal error." "$(tail -n 1 "$work/stdout")"

[[ $failed -eq 0 ]] && echo "wine-run.sh: every case passed"
exit "$failed"
