#!/bin/sh
# Checks the Microsoft names at the seam with the host's libraries:
#
#   1. every name QVOnDem.dll imports from RGClientDll.dll and jrn.dll is a name
#      that clang, for the Microsoft C++ ABI, gives the members the component
#      uses (HostMembers.cpp with QV_COMPONENT_MEMBERS_ONLY, compiled against
#      host/), and it imports each of them;
#   2. the table cmake/HostMicrosoftNames.txt holds exactly the Microsoft names
#      clang gives every member of the two classes, and every GCC name that
#      GCC gives them, each line pairing the same member (same class, name and
#      parameters once both are demangled);
#   3. the stand-ins RGClientDll.dll and jrn.dll export every Microsoft name of
#      their lines.
#
# Usage: check-microsoft-names.sh SOURCE_ROOT BIN_DIR WORK_DIR MINGW_CXX MINGW_OBJDUMP
# Exit 0 when all hold, 1 when one does not, 77 (skipped) when clang or the
# LLVM tools are missing and CI is not set.
set -u
if [ $# -ne 5 ]; then
  echo "usage: $0 SOURCE_ROOT BIN_DIR WORK_DIR MINGW_CXX MINGW_OBJDUMP" >&2
  exit 2
fi
root=$1 bin=$2 work=$3 mingw_cxx=$4 objdump=$5
table="$root/cmake/HostMicrosoftNames.txt"
probe="$root/tests/windows/MicrosoftAbi/HostMembers.cpp"

tool() {
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then echo "$name"; return 0; fi
  done
  return 1
}
missing() {
  if [ -n "${CI:-}" ]; then echo "FAILED: $1 is needed (CI must run this check)" >&2; exit 1; fi
  echo "SKIPPED: $1 is not installed (scripts/test-win32 installs it)"
  exit 77
}
clang=$(tool clang-14 clang) || missing clang-14
nm=$(tool llvm-nm-14 llvm-nm) || missing llvm-nm-14
undname=$(tool llvm-undname-14 llvm-undname) || missing llvm-undname-14
cxxfilt=$(tool llvm-cxxfilt-14 llvm-cxxfilt) || missing llvm-cxxfilt-14

mkdir -p "$work" || exit 1
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The members of the two host classes that an object file uses, one per line:
# Microsoft names (through the import pointer or directly, as a table slot
# does) or GCC names (without i386's leading underscore).
microsoft_uses() {
  "$nm" -u "$1" | awk '{print $NF}' | sed 's/^__imp_//' | grep -E '(RGCTaskInstance|CJrnDB)@@' | sort -u
}
gcc_uses() {
  "$nm" -u "$1" | awk '{print $NF}' | sed 's/^__imp_//; s/^_//' | grep -E '^_ZN(15RGCTaskInstance|6CJrnDB)' | sort -u
}
compile_microsoft() {
  "$clang" --target=i686-pc-windows-msvc -std=c++17 -fno-exceptions -I"$root" $2 -c "$probe" -o "$1" ||
    { echo "FAILED: clang cannot compile $probe" >&2; exit 1; }
}

compile_microsoft "$work/component-members.obj" -DQV_COMPONENT_MEMBERS_ONLY
compile_microsoft "$work/all-members.obj" ""
"$mingw_cxx" -std=c++17 -I"$root" -c "$probe" -o "$work/all-members.o" ||
  { echo "FAILED: $mingw_cxx cannot compile $probe" >&2; exit 1; }
microsoft_uses "$work/component-members.obj" >"$work/component.clang"
microsoft_uses "$work/all-members.obj" >"$work/all.clang"
gcc_uses "$work/all-members.o" >"$work/all.gcc"
[ -s "$work/component.clang" ] || fail "clang gave no member names for the component's uses"

# Imports of a module from the named DLLs, as "DLL NAME" lines.
imports() {
  "$objdump" -p "$1" | awk -v want="$2" '
    /DLL Name:/ { dll = $3; next }
    /^\t[0-9a-f]+\t/ && index(" " want " ", " " dll " ") { print $3 }' | sort -u
}
exports() {
  "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort -u
}

# 1. The component's imports are exactly clang's names for its uses.
imports "$bin/QVOnDem.dll" "RGClientDll.dll jrn.dll" >"$work/component.imports"
[ -s "$work/component.imports" ] || fail "QVOnDem.dll imports nothing from RGClientDll.dll or jrn.dll"
if ! cmp -s "$work/component.imports" "$work/component.clang"; then
  fail "QVOnDem.dll's imports differ from clang's Microsoft names (< imported, > clang):"
  diff "$work/component.imports" "$work/component.clang" | grep '^[<>]' >&2
fi

# 2. The table against both compilers.
grep -E '^[A-Za-z_]' "$table" | awk '{print $1, $2, $3}' >"$work/table"
awk '{print $3}' "$work/table" | sort -u >"$work/table.ms"
awk '{print $2}' "$work/table" | sort -u >"$work/table.gcc"
if ! cmp -s "$work/table.ms" "$work/all.clang"; then
  fail "the table's Microsoft names differ from clang's for every member (< table, > clang):"
  diff "$work/table.ms" "$work/all.clang" | grep '^[<>]' >&2
fi
# GCC names the probe uses that the table lacks (the deleting destructor of
# slot 0 is GCC's alone and has no line).
comm -23 "$work/all.gcc" "$work/table.gcc" | grep -v '18DeletingDestructorEj$' >"$work/gcc.unlisted"
if [ -s "$work/gcc.unlisted" ]; then
  fail "GCC names of members that the table lacks: $(tr '\n' ' ' <"$work/gcc.unlisted")"
fi

# Class::member(parameters), spaces, "struct " and a lone "void" left out.
signature_of_gcc() { "$cxxfilt" "$1" | sed 's/ //g'; }
signature_of_ms() {
  "$undname" "$1" | sed -n '2p' | sed 's/^[^:]*: //; s/struct //g; s/class //g' |
    sed 's/.*__thiscall //; s/ //g; s/(void)$/()/'
}
while read -r module gcc ms; do
  gcc_sig=$(signature_of_gcc "$gcc")
  ms_sig=$(signature_of_ms "$ms")
  [ "$gcc_sig" = "$ms_sig" ] || fail "$module: $gcc ($gcc_sig) and $ms ($ms_sig) are not the same member"
done <"$work/table"

# 3. The stand-ins export the Microsoft names of their lines.
for module in RGClientDll jrn; do
  exports "$bin/$module.dll" >"$work/$module.exports"
  awk -v m="$module" '$1 == m {print $3}' "$work/table" | sort -u >"$work/$module.ms"
  absent=$(comm -23 "$work/$module.ms" "$work/$module.exports" | tr '\n' ' ')
  [ -z "$absent" ] || fail "$module.dll does not export: $absent"
done

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "QVOnDem.dll imports $(wc -l <"$work/component.imports") C++ members, all by the Microsoft names clang gives their declarations:"
sed 's/^/  /' "$work/component.imports"
echo "The table pairs $(wc -l <"$work/table") GCC names with the $(wc -l <"$work/table.ms") Microsoft names of every member; both stand-ins export theirs."
