# Loaded into a gdb that runs pelvarin: the command "pelvarin-values" prints
# every published variable and the inferior's pid, one "RESULT name value"
# line each.
import os

import gdb

# The published variables, as the test passes them (from the export list).
NAMES = os.environ["PELVARIN_VARIABLES"].split(",")


class PelvarinValues(gdb.Command):
    def __init__(self):
        super().__init__("pelvarin-values", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        print("RESULT inferior_pid %d" % gdb.selected_inferior().pid, flush=True)
        for name in NAMES:
            print("RESULT %s %d" % (name, int(gdb.parse_and_eval(name))), flush=True)


PelvarinValues()
