/*
 * Places hand-written call stacks at real addresses in the program under test, so that the checker
 * can be fed stacks no observer took. Function starts come from the debug file's symbol table and
 * return addresses from the code map; both are kept per program for later calls. Frames run from
 * innermost to outermost, and a caller's pc is found from the frame before it. The results are
 * snapshot JSON, perf-style text, or input files on which the checker is run and its exit status
 * compared.
 */
#include "support/placed_snapshots.h"

#include "support/hand_snapshots.h"
#include "support/process.h"
#include "support/program.h"
#include "support/snapshot_json.h"
#include "support/temp_dir.h"
#include "picture/grade/code_map.h"
#include "picture/model/call_graph.h"
#include "picture/model/program.h"
#include "picture/elf/elf_image.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>

namespace {

// The program's code map, read once.
const CodeMap &code_map(const std::string &program)
{
    // The map owns each CodeMap through a pointer and drops none, so a returned reference stays
    // good while other programs are added.
    static std::map<std::string, std::unique_ptr<CodeMap>> maps;
    auto &code = maps[program];
    if (!code) {
        code = std::make_unique<CodeMap>(program);
    }
    return *code;
}

}  // namespace

const char *place_name(PcPlace place)
{
    switch (place) {
    case PcPlace::unknown:
        return "unknown";
    case PcPlace::ready:
        return "ready";
    case PcPlace::entry:
        return "entry";
    case PcPlace::ret:
        return "ret";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

// The result counts from the caller's start, not from the load base: a caller at 0x1200 whose call
// returns to 0x1234 gives 0x34. The caller must have a range in the code map.
uint64_t return_offset(const std::string &program, const std::string &caller, const std::string &callee)
{
    const CodeMap &code = code_map(program);
    const auto r = code.range(caller).value();
    const auto returns = code.calls_in(r.start, r.size);
    // The program's calls, and the library's functions it calls.
    auto calls_of = [](const std::string &from, const std::string &to) {
        for (const auto &l : program_model().library_calls) {
            if (from == l.function && std::find(l.callees.begin(), l.callees.end(), to) != l.callees.end()) {
                return true;
            }
        }
        return calls(from, to);
    };
    // Its call of callee; else the call of the frame an unwinder missed
    // between them; else (a broken chain) its first call.
    for (auto leads : {std::function<bool(const std::string &)>([&](const std::string &c) { return c == callee; }),
                       std::function<bool(const std::string &)>([&](const std::string &c) { return calls_of(c, callee); })}) {
        // Each test goes over all the returns before the next is tried, so a direct call late in
        // the caller wins over an earlier one that merely leads to callee.
        for (const auto &[address, called] : returns) {
            if (leads(called)) {
                return address - r.start;
            }
        }
    }
    return returns.empty() ? 1 : returns.front().first - r.start;
}

// Stays empty where the program cannot be read, and is tried again on the next call. Otherwise the
// debug file must lie beside the program, under its name plus ".debug".
const std::map<std::string, uint64_t> &loaded_starts(const std::string &program)
{
    static std::map<std::string, std::map<std::string, uint64_t>> all;
    auto &starts = all[program];
    if (starts.empty() && access(program.c_str(), R_OK) == 0) {
        // The same base as hand_truth gives as load_base; the two must change together, or placed
        // pcs no longer fit the truth.
        const uint64_t base = ElfImage(program).is_pie() ? 0x555555554000ull : 0;
        for (const auto &s : ElfImage(program + ".debug").symbols(".symtab")) {
            starts[s.name] = base + s.value;
        }
    }
    return starts;
}

Truth hand_truth(const std::string &program)
{
    Truth t;
    t.executable = program;
    t.build_id = ElfImage(program).build_id();
    t.load_base = ElfImage(program).is_pie() ? 0x555555554000ull : 0;
    t.views = {{"host", hand_pid, {hand_pid, hand_pid + 1, hand_pid + 2}}};
    t.notify_pid = 7;
    t.signal = 36;
    return t;
}

nlohmann::json placed_snapshot(const std::string &program, std::vector<ThreadStack> threads)
{
    const auto &starts = loaded_starts(program);
    for (auto &t : threads) {
        for (size_t i = 0; i < t.frames.size(); ++i) {
            Frame &f = t.frames[i];
            auto start = starts.find(f.function);
            // These three count as the library's even where the symbol table has their names. A
            // library frame keeps the pc it came with.
            if (start == starts.end() || f.function == "__libc_start_main" || f.function == "clone3" ||
                f.function == "start_thread") {
                f.module = "libc.so.6";
            } else {
                // The innermost frame stands one byte into its function. For the frames {inner,
                // outer}, outer's pc is the return address of its call of inner.
                f.pc = start->second + (i == 0 ? 1 : return_offset(program, f.function, t.frames[i - 1].function));
            }
        }
    }
    return snapshot_object(snapshot_of(threads, settled_values));
}

std::string perf_sample(const std::string &program, const std::vector<Placed> &frames, int tid)
{
    std::ostringstream out;
    out << "pelvarin " << tid << " 1000.000001:    1001001 cpu-clock:ppp: \n";
    const auto &starts = loaded_starts(program);
    for (size_t i = 0; i < frames.size(); ++i) {
        Placed f = frames[i];
        if (f.offset == after_call) {
            // The offset is looked up in the program's own code map, so a library function further
            // out needs an explicit offset.
            f.offset = i == 0 ? 1 : return_offset(program, f.function, frames[i - 1].function);
        }
        // A function the program does not have is the C library's, as perf
        // shows it: in its own module.
        auto start = starts.find(f.function);
        const bool own = start != starts.end();
        // A library function has no start here, so its address is simply 0x1000 plus the offset.
        const uint64_t pc = (own ? start->second : 0x1000) + f.offset;
        out << "\t" << std::hex << std::setw(16) << pc << " " << f.function << "+0x" << f.offset << std::dec << " ("
            << (own ? program : "/usr/lib/x86_64-linux-gnu/libc.so.6") << ")\n";
    }
    // Every sample ends in this same outermost frame, and the blank line closes it.
    out << "\t           88915 start_thread+0x305 (/usr/lib/x86_64-linux-gnu/libc.so.6)\n\n";
    return out.str();
}

// pc is relative to base, while outside is used as an absolute address.
std::string missing_caller_input(const std::string &program, uint64_t base, uint64_t pc, uint64_t outside)
{
    const auto called_from = [&](const std::string &caller, const std::string &callee) {
        return base + code_map(program).range(caller).value().start + return_offset(program, caller, callee);
    };
    nlohmann::json frames = nlohmann::json::array();
    frames.push_back({{"function", "bak_recursive"}, {"pc", base + pc}});
    // The return address follows the call of junction, yet no junction frame is listed: that is
    // the caller missing between bak_recursive and inner_one.
    frames.push_back({{"function", "inner_one"}, {"pc", called_from("inner_one", "junction")}});
    frames.push_back({{"function", "outer_one"}, {"pc", called_from("outer_one", "inner_one")}});
    frames.push_back({{"function", "foo"}, {"pc", called_from("foo", "outer_one")}});
    frames.push_back({{"function", nullptr}, {"pc", outside}});
    const nlohmann::json j = {{"threads", {{{"tid", 101}, {"frames", frames}}}}};
    return j.dump() + "\n";
}

void check_missing_caller(const std::string &program, uint64_t base, uint64_t outside,
                          const std::vector<MissingCaller> &cases)
{
    TempDir dir;
    const std::string path = dir.file("input.json");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary stream closes at the end of this statement, so the input is wholly written
        // before the checker reads it. Each case overwrites the last.
        std::ofstream(path) << missing_caller_input(program, base, c.pc, outside);
        for (bool fp : {true, false}) {
            std::vector<std::string> command = {env_path("PELVARIN_EMULATOR"), "-L", "/", env_path("PELVARIN_CHECK"),
                                                "--format", "json", "--program", program};
            if (fp) {
                command.push_back("--frame-pointer");
            }
            command.push_back(path);
            const Finished f = run_tool(command, Millis(60000));
            // An exit status means something only after a normal exit; a failure here returns at
            // once and leaves the remaining cases unrun.
            ASSERT_TRUE(WIFEXITED(f.status)) << format_status(f.status);
            EXPECT_EQ(WEXITSTATUS(f.status), fp ? c.frame_pointer : c.plain)
                << (fp ? "with" : "without") << " --frame-pointer\n" << f.out << f.err;
        }
    }
}
