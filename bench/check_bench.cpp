// pelvarin-check's perf reader against `wc -l`, on one large file of real
// samples: perf records a running pelvarin with frame-pointer call graphs,
// and its `perf script` text is repeated to the size asked (512 MiB by
// default). Both read the same file in the same rounds; a second file copy
// of wc is the A/A check. The method (rounds, statistics, stopping rule) is
// bench/ratio.h's. The checker's peak memory (ru_maxrss) is taken in every
// run, and once at a few smaller sizes, to show it does not grow with the
// input.
//   check_bench <pelvarin-check> <pelvarin-run> [MiB]
#include "ratio.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Owns one open file that has no name: it is gone when closed, also if the
// benchmark is killed. Other processes open it as /proc/<pid>/fd/<fd>.
class UnnamedFile {
public:
    explicit UnnamedFile(const fs::path &dir)
    {
        fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            // A file system without O_TMPFILE: a name, removed at once.
            std::string pattern = (dir / "samples.XXXXXX").string();
            fd_ = mkostemp(pattern.data(), O_CLOEXEC);
            if (fd_ < 0) {
                throw system_error("mkostemp " + pattern);
            }
            unlink(pattern.c_str());
        }
    }
    ~UnnamedFile() { close(fd_); }
    UnnamedFile(const UnnamedFile &) = delete;
    UnnamedFile &operator=(const UnnamedFile &) = delete;

    std::string path() const { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_); }
    void write_all(const std::string &text)
    {
        const char *p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw system_error("writing the samples file");
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    uint64_t size() const
    {
        struct stat st {};
        fstat(fd_, &st);
        return static_cast<uint64_t>(st.st_size);
    }

private:
    int fd_ = -1;
};

struct Ran {
    int status = 0;
    double time_us = 0;
    double peak_kib = 0;  // ru_maxrss
};

// Runs a command to its end with its output thrown away, timed from before
// the fork to its reaping; its peak resident memory from wait4.
Ran run_timed(const std::vector<std::string> &command, Millis bound)
{
    SpawnSetup setup;
    setup.argv = command;
    setup.search_path = true;
    setup.in = Redirect();
    setup.out = Redirect::to_null();
    setup.default_actions = false;  // the actions as inherited, the mask emptied
    const auto start = std::chrono::steady_clock::now();
    Spawned run(setup);
    Ran ran;
    rusage usage{};
    const auto status = run.wait_until(start + bound, &usage);
    if (!status) {
        throw std::runtime_error(command[0] + " did not end within " + std::to_string(bound.count()) + " ms");
    }
    ran.status = *status;
    ran.time_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    ran.peak_kib = static_cast<double>(usage.ru_maxrss);
    return ran;
}

std::string find_on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        at = end + 1;
    }
    throw std::runtime_error(name + " is not on PATH");
}

// A second or so of frame-pointer samples of a settled pelvarin, as text.
std::string record_samples(const std::string &runner, const fs::path &dir)
{
    const std::string data = (dir / "perf.data").string();
    Finished recorded = run_tool({runner, "--settle", "--", "perf", "record", "-q", "--call-graph", "fp", "-p",
                                  "{}", "-o", data, "--", "sleep", "1"},
                                 Millis(60000));
    if (recorded.status != 0) {
        throw std::runtime_error("perf record under pelvarin-run: " + format_status(recorded.status) + "\n" +
                                 recorded.err);
    }
    Finished script = run_tool({"perf", "script", "-i", data}, Millis(120000));
    if (script.status != 0 || script.out.empty()) {
        throw std::runtime_error("perf script: " + format_status(script.status) + "\n" + script.err);
    }
    std::string text = script.out;
    // Samples are separated by an empty line, also where one copy meets the next.
    while (text.size() < 2 || text.compare(text.size() - 2, 2, "\n\n") != 0) {
        text += "\n";
    }
    return text;
}

void fill(UnnamedFile &file, const std::string &chunk, uint64_t bytes)
{
    while (file.size() < bytes) {
        file.write_all(chunk);
    }
}

