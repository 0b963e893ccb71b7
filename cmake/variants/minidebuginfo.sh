#!/bin/sh
# MiniDebugInfo as distributions make it (find-debuginfo's add_minidebug),
# run in the folder of a freshly linked pelvarin:
#
#   minidebuginfo.sh <objcopy> <nm> <readelf> <xz>
#
# The names of the defined functions of the full file that .dynsym does not
# already give go into the symbol table of an ELF file that holds nothing
# else; that file, compressed with xz, becomes .gnu_debugdata of the
# stripped executable. No DWARF, no separate file, no debug link. The tools
# are GNU binutils' whatever the compiler.
set -eu
objcopy=$1 nm=$2 readelf=$3 xz=$4

# A copy of everything that is not loaded, the symbol table included.
"$objcopy" --only-keep-debug pelvarin pelvarin.full

# The names .dynsym gives, and the functions of the full symbol table.
"$nm" -D --format=posix --defined-only pelvarin | awk '{ print $1 }' | sort > pelvarin.dynsyms
"$nm" --format=sysv --defined-only pelvarin.full | awk -F ' *[|] *' '$4 == "FUNC" { print $1 }' | sort > pelvarin.funcsyms
comm -13 pelvarin.dynsyms pelvarin.funcsyms > pelvarin.keep

# The section headers stay (the symbols refer to them, and after
# --only-keep-debug they hold no contents); every other non-allocated
# section goes, and -S takes the DWARF.
removed=$("$readelf" -W -S pelvarin.full 2>/dev/null | sed -n 's/^ *\[ *[0-9]*\] *//p' |
          awk 'index($1, ".debug_") != 1 && ($2 == "PROGBITS" || $2 == "NOTE" || $2 == "NOBITS") && index($7, "A") == 0 { printf "-R %s ", $1 }')
# shellcheck disable=SC2086 # one word per option
"$objcopy" -S -R .comment $removed --keep-symbols=pelvarin.keep pelvarin.full pelvarin.mini

"$xz" -f pelvarin.mini
"$objcopy" --strip-all --add-section .gnu_debugdata=pelvarin.mini.xz pelvarin
rm -f pelvarin.full pelvarin.dynsyms pelvarin.funcsyms pelvarin.keep pelvarin.mini.xz
