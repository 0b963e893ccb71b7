/*
 * Times commands in interleaved rounds and compares two of them by the ratio of their times, with
 * bootstrap intervals. run_rounds gathers times until the mean ratio of each watched pair is known
 * closely enough or the bound is hit; compare then works on two arms' times, and the table
 * functions print its result as Markdown. The i-th values of both samples must come from the same
 * round, since a resample takes the same rounds from each side. Nothing is kept between calls: a
 * Resampler starts from the seed in its options, so equal times give equal intervals.
 */
#include "ratio.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace bench {

namespace {

// k-th smallest plus interpolation towards the next, in place.
double quantile_in_place(std::vector<double> &v, double p)
{
    if (v.empty()) {
        throw std::invalid_argument("quantile of no values");
    }
    // The rank may fall between two values: of 4 values, p = 0.25 gives 0.75, so k is 0 and the
    // result lies three quarters of the way from the smallest to the second.
    double at = p * static_cast<double>(v.size() - 1);
    auto k = static_cast<size_t>(at);
    double frac = at - static_cast<double>(k);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    double lower = v[k];
    if (frac == 0 || k + 1 >= v.size()) {
        return lower;
    }
    // nth_element leaves nothing smaller than v[k] behind it, so the least of that tail is the
    // next value in order, without a full sort.
    double upper = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(k) + 1, v.end());
    return lower + frac * (upper - lower);
}

double mean(const std::vector<double> &v)
{
    double sum = 0;
    for (double x : v) {
        sum += x;
    }
    return sum / static_cast<double>(v.size());
}

void check_pairs(const std::vector<double> &a, const std::vector<double> &b)
{
    if (a.empty() || a.size() != b.size()) {
        throw std::invalid_argument("compare needs paired samples of the same, non-zero size");
    }
}

// The circular block bootstrap's choice of rounds: whole blocks of
// consecutive rounds from random starts, wrapping at the end, until there
// are as many rounds as in the sample.
class Resampler {
public:
    // The block is held within 1 and the number of rounds: a length of 0 would never use up next's
    // count, and a longer block would wrap more than once.
    Resampler(size_t rounds, const BootstrapOptions &options)
        : n_(rounds), block_(std::max<size_t>(1, std::min(options.block, rounds))), rng_(options.seed)
    {
    }
    // Calls take(start, length) for each piece of the next resample; a
    // piece never wraps (a wrapping block comes as two pieces).
    template <typename Take> void next(Take take)
    {
        // With 10 rounds, blocks of 4 and starts 8, 3 and 5, the pieces are (8, 2), (0, 2), (3, 4)
        // and (5, 2): the second block fits whole, the last is cut to the 2 rounds left.
        size_t left = n_;
        while (left > 0) {
            size_t start = index();
            size_t length = std::min(block_, left);
            left -= length;
            size_t first = std::min(length, n_ - start);
            take(start, first);
            if (first < length) {
                take(size_t{0}, length - first);
            }
        }
    }

private:
    // With n_ = 10, a draw of 2^31 gives 5. The product fits in 64 bits while n_ is at most 2^32.
    size_t index()
    {
        // Uniform in [0, n) from the top 32 bits, the same on every platform.
        return static_cast<size_t>(((rng_() >> 32) * static_cast<uint64_t>(n_)) >> 32);
    }
    size_t n_;
    size_t block_;
    std::mt19937_64 rng_;
};

// Takes its own copy, as the first quantile reorders the values; the second is unaffected, since a
// quantile does not depend on their order.
Interval percentile_interval(std::vector<double> values)
{
    return Interval{quantile_in_place(values, 0.025), quantile_in_place(values, 0.975)};
}

std::vector<double> prefix_sums(const std::vector<double> &v)
{
    // sums[i] is the total of the first i values, so any range costs one subtraction: 2, 3, 5 give
    // 0, 2, 5, 10, and the last two values sum to 10 - 2 = 8.
    std::vector<double> sums(v.size() + 1, 0.0);
    for (size_t i = 0; i < v.size(); ++i) {
        sums[i + 1] = sums[i] + v[i];
    }
    return sums;
}

