#!/bin/sh
# Installs the build into a fresh prefix, builds the example host from that
# prefix alone (no path into the source or build tree is given to it), and
# runs it: a clean folder must give 0, the anti-virus test file 1 with its
# detection printed.
#
# Usage: run-example.sh CMAKE BUILD-DIR EXAMPLE-SOURCE WORK-DIR [CXX-FLAGS [LINKER-FLAGS]]
set -u
cmake=$1 build=$2 example=$3 work=$4 cxxflags=${5:-} ldflags=${6:-}
fail() {
  echo "kit: FAILED: $*" >&2
  exit 1
}
rm -rf "$work" && mkdir -p "$work/tree/clean" "$work/tree/threat" || fail "cannot make $work"
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "install (log: $work/install.log)"
# Every installed header is under include/qvondem/: none under a path named
# after a stand-in or the tool.
stray=$(find "$prefix/include" -type f ! -path "$prefix/include/qvondem/*")
[ -z "$stray" ] || fail "headers outside include/qvondem: $stray"
[ -f "$prefix/include/qvondem/client/RGCHost.h" ] || fail "no include/qvondem/client/RGCHost.h"
# The example sees only the installed tree: copy its source out of the project.
cp -R "$example" "$work/source" || fail "cannot copy $example"
"$cmake" -S "$work/source" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror $cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  >"$work/configure.log" 2>&1 ||
  fail "configure the example (log: $work/configure.log)"
"$cmake" --build "$work/example" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "build the example"; }
host="$work/example/minimal-host"
[ -x "$host" ] || fail "no $host"

echo "clean" >"$work/tree/clean/readme.txt"
# The test file, from pieces, so that this script is not itself one.
printf '%s%s%s%s' 'X5O!P%@AP[4\PZX54' '(P^)7CC)7}$EICAR-' 'STANDARD-ANTIVIRUS-' 'TEST-FILE!$H+H*' \
  >"$work/tree/threat/eicar.com"

"$host" "$prefix/bin/libQVOnDem.so" "$work/tree/clean" >"$work/clean.out" 2>&1
status=$?
[ $status -eq 0 ] || { cat "$work/clean.out" >&2; fail "clean folder gave status $status"; }
grep -q "^scanned 1, infected 0, errors 0$" "$work/clean.out" || { cat "$work/clean.out" >&2; fail "clean summary"; }

"$host" "$prefix/bin/libQVOnDem.so" "$work/tree/threat" >"$work/threat.out" 2>&1
status=$?
[ $status -eq 1 ] || { cat "$work/threat.out" >&2; fail "test file gave status $status"; }
grep -q "^event 104 $work/tree/threat/eicar.com: EICAR-Test-File$" "$work/threat.out" ||
  { cat "$work/threat.out" >&2; fail "no detection line"; }
grep -q "^state 2$" "$work/threat.out" || { cat "$work/threat.out" >&2; fail "no TS_DONE"; }

# A folder that does not exist is an error of the scan: status 2, not "nothing found".
"$host" "$prefix/bin/libQVOnDem.so" "$work/tree/no-such-folder" >"$work/missing.out" 2>&1
status=$?
[ $status -eq 2 ] || { cat "$work/missing.out" >&2; fail "a missing folder gave status $status"; }
grep -q "errors 1$" "$work/missing.out" || { cat "$work/missing.out" >&2; fail "missing folder summary"; }

# libclamav with a database of the integrator's own, on several threads: a
# signature of the clean file's bytes finds it; a database that is missing
# fails the scan's start, the example prints why and exits 2.
sum=$(md5sum <"$work/tree/clean/readme.txt" | cut -d' ' -f1)
size=$(wc -c <"$work/tree/clean/readme.txt" | tr -d ' ')
echo "$sum:$size:Kit.Readme" >"$work/own.hdb"
"$host" --database "$work/own.hdb" --threads 3 "$prefix/bin/libQVOnDem.so" "$work/tree/clean" >"$work/own.out" 2>&1
status=$?
[ $status -eq 1 ] || { cat "$work/own.out" >&2; fail "the own database gave status $status"; }
grep -q "^event 104 $work/tree/clean/readme.txt: Kit.Readme.UNOFFICIAL$" "$work/own.out" ||
  { cat "$work/own.out" >&2; fail "no detection by the own database"; }
"$host" --database "$work/no-such.hdb" "$prefix/bin/libQVOnDem.so" "$work/tree/clean" >"$work/nodb.out" 2>&1
status=$?
[ $status -eq 2 ] || { cat "$work/nodb.out" >&2; fail "a missing database gave status $status"; }
# Why, from the installed framework header (qvondem/framework/ScanTaskFailure.h).
grep -q "^the scan could not start: cannot open the signature database $work/no-such.hdb: " "$work/nodb.out" ||
  { cat "$work/nodb.out" >&2; fail "no reason for the failed start"; }
# A scan that started gives no such line.
grep -q "could not start" "$work/own.out" "$work/clean.out" && fail "a reason for a scan that started"
"$host" --threads 300 "$prefix/bin/libQVOnDem.so" "$work/tree/clean" >/dev/null 2>&1
[ $? -eq 2 ] || fail "--threads 300 was not refused"

# A bad argument is refused.
"$host" >/dev/null 2>&1
[ $? -eq 2 ] || fail "no arguments did not give status 2"
echo "kit: the example host built from $prefix and scanned (0, 1)"
