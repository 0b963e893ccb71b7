// The signals pelvarin-run waits for instead of being interrupted by: the
// notify signal pelvarin sends, SIGCHLD, and the requests to stop.
#ifndef PELVARIN_RUN_CONTROL_SIGNALS_H
#define PELVARIN_RUN_CONTROL_SIGNALS_H

#include <signal.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

using Clock = std::chrono::steady_clock;

// The signal actions and mask a process was started with.
struct SignalState {
    std::vector<std::pair<int, struct sigaction>> actions;
    sigset_t mask;
};

// Owns the blocking of the control signals (and the default action of
// SIGCHLD and of the notify signal) in this single-threaded process;
// restores the mask and the actions it found in its destructor.
class ControlSignals {
public:
    explicit ControlSignals(int notify);
    ~ControlSignals();
    ControlSignals(const ControlSignals &) = delete;
    ControlSignals &operator=(const ControlSignals &) = delete;

    struct Event {
        enum Kind { timeout, notify, child, stop } kind = timeout;
        siginfo_t info{};  // for notify: the sender
        int signo = 0;     // for stop: which request
    };
    // Waits for one control signal until the deadline (for ever without one).
    Event wait(std::optional<Clock::time_point> deadline) const;
    // A notify signal already pending, without waiting.
    std::optional<siginfo_t> take_notify() const;

    // The state this process was started with, for a command run as if it
    // had been started directly.
    const SignalState &inherited() const { return inherited_; }

private:
    int notify_;
    sigset_t waited_;
    SignalState inherited_;
};

#endif
