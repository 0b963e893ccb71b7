# Runs inside a gdb that runs pelvarin. Single-steps one thread alone
# (scheduler-locking) through the start and prints what it saw at every
# stop, one "RESULT ..." line for each distinct state:
#
# PELVARIN_STEP_THREAD=main: from the kill system call on, until the start
#   rule's sig_rec 5, 4, 5 has been seen and the next outer call is over:
#   "RESULT main <phase> <in library> <levels of sig_recursive> <sig_rec> <kill_bool>"
#   and "RESULT kill_bool_after_kill <n>": the stops after kill has returned
#   (no library frame) at which kill_bool still reads 1
# PELVARIN_STEP_THREAD=second: from the entry of foo_two, every stop at
#   which lock_two is 0 (the main thread may pass the rendezvous), until
#   the spin: "RESULT second <release_two frames> <advance_two frames>
#   <innermost> <bak_two_count>"
#
# PELVARIN_STEPS bounds the instructions stepped.
import os

import gdb

PROGRAM = {"main", "wait_and_kill", "sig_recursive", "foo", "outer_one", "inner_one", "junction",
           "bak_recursive", "foo_two", "outer_two", "inner_two", "release_two", "advance_two"}
which = os.environ["PELVARIN_STEP_THREAD"]
bound = int(os.environ.get("PELVARIN_STEPS", "20000"))


def frames():
    names = []
    f = gdb.newest_frame()
    while f is not None:
        names.append(f.name() or "")
        f = f.older()
    return names


def value(name):
    return int(gdb.parse_and_eval(name))


gdb.execute("set pagination off")
gdb.execute("set confirm off")
seen = set()
if which == "main":
    gdb.execute("catch syscall kill")
    gdb.execute("run")
    gdb.execute("set scheduler-locking step")
    rule, phase, after, kill_bool_after_kill = [5, 4, 5], "start", 0, 0
    for step in range(bound):
        names = frames()
        inner = next((i for i, n in enumerate(names) if n in PROGRAM), len(names))
        rec, kb = value("sig_rec"), value("kill_bool")
        if phase == "start" and rule and rec == rule[0]:
            rule.pop(0)
            if not rule:
                phase = "over"
        seen.add("main %s %d %d %d %d" % (phase, inner > 0, names.count("sig_recursive"), rec, kb))
        if step > 0 and inner == 0 and kb == 1:
            kill_bool_after_kill += 1
        if phase == "over":
            after += 1
            if after > 2000:
                break
        if step == 0:
            gdb.execute("continue")  # to the system call's return
            gdb.execute("delete")
        else:
            gdb.execute("stepi", to_string=True)
    seen.add("kill_bool_after_kill %d" % kill_bool_after_kill)
else:
    gdb.execute("break foo_two")
    gdb.execute("run")
    gdb.execute("delete")
    gdb.execute("set scheduler-locking step")
    spinning = 0
    for step in range(bound):
        names = frames()
        if value("lock_two") == 0:
            innermost = next((n for n in names if n in ("release_two", "advance_two")), "none")
            b = value("bak_two_count")
            seen.add("second %d %d %s %d" % (names.count("release_two"), names.count("advance_two"), innermost, b))
            if b == 5:
                spinning += 1
                if spinning > 200:
                    break
        gdb.execute("stepi", to_string=True)
for line in sorted(seen):
    print("RESULT " + line, flush=True)
print("RESULT done", flush=True)
gdb.execute("kill")
