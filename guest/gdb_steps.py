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


def step():
    """One stepi. gdbserver's software single step (ARM code, which has no
    hardware step) cannot step a pop of pc that returns to its own address
    (the recursion's return into the caller's same pop): the step stops
    where it began. Where one did, the pop is done here, as the processor
    does it (the registers from the stack, lowest first), and counted."""
    before = frames()
    gdb.execute("stepi", to_string=True)
    after = frames()
    if after != before:
        return after
    pc = int(gdb.parse_and_eval("$pc"))
    asm = gdb.selected_frame().architecture().disassemble(pc)[0]["asm"]
    words = asm.replace(",", " ").replace("{", " ").replace("}", " ").split()
    if not words or words[0] != "pop" or "pc" not in words[1:]:
        return after  # a jump to itself (the second worker's spin)
    sp = int(gdb.parse_and_eval("$sp"))
    for i, reg in enumerate(words[1:]):
        gdb.execute("set $%s = *(unsigned int *) %d" % (reg, sp + 4 * i))
    gdb.execute("set $sp = %d" % (sp + 4 * (len(words) - 1)))
    POPS_DONE[0] += 1
    return frames()


POPS_DONE = [0]
threads = sorted(gdb.selected_inferior().threads(), key=lambda t: t.ptid[1])
for thread in threads:
    thread.switch()
    stack = frames()
    for i in range(STEPS.get(kind(stack), 0)):
        if i:
            stack = step()
        print(json.dumps({"threads": [{"tid": thread.ptid[1], "frames": stack}], "values": values()}),
              flush=True)
print("pops done by the script: %d" % POPS_DONE[0], flush=True)
