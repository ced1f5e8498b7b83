#!/usr/bin/env bash
# Runs a Windows program under Wine in the build tree's private prefix.
# The prefix is taken from WINEPREFIX when set, else from GX_WINEPREFIX, else
# from ./wineprefix of the current directory's build tree.
set -u
if [ -z "${WINEPREFIX:-}" ]; then
  if [ -n "${GX_WINEPREFIX:-}" ]; then
    WINEPREFIX="$GX_WINEPREFIX"
  else
    d="$PWD"
    while [ "$d" != "/" ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
    WINEPREFIX="$d/wineprefix"
  fi
fi
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all,err+module,err+seh}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winedbg.exe=d;mscoree=;mshtml=}"
exec wine "$@"
