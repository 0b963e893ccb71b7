# Runs inside a gdb that runs pelvarin. Single-steps one thread alone
# (scheduler-locking) through its start and prints what it saw, one line
# "RESULT <phase> <in library> <frames of each function of the cycle>
# <innermost function of the cycle, or none> <values...> <stops>" for each
# distinct state, then "RESULT done":
#
# PELVARIN_STEP_THREAD: the thread's kind (pelvarin_gdb.THREADS); stepping
#   begins at the return of the system call PELVARIN_STEP_FROM_SYSCALL where
#   that is set (the first stop is the call itself), else at the entry of
#   the thread's outermost function;
# PELVARIN_STEP_VALUES: the published variables read at each stop, in the
#   order printed (comma-separated);
# PELVARIN_START_OVER: "name=a,b,...": the phase is "start" until name has
#   read a, then b, ..., and "over" from then on;
# PELVARIN_STEPS_AFTER: the stops stepped once the start is over;
# PELVARIN_STEPS bounds the instructions stepped.
import os

import gdb

import pelvarin_gdb as pelvarin

thread = pelvarin.THREADS[os.environ["PELVARIN_STEP_THREAD"]]
syscall = os.environ.get("PELVARIN_STEP_FROM_SYSCALL")
read = os.environ["PELVARIN_STEP_VALUES"].split(",")
over_name, over_values = os.environ["PELVARIN_START_OVER"].split("=")
rule = [int(v) for v in over_values.split(",")]
after_bound = int(os.environ["PELVARIN_STEPS_AFTER"])
bound = int(os.environ.get("PELVARIN_STEPS", "20000"))
cycle = thread["cycle"]

pelvarin.quiet()
if syscall:
    gdb.execute("catch syscall " + syscall)
else:
    gdb.execute("break " + thread["chain"][0])
gdb.execute("run")
if not syscall:
    gdb.execute("delete")
gdb.execute("set scheduler-locking step")
seen = {}
phase, after = "start", 0
for step in range(bound):
    names = [f["function"] or "" for f in pelvarin.frames()]
    inner = next((i for i, n in enumerate(names) if n in pelvarin.FUNCTIONS), len(names))
    innermost = next((n for n in names if n in cycle), "none")
    values = pelvarin.values(read + [over_name])
    if phase == "start" and rule and values[over_name] == rule[0]:
        rule.pop(0)
        if not rule:
            phase = "over"
    state = "%s %d %s %s %s" % (phase, inner > 0, " ".join(str(names.count(f)) for f in cycle), innermost,
                                " ".join(str(values[n]) for n in read))
    seen[state] = seen.get(state, 0) + 1
    if phase == "over":
        after += 1
        if after > after_bound:
            break
    if step == 0 and syscall:
        gdb.execute("continue")  # to the system call's return
        gdb.execute("delete")
    else:
        gdb.execute("stepi", to_string=True)
for state in sorted(seen):
    print("RESULT %s %d" % (state, seen[state]), flush=True)
print("RESULT done", flush=True)
gdb.execute("kill")
