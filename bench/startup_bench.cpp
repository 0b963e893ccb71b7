// Time from start to signal, and peak memory, of pelvarin against the floor
// program, in alternating runs: on all CPUs, and pinned to one CPU. A second
// file copy of the floor runs alongside as the A/A check. The method (rounds,
// statistics, stopping rule) is bench/ratio.h's.
//   startup_bench <pelvarin> <floor> <floor copy> [raw.csv]
// raw.csv, if named, receives every run: setting, round, arm, µs, KiB.
#include "ratio.h"
#include "support/process.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct CloseFile {
    void operator()(FILE *file) const { std::fclose(file); }
};

long peak_rss_kib(pid_t pid)
{
    std::string status = read_text_file("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// One start of `program`, timed from before the fork to the arrival of its
// signal; its peak memory read while it still runs.
bench::Measurement start_to_signal(const std::string &program, std::optional<int> cpu)
{
    StartOptions options;
    options.capture_output = false;
    options.cpu = cpu;
    auto start = std::chrono::steady_clock::now();
    Child child(program, {std::to_string(getpid()), std::to_string(notify_signal())}, options);
    auto info = wait_signal(notify_signal(), Millis(30000));
    auto end = std::chrono::steady_clock::now();
    if (!info || info->si_pid != child.pid()) {
        throw std::runtime_error(program + ": no signal from pid " + std::to_string(child.pid()));
    }
    return {std::chrono::duration<double, std::micro>(end - start).count(),
            static_cast<double>(peak_rss_kib(child.pid()))};
}

void print_check(const char *what, const bench::Comparison &same)
{
    bool ok = same.mean_interval.contains(1.0);
    std::printf("A/A %s: 1 is %s the mean ratio's interval [%.3f, %.3f]%s\n", what,
                ok ? "inside" : "OUTSIDE", same.mean_interval.low, same.mean_interval.high,
                ok ? "" : ": the noise on this machine is larger than the intervals say");
}

// One row of doc/building.md's start-up table: the preset, the CPUs, the
// rounds, then time (mean ratio, A/A, lower quartile ratio, the runs per
// mode in µs) and peak RSS (mean ratio, A/A).
std::string page_row(const std::string &preset, bool pinned, const bench::Comparison &time_real,
                     const bench::Comparison &time_same, const bench::Comparison &rss_real,
                     const bench::Comparison &rss_same)
{
    const auto mean = [](const bench::Comparison &c) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f [%.3f, %.3f]", c.mean_ratio, c.mean_interval.low, c.mean_interval.high);
        return std::string(buf);
    };
    char quartile[64];
    std::snprintf(quartile, sizeof quartile, "%.3f [%.3f, %.3f]", time_real.quartile_ratio,
                  time_real.quartile_interval.low, time_real.quartile_interval.high);
    return "| " + preset + " | " + (pinned ? "one" : "all") + " | " + std::to_string(time_real.rounds) + " | " +
           mean(time_real) + " | " + mean(time_same) + " | " + quartile + " | " +
           bench::describe_modes(time_real.modes) + " | " + mean(rss_real) + " | " + mean(rss_same) + " |\n";
}

int run(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: startup_bench <pelvarin> <floor> <floor copy> [raw.csv]\n");
        return 2;
    }
    block_test_signals();
    const std::string programs[3] = {argv[1], argv[2], argv[3]};
    enum { pelvarin, floor_arm, copy_arm };
    std::unique_ptr<FILE, CloseFile> raw(argc > 4 ? std::fopen(argv[4], "w") : nullptr);
    if (argc > 4 && !raw) {
        throw system_error(argv[4]);
    }
    // The page's rows, where the bench target asks for them: the file the
    // test of the pages holds doc/building.md's table to.
    const char *figures_path = std::getenv("PELVARIN_BENCH_FIGURES");
    const char *preset = std::getenv("PELVARIN_BENCH_PRESET");
    std::string figures;
    const int one_cpu = allowed_cpus().front();
    const bench::Plan plan;

    for (bool pinned : {false, true}) {
        std::optional<int> cpu = pinned ? std::optional<int>(one_cpu) : std::nullopt;
        std::vector<bench::Measure> measures;
        for (const auto &program : programs) {
            measures.push_back([&program, cpu] { return start_to_signal(program, cpu); });
        }
        bench::Rounds runs = bench::run_rounds(measures, {{pelvarin, floor_arm}, {copy_arm, floor_arm}}, plan);
        const std::string setting = pinned ? "one CPU (" + std::to_string(one_cpu) + ")" : "all CPUs";

        const std::string goal = std::to_string(static_cast<int>(plan.goal * 100)) + " %";
        const std::string stop = runs.bound_hit ? "the bound of " + std::to_string(plan.max_rounds) +
                                                      " rounds was hit before both time intervals were narrower than " + goal
                                                : "both time intervals narrower than " + goal;
        std::printf("\n%s: %zu rounds (each program once per round), %s\n\n", setting.c_str(), runs.rounds,
                    stop.c_str());
        const auto &arms = runs.arms;
        auto time_real = bench::compare(arms[pelvarin].time_us, arms[floor_arm].time_us, plan.bootstrap);
        auto time_same = bench::compare(arms[copy_arm].time_us, arms[floor_arm].time_us, plan.bootstrap);
        std::printf("%s", bench::table_header("start to signal", "µs").c_str());
        std::printf("%s", bench::table_row("pelvarin / floor", time_real).c_str());
        std::printf("%s", bench::table_row("floor copy / floor (A/A)", time_same).c_str());
        std::printf("\n");
        auto rss_real = bench::compare(arms[pelvarin].peak_kib, arms[floor_arm].peak_kib, plan.bootstrap);
        auto rss_same = bench::compare(arms[copy_arm].peak_kib, arms[floor_arm].peak_kib, plan.bootstrap);
        std::printf("%s", bench::table_header("peak RSS (VmHWM)", "KiB").c_str());
        std::printf("%s", bench::table_row("pelvarin / floor", rss_real).c_str());
        std::printf("%s", bench::table_row("floor copy / floor (A/A)", rss_same).c_str());
        std::printf("\n");
        figures += page_row(preset ? preset : "?", pinned, time_real, time_same, rss_real, rss_same);
        print_check("time", time_same);
        print_check("peak RSS", rss_same);
        std::fflush(stdout);

        if (raw) {
            for (size_t arm = 0; arm < arms.size(); ++arm) {
                for (size_t r = 0; r < runs.rounds; ++r) {
                    std::fprintf(raw.get(), "%s,%zu,%s,%.1f,%.0f\n", pinned ? "one" : "all", r,
                                 arm == pelvarin ? "pelvarin" : arm == floor_arm ? "floor" : "floor_copy",
                                 arms[arm].time_us[r], arms[arm].peak_kib[r]);
                }
            }
        }
    }
    if (figures_path) {
        std::ofstream out(figures_path);
        out << figures;
        if (!out.flush()) {
            throw system_error(figures_path);
        }
        std::printf("\nthe page's rows written to %s\n", figures_path);
    }
    return 0;
}
}  // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {  // every started program is ended by now
        std::fprintf(stderr, "startup_bench: %s\n", e.what());
        return 1;
    }
}
