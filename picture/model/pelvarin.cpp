// pelvarin's model: every name of the program and every fact about it that
// the library and the tools use, written here once. The threads' states
// follow from these by running their patterns (thread_states.cpp).
#include "picture/model/program.h"
#include "picture/model/thread_states.h"

const ProgramModel &pelvarin_model()
{
    using Type = PublishedVariable::Type;
    static const ProgramModel model = {
        "main",
        {
            {ThreadKind::main, "main thread", "bounce", {"main", "wait_and_kill"}, {"sig_recursive"}, {}, nullptr},
            {ThreadKind::first,
             "first worker",
             "sawtooth",
             {"foo", "outer_one", "inner_one", "junction"},
             {"bak_recursive"},
             {{"outer_one", "countdown", 12345, false}, {"junction", "which", 0, true}},
             "tester_thread_one"},
            {ThreadKind::second,
             "second worker",
             "ping-pong",
             {"foo_two", "outer_two", "inner_two", "junction"},
             {"release_two", "advance_two"},
             {{"inner_two", "which", 1, true}, {"junction", "which", 1, true}},
             "tester_thread_two"},
        },
        {{"main", "convert_argument"}},
        // Each call of the bounce and of the sawtooth from the chain
        // unwinds; the ping-pong ends in a spin.
        {"sig_recursive", "bak_recursive"},
        {
            {"main", {"puts", "exit", "perror", "pthread_attr_init", "pthread_create"}},
            {"convert_argument", {"strtoul"}},
            {"wait_and_kill", {"kill"}},
        },
        {
            {"sig_rec", Type::word, 0, ThreadKind::main, std::nullopt},
            {"kill_bool", Type::word, 1, ThreadKind::main, std::nullopt},
            {"bak_recursive_count", Type::word, 0, ThreadKind::first, std::nullopt},
            {"ret_count", Type::word, 0, ThreadKind::first, std::nullopt},
            {"bak_two_count", Type::word, 0, ThreadKind::second, std::nullopt},
            {"pid", Type::word, 0, std::nullopt, std::nullopt},
            {"sig", Type::word, 0, std::nullopt, std::nullopt},
            // The rendezvous: each worker's lock is released before the signal.
            {"lock_one", Type::word, 0, std::nullopt, std::pair<int64_t, int64_t>{0, 0}},
            {"lock_two", Type::word, 0, std::nullopt, std::pair<int64_t, int64_t>{0, 0}},
            {"tester_thread_one", Type::handle, 0, std::nullopt, std::nullopt},
            {"tester_thread_two", Type::handle, 0, std::nullopt, std::nullopt},
        },
        "pid",
        "sig",
        "advance_two",
        {"sig_rec", "bak_recursive_count", "ret_count", "bak_two_count"},
        pattern_states,
    };
    return model;
}
