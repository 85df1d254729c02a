#!/bin/sh
# Runs a Windows program under wine for CMake (CMAKE_CROSSCOMPILING_EMULATOR):
#   wine-run.sh PREFIX ARCH PROGRAM [ARGS...]
# in the build tree's own wine prefix (ARCH win64 or win32, used when it is first made), with no
# debug channels and no prompts to install Mono or Gecko.
WINEPREFIX=$1
WINEARCH=$2
shift 2
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
exec wine "$@"
