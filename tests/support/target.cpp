/*
 * Starts the program with the test's pid and the signal's number as arguments, then waits for that
 * signal and checks who sent it.
 */
#include "target.h"

#include <unistd.h>

#include <stdexcept>

Target::Target(const std::string &program, const StartOptions &options)
    : program_(program),
      child_(program, {std::to_string(getpid()), std::to_string(notify_signal())}, options)
{
    // child_ exists by now, so a throw from here on still kills and reaps the process.
    auto info = wait_signal(notify_signal(), signal_bound());
    if (!info) {
        throw std::runtime_error("no signal from pelvarin " + std::to_string(pid()) + " within " +
                                 std::to_string(signal_bound().count()) + " ms");
    }
    // SI_USER means kill(); sigqueue or tgkill would show another code.
    if (info->si_pid != pid() || info->si_code != SI_USER) {
        throw std::runtime_error("the signal came from pid " + std::to_string(info->si_pid) +
                                 " (code " + std::to_string(info->si_code) + "), not from pelvarin " +
                                 std::to_string(pid()));
    }
}

Expectation expected_picture(const Target &target)
{
    return {target.pid(), static_cast<int32_t>(getpid()), static_cast<int32_t>(notify_signal())};
}
