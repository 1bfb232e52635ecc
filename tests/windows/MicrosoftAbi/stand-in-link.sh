#!/bin/sh
# Runs StandInLinkHost.exe (linked against the stand-ins' import libraries for
# Microsoft's linker) and reads the report it wrote back with qvondem-host: one
# record, the test file's detection.
#
# Usage: stand-in-link.sh HOST TOOL WORK WINE-RUN PREFIX [DLL-FOLDER...]
set -u
if [ $# -lt 5 ]; then
  echo "usage: $0 HOST TOOL WORK WINE-RUN PREFIX [DLL-FOLDER...]" >&2
  exit 2
fi
host=$1
tool=$2
work=$3
shift 3
rm -rf "$work" && mkdir -p "$work" || exit 2
cd "$work" || exit 2
"$@" -- "$host" report.jrn </dev/null || exit 1
"$@" -- "$tool" report report.jrn >report.txt 2>&1 </dev/null
status=$?
cat report.txt
if [ $status -ne 0 ]; then
  echo "FAILED: the report does not read back (status $status)"
  exit 1
fi
records=$(grep -c "EICAR-Test-File" report.txt)
if [ "$records" -ne 1 ]; then
  echo "FAILED: $records records with the detection, expected 1"
  exit 1
fi
echo "ok: the report written through jrn.lib reads back with its one record"
