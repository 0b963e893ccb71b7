#!/bin/sh
# Split DWARF packed: the .dwo files that -gsplit-dwarf wrote beside the
# executable
# packed into pelvarin.dwp, where debuggers look (the executable's name and
# .dwp), then moved out of the folder, so that the package is the only
# place a tool finds the units in.
#
#   dwp.sh <llvm-dwp> <executable>
#
# llvm-dwp, not binutils' dwp: that one (binutils 2.40) crashes on DWARF 5
# split units.
#
# The units are kept in a folder beside this one (<folder>.dwo), for a
# relink that recompiles some objects or none: the units of the objects
# not recompiled are put back where the skeletons name them before packing.
set -eu
dwp=$1 exe=$2
kept="../$(basename "$PWD").dwo"

mkdir -p "$kept"
for unit in "$kept"/*.dwo; do
  if [ -e "$unit" ] && [ ! -e "${unit##*/}" ]; then
    cp "$unit" .
  fi
done
# The units by name, not through the executable's skeletons, whose
# compilation folder a prefix map in the flags may have made relative.
"$dwp" -o "$exe.dwp" ./*.dwo
mv -f ./*.dwo "$kept"/
