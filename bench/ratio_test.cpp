// The benchmarks' statistics on synthetic samples of known make-up: two
// modes like the real start-up times (near 3.6 ms and 7.4 ms), seeded, so
// every run sees the same numbers. Nothing here is timed.
#include "ratio.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

// Start-up-like times: a fast and a slow mode, each a little spread.
struct Mixture {
    double fast_share = 0.5;
    double scale = 1.0;  // both modes times this
    double fast = 3600, slow = 7400, spread = 120;

    double draw(std::mt19937_64 &rng) const
    {
        std::bernoulli_distribution in_fast(fast_share);
        std::normal_distribution<double> noise(0.0, spread);
        return scale * ((in_fast(rng) ? fast : slow) + noise(rng));
    }
    double mean() const { return scale * (fast_share * fast + (1 - fast_share) * slow); }
};

std::vector<double> draw(const Mixture &m, size_t n, std::mt19937_64 &rng)
{
    std::vector<double> v;
    for (size_t i = 0; i < n; ++i) {
        v.push_back(m.draw(rng));
    }
    return v;
}

TEST(Quantile, InterpolatesBetweenOrderStatistics)
{
    struct Case {
        std::vector<double> values;
        double p, expected;
    };
    const Case cases[] = {
        {{4, 1, 3, 2}, 0.25, 1.75}, {{4, 1, 3, 2}, 0.0, 1},   {{4, 1, 3, 2}, 1.0, 4},
        {{5, 1, 3}, 0.5, 3},        {{7}, 0.25, 7},            {{2, 2, 2, 9}, 0.5, 2},
    };
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(bench::quantile(c.values, c.p), c.expected) << "p " << c.p;
    }
    EXPECT_THROW(bench::quantile({}, 0.5), std::invalid_argument);
}

// The fault the statistic is for: two samples of the same mixture whose
// medians fall in different modes. The median ratio says 2; the quartile
// ratio says 1 and the mean ratio's interval holds 1.
TEST(Compare, SameMixtureWithMediansInDifferentModes)
{
    std::mt19937_64 rng(1);
    const Mixture same;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto a = draw(same, 301, rng), b = draw(same, 301, rng);
        double median_ratio = bench::quantile(a, 0.5) / bench::quantile(b, 0.5);
        if (median_ratio < 1.5) {
            continue;  // until A's median is in the slow mode and B's in the fast one
        }
        auto c = bench::compare(a, b);
        EXPECT_NEAR(c.quartile_ratio, 1.0, 0.02);
        EXPECT_TRUE(c.quartile_interval.contains(1.0));
        EXPECT_TRUE(c.mean_interval.contains(1.0))
            << "[" << c.mean_interval.low << ", " << c.mean_interval.high << "]";
        ASSERT_EQ(c.modes.modes.size(), 2u);
        EXPECT_LT(c.modes.modes[0].share_a, 0.5);
        EXPECT_GT(c.modes.modes[0].share_b, 0.5);
        return;
    }
    FAIL() << "no pair of samples with medians in different modes";
}

// Different mode shares by design: the quartiles stay in the fast mode (they
// move within it by a part of its width, 3 % here), the shares are found,
// and the mean ratio is the mixtures' true one.
TEST(Compare, DifferentModeSharesKeepTheQuartileRatio)
{
    std::mt19937_64 rng(2);
    Mixture mostly_fast{0.7}, mostly_slow{0.35};
    auto a = draw(mostly_fast, 1000, rng), b = draw(mostly_slow, 1000, rng);
    auto c = bench::compare(a, b);
    EXPECT_NEAR(c.quartile_ratio, 1.0, 0.05);
    ASSERT_EQ(c.modes.cuts.size(), 1u);
    EXPECT_NEAR(c.modes.modes[0].share_a, 0.7, 0.04);
    EXPECT_NEAR(c.modes.modes[0].share_b, 0.35, 0.04);
    EXPECT_NEAR(c.modes.modes[1].share_a, 0.3, 0.04);
    EXPECT_GT(c.modes.cuts[0], 4000);
    EXPECT_LT(c.modes.cuts[0], 7000);
    EXPECT_NEAR(c.modes.modes[0].centre, 3600, 50);
    EXPECT_NEAR(c.modes.modes[1].centre, 7400, 50);
    EXPECT_TRUE(c.mean_interval.contains(mostly_fast.mean() / mostly_slow.mean()));
    EXPECT_FALSE(c.mean_interval.contains(1.0));
}

