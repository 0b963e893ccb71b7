/*
 * Builds threads and snapshots from plain lists of function names. The chain builders list names
 * outermost first, stack() reverses them into frames, and functions_of() reverses them back, so
 * with() and repeat_innermost() can edit in reading order and then rebuild. A rebuild carries over
 * only the names and the lwp: a pc, local or handle set on the thread passed in is lost.
 */
#include "hand_snapshots.h"

namespace {

// Takes names from cycle in turn, starting at its first: 3 levels of {release_two, advance_two}
// add release_two, advance_two, release_two. With levels at 0 or below outer comes back unchanged;
// above that cycle must not be empty, since the index is taken modulo its size.
Functions chain(Functions outer, int levels, const Functions &cycle)
{
    for (int i = 0; i < levels; ++i) {
        outer.push_back(cycle[static_cast<size_t>(i) % cycle.size()]);
    }
    return outer;
}

}  // namespace

Functions main_chain(int levels, bool in_kill)
{
    Functions f = chain({"__libc_start_main", "main", "wait_and_kill"}, levels, {"sig_recursive"});
    if (in_kill) {
        f.push_back("kill");
    }
    return f;
}

Functions first_chain(int levels)
{
    return chain({"clone3", "start_thread", "foo", "outer_one", "inner_one", "junction"}, levels, {"bak_recursive"});
}

Functions second_chain(int levels)
{
    return chain({"clone3", "start_thread", "foo_two", "outer_two", "inner_two", "junction"}, levels,
                 {"release_two", "advance_two"});
}

ThreadStack stack(pid_t lwp, const Functions &outermost_first)
{
    ThreadStack t;
    t.lwp = lwp;
    for (auto it = outermost_first.rbegin(); it != outermost_first.rend(); ++it) {
        Frame f;
        f.function = *it;
        t.frames.push_back(f);
    }
    return t;
}

Functions functions_of(const ThreadStack &thread)
{
    Functions names;
    for (auto it = thread.frames.rbegin(); it != thread.frames.rend(); ++it) {
        names.push_back(it->function);
    }
    return names;
}

Snapshot snapshot_of(const std::vector<ThreadStack> &threads, const Values &values)
{
    Snapshot s;
    s.process = hand_pid;
    s.threads = threads;
    s.values = values;
    return s;
}

Snapshot snapshot(const Shape &shape, const Values &values)
{
    return snapshot_of({stack(hand_pid, main_chain(shape.bounce, shape.in_kill)),
                        stack(hand_pid + 1, first_chain(shape.sawtooth)),
                        stack(hand_pid + 2, second_chain(shape.ping_pong))},
                       values);
}

// Built at run time during static initialisation, so a global in another source file must not read
// these in its own initialiser.
const ThreadStack main_thread = stack(hand_pid, main_chain(Shape{}.bounce));
const ThreadStack first_worker = stack(hand_pid + 1, first_chain(Shape{}.sawtooth));
const ThreadStack second_worker = stack(hand_pid + 2, second_chain(Shape{}.ping_pong));

const Values settled_values = {{"kill_bool", 0},           {"lock_one", 0},  {"lock_two", 0},
                               {"bak_recursive_count", 3}, {"ret_count", 0}, {"bak_two_count", 5},
                               {"sig_rec", 5}};

Values changed(Values values, const Values &changes)
{
    // A name that values lacks is added rather than refused.
    for (const auto &[name, value] : changes) {
        values[name] = value;
    }
    return values;
}

ThreadStack with(ThreadStack thread, const std::function<void(Functions &)> &change)
{
    Functions names = functions_of(thread);
    change(names);
    return stack(thread.lwp, names);
}

ThreadStack repeat_innermost(ThreadStack thread, const Functions &cycle, int n)
{
    return stack(thread.lwp, chain(functions_of(thread), n, cycle));
}
