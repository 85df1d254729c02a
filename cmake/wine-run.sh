#!/bin/sh
# Runs a Windows program under wine for CMake (CMAKE_CROSSCOMPILING_EMULATOR):
#   wine-run.sh PREFIX ARCH PROGRAM [ARGS...]
# in the build tree's own wine prefix (ARCH win64 or win32, used when it is first made), with no
# debug channels and no prompts to install Mono or Gecko.
#
# On a loaded machine wine now and then fails to create the process at all: its loader falls back
# to start.exe, which prints "Application could not be started, ..." and "ShellExecuteEx failed:
# Internal error." on standard output and ends with status 1 before the program has run a line.
# That one failure is retried (a program never prints it), with the failed attempt's output kept
# from the caller, whose standard output is the program's alone; every other outcome, the
# program's own status included, is passed on as it is. Both streams are held until the program
# ends, so that a retried attempt leaves nothing behind.
WINEPREFIX=$1
WINEARCH=$2
shift 2
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES

attempts=6
out=$(mktemp) || exit 1
err=$(mktemp) || { rm -f "$out"; exit 1; }
trap 'rm -f "$out" "$err"' EXIT
# An asynchronous command's standard input would be /dev/null: hand it ours through fd 3.
exec 3<&0
attempt=1
while :; do
  wine "$@" <&3 3<&- >"$out" 2>"$err" &
  pid=$!
  # A timeout's signal to this script reaches the program, which would otherwise outlive it and
  # hold its caller's pipes.
  trap 'kill -TERM "$pid" 2>/dev/null' TERM INT HUP
  wait "$pid"
  status=$?
  # wait returns early when a trapped signal arrives; the program is ending by then.
  while kill -0 "$pid" 2>/dev/null; do wait "$pid"; status=$?; done
  trap - TERM INT HUP
  if [ "$attempt" -lt "$attempts" ] && [ "$status" -eq 1 ] &&
     grep -q '^ShellExecuteEx failed' "$out" "$err"; then
    echo "wine-run.sh: wine could not start $1 (attempt $attempt of $attempts); trying again" >&2
    sleep "$attempt"
    attempt=$((attempt + 1))
    continue
  fi
  cat "$out"
  cat "$err" >&2
  exit "$status"
done
