# What the tests' gdb scripts share: the program's names, gdb's settings for
# a script, a thread's frames and the published variables.
#
# The names come from the test, never from here: PELVARIN_PROGRAM holds them
# as JSON (tests/support/gdb_scripts.cpp writes it from the picture's model):
#   {"functions": [every function of the program],
#    "variables": [{"name": published variable, "type": its C type}],
#    "threads": [{"kind": "main" | "first" | "second",
#                 "chain": [...], "cycle": [...],   (outermost first)
#                 "variables": [the published variables it writes],
#                 "locals": [[function, local], ...]}]}
# The test puts this folder on Python's path (PYTHONPATH) for the scripts
# that import it.
import json
import os

import gdb

PROGRAM = json.loads(os.environ["PELVARIN_PROGRAM"])
FUNCTIONS = frozenset(PROGRAM["functions"])
VARIABLES = [v["name"] for v in PROGRAM["variables"]]
TYPES = dict((v["name"], v["type"]) for v in PROGRAM["variables"])
THREADS = dict((t["kind"], t) for t in PROGRAM["threads"])
# The locals each function of a chain keeps, by function.
LOCALS = {}
for _thread in PROGRAM["threads"]:
    for _function, _local in _thread["locals"]:
        if _local not in LOCALS.setdefault(_function, []):
            LOCALS[_function].append(_local)


def quiet():
    """No pager, no questions, and no look-ups of the sources: where a build
    names them relative (Debian's -ffile-prefix-map) the failed look-up after
    a stepi leaves half a line on stdout, which the next line printed would
    join."""
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set source open off")


def placed(frame):
    """A frame as pelvarin-check's JSON has it: its function (None where gdb
    has no name) and its pc."""
    return {"function": frame.name(), "pc": int(frame.pc())}


def frames(entry=placed, limit=256):
    """The selected thread's frames, innermost first, each as entry makes it
    of a gdb.Frame: at most limit, and no further than gdb can unwind."""
    result = []
    frame = gdb.newest_frame()
    while frame is not None and len(result) < limit:
        result.append(entry(frame))
        try:
            frame = frame.older()
        except gdb.error:
            break
    return result


def kind(stack):
    """The kind of thread a stack (as frames() gives it) is: the one whose
    chain starts with its outermost function of the program; None if none."""
    outer = [f["function"] for f in stack if f["function"] in FUNCTIONS]
    for k, thread in THREADS.items():
        if outer and thread["chain"][0] == outer[-1]:
            return k
    return None


_places = {}  # by inferior: each variable's address and type, the span they fill


def _places_of(names):
    key = (gdb.selected_inferior().num, gdb.selected_inferior().pid, tuple(names))
    if key not in _places:
        # By the symbols' addresses: no debug information needed.
        address = dict((n, int(gdb.parse_and_eval("(unsigned long) &%s" % n))) for n in names)
        types = dict((n, gdb.lookup_type(TYPES[n])) for n in names)
        low = min(address.values())
        high = max(address[n] + types[n].sizeof for n in names)
        _places[key] = (address, types, low, high)
    return _places[key]


def values(names=None):
    """The published variables (or those named) of the stopped process, read
    in one piece where they lie together, each as the type the test gives."""
    names = list(names or VARIABLES)
    address, types, low, high = _places_of(names)
    inferior = gdb.selected_inferior()
    try:
        span = bytes(inferior.read_memory(low, high - low))
        words = dict((n, span[address[n] - low:address[n] - low + types[n].sizeof]) for n in names)
    except gdb.MemoryError:
        words = dict((n, bytes(inferior.read_memory(address[n], types[n].sizeof))) for n in names)
    return dict((n, int(gdb.Value(words[n], types[n]))) for n in names)
