#!/bin/sh
# The debug file as distributions ship it (dh_dwz, find-debuginfo -m):
# rewritten by dwz into partial units that the compile units import, with
# what can be shared moved into a supplementary file that .gnu_debugaltlink
# names (by its file name and its build id).
#
#   dwz.sh <dwz> <debug file>
#
# dwz -m only moves what at least two files share, and a distribution's
# package has several; this build has one. The second file is a copy of the
# same debug file, made from the same sources by the same build: every
# type and declaration the two share goes into pelvarin.sup, and the copy
# is thrown away. The debug file keeps its build id; its debug link's CRC
# is taken after this.
set -eu
dwz=$1 debug=$2

cp "$debug" "$debug.twin"
"$dwz" -m pelvarin.sup -M pelvarin.sup "$debug" "$debug.twin"
rm -f "$debug.twin"
