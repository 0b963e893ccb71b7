# Runs inside gdb, attached to a running pelvarin. Takes snapshots of every
# thread's frames and of the published variables, each printed as one line
# "SNAPSHOT <json>". Between snapshots one thread, picked at random, is
# stepped a random number of instructions while the others run, so the
# snapshots land at varied instructions.
#
# PELVARIN_SNAPSHOTS: how many; PELVARIN_SEED: seed for the choices;
# PELVARIN_NAMES_ONLY=1: the program has names but no DWARF, so no frame
# variables are read and the published variables are read as the words
# their names point at.
import json
import os
import random

import gdb

# The published variables, as the test passes them (from the export list).
NAMES = os.environ["PELVARIN_VARIABLES"].split(",")

count = int(os.environ.get("PELVARIN_SNAPSHOTS", "1"))
rng = random.Random(int(os.environ.get("PELVARIN_SEED", "1")))
names_only = os.environ.get("PELVARIN_NAMES_ONLY") == "1"
HANDLES = ("tester_thread_one", "tester_thread_two")


def frame_entry(frame):
    entry = {"function": frame.name() or "", "pc": int(frame.pc())}
    name = frame.name()
    if names_only:
        return entry
    if name in ("junction", "inner_two"):
        entry["which"] = int(frame.read_var("which"))
    elif name == "outer_one":
        entry["countdown"] = int(frame.read_var("countdown"))
    return entry


def read_value(name):
    if not names_only:
        return int(gdb.parse_and_eval(name))
    # pthread_t is an unsigned long on both word sizes; the rest are ints.
    kind = "unsigned long" if name in HANDLES else "int"
    return int(gdb.parse_and_eval("*(%s *) &%s" % (kind, name)))


def snapshot():
    threads = []
    for thread in gdb.selected_inferior().threads():
        thread.switch()
        frames = []
        frame = gdb.newest_frame()
        while frame is not None and len(frames) < 100:
            frames.append(frame_entry(frame))
            frame = frame.older()
        threads.append({"lwp": thread.ptid[1],
                        "handle": int.from_bytes(thread.handle(), "little"),
                        "frames": frames})
    values = {name: read_value(name) for name in NAMES}
    print("SNAPSHOT " + json.dumps({"threads": threads, "values": values}), flush=True)


gdb.execute("set pagination off")
gdb.execute("set confirm off")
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
