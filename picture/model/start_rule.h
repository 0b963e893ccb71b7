// When the start is over, judged from the published variables alone.
//
// Right after the signal the threads may still be in their start: the main
// thread in the first, 6-level outer call of the bounce (or still inside the
// C library's kill), the first worker in its first, 21-level climb of the
// sawtooth, the second worker a few calls short of its spin. Each start is
// over, for good, once these have been seen in the order of the reads:
//  - bounce: sig_rec read as 5, then as 4, then as 5 again: the second outer
//    call has begun, so the first one (and the kill before it) is over;
//  - sawtooth: ret_count read as 1 and, after that, bak_recursive_count read
//    as 18 or less: the second outer call has stepped the count down from 19,
//    so the first climb is over;
//  - ping-pong: bak_two_count read as 5.
// Within one reading, ret_count must be read before bak_recursive_count
// (read_order() gives the order); values taken while the process is stopped
// are consistent in any order.
#ifndef PELVARIN_PICTURE_START_RULE_H
#define PELVARIN_PICTURE_START_RULE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class StartRule {
public:
    // One reading of (at least) sig_rec, ret_count, bak_recursive_count and
    // bak_two_count; a variable that is missing is not counted as seen.
    void observe(const std::map<std::string, int64_t> &values);

    bool bounce_over() const { return bounce_step_ == 3; }
    bool climb_over() const { return climb_step_ == 2; }
    bool ping_pong_over() const { return ping_pong_over_; }
    // Every thread's start, or where the model has no pelvarin's patterns,
    // its start_over_when seen.
    bool over() const;

    // What is not over yet, in words: "the main thread's bounce, the first
    // worker's climb"; "kill_bool not yet read as 0".
    std::string not_over() const;

    // The variables observe() needs, in the order a running process must be
    // read for the rule to hold.
    static std::vector<std::string> read_order();

private:
    int bounce_step_ = 0;  // 1: 5 seen; 2: then 4; 3: then 5
    int climb_step_ = 0;   // 1: ret_count 1 seen; 2: then a count of 18 or less
    bool ping_pong_over_ = false;
    std::vector<bool> seen_;  // of the model's start_over_when
};

#endif
