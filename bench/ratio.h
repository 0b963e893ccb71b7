// How every benchmark here compares A against B: alternating runs, and
// statistics that hold still when the times fall in modes.
//
// Start-up times on these machines fall in modes about 4 ms apart (near
// 3.6 ms and 7.4 ms on a quiet machine, more of them on a loaded one, for
// pelvarin and the floor alike), and which mode a run lands in is luck. A
// median then sits in whichever mode holds a few more runs, so a ratio of
// medians comes out near 0.5, 1 or 2 for programs that behave the same.
// What is reported instead, for A against B:
//
//  - the ratio of lower quartiles: each quartile stays in the fast mode as
//    long as that mode holds more than a quarter of the runs;
//  - the ratio of means, with a 95 % interval: a percentile bootstrap over
//    rounds (2000 resamples, fixed seed). The rounds are resampled in
//    circular blocks of ten consecutive rounds, each round keeping its A and
//    its B together, so that drift of the machine shared by a round, and
//    slow drift over a few rounds, stay in the interval rather than being
//    averaged away. The same resamples give an interval for the quartile
//    ratio;
//  - the share of runs of A and of B in each mode. The modes are found on A
//    and B pooled, in the central 98 % of the pooled values (a few far-off
//    runs must not make a mode of their own), by cutting in two again and
//    again: exact one-dimensional 2-means (the cut that leaves the least sum
//    of squares within the two sides) proposes a cut, halfway between the
//    two sides; the cut is kept, and both sides are cut again, when each
//    side holds at least 2 % of the values and the cut lies in a valley:
//    within w of it (w a fiftieth of the central range) there are at most a
//    quarter as many values as within w of the densest point of either side.
//    One peak (normal, skewed, flat) is never cut; a loaded machine shows
//    more than two modes (about 4 ms apart, the scheduler's tick), and all
//    are found.
//
// The lower quartile jumps too when the fastest modes together hold close
// to a quarter of the runs; its interval then shows it. The mean ratio is
// the figure the stopping rule and the A/A check go by.
//
// Runs are made in rounds: each round runs every arm once, the order rotated
// from one round to the next, so that the i-th values of all arms come from
// the same stretch of time and no arm always follows the same other. Rounds
// are added in batches until the mean ratio's interval of every watched
// comparison is narrower than the goal (its width at most goal times the
// ratio: 5 % means about +-2.5 %), or until the bound on rounds is reached;
// the result says which. The first look comes after 500 rounds: on a loaded
// machine a slow mode holding a few per cent of the runs carries much of
// the variance, and a stop at 200 rounds took the intervals at a lucky low
// of that (the A/A check fell outside twice in ten such runs).
//
// The A/A check: a third arm, a second file copy of B run the same way. Its
// ratio to B must come out at 1 within its interval; printed beside the real
// comparison, it shows the reader what noise looks like on their machine.
//
// Time of command A against command B, e.g. a checker against `wc -l`:
//
//   bench::Measure time_of(std::vector<std::string> command)
//   {
//       return [command] {
//           StartOptions options;  // output captured into pipes, read away
//           auto start = std::chrono::steady_clock::now();
//           Child child(command[0], {command.begin() + 1, command.end()}, options);
//           Finished done = child.wait_exit(Millis(60000));
//           auto end = std::chrono::steady_clock::now();
//           // check done.status here
//           return bench::Measurement{std::chrono::duration<double, std::micro>(end - start).count()};
//       };
//   }
//
//   bench::Plan plan;  // 5 % goal, first 500 rounds, then 100 at a time, at most 3000
//   bench::Rounds runs = bench::run_rounds(
//       {time_of({"pelvarin-check", ...}), time_of({"wc", "-l", file}), time_of({"wc-copy", "-l", file})},
//       {{0, 1}, {2, 1}}, plan);
//   bench::Comparison real = bench::compare(runs.arms[0].time_us, runs.arms[1].time_us);
//   bench::Comparison same = bench::compare(runs.arms[2].time_us, runs.arms[1].time_us);  // A/A: 1 inside?
//   std::printf("%s", bench::table_header("A / B", "µs").c_str());
//   std::printf("%s", bench::table_row("checker / wc -l", real).c_str());
//   std::printf("%s", bench::table_row("wc copy / wc -l (A/A)", same).c_str());
//   // and say whether runs.bound_hit, and whether same.mean_interval.contains(1)
//
// (wc-copy: `wc` copied to a second file by the build.) bench/ratio_test.cpp
// checks all of this on synthetic samples.
#ifndef PELVARIN_BENCH_RATIO_H
#define PELVARIN_BENCH_RATIO_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// One run of one arm. peak_kib is NaN when the arm does not measure memory.
struct Measurement {
    double time_us = 0;
    double peak_kib = std::nan("");
};
using Measure = std::function<Measurement()>;

