# Runs inside gdb, connected to a pelvarin (through gdbserver). Single-steps
# each thread alone (the others held) and unwinds it at every instruction it
# stops at; prints each stop as one line of pelvarin-check's JSON: that
# thread's frames and the published variables, read in one piece.
#
# PELVARIN_STEPS: "main:N,first:N,second:N", the instructions to step in the
# main thread and in each worker. The program's names: pelvarin_gdb (in
# tests/observers, on Python's path as the test sets it).
import json
import os

import gdb

import pelvarin_gdb as pelvarin

STEPS = dict((kind, int(n)) for kind, n in
             (item.split(":") for item in os.environ["PELVARIN_STEPS"].split(",")))

pelvarin.quiet()
# A step runs the stepped thread only.
gdb.execute("set scheduler-locking step")

threads = sorted(gdb.selected_inferior().threads(), key=lambda t: t.ptid[1])
for thread in threads:
    thread.switch()
    stack = pelvarin.frames()
    for i in range(STEPS.get(pelvarin.kind(stack), 0)):
        if i:
            gdb.execute("stepi", to_string=True)
            stack = pelvarin.frames()
        print(json.dumps({"threads": [{"tid": thread.ptid[1], "frames": stack}], "values": pelvarin.values()}),
              flush=True)
