# Runs inside gdb, attached to a running pelvarin. Takes snapshots of every
# thread's frames and of the published variables, each printed as one line
# "SNAPSHOT <json>". Between snapshots one thread, picked at random, is
# stepped a random number of instructions while the others run, so the
# snapshots land at varied instructions.
#
# PELVARIN_SNAPSHOTS: how many; PELVARIN_SEED: seed for the choices;
# PELVARIN_NAMES_ONLY=1: the program has names but no DWARF, so no frame
# variables are read. The program's names: pelvarin_gdb.
import json
import os
import random

import gdb

import pelvarin_gdb as pelvarin

count = int(os.environ.get("PELVARIN_SNAPSHOTS", "1"))
rng = random.Random(int(os.environ.get("PELVARIN_SEED", "1")))
names_only = os.environ.get("PELVARIN_NAMES_ONLY") == "1"


def frame_entry(frame):
    """The frame, with the locals its function keeps where DWARF has them."""
    entry = pelvarin.placed(frame)
    if not names_only:
        for local in pelvarin.LOCALS.get(frame.name(), []):
            entry[local] = int(frame.read_var(local))
    return entry


def snapshot():
    threads = []
    for thread in gdb.selected_inferior().threads():
        thread.switch()
        threads.append({"lwp": thread.ptid[1],
                        "handle": int.from_bytes(thread.handle(), "little"),
                        "frames": pelvarin.frames(frame_entry)})
    print("SNAPSHOT " + json.dumps({"threads": threads, "values": pelvarin.values()}), flush=True)


pelvarin.quiet()
# The separate debug file gdb found for the executable, wherever from (the
# debug link, a build-id folder, debuginfod).
for objfile in gdb.objfiles():
    if objfile.owner is not None and objfile.owner.filename == gdb.current_progspace().filename:
        print("DEBUGFILE " + objfile.filename, flush=True)
for i in range(count):
    snapshot()
    if i + 1 < count:
        threads = gdb.selected_inferior().threads()
        rng.choice(threads).switch()
        gdb.execute("stepi %d" % rng.randint(1, 1500), to_string=True)
