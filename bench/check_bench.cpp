// pelvarin-check's perf reader against `wc -l`, on one large file of real
// samples: perf records a running pelvarin with frame-pointer call graphs,
// and its `perf script` text is repeated to the size asked (512 MiB by
// default). Both read the same file in the same rounds; a second file copy
// of wc is the A/A check. The method (rounds, statistics, stopping rule) is
// bench/ratio.h's. The checker's peak memory (ru_maxrss) is taken in every
// run, and once at a few smaller sizes, to show it does not grow with the
// input.
//   check_bench <pelvarin-check> <pelvarin-run> [MiB [first rounds]]
//   check_bench <pelvarin-check> --shapes [MiB [pelvarin]]   (the worst shapes, below)
#include "ratio.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <malloc.h>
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
#include <fstream>
#include <functional>
#include <optional>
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
    // Appends a copy of the file's first `bytes` bytes, a block at a time.
    void append_copy(uint64_t bytes)
    {
        std::vector<char> block(64 * 1024);
        for (uint64_t at = 0; at < bytes;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - at));
            const ssize_t n = pread(fd_, block.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw system_error("reading the samples file");
            }
            write_all(std::string(block.data(), static_cast<size_t>(n)));
            at += static_cast<uint64_t>(n);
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

// A second or so of frame-pointer samples of a settled pelvarin, as text;
// the truth of that run is written to `truth`, for the checker to hold the
// samples to as pelvarin-run --check does.
std::string record_samples(const std::string &runner, const fs::path &dir, const std::string &truth)
{
    const std::string data = (dir / "perf.data").string();
    Finished recorded = run_tool({runner, "--settle", "--truth-file", truth, "--", "perf", "record", "-q",
                                  "--call-graph", "fp", "-p", "{}", "-o", data, "--", "sleep", "1"},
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

// Repeats the file's first chunk_size bytes (the samples) to at least bytes.
void fill(UnnamedFile &file, uint64_t chunk_size, uint64_t bytes)
{
    while (file.size() < bytes) {
        file.append_copy(chunk_size);
    }
}

std::string mib(double bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

// The worst shapes of input found for the checker, each made to about the
// size asked, each timed against wc -l on the same file (rounds as
// everywhere here, fewer: each run reads hundreds of MiB) with its peak
// memory:
//  - threads: one gdb snapshot of as many threads as the size holds, each
//    with a name of 4000 bytes (counted past the fourth, never kept), with
//    --program where the executable is given;
//  - colliding: distinct perf samples that are the same but in bytes the
//    repeat memo's hash once skipped (past byte 55 and before the last
//    word, away from the words it took every 256 bytes), against
//  - distinct: as many samples that differ where the hash always looked;
//  - snapshots: 10^7 JSON snapshots (whatever the size asked), each
//    failing, each another tid (the repeats of one fault merged).
struct Shape {
    const char *name;
    const char *format;
    std::function<std::string(size_t)> chunk;  // the i-th piece of the file
    bool program = false;                      // checked with --program, where given
};

std::string colliding_sample(size_t i, bool collide)
{
    // A first worker's stack; with collide, two middle frames' offsets vary
    // (bytes 300 to 400 of the text, between the words the old hash took at
    // 48 and 304 and beyond the 16 to 48 it mixed), else the innermost's.
    auto line = [](const char *name, unsigned offset) {
        char text[128];
        std::snprintf(text, sizeof text, "\t    55555555%04x %s+0x%x (/nonexistent/pelvarin)\n", offset, name, offset);
        return std::string(text);
    };
    std::string s = "pelvarin 101 1000.000001:    1001001 cpu-clock:ppp: \n";
    const unsigned a = static_cast<unsigned>(i % 251), b = static_cast<unsigned>(i / 251 % 251);
    s += line("bak_recursive", collide ? 0x10 : 0x100 + a);
    s += line("bak_recursive", collide ? 0x20 : 0x100 + b);
    for (int k = 0; k < 3; ++k) {
        s += line("bak_recursive", 0x30);
    }
    s += line("bak_recursive", collide ? 0x100 + a : 0x30);
    s += line("bak_recursive", collide ? 0x100 + b : 0x30);
    for (const char *f : {"junction", "inner_one", "outer_one", "foo"}) {
        s += line(f, 0x40);
    }
    return s + "\t           88915 start_thread+0x305 (/usr/lib/x86_64-linux-gnu/libc.so.6)\n\n";
}

int run_shapes(const std::string &checker, uint64_t target_mib, const std::string &program)
{
    TempDir scratch;
    const std::string wc = find_on_path("wc");
    const std::string long_name(4000, 'x');
    const std::vector<Shape> shapes = {
        {"threads", "gdb",
         [&](size_t i) {
             return "Thread " + std::to_string(100000000 - i) + " (Thread 0x1 (LWP " + std::to_string(1000 + i) +
                    ")):\n#0  0x1 in bak_recursive_" + long_name + " ()\n";
         },
         true},
        {"colliding", "perf", [](size_t i) { return colliding_sample(i, true); }},
        {"distinct", "perf", [](size_t i) { return colliding_sample(i, false); }},
        {"snapshots", "json",
         [](size_t i) {
             return i >= 10000000 ? std::string()
                                  : "{\"threads\": [{\"tid\": " + std::to_string(1000 + i) +
                                        ", \"frames\": [{\"function\": \"bak_recursive\"}]}]}\n";
         }},
    };
    bench::Plan plan;
    plan.first_rounds = 5;
    plan.batch_rounds = 5;
    plan.max_rounds = 10;
    plan.bootstrap.block = 1;  // few rounds, each long: resampled one by one
    std::printf("pelvarin-check on the worst shapes of input, against wc -l on the same file\n\n");
    std::printf("| shape | input | status | check s | wc -l s | ratio (mean, 95 %%) | ns/byte | peak RSS (KiB) |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto &shape : shapes) {
        UnnamedFile file(scratch.path());
        std::string block;
        // 10^7 snapshots whatever the size asked; the other shapes to that size.
        const bool counted = std::string(shape.name) == "snapshots";
        for (size_t i = 0; counted || file.size() + block.size() < (target_mib << 20); ++i) {
            const std::string piece = shape.chunk(i);
            if (piece.empty()) {
                break;
            }
            block += piece;
            // Small writes: a child's peak memory counts what it was before
            // its exec, a copy of the benchmark's.
            if (block.size() > (64u << 10)) {
                file.write_all(block);
                block.clear();
            }
        }
        file.write_all(block);
        std::string().swap(block);
        const Millis bound(600000);
        std::string status;
        double peak = 0;
        std::vector<bench::Measure> measures = {
            [&] {
                std::vector<std::string> command = {checker, "--format", shape.format, file.path()};
                if (shape.program && !program.empty()) {
                    command.insert(command.end() - 1, {"--program", program});
                }
                Ran ran = run_timed(command, bound);
                status = format_status(ran.status);
                peak = std::max(peak, ran.peak_kib);
                return bench::Measurement{ran.time_us, ran.peak_kib};
            },
            [&] {
                Ran ran = run_timed({wc, "-l", file.path()}, bound);
                return bench::Measurement{ran.time_us, ran.peak_kib};
            },
        };
        bench::Rounds runs = bench::run_rounds(measures, {{0, 1}}, plan);
        auto c = bench::compare(runs.arms[0].time_us, runs.arms[1].time_us, plan.bootstrap);
        const double bytes = static_cast<double>(file.size());
        std::printf("| %s | %s | %s | %.3f | %.3f | %.2f [%.2f, %.2f] | %.2f | %.0f |\n", shape.name,
                    mib(bytes).c_str(), status.c_str(), c.mean_a / 1e6, c.mean_b / 1e6, c.mean_ratio,
                    c.mean_interval.low, c.mean_interval.high, c.mean_a * 1e3 / bytes, peak);
        std::fflush(stdout);
    }
    std::printf("\n(status: 1 where the shape's stacks fail, as they must; memory goal under 16384 KiB)\n");
    return 0;
}

// Peak memory at growing sizes up to the size asked, one run each, the
// checker's status with it; the file is left at the size asked.
// Returns them as the page's cell: "PEAK at SIZE" for each size.
std::string print_peak_by_size(UnnamedFile &file, uint64_t chunk_size, uint64_t target_mib,
                               const std::vector<std::string> &check_command, Millis bound)
{
    std::string cell;
    std::printf("pelvarin-check --format perf --frame-pointer --settled --truth FILE: peak RSS by input size "
                "(one run each)\n\n");
    std::printf("| input | status | peak RSS (KiB) |\n|---|---|---|\n");
    for (uint64_t size : {uint64_t(0), uint64_t(64) << 20, target_mib << 20}) {
        fill(file, chunk_size, std::max<uint64_t>(size, chunk_size));
        Ran ran = run_timed(check_command, bound);
        std::printf("| %s | %s | %.0f |\n", mib(static_cast<double>(file.size())).c_str(),
                    format_status(ran.status).c_str(), ran.peak_kib);
        std::fflush(stdout);
        char at[64];
        std::snprintf(at, sizeof at, "%s%.0f at %s", cell.empty() ? "" : ", ", ran.peak_kib,
                      mib(static_cast<double>(file.size())).c_str());
        cell += at;
    }
    return cell;
}

// The shared plan, with a lower bound on rounds: a round takes about half a
// second at 512 MiB, so the bound is some ten minutes. With `first_rounds`,
// a quicker first look, where the machine's time is short.
bench::Plan rounds_plan(std::optional<size_t> first_rounds)
{
    bench::Plan plan;
    plan.max_rounds = 1000;
    if (first_rounds) {
        plan.first_rounds = std::max<size_t>(10, *first_rounds);
        plan.batch_rounds = std::max<size_t>(10, plan.first_rounds / 5);
        plan.max_rounds = 3 * plan.first_rounds;
    }
    return plan;
}

enum { check_arm, wc_arm, copy_arm };

// The rounds of pelvarin-check, wc -l and the copy of wc on one file, and
// what the checker's runs said on the way.
struct Timed {
    bench::Rounds runs;
    int failed_checks = 0;
    double worst_peak = 0;  // KiB
};

Timed time_against_wc(const std::vector<std::string> &check_command, const std::string &wc,
                      const std::string &wc_copy, const std::string &file, const bench::Plan &plan, Millis bound)
{
    Timed timed;
    std::vector<bench::Measure> measures = {
        [&] {
            Ran ran = run_timed(check_command, bound);
            timed.failed_checks += ran.status != 0;
            timed.worst_peak = std::max(timed.worst_peak, ran.peak_kib);
            return bench::Measurement{ran.time_us, ran.peak_kib};
        },
        [&] {
            Ran ran = run_timed({wc, "-l", file}, bound);
            return bench::Measurement{ran.time_us, ran.peak_kib};
        },
        [&] {
            Ran ran = run_timed({wc_copy, "-l", file}, bound);
            return bench::Measurement{ran.time_us, ran.peak_kib};
        },
    };
    timed.runs = bench::run_rounds(measures, {{check_arm, wc_arm}, {copy_arm, wc_arm}}, plan);
    return timed;
}

// One row of doc/building.md's table of this benchmark, where the
// bench-check target asks for it (PELVARIN_BENCH_FIGURES, the preset in
// PELVARIN_BENCH_PRESET): the file the test of the pages holds the table to.
void write_page_row(const bench::Comparison &real, const bench::Comparison &same, const Timed &timed,
                    const std::string &peaks)
{
    const char *path = std::getenv("PELVARIN_BENCH_FIGURES");
    if (!path) {
        return;
    }
    const char *preset = std::getenv("PELVARIN_BENCH_PRESET");
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "| %s | %zu | %.3f [%.3f, %.3f] | %.3f / %.3f | %.3f [%.3f, %.3f] | %.3f [%.3f, %.3f] | %s | %.0f |\n",
                  preset ? preset : "?", timed.runs.rounds, real.mean_ratio, real.mean_interval.low,
                  real.mean_interval.high, real.mean_a / 1e6, real.mean_b / 1e6, real.quartile_ratio,
                  real.quartile_interval.low, real.quartile_interval.high, same.mean_ratio, same.mean_interval.low,
                  same.mean_interval.high, peaks.c_str(), timed.worst_peak);
    std::ofstream out(path);
    out << buf;
    if (!out.flush()) {
        throw system_error(path);
    }
    std::printf("the page's row written to %s\n", path);
}

// The times' ratios, the peak memory and the A/A check, against the goals.
void print_timing(const Timed &timed, const bench::Plan &plan, double bytes, const std::string &peaks)
{
    const bench::Rounds &runs = timed.runs;
    const auto &arms = runs.arms;
    auto real = bench::compare(arms[check_arm].time_us, arms[wc_arm].time_us, plan.bootstrap);
    auto same = bench::compare(arms[copy_arm].time_us, arms[wc_arm].time_us, plan.bootstrap);

    const std::string goal = std::to_string(static_cast<int>(plan.goal * 100)) + " %";
    std::printf("\n%s of samples: %zu rounds (each command once per round), %s\n\n", mib(bytes).c_str(), runs.rounds,
                runs.bound_hit ? ("the bound of " + std::to_string(plan.max_rounds) +
                                  " rounds was hit before both intervals were narrower than " + goal)
                                     .c_str()
                               : ("both intervals narrower than " + goal).c_str());
    std::printf("%s", bench::table_header("time", "µs").c_str());
    std::printf("%s", bench::table_row("pelvarin-check / wc -l", real).c_str());
    std::printf("%s", bench::table_row("wc copy / wc -l (A/A)", same).c_str());
    std::printf("\nmean times: pelvarin-check %.3f s, wc -l %.3f s, ratio %.2f (goal at most 1.5)\n",
                real.mean_a / 1e6, real.mean_b / 1e6, real.mean_ratio);
    std::printf("pelvarin-check peak RSS: %.0f KiB at most over %zu runs (goal under 16384 KiB)\n", timed.worst_peak,
                runs.rounds);
    std::printf("A/A: 1 is %s the mean ratio's interval [%.3f, %.3f]\n",
                same.mean_interval.contains(1.0) ? "inside" : "OUTSIDE", same.mean_interval.low,
                same.mean_interval.high);
    if (timed.failed_checks > 0) {
        std::printf("pelvarin-check did not pass the samples in %d of %zu runs\n", timed.failed_checks, runs.rounds);
    }
    const bool time_met = real.mean_ratio <= 1.5, rss_met = timed.worst_peak < 16384;
    std::printf("goals: time %s, memory %s\n", time_met ? "met" : "MISSED", rss_met ? "met" : "MISSED");
    write_page_row(real, same, timed, peaks);
}

int run(int argc, char **argv)
{
    if (argc >= 3 && std::string(argv[2]) == "--shapes") {
        block_test_signals();
        return run_shapes(argv[1], argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 512, argc > 4 ? argv[4] : "");
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: check_bench <pelvarin-check> <pelvarin-run> [MiB]\n");
        return 2;
    }
    block_test_signals();
    const std::string checker = argv[1], runner = argv[2];
    const uint64_t target_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 512;
    const Millis bound(600000);

    TempDir scratch;  // perf's data and the copy of wc, removed at the end
    const std::string truth = scratch.file("truth");
    const std::string wc = find_on_path("wc");
    const std::string wc_copy = scratch.file("wc-copy");
    copy_file(wc, wc_copy);

    UnnamedFile file(scratch.path());
    uint64_t chunk_size = 0;
    {
        // The samples' text is in the file alone from here: a child's peak
        // memory (ru_maxrss) counts what it was before its exec, a copy of
        // the benchmark's, which must stay under the checker's own.
        const std::string chunk = record_samples(runner, scratch.path(), truth);
        file.write_all(chunk);
        chunk_size = chunk.size();
    }
    malloc_trim(0);  // the freed text given back, not kept for later
    // As pelvarin-run --settle --check 'perf --frame-pointer' grades.
    const std::vector<std::string> check_command = {checker, "--format", "perf", "--frame-pointer", "--settled",
                                                    "--truth", truth,    file.path()};
    const std::string peaks = print_peak_by_size(file, chunk_size, target_mib, check_command, bound);
    // Then the time against wc -l on the full file, in rounds.
    const bench::Plan plan = rounds_plan(argc > 4 ? std::optional<size_t>(std::strtoull(argv[4], nullptr, 10)) : std::nullopt);
    const Timed timed = time_against_wc(check_command, wc, wc_copy, file.path(), plan, bound);
    print_timing(timed, plan, static_cast<double>(file.size()), peaks);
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
