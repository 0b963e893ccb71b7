# Loaded into a gdb that runs pelvarin: the command "pelvarin-values" prints
# every published variable and the inferior's pid, one "RESULT name value"
# line each. The program's names: pelvarin_gdb.
import gdb

import pelvarin_gdb as pelvarin


class PelvarinValues(gdb.Command):
    def __init__(self):
        super().__init__("pelvarin-values", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        print("RESULT inferior_pid %d" % gdb.selected_inferior().pid, flush=True)
        values = pelvarin.values()
        for name in pelvarin.VARIABLES:
            print("RESULT %s %d" % (name, values[name]), flush=True)


PelvarinValues()
