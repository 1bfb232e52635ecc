#!/bin/sh
# Starts and stops the Wine server of a build's Wine prefix.
#
# Usage: wine-server.sh start PREFIX   kill any old server, start a persistent one,
#                                      create the prefix if new, boot it (CTest fixture)
#        wine-server.sh ensure PREFIX  start a server that ends by itself two minutes
#                                      after its last program, unless one runs (build)
#        wine-server.sh stop PREFIX    end the server and every program of the prefix
#
# Everything Wine prints here goes to /dev/null: the server and the helper services
# that the boot starts keep running after this script, and must not hold the
# output pipes of CTest or of the build open.
set -u
if [ $# -ne 2 ]; then
  echo "usage: $0 start|ensure|stop PREFIX" >&2
  exit 2
fi
action=$1
WINEPREFIX=$2
WINEARCH=win32
WINEDEBUG=-all
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES

if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1; then
  echo "$0: wine and wineserver are needed (Debian packages wine, wine32)" >&2
  exit 1
fi

boot() {
  mkdir -p "$(dirname "$WINEPREFIX")" || return 1
  if ! wine wineboot </dev/null >/dev/null 2>&1; then
    echo "$0: wineboot failed for $WINEPREFIX" >&2
    return 1
  fi
}

case $action in
  start)
    wineserver -k </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
    wineserver -p </dev/null >/dev/null 2>&1 || {
      echo "$0: cannot start wineserver for $WINEPREFIX" >&2
      exit 1
    }
    boot || exit 1
    ;;
  ensure)
    # Exits with 2 when a server already runs for the prefix; that one is used.
    wineserver -p120 </dev/null >/dev/null 2>&1
    boot || exit 1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
    exit 0
    ;;
  *)
    echo "$0: unknown action $action" >&2
    exit 2
    ;;
esac
