#!/bin/sh
# Runs a Windows program under Wine for CTest and for build-time test discovery.
#
# Usage: wine-run.sh PREFIX [DLL-FOLDER...] -- PROGRAM [ARGUMENT...]
#
# PREFIX is the Wine prefix of the build (32-bit, created by wine-server.sh).
# The DLL folders (the mingw run-time libraries) are joined into WINEPATH here
# rather than in a CTest property, where CMake would split the value at its ";".
# The Wine server is not started here: wine-server.sh does that once for the
# whole suite, so that no helper process inherits a test's output pipes.
set -u
if [ $# -lt 3 ]; then
  echo "usage: $0 PREFIX [DLL-FOLDER...] -- PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
prefix=$1
shift
dll_path=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  dll_path="${dll_path:+$dll_path;}$1"
  shift
done
if [ $# -lt 2 ]; then
  echo "$0: no program after --" >&2
  exit 2
fi
shift

WINEPREFIX=$prefix
WINEARCH=win32
WINEDEBUG=${WINEDEBUG:--all}
# Neither .NET nor the HTML engine is needed; without these Wine offers to
# install them on a new prefix.
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
WINEPATH="$dll_path${WINEPATH:+;$WINEPATH}"
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES WINEPATH

wine "$@"
rc=$?
if [ $rc -eq 53 ]; then
  # Under WINEDEBUG=-all a DLL that cannot be found ends the process silently
  # with this code.
  echo "$0: $1 exited with 53: a DLL it needs was probably not found (WINEPATH=$WINEPATH)" >&2
fi
exit $rc
