#!/bin/sh
# The debug file with both accelerator tables debuggers read first:
# .debug_names (DWARF 5's) and .gdb_index (gdb's own), each made by
# gdb-add-index.
#
#   index.sh <gdb-add-index> <gdb> <objcopy> <readelf> <debug file>
#
# gdb, objcopy and readelf are those that read the debug file's
# architecture (gdb-multiarch and the target's binutils for aarch64).
#
# gdb refuses to write an index from a file that already has one, so the
# second is made on a copy and moved over: .gdb_index holds its own names
# and refers to the compile units only by their offsets, which the first
# index leaves as they are (gdb-add-index -dwarf-5 appends its names to
# .debug_str).
set -eu
add_index=$1 objcopy=$3 debug=$5
GDB=$2 OBJCOPY=$3 READELF=$4
export GDB OBJCOPY READELF

# gdb-add-index runs readelf on the whole file, which complains of the
# program interpreter that a debug file has no contents for: only that
# complaint is left out.
add_index() {
  "$add_index" "$@" 2> "$debug.err" || { cat "$debug.err" >&2; exit 1; }
  grep -v 'Unable to find program interpreter name' "$debug.err" >&2 || true
  rm -f "$debug.err"
}

cp "$debug" "$debug.gdb"
add_index "$debug.gdb"
"$objcopy" --dump-section .gdb_index="$debug.gdb_index" "$debug.gdb"
add_index -dwarf-5 "$debug"
"$objcopy" --add-section .gdb_index="$debug.gdb_index" --set-section-flags .gdb_index=readonly "$debug"
rm -f "$debug.gdb" "$debug.gdb_index"
