// Snapshots of pelvarin's three threads made by hand, for the tests that
// hold the grading to what it must pass and what it must reject: each
// thread's functions written out, outermost first as one reads a stack, and
// changed one fault at a time. These are inputs only: each test says itself
// what it expects of them.
#ifndef PELVARIN_TEST_HAND_SNAPSHOTS_H
#define PELVARIN_TEST_HAND_SNAPSHOTS_H

#include "picture/model/snapshot.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

using Values = std::map<std::string, int64_t>;
// A thread's functions, outermost first.
using Functions = std::vector<std::string>;

// The process the hand-made snapshots show: pid 100, the main thread 100,
// the workers 101 and 102.
constexpr pid_t hand_pid = 100;

// Each thread's functions with levels frames of its cycle beneath its chain
// (the main thread inside the C library's kill where in_kill).
Functions main_chain(int levels, bool in_kill = false);
Functions first_chain(int levels);
Functions second_chain(int levels);

// A thread's frames by name only, innermost first as readers hand them.
ThreadStack stack(pid_t lwp, const Functions &outermost_first);
// Its frames' names, outermost first.
Functions functions_of(const ThreadStack &thread);

// The three threads as deep as Shape says.
struct Shape {
    int bounce = 2, sawtooth = 3, ping_pong = 10;
    bool in_kill = false;
};
Snapshot snapshot(const Shape &shape, const Values &values);
// The threads given, of process hand_pid.
Snapshot snapshot_of(const std::vector<ThreadStack> &threads, const Values &values);

// The threads of Shape{}: 2 levels of the bounce, 3 of the sawtooth, the
// ping-pong spinning.
extern const ThreadStack main_thread, first_worker, second_worker;
// Values that go with the threads of Shape{} once the start is over.
extern const Values settled_values;

Values changed(Values values, const Values &changes);
// The thread with its functions (outermost first) changed.
ThreadStack with(ThreadStack thread, const std::function<void(Functions &)> &change);
// The thread with n more frames beneath it, taken in turn from cycle.
ThreadStack repeat_innermost(ThreadStack thread, const Functions &cycle, int n);

#endif
