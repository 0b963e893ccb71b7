#!/bin/sh
# Split DWARF, each object's .dwo written into the variant's folder as
# <source>.dwo and named so (DW_AT_dwo_name, relative to the compilation
# directory) by its skeleton unit. Run as the compiler launcher of the
# variant, around every compile of its sources:
#
#   split-dwarf.sh <compiler id> <folder> <compiler> <arg>...
#
# GCC names the .dwo after -dumpdir; clang 16 has no -dumpdir and names it
# by its own -split-dwarf-file, given per object (from the object's -o).
set -eu
id=$1 dir=$2
shift 2

# A prefix map in the flags (Debian's -ffile-prefix-map=BUILD=.) would make
# DW_AT_comp_dir relative, and no tool would find a .dwo from it: the
# compile folder is mapped to itself, by a map that wins (GCC takes the
# last map that matches, clang the first).
here="-fdebug-prefix-map=$PWD=$PWD"
case $id in
  GNU) exec "$@" -gsplit-dwarf -dumpdir "$dir/" "$here" ;;
  Clang)
    obj=
    prev=
    for arg in "$@"; do
      [ "$prev" = "-o" ] && obj=$arg
      prev=$arg
    done
    [ -n "$obj" ] || { echo "split-dwarf.sh: no -o in the compile" >&2; exit 1; }
    dwo="$dir/$(basename "$obj" .o).dwo"
    cc=$1
    shift
    exec "$cc" "$here" "$@" -gsplit-dwarf -Xclang -split-dwarf-file -Xclang "$dwo" -Xclang -split-dwarf-output -Xclang "$dwo" ;;
  *) echo "split-dwarf.sh: no recipe for compiler $id" >&2; exit 1 ;;
esac