// A known ratio: A is B's mixture made 10 % slower. Over many seeded
// repetitions the 95 % interval holds the truth about 95 % of the time: with
// independent runs; with a slow drift of the machine that each round shares
// (the pairing keeps it out of the ratio: resampling A and B apart would
// make the interval far too wide); and with modes that persist, each
// program staying in its mode for five rounds on average (the blocks of
// rounds keep that in the interval: resampling single rounds holds the
// truth only 70 % of the time here).
TEST(Compare, IntervalHoldsAKnownRatioAtItsRate)
{
    struct Case {
        const char *name;
        bool drift, persist;
        double lowest;  // coverage at least
    };
    const Case cases[] = {
        {"independent", false, false, 0.90},
        {"shared drift", true, false, 0.90},
        {"persistent modes", false, true, 0.85},
    };
    for (const auto &c : cases) {
        std::mt19937_64 rng(3);
        const int repetitions = 200;
        int held = 0, quartile_held = 0;
        for (int r = 0; r < repetitions; ++r) {
            std::vector<double> a, b;
            double load = 0;  // the machine's extra load, shared by a round
            bool a_fast = true, b_fast = true;
            std::normal_distribution<double> step(0.0, 0.13), noise(0.0, 120);
            std::bernoulli_distribution coin(0.5), stay(0.8);
            for (int i = 0; i < 400; ++i) {
                if (c.drift) {
                    load = std::clamp(0.9 * load + step(rng), -0.5, 1.0);  // 0.3 either way, typically
                }
                a_fast = c.persist ? (stay(rng) ? a_fast : !a_fast) : coin(rng);
                b_fast = c.persist ? (stay(rng) ? b_fast : !b_fast) : coin(rng);
                a.push_back((1 + load) * 1.1 * ((a_fast ? 3600 : 7400) + noise(rng)));
                b.push_back((1 + load) * ((b_fast ? 3600 : 7400) + noise(rng)));
            }
            bench::BootstrapOptions options;
            options.seed = static_cast<uint64_t>(r);
            held += bench::mean_ratio_interval(a, b, options).contains(1.1);
            if (r < 30 && !c.persist) {
                quartile_held += bench::compare(a, b, options).quartile_interval.contains(1.1);
            }
        }
        double rate = static_cast<double>(held) / repetitions;
        EXPECT_GE(rate, c.lowest) << c.name;
        EXPECT_LE(rate, 0.99) << c.name;
        if (!c.persist) {
            EXPECT_GE(quartile_held, 25) << c.name;
        }
    }
}

TEST(Compare, SeededAndDeterministic)
{
    std::mt19937_64 rng(4);
    auto a = draw(Mixture{}, 300, rng), b = draw(Mixture{}, 300, rng);
    auto first = bench::compare(a, b), second = bench::compare(a, b);
    EXPECT_EQ(first.mean_interval.low, second.mean_interval.low);
    EXPECT_EQ(first.mean_interval.high, second.mean_interval.high);
    EXPECT_EQ(first.quartile_interval.low, second.quartile_interval.low);
}

