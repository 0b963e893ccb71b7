// signal: four threads stopped inside signal handlers for ever (see
// scenes/signal.cpp). Each handler calls handler_recurse, which recurses
// to signal_depth levels (3) and spins in the innermost. Beneath each
// thread's start and the function the signal interrupted is the signal
// frame, then the handler:
//   body:   sig_body_loop, interrupted anywhere in its loop;
//   entry:  entry_fault, interrupted at its first byte by its own SIGILL,
//           before any frame setup: entry_caller still shows, since the
//           signal frame holds the registers;
//   alt:    sig_alt_loop, its handler on the alternate stack;
//   nested: sig_nested_loop, then nested_outer, itself interrupted by the
//           second signal: two signal frames.
// Every thread is in place before the main thread signals: each counter
// reads its one value for ever after.
#include "picture/model/scenes.h"
#include "picture/model/snapshot.h"

namespace {

using Type = PublishedVariable::Type;

constexpr int signal_depth = 3;

std::vector<ThreadState> signal_states(ThreadKind kind)
{
    return kind == ThreadKind::main ? scene_main_states() : std::vector<ThreadState>{{signal_depth, false, {}, true}};
}

PublishedVariable one_for_ever(const char *name) { return {name, Type::word, 0, std::nullopt, std::pair{1, 1}}; }

}  // namespace

const ProgramModel &signal_model()
{
    static const ProgramModel model = [] {
        ProgramModel m = scene_model_base();
        const std::string sf = signal_frame_name;
        m.threads.push_back({ThreadKind{1}, "body thread", "handler",
                             {"sig_body_start", "sig_body_loop", sf, "body_handler"}, {"handler_recurse"}, {},
                             nullptr});
        m.threads.push_back({ThreadKind{2}, "entry thread", "handler",
                             {"sig_entry_start", "entry_caller", "entry_fault", sf, "entry_handler"},
                             {"handler_recurse"}, {}, nullptr});
        m.threads.push_back({ThreadKind{3}, "alt thread", "handler",
                             {"sig_alt_start", "sig_alt_loop", sf, "alt_handler"}, {"handler_recurse"}, {},
                             nullptr});
        m.threads.push_back(
            {ThreadKind{4}, "nested thread", "handler",
             {"sig_nested_start", "sig_nested_loop", sf, "nested_outer", sf, "nested_inner"}, {"handler_recurse"},
             {}, nullptr});
        m.calls_before_the_threads.push_back({m.entry, "install_handler"});  // from main, before the threads
        m.calls_before_the_threads.push_back({m.entry, "await_flag"});
        m.variables.push_back(
            {"signal_depth", Type::word, signal_depth, std::nullopt, std::pair{signal_depth, signal_depth}});
        for (const char *flag : {"body_ready", "alt_ready", "nested_ready", "nested_outer_in", "body_arrived",
                                 "entry_arrived", "alt_arrived", "nested_arrived"}) {
            m.variables.push_back(one_for_ever(flag));
        }
        m.frameless = {"entry_fault"};
        // A frame-pointer walk through each signal frame goes on from the
        // interrupted function's frame pointer: it loses that function, and
        // at entry_fault's first byte, before its frame, entry_caller too.
        m.frame_pointer_loses = {"sig_body_loop", "entry_fault", "entry_caller", "sig_alt_loop", "nested_outer",
                                 "sig_nested_loop"};
        m.interrupted_at = {{"entry_fault", 0}};  // its first instruction faults
        m.states = signal_states;
        m.all_threads = "the main thread and the body, entry, alt and nested threads";
        return m;
    }();
    return model;
}
