#!/bin/sh
# Runs a Windows program under wine for CMake (CMAKE_CROSSCOMPILING_EMULATOR):
#   wine-run.sh PREFIX ARCH PROGRAM [ARGS...]
# in the build tree's own wine prefix (ARCH win64 or win32, used when it is first made), with no
# debug channels and no prompts to install Mono or Gecko.
#
# On a loaded machine wine now and then fails to create the process at all: its loader falls back
# to start.exe, which prints "ShellExecuteEx failed: Internal error." and ends with status 1
# before the program has run a line. That one failure is retried (a program never prints it);
# every other outcome, the program's own status included, is passed on as it is.
WINEPREFIX=$1
WINEARCH=$2
shift 2
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES

err=$(mktemp) || exit 1
trap 'rm -f "$err"' EXIT
# An asynchronous command's standard input would be /dev/null: hand it ours through fd 3.
exec 3<&0
attempt=1
while :; do
  wine "$@" <&3 3<&- 2>"$err" &
  pid=$!
  # A timeout's signal to this script reaches the program, which would otherwise outlive it and
  # hold its caller's pipes.
  trap 'kill -TERM "$pid" 2>/dev/null' TERM INT HUP
  wait "$pid"
  status=$?
  # wait returns early when a trapped signal arrives; the program is ending by then.
  while kill -0 "$pid" 2>/dev/null; do wait "$pid"; status=$?; done
  trap - TERM INT HUP
  cat "$err" >&2
  if [ "$attempt" -lt 4 ] && [ "$status" -eq 1 ] && grep -q '^ShellExecuteEx failed' "$err"; then
    attempt=$((attempt + 1))
    sleep 1
    continue
  fi
  exit "$status"
done