TEST(Compare, ConstantValuesGiveAPointInterval)
{
    // Peak memory is often the same in every run.
    auto c = bench::compare(std::vector<double>(50, 1200), std::vector<double>(50, 1000));
    EXPECT_DOUBLE_EQ(c.mean_ratio, 1.2);
    EXPECT_DOUBLE_EQ(c.mean_interval.low, 1.2);
    EXPECT_DOUBLE_EQ(c.mean_interval.high, 1.2);
    EXPECT_DOUBLE_EQ(c.quartile_ratio, 1.2);
    // Pooled, they are two modes, A all in the upper one.
    ASSERT_EQ(c.modes.modes.size(), 2u);
    EXPECT_EQ(c.modes.modes[0].share_a, 0.0);
    EXPECT_EQ(c.modes.modes[0].share_b, 1.0);
    EXPECT_EQ(c.modes.modes[1].centre, 1200);
    auto same = bench::compare(std::vector<double>(50, 1000), std::vector<double>(50, 1000));
    EXPECT_DOUBLE_EQ(same.mean_interval.low, 1.0);
    EXPECT_EQ(same.modes.modes.size(), 1u);
}

TEST(Compare, RefusesUnpairedSamples)
{
    EXPECT_THROW(bench::compare({1, 2, 3}, {1, 2}), std::invalid_argument);
    EXPECT_THROW(bench::compare({}, {}), std::invalid_argument);
}

// The modes: as many as stand apart, also with far-off runs around; none
// made of a single-mode shape.
TEST(Modes, FoundWhereTheyStandApart)
{
    struct Case {
        const char *name;
        std::function<double(std::mt19937_64 &)> draw;
        std::vector<double> centres, shares;  // expected, ascending
    };
    const Mixture two{0.4};
    // A loaded machine: modes a scheduler tick apart.
    auto four = [](std::mt19937_64 &rng) {
        const double centres[] = {1500, 3600, 7500, 11500};
        std::discrete_distribution<int> which({5, 20, 40, 35});
        return centres[which(rng)] + std::normal_distribution<double>(0, 150)(rng);
    };
    const Case cases[] = {
        {"two", [&](std::mt19937_64 &rng) { return two.draw(rng); }, {3600, 7400}, {0.4, 0.6}},
        {"two, 1 % far off",
         [&](std::mt19937_64 &rng) {
             return std::uniform_real_distribution<double>()(rng) < 0.01 ? 40000 : two.draw(rng);
         },
         {3600, 7400},
         {0.4, 0.6}},
        {"two, 0.5 % stalled for seconds",
         [&](std::mt19937_64 &rng) {
             return std::uniform_real_distribution<double>()(rng) < 0.005 ? 2e6 : two.draw(rng);
         },
         {3600, 7400},
         {0.4, 0.6}},
        {"four", four, {1500, 3600, 7500, 11500}, {0.05, 0.2, 0.4, 0.35}},
        {"normal", [](std::mt19937_64 &rng) { return std::normal_distribution<double>(5000, 500)(rng); }, {5000}, {1}},
        {"skewed", [](std::mt19937_64 &rng) { return 3000 * std::lognormal_distribution<double>(0, 0.3)(rng); },
         {3000}, {1}},
        {"exponential tail",
         [](std::mt19937_64 &rng) { return 3000 + std::exponential_distribution<double>(1 / 500.0)(rng); }, {3350},
         {1}},
        {"uniform", [](std::mt19937_64 &rng) { return std::uniform_real_distribution<double>(3000, 8000)(rng); },
         {5500}, {1}},
    };
    for (const auto &c : cases) {
        std::mt19937_64 rng(5);
        std::vector<double> a, b;
        for (int i = 0; i < 1000; ++i) {
            a.push_back(c.draw(rng));
            b.push_back(c.draw(rng));
        }
        auto found = bench::find_modes(a, b);
        ASSERT_EQ(found.modes.size(), c.centres.size()) << c.name << ": " << bench::describe_modes(found);
        ASSERT_EQ(found.cuts.size(), c.centres.size() - 1) << c.name;
        for (size_t i = 0; i < c.centres.size(); ++i) {
            EXPECT_NEAR(found.modes[i].centre, c.centres[i], 0.05 * c.centres[i]) << c.name << " mode " << i;
            EXPECT_NEAR(found.modes[i].share_a, c.shares[i], 0.04) << c.name << " mode " << i;
            EXPECT_NEAR(found.modes[i].share_b, c.shares[i], 0.04) << c.name << " mode " << i;
        }
    }
}

