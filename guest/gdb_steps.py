# Runs inside gdb, connected to a pelvarin (through gdbserver). Single-steps
# each thread alone (the others held) and unwinds it at every instruction it
# stops at; prints each stop as one line of pelvarin-check's JSON: that
# thread's frames and the published variables, read in one piece.
#
# PELVARIN_STEPS: "main:N,first:N,second:N", the instructions to step in the
# main thread and in each worker, at most. PELVARIN_COVER (may be empty):
# "KIND=PC,PC...;KIND=...", the pcs a thread of that kind is to stop at: it
# stops being stepped at the stop that leaves none of them unvisited, or at
# its N. After each thread, one line "stepped KIND COUNT of N", with
# ", covered" where that was the end. The program's names: pelvarin_gdb (in
# tests/observers, on Python's path as the test sets it).
import json
import os

import gdb

import pelvarin_gdb as pelvarin

STEPS = dict((kind, int(n)) for kind, n in
             (item.split(":") for item in os.environ["PELVARIN_STEPS"].split(",")))
COVER = dict((kind, set(int(pc, 16) for pc in pcs.split(","))) for kind, pcs in
             (item.split("=") for item in os.environ.get("PELVARIN_COVER", "").split(";") if item))

pelvarin.quiet()
# A step runs the stepped thread only.
gdb.execute("set scheduler-locking step")

POPS_DONE = [0]


def step():
    """One stepi. gdbserver's software single step (ARM code, which has no
    hardware step) cannot step a pop of pc that returns to its own address
    (the recursion's return into the caller's same pop): the step stops
    where it began. Where one did, the pop is done here, as the processor
    does it (the registers from the stack, lowest first), and counted."""
    before = pelvarin.frames()
    gdb.execute("stepi", to_string=True)
    after = pelvarin.frames()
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
    return pelvarin.frames()


threads = sorted(gdb.selected_inferior().threads(), key=lambda t: t.ptid[1])
for thread in threads:
    thread.switch()
    stack = pelvarin.frames()
    kind = pelvarin.kind(stack)
    bound = STEPS.get(kind, 0)
    unvisited = set(COVER[kind]) if kind in COVER else None
    count = 0
    while count < bound:
        if count:
            stack = step()
        print(json.dumps({"threads": [{"tid": thread.ptid[1], "frames": stack}], "values": pelvarin.values()}),
              flush=True)
        count += 1
        if unvisited is not None and stack:
            unvisited.discard(stack[0]["pc"])
            if not unvisited:
                break
    print("stepped %s %d of %d%s" % (kind, count, bound, ", covered" if unvisited == set() else ""), flush=True)
print("pops done by the script: %d" % POPS_DONE[0], flush=True)