std::string format_value(double x)
{
    char buf[64];
    // From 1000 on, %.3g would turn to exponents (1234 as 1.23e+03), so larger values are printed
    // as whole numbers.
    std::snprintf(buf, sizeof buf, x >= 100 ? "%.0f" : "%.3g", x);
    return buf;
}

}  // namespace

// Works on a copy: the order of a sample is its order of rounds, which the pairing and the blocks
// rely on.
double quantile(std::vector<double> values, double p)
{
    return quantile_in_place(values, p);
}

namespace {

// How many of the sorted values lie within [x - w, x + w].
size_t values_near(const std::vector<double> &sorted, double x, double w)
{
    return static_cast<size_t>(std::upper_bound(sorted.begin(), sorted.end(), x + w) -
                               std::lower_bound(sorted.begin(), sorted.end(), x - w));
}

// Cuts sorted[from, to) where 2-means would, if its sides hold at least
// min_size values each and the cut lies in a valley: no more than a quarter
// as many values within w of it as within w of the densest point of either
// side. Then its sides again. The cuts come out ascending. sums are prefix
// sums of sorted.
void cut_modes(const std::vector<double> &sorted, const std::vector<double> &sums, size_t from, size_t to,
               size_t min_size, double w, std::vector<double> &cuts)
{
    if (to - from < 2 * min_size) {
        return;
    }
    // The best cut maximises S_low^2 / n_low + S_high^2 / n_high.
    const double total = sums[to] - sums[from];
    // 0 stands for no cut found yet; k starts at from + min_size, so it is never a real cut.
    size_t best = 0;
    double best_score = 0;
    for (size_t k = from + min_size; k + min_size <= to; ++k) {
        if (sorted[k] == sorted[k - 1]) {
            continue;  // equal values stay on one side
        }
        // The sum of squares is fixed, so the highest score has the least spread within the sides.
        // For -5, -4, 4, 5 the middle cut scores 81/2 + 81/2 = 81; a cut after the first value
        // would score 25/1 + 25/3, about 33.
        double low = sums[k] - sums[from], high = total - low;
        double score = low * low / static_cast<double>(k - from) + high * high / static_cast<double>(to - k);
        if (best == 0 || score > best_score) {
            best_score = score;
            best = k;
        }
    }
    if (best == 0) {
        return;
    }
    auto densest = [&](size_t lo, size_t hi) {
        size_t most = 0;
        for (size_t i = lo; i < hi; ++i) {
            most = std::max(most, values_near(sorted, sorted[i], w));
        }
        return most;
    };
    const double cut = (sorted[best - 1] + sorted[best]) / 2;
    // With 10 values near the cut, both sides need a peak of at least 40. A refused cut ends the
    // search in this range; no second-best cut is tried.
    if (4 * values_near(sorted, cut, w) > std::min(densest(from, best), densest(best, to))) {
        return;
    }
    // Low side, cut, high side: this order keeps the cuts ascending, which the binary searches in
    // find_modes need.
    cut_modes(sorted, sums, from, best, min_size, w, cuts);
    cuts.push_back(cut);
    cut_modes(sorted, sums, best, to, min_size, w, cuts);
}

}  // namespace

