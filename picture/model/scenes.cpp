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