// The stopping rule on fake measures: rounds turn the order, stop once the
// watched intervals are narrow enough, and stop at the bound otherwise.
TEST(RunRounds, StopsAtTheGoalOrTheBound)
{
    std::mt19937_64 rng(6);
    std::vector<size_t> order;
    auto arm = [&](size_t index, Mixture m) -> bench::Measure {
        return [&, index, m] {
            order.push_back(index);
            return bench::Measurement{m.draw(rng), 1000.0 + static_cast<double>(index)};
        };
    };
    const std::vector<bench::Measure> measures = {arm(0, Mixture{0.5, 1.02}), arm(1, Mixture{}), arm(2, Mixture{})};

    bench::Plan plan;
    plan.max_rounds = 5000;
    auto runs = bench::run_rounds(measures, {{0, 1}, {2, 1}}, plan);
    EXPECT_FALSE(runs.bound_hit);
    EXPECT_GT(runs.rounds, plan.first_rounds);
    EXPECT_LT(runs.rounds, plan.max_rounds);
    EXPECT_EQ(runs.rounds % plan.batch_rounds, 0u);
    for (const auto &pair : {std::make_pair(0, 1), std::make_pair(2, 1)}) {
        const auto &a = runs.arms[pair.first].time_us, &b = runs.arms[pair.second].time_us;
        auto c = bench::compare(a, b, plan.bootstrap);
        EXPECT_TRUE(bench::narrow_enough(c.mean_ratio, c.mean_interval, plan.goal));
        // ... and it was not narrow enough one batch earlier, for one of them at least.
    }
    ASSERT_EQ(order.size(), 3 * runs.rounds);
    for (size_t r = 0; r < runs.rounds; ++r) {
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(order[3 * r + i], (r + i) % 3) << "round " << r;
        }
    }
    for (const auto &a : runs.arms) {
        EXPECT_EQ(a.time_us.size(), runs.rounds);
        EXPECT_EQ(a.peak_kib.size(), runs.rounds);
    }
    EXPECT_EQ(runs.arms[2].peak_kib.front(), 1002.0);

    plan.max_rounds = 250;
    order.clear();
    auto bounded = bench::run_rounds(measures, {{0, 1}}, plan);
    EXPECT_TRUE(bounded.bound_hit);
    EXPECT_EQ(bounded.rounds, 250u);
    EXPECT_EQ(order.size(), 750u);

    plan.max_rounds = 5000;
    plan.goal = 10;  // anything will do
    auto at_once = bench::run_rounds(measures, {{0, 1}}, plan);
    EXPECT_FALSE(at_once.bound_hit);
    EXPECT_EQ(at_once.rounds, plan.first_rounds);

    EXPECT_THROW(bench::run_rounds(measures, {{0, 3}}, plan), std::invalid_argument);
}

TEST(Table, RowShowsRatiosIntervalsAndModes)
{
    bench::Comparison c;
    c.rounds = 1200;
    c.quartile_a = 3612, c.quartile_b = 3598, c.quartile_ratio = 1.0039;
    c.quartile_interval = {0.998, 1.011};
    c.mean_a = 5480, c.mean_b = 5502, c.mean_ratio = 0.996;
    c.mean_interval = {0.975, 1.018};
    c.modes.cuts = {5510};
    c.modes.modes = {{3605, 0.49, 0.512}, {7440, 0.51, 0.488}};
    EXPECT_EQ(bench::table_row("pelvarin / floor", c),
              "| pelvarin / floor | 1200 | 3612 / 3598 | 1.004 [0.998, 1.011] | 5480 / 5502 | 0.996 [0.975, 1.018] "
              "| 3605: 49 / 51 %, 7440: 51 / 49 % |\n");
    c.modes = {};
    EXPECT_NE(bench::table_row("x", c).find("| one mode |"), std::string::npos);
}

}  // namespace