Modes find_modes(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> pooled(a);
    pooled.insert(pooled.end(), b.begin(), b.end());
    std::sort(pooled.begin(), pooled.end());
    Modes result;
    if (pooled.empty()) {
        return result;
    }
    // The central 98 %, about their mean (for precision).
    size_t trim = pooled.size() / 100;
    // Outliers would stretch the range that w is taken from. Of 250 values 2 are dropped at each
    // end, of fewer than 100 none.
    std::vector<double> central(pooled.begin() + static_cast<std::ptrdiff_t>(trim),
                                pooled.end() - static_cast<std::ptrdiff_t>(trim));
    double centre = mean(central);
    // cut_modes squares sums of these values; far from zero, the scores would be nearly equal and
    // their differences lost in rounding. The cuts are shifted back below.
    for (double &x : central) {
        x -= centre;
    }
    std::vector<double> sums = prefix_sums(central);
    // Densities are counted within a fiftieth of the central range.
    const double w = (central.back() - central.front()) / 50;
    if (w > 0) {
        cut_modes(central, sums, 0, central.size(), std::max<size_t>(2, central.size() / 50), w, result.cuts);
    }
    for (double &cut : result.cuts) {
        cut += centre;
    }

    auto mode_of = [&](double x) {
        // A value equal to a cut counts to the mode above it, as with lower_bound below: with cuts
        // 10 and 20, 5 is in mode 0, 10 in mode 1 and 25 in mode 2.
        return static_cast<size_t>(std::upper_bound(result.cuts.begin(), result.cuts.end(), x) - result.cuts.begin());
    };
    result.modes.resize(result.cuts.size() + 1);
    std::vector<size_t> in_a(result.modes.size()), in_b(result.modes.size());
    for (double x : a) {
        ++in_a[mode_of(x)];
    }
    for (double x : b) {
        ++in_b[mode_of(x)];
    }
    for (size_t i = 0; i < result.modes.size(); ++i) {
        result.modes[i].share_a = static_cast<double>(in_a[i]) / static_cast<double>(a.size());
        result.modes[i].share_b = static_cast<double>(in_b[i]) / static_cast<double>(b.size());
    }
    auto begin = pooled.begin();
    for (size_t i = 0; i < result.modes.size(); ++i) {
        auto end = i < result.cuts.size() ? std::lower_bound(begin, pooled.end(), result.cuts[i]) : pooled.end();
        result.modes[i].centre = end > begin ? quantile(std::vector<double>(begin, end), 0.5) : 0;
        begin = end;
    }
    return result;
}

Interval mean_ratio_interval(const std::vector<double> &a, const std::vector<double> &b,
                             const BootstrapOptions &options)
{
    check_pairs(a, b);
    std::vector<double> sum_a = prefix_sums(a), sum_b = prefix_sums(b);
    Resampler resampler(a.size(), options);
    std::vector<double> ratios;
    ratios.reserve(options.resamples);
    for (size_t r = 0; r < options.resamples; ++r) {
        double ta = 0, tb = 0;
        // Both sides take the same pieces, so a slow stretch of the machine weighs on both and
        // largely cancels in the ratio.
        resampler.next([&](size_t start, size_t length) {
            ta += sum_a[start + length] - sum_a[start];
            tb += sum_b[start + length] - sum_b[start];
        });
        ratios.push_back(ta / tb);  // the same number of rounds on both sides
    }
    return percentile_interval(std::move(ratios));
}

Comparison compare(const std::vector<double> &a, const std::vector<double> &b,
                   const BootstrapOptions &options)
{
    check_pairs(a, b);
    Comparison c;
    c.rounds = a.size();
    c.quartile_a = quantile(a, 0.25);
    c.quartile_b = quantile(b, 0.25);
    c.quartile_ratio = c.quartile_a / c.quartile_b;
    c.mean_a = mean(a);
    c.mean_b = mean(b);
    c.mean_ratio = c.mean_a / c.mean_b;
    c.mean_interval = mean_ratio_interval(a, b, options);
    c.modes = find_modes(a, b);

    // Same seed and size as in mean_ratio_interval, so both intervals rest on the same choices of
    // rounds.
    Resampler resampler(a.size(), options);
    std::vector<double> ratios, ra, rb;
    ratios.reserve(options.resamples);
    for (size_t r = 0; r < options.resamples; ++r) {
        ra.clear();
        rb.clear();
        resampler.next([&](size_t start, size_t length) {
            // A quartile cannot be had from prefix sums, so the chosen values are copied out; the
            // buffers are refilled for each resample and may be reordered.
            ra.insert(ra.end(), a.begin() + static_cast<std::ptrdiff_t>(start),
                      a.begin() + static_cast<std::ptrdiff_t>(start + length));
            rb.insert(rb.end(), b.begin() + static_cast<std::ptrdiff_t>(start),
                      b.begin() + static_cast<std::ptrdiff_t>(start + length));
        });
        ratios.push_back(quantile_in_place(ra, 0.25) / quantile_in_place(rb, 0.25));
    }
    c.quartile_interval = percentile_interval(std::move(ratios));
    return c;
}

