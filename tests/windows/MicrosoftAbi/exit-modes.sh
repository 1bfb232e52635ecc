#!/bin/sh
# A host that calls ExitProcess without ending its task: for each state the
# task can be in, ExitHost.exe must end with its own exit code (40 + the
# state's index) well within the time limit, and the report it leaves must
# still read back with the test file's detection in it.
#
# Usage: exit-modes.sh EXIT-HOST TOOL WORK WINE-RUN PREFIX [DLL-FOLDER...]
set -u
if [ $# -lt 5 ]; then
  echo "usage: $0 EXIT-HOST TOOL WORK WINE-RUN PREFIX [DLL-FOLDER...]" >&2
  exit 2
fi
host=$1
tool=$2
work=$3
shift 3
# What remains runs a Windows program: WINE-RUN PREFIX [DLL-FOLDER...]
limit=60

failures=0
index=0
for mode in running finished stopped paused question; do
  expected=$((40 + index))
  index=$((index + 1))
  dir="$work/$mode"
  rm -rf "$dir" && mkdir -p "$dir" || exit 2
  start=$(date +%s)
  (cd "$dir" && timeout -k 5 $limit "$@" -- "$host" "$mode") >"$dir/host.log" 2>&1 </dev/null
  status=$?
  seconds=$(($(date +%s) - start))
  if [ $status -eq 124 ] || [ $status -eq 137 ]; then
    echo "FAILED: $mode: the process had not ended after $limit s"
    failures=$((failures + 1))
    continue
  fi
  if [ $status -ne $expected ]; then
    echo "FAILED: $mode: exit code $status, expected $expected"
    sed 's/^/  /' "$dir/host.log"
    failures=$((failures + 1))
    continue
  fi
  (cd "$dir" && "$@" -- "$tool" report report.jrn) >"$dir/report.txt" 2>&1 </dev/null
  report_status=$?
  if [ $report_status -ne 0 ] || ! grep -q "EICAR" "$dir/report.txt"; then
    echo "FAILED: $mode: the report does not read back with the detection (status $report_status)"
    sed 's/^/  /' "$dir/report.txt"
    failures=$((failures + 1))
    continue
  fi
  echo "ok: $mode: exit code $status after $seconds s; the report reads back with the detection"
done
[ $failures -eq 0 ]
