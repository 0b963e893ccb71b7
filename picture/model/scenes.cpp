#include "picture/model/scenes.h"

// What every scene shares (scenes/scene.cpp): its functions, and the C
// library calls its functions make, with the stack protector's failure
// path a hardening flag may add.
const std::vector<std::string> &scene_common_functions()
{
    static const std::vector<std::string> all = {"main", "scene_convert", "scene_command_line",
                                                   "scene_start_thread", "wait_and_kill"};
    return all;
}
const std::set<std::string> &scene_common_library()
{
    static const std::set<std::string> all = {"strtoul", "__errno_location", "printf", "puts", "dprintf", "strerror",
                                              "perror", "exit", "pthread_attr_init", "pthread_attr_setstacksize",
                                              "pthread_create", "pthread_join", "kill",
                                              "pthread_kill", "sigaction", "sigemptyset", "sigaltstack",
                                              "memset", "__libc_current_sigrtmin", "syscall", "nanosleep",
                                              "read", "clock_gettime", "pipe", "open", "open64", "close",
                                              "snprintf",
                                              // The library scene's own shared libraries.
                                              "lib_nofp_work", "lib_nounwind_work",
                                              "__stack_chk_fail", "__stack_chk_fail_local"};
    return all;
}


ProgramModel scene_model_base()
{
    using Type = PublishedVariable::Type;
    ProgramModel model = {
        "main",
        {{ThreadKind::main, "main thread", "wait", {"main", "wait_and_kill"}, {}, {}, nullptr}},
        {{"main", "scene_command_line"}, {"scene_command_line", "scene_convert"}, {"main", "scene_start_thread"}},
        {},
        {{"wait_and_kill", {"kill"}}},
        {
            {"pid", Type::word, 0, std::nullopt, std::nullopt},
            {"sig", Type::word, 0, std::nullopt, std::nullopt},
            {"kill_bool", Type::word, 1, ThreadKind::main, std::nullopt},
        },
        "pid",
        "sig",
        "wait_and_kill",
        {nullptr, nullptr, nullptr, nullptr},
    };
    model.restless = std::nullopt;
    // The main thread's kill is its start: once kill_bool reads 0 the
    // main thread spins in wait_and_kill for ever.
    model.start_over_when = {{"kill_bool", 0}};
    return model;
}

std::vector<ThreadState> scene_main_states()
{
    // Waiting for the flags (or past them, before its kill), inside its
    // kill, and spinning once it has signalled: kill_bool 1, 1 and 0.
    return {{0, false, {1}, false}, {0, true, {1}, false}, {0, false, {0}, true}};
}
