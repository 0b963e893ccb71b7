// Time from start to signal, and peak memory, of pelvarin against the floor
// program, in alternating runs: on all CPUs, and pinned to one CPU.
//   startup_bench <pelvarin> <floor> [runs]
#include "support/process.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Sample {
    double micros;
    long peak_kib;
};

long peak_rss_kib(pid_t pid)
{
    std::string status = read_text_file("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

Sample run_once(const std::string &program, std::optional<int> cpu)
{
    StartOptions options;
    options.capture_output = false;
    options.cpu = cpu;
    auto start = std::chrono::steady_clock::now();
    Child child(program, {std::to_string(getpid()), std::to_string(notify_signal())}, options);
    auto info = wait_signal(notify_signal(), Millis(30000));
    auto end = std::chrono::steady_clock::now();
    if (!info || info->si_pid != child.pid()) {
        std::fprintf(stderr, "%s: no signal from pid %d\n", program.c_str(), child.pid());
        std::exit(1);
    }
    Sample s{std::chrono::duration<double, std::micro>(end - start).count(), peak_rss_kib(child.pid())};
    return s;
}

template <typename T> T median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: startup_bench <pelvarin> <floor> [runs]\n");
        return 2;
    }
    block_test_signals();
    const std::string programs[2] = {argv[1], argv[2]};
    const int runs = argc > 3 ? std::atoi(argv[3]) : 301;
    const int one_cpu = allowed_cpus().front();

    std::printf("| CPUs | pelvarin median (µs) | floor median (µs) | time ratio | pelvarin peak RSS (KiB) | floor peak RSS (KiB) | RSS ratio |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (bool pinned : {false, true}) {
        std::vector<double> times[2];
        std::vector<long> rss[2];
        for (int i = 0; i < 2 * runs; ++i) {
            int which = i % 2;  // alternate, so drift hits both alike
            Sample s = run_once(programs[which], pinned ? std::optional<int>(one_cpu) : std::nullopt);
            times[which].push_back(s.micros);
            rss[which].push_back(s.peak_kib);
        }
        double t0 = median(times[0]), t1 = median(times[1]);
        long r0 = median(rss[0]), r1 = median(rss[1]);
        std::printf("| %s | %.0f | %.0f | %.3f | %ld | %ld | %.3f |\n",
                    pinned ? ("one (" + std::to_string(one_cpu) + ")").c_str() : "all", t0, t1, t0 / t1, r0, r1,
                    static_cast<double>(r0) / static_cast<double>(r1));
    }
    return 0;
}
