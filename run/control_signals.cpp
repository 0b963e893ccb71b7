/*
 * Blocks a set of signals and takes them synchronously, so that they arrive as return values
 * rather than through handlers. The constructor saves the old mask and actions in inherited_, and
 * the destructor puts them back. In between, wait and take_notify draw on the same pending
 * signals, so a notify signal taken by one is not seen by the other.
 */
#include "run/control_signals.h"

#include "picture/os/system.h"

#include <cerrno>
#include <ctime>

ControlSignals::ControlSignals(int notify) : notify_(notify)
{
    sigemptyset(&waited_);
    sigaddset(&waited_, notify_);
    sigaddset(&waited_, SIGCHLD);
    // A request this process was started to ignore (as a background job or
    // under nohup) stays ignored.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old = {};
        sigaction(s, nullptr, &old);
        if (old.sa_handler != SIG_IGN) {
            sigaddset(&waited_, s);
        }
    }
    // Blocking comes before the actions are reset, as a notify signal under its default action
    // could end the process.
    if (sigprocmask(SIG_BLOCK, &waited_, &inherited_.mask) != 0) {
        throw system_error("sigprocmask");
    }
    // An ignored SIGCHLD would reap the children behind our back.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : {SIGCHLD, notify_}) {
        struct sigaction old = {};
        if (sigaction(s, &dfl, &old) != 0) {
            throw system_error("sigaction");
        }
        inherited_.actions.emplace_back(s, old);
    }
}

ControlSignals::~ControlSignals()
{
    // A notify signal still pending (or one from another sender) must not
    // end this process once unblocked. Stop requests stay pending and take
    // effect.
    sigset_t notify;
    sigemptyset(&notify);
    sigaddset(&notify, notify_);
    const timespec now{0, 0};
    while (sigtimedwait(&notify, nullptr, &now) == notify_) {
    }
    for (const auto &[signo, action] : inherited_.actions) {
        sigaction(signo, &action, nullptr);
    }
    // Unblocking comes last, so that a signal still pending meets the restored action.
    sigprocmask(SIG_SETMASK, &inherited_.mask, nullptr);
}

std::optional<siginfo_t> ControlSignals::take_notify() const
{
    sigset_t notify;
    sigemptyset(&notify);
    sigaddset(&notify, notify_);
    const timespec now{0, 0};
    siginfo_t info{};
    if (sigtimedwait(&notify, &info, &now) == notify_) {
        return info;
    }
    return std::nullopt;
}

ControlSignals::Event ControlSignals::wait(std::optional<Clock::time_point> deadline) const
{
    for (;;) {
        siginfo_t info{};
        int got;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count();
            if (left < 0) {
                left = 0;
            }
            // With 1500000000 ns left this gives 1 s and 500000000 ns; a past deadline gives zero,
            // which still takes a pending signal.
            timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            got = sigtimedwait(&waited_, &info, &ts);
        } else {
            got = sigwaitinfo(&waited_, &info);
        }
        if (got < 0) {
            if (errno == EINTR) {
                // The next pass works out the time left from the deadline again, so interruptions
                // do not lengthen the wait.
                continue;
            }
            if (errno == EAGAIN) {
                // Time ran out: a default Event has kind timeout.
                return Event{};
            }
            throw system_error("sigtimedwait");
        }
        Event event;
        event.info = info;
        event.signo = got;
        event.kind = got == notify_ ? Event::notify : got == SIGCHLD ? Event::child : Event::stop;
        return event;
    }
}