bool narrow_enough(double ratio, const Interval &interval, double goal)
{
    // The goal is relative: at 0.01, a ratio of 2 allows a width of 0.02.
    return interval.width() <= goal * ratio;
}

Rounds run_rounds(const std::vector<Measure> &measures,
                  const std::vector<std::pair<size_t, size_t>> &watched, const Plan &plan)
{
    const size_t arms = measures.size();
    // Checked before the first command runs, since the rounds can take long.
    for (const auto &[x, y] : watched) {
        if (x >= arms || y >= arms) {
            throw std::invalid_argument("a watched comparison names an arm that does not exist");
        }
    }
    Rounds result;
    result.arms.resize(arms);
    size_t target = std::min(plan.first_rounds, plan.max_rounds);
    for (;;) {
        for (; result.rounds < target; ++result.rounds) {
            for (size_t i = 0; i < arms; ++i) {
                // With three arms, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0, so no arm is
                // always first. Results are filed under the arm, not its turn.
                size_t which = (result.rounds + i) % arms;  // the order turns each round
                Measurement m = measures[which]();
                result.arms[which].time_us.push_back(m.time_us);
                result.arms[which].peak_kib.push_back(m.peak_kib);
            }
        }
        // With nothing watched this is true at once, and the first rounds are all that run.
        bool done = std::all_of(watched.begin(), watched.end(), [&](const auto &pair) {
            const auto &a = result.arms[pair.first].time_us;
            const auto &b = result.arms[pair.second].time_us;
            double ratio = mean(a) / mean(b);
            return narrow_enough(ratio, mean_ratio_interval(a, b, plan.bootstrap), plan.goal);
        });
        if (done) {
            return result;
        }
        if (result.rounds >= plan.max_rounds) {
            result.bound_hit = true;
            return result;
        }
        // At least one more round, or a batch of 0 would loop here without end. Earlier rounds are
        // kept, and the intervals are taken anew over all of them.
        target = std::min(result.rounds + std::max<size_t>(1, plan.batch_rounds), plan.max_rounds);
    }
}

std::string table_header(const std::string &what, const std::string &unit)
{
    return "| " + what + " | rounds | lower quartiles (" + unit + ") | ratio [95 %] | means (" + unit +
           ") | ratio [95 %] | runs per mode (centre: A / B) |\n|---|---|---|---|---|---|---|\n";
}

std::string describe_modes(const Modes &modes)
{
    if (modes.modes.size() < 2) {
        return "one mode";
    }
    std::string text;
    for (const auto &m : modes.modes) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s%s: %.0f / %.0f %%", text.empty() ? "" : ", ", format_value(m.centre).c_str(),
                      100 * m.share_a, 100 * m.share_b);
        text += buf;
    }
    return text;
}

// The fields follow table_header's columns and must change with them. The label and the modes are
// joined as strings, so the buffer bounds only the numbers.
std::string table_row(const std::string &label, const Comparison &c)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, " | %zu | %s / %s | %.3f [%.3f, %.3f] | %s / %s | %.3f [%.3f, %.3f] | ", c.rounds,
                  format_value(c.quartile_a).c_str(), format_value(c.quartile_b).c_str(), c.quartile_ratio,
                  c.quartile_interval.low, c.quartile_interval.high, format_value(c.mean_a).c_str(),
                  format_value(c.mean_b).c_str(), c.mean_ratio, c.mean_interval.low, c.mean_interval.high);
    return "| " + label + buf + describe_modes(c.modes) + " |\n";
}

}  // namespace bench
