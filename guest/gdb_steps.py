# Runs inside gdb, connected to a pelvarin (through gdbserver). Single-steps
# each thread alone (the others held) and unwinds it at every instruction it
# stops at; prints each stop as one line of pelvarin-check's JSON: that
# thread's frames and the published variables, read in one piece.
#
# PELVARIN_STEPS: "main:N,first:N,second:N", the instructions to step in the
# main thread and in each worker; PELVARIN_VARIABLES: the published
# variables, comma-separated.
import json
import os

import gdb

STEPS = dict((kind, int(n)) for kind, n in
             (item.split(":") for item in os.environ["PELVARIN_STEPS"].split(",")))
NAMES = os.environ["PELVARIN_VARIABLES"].split(",")
HANDLES = ("tester_thread_one", "tester_thread_two")
# Which thread is which: the outermost of its frames that is the program's.
KINDS = {"main": "main", "foo": "first", "foo_two": "second"}

gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set source open off")
# A step runs the stepped thread only.
gdb.execute("set scheduler-locking step")

ADDRESS = dict((n, int(gdb.parse_and_eval("(unsigned long) &%s" % n))) for n in NAMES)
SIZE = dict((n, int(gdb.parse_and_eval("sizeof(%s)" % n))) for n in NAMES)
LOW = min(ADDRESS.values())
HIGH = max(ADDRESS[n] + SIZE[n] for n in NAMES)


def values():
    span = bytes(gdb.selected_inferior().read_memory(LOW, HIGH - LOW))
    result = {}
    for n in NAMES:
        word = span[ADDRESS[n] - LOW:ADDRESS[n] - LOW + SIZE[n]]
        result[n] = int.from_bytes(word, "little", signed=n not in HANDLES)
    return result


def frames():
    result = []
    frame = gdb.newest_frame()
    while frame is not None and len(result) < 256:
        result.append({"function": frame.name(), "pc": int(frame.pc())})
        try:
            frame = frame.older()
        except gdb.error:
            break
    return result


def kind(stack):
    outer = [f["function"] for f in stack if f["function"] in KINDS]
    return KINDS[outer[-1]] if outer else None


threads = sorted(gdb.selected_inferior().threads(), key=lambda t: t.ptid[1])
for thread in threads:
    thread.switch()
    stack = frames()
    for i in range(STEPS.get(kind(stack), 0)):
        if i:
            gdb.execute("stepi", to_string=True)
            stack = frames()
        print(json.dumps({"threads": [{"tid": thread.ptid[1], "frames": stack}], "values": values()}),
              flush=True)
