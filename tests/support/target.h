// A pelvarin started with the test's own pid and the notify signal.
#ifndef PELVARIN_TEST_TARGET_H
#define PELVARIN_TEST_TARGET_H

#include "process.h"
#include "picture/grade/snapshot.h"

#include <string>

// Owns the started process (killed and reaped when the test ends). The
// constructor returns once the one signal has arrived from that process,
// within a bound, and throws otherwise.
class Target {
public:
    explicit Target(const std::string &program, const StartOptions &options = {});
    pid_t pid() const { return child_.pid(); }
    const std::string &program() const { return program_; }
    Child &child() { return child_; }

private:
    std::string program_;
    Child child_;
};

// What the checker must find in this target: its pid, and the test's own
// pid and notify signal in pid and sig.
Expectation expected_picture(const Target &target);

// The bound on the time from start to signal, generous for a loaded machine.
inline Millis signal_bound() { return Millis(30000); }
// How long a test waits to see that no second signal follows.
inline Millis grace_period() { return Millis(500); }

#endif