std::string mib(double bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

int run(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: check_bench <pelvarin-check> <pelvarin-run> [MiB]\n");
        return 2;
    }
    block_test_signals();
    const std::string checker = argv[1], runner = argv[2];
    const uint64_t target_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 512;
    const Millis bound(600000);

    TempDir scratch;  // perf's data and the copy of wc, removed at the end
    const std::string chunk = record_samples(runner, scratch.path());
    const std::string wc = find_on_path("wc");
    const std::string wc_copy = scratch.file("wc-copy");
    copy_file(wc, wc_copy);
    auto check_command = [&](const std::string &file) {
        return std::vector<std::string>{checker, "--format", "perf", "--frame-pointer", file};
    };

    // Peak memory at growing sizes, one run each, the checker's status with it.
    UnnamedFile file(scratch.path());
    std::printf("pelvarin-check --format perf --frame-pointer: peak RSS by input size (one run each)\n\n");
    std::printf("| input | status | peak RSS (KiB) |\n|---|---|---|\n");
    for (uint64_t size : {uint64_t(0), uint64_t(64) << 20, target_mib << 20}) {
        fill(file, chunk, std::max<uint64_t>(size, chunk.size()));
        Ran ran = run_timed(check_command(file.path()), bound);
        std::printf("| %s | %s | %.0f |\n", mib(static_cast<double>(file.size())).c_str(),
                    format_status(ran.status).c_str(), ran.peak_kib);
        std::fflush(stdout);
    }

    // Time against wc -l on the full file, in rounds.
    int failed_checks = 0;
    double worst_peak = 0;
    std::vector<bench::Measure> measures = {
        [&] {
            Ran ran = run_timed(check_command(file.path()), bound);
            failed_checks += ran.status != 0;
            worst_peak = std::max(worst_peak, ran.peak_kib);
            return bench::Measurement{ran.time_us, ran.peak_kib};
        },
        [&] {
            Ran ran = run_timed({wc, "-l", file.path()}, bound);
            return bench::Measurement{ran.time_us, ran.peak_kib};
        },
        [&] {
            Ran ran = run_timed({wc_copy, "-l", file.path()}, bound);
            return bench::Measurement{ran.time_us, ran.peak_kib};
        },
    };
    enum { check_arm, wc_arm, copy_arm };
    // The shared plan, with a lower bound on rounds: a round takes about
    // half a second at 512 MiB, so the bound is some ten minutes.
    bench::Plan plan;
    plan.max_rounds = 1000;
    bench::Rounds runs = bench::run_rounds(measures, {{check_arm, wc_arm}, {copy_arm, wc_arm}}, plan);
    const auto &arms = runs.arms;
    auto real = bench::compare(arms[check_arm].time_us, arms[wc_arm].time_us, plan.bootstrap);
    auto same = bench::compare(arms[copy_arm].time_us, arms[wc_arm].time_us, plan.bootstrap);

    const std::string goal = std::to_string(static_cast<int>(plan.goal * 100)) + " %";
    std::printf("\n%s of samples: %zu rounds (each command once per round), %s\n\n",
                mib(static_cast<double>(file.size())).c_str(), runs.rounds,
                runs.bound_hit ? ("the bound of " + std::to_string(plan.max_rounds) +
                                  " rounds was hit before both intervals were narrower than " + goal)
                                     .c_str()
                               : ("both intervals narrower than " + goal).c_str());
    std::printf("%s", bench::table_header("time", "µs").c_str());
    std::printf("%s", bench::table_row("pelvarin-check / wc -l", real).c_str());
    std::printf("%s", bench::table_row("wc copy / wc -l (A/A)", same).c_str());
    std::printf("\nmean times: pelvarin-check %.3f s, wc -l %.3f s, ratio %.2f (goal at most 3)\n",
                real.mean_a / 1e6, real.mean_b / 1e6, real.mean_ratio);
    std::printf("pelvarin-check peak RSS: %.0f KiB at most over %zu runs (goal under 16384 KiB)\n", worst_peak,
                runs.rounds);
    std::printf("A/A: 1 is %s the mean ratio's interval [%.3f, %.3f]\n",
                same.mean_interval.contains(1.0) ? "inside" : "OUTSIDE", same.mean_interval.low,
                same.mean_interval.high);
    if (failed_checks > 0) {
        std::printf("pelvarin-check did not pass the samples in %d of %zu runs\n", failed_checks, runs.rounds);
    }
    const bool time_met = real.mean_ratio <= 3.0, rss_met = worst_peak < 16384;
    std::printf("goals: time %s, memory %s\n", time_met ? "met" : "MISSED", rss_met ? "met" : "MISSED");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {  // every started process is ended by now
        std::fprintf(stderr, "check_bench: %s\n", e.what());
        return 1;
    }
}