struct Interval {
    double low = 0;
    double high = 0;
    bool contains(double x) const { return low <= x && x <= high; }
    double width() const { return high - low; }
};

struct Mode {
    double centre = 0;   // median of the pooled values in the mode
    double share_a = 1;  // share of A's runs in it
    double share_b = 1;
};

struct Modes {
    std::vector<double> cuts;  // ascending; mode i holds the values from cuts[i - 1] up to below cuts[i]
    std::vector<Mode> modes;   // ascending, one more than cuts
};

// A against B from paired samples: a[i] and b[i] come from round i.
struct Comparison {
    size_t rounds = 0;
    double quartile_a = 0, quartile_b = 0;  // lower quartiles
    double quartile_ratio = 0;
    Interval quartile_interval;
    double mean_a = 0, mean_b = 0;
    double mean_ratio = 0;
    Interval mean_interval;
    Modes modes;
};

// Lower quartile, median, ... by linear interpolation between order
// statistics (p in [0, 1]). The sample must not be empty.
double quantile(std::vector<double> values, double p);

// The modes of A and B, pooled, as described above.
Modes find_modes(const std::vector<double> &a, const std::vector<double> &b);

struct BootstrapOptions {
    size_t resamples = 2000;
    size_t block = 10;  // consecutive rounds resampled together
    uint64_t seed = 0x70656c766172696eULL;
};

// A against B. a and b must have the same, non-zero size; every value of b
// must be positive.
Comparison compare(const std::vector<double> &a, const std::vector<double> &b,
                   const BootstrapOptions &options = {});

// Only the mean ratio and its interval: what the stopping rule needs, much
// cheaper than the quartiles' bootstrap.
Interval mean_ratio_interval(const std::vector<double> &a, const std::vector<double> &b,
                             const BootstrapOptions &options = {});

struct Plan {
    double goal = 0.05;        // widest interval, relative to the ratio
    size_t first_rounds = 500;  // the first look at the intervals (see above)
    size_t batch_rounds = 100;
    size_t max_rounds = 3000;  // the bound
    BootstrapOptions bootstrap;
};

// The stopping rule: the interval is narrower than the goal.
bool narrow_enough(double ratio, const Interval &interval, double goal);

struct Arm {
    std::vector<double> time_us;
    std::vector<double> peak_kib;
};

struct Rounds {
    std::vector<Arm> arms;  // one per measure, one value per round each
    size_t rounds = 0;
    bool bound_hit = false;  // stopped at max_rounds, not at the goal
};

// Runs the measures in rounds, as described above, until every watched
// comparison (a pair of arm indices, A then B) has a time ratio interval
// narrower than plan.goal, or plan.max_rounds rounds have run.
Rounds run_rounds(const std::vector<Measure> &measures,
                  const std::vector<std::pair<size_t, size_t>> &watched, const Plan &plan);

// A Markdown table of comparisons, the same in every benchmark. `what`
// heads the first column; `unit` is the values' unit.
std::string table_header(const std::string &what, const std::string &unit);
std::string table_row(const std::string &label, const Comparison &c);

// Who is in which mode, e.g. "3612: 18 / 19 %, 7480: 36 / 35 %" (centre:
// share of A / share of B), or "one mode".
std::string describe_modes(const Modes &modes);

}  // namespace bench

#endif
