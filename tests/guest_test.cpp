// This tree's build in a booted guest of its architecture (arm64, armhf,
// x32: guest/make-image.sh's table, Debian's kernel): the command line and
// the signal, gdb-multiarch through gdbserver at many stops and at every
// instruction stepped in each thread until its recursion is covered, eu-stack run in the
// guest and the tests' frame-pointer walk, all graded by pelvarin-check;
// the published variables read by name; each scene of the tree graded by
// gdb in the guest through the guest's pelvarin-run. One guest is booted
// for all of them.
#include <gtest/gtest.h>

#include "support/argument_table.h"
#include "support/gdb_scripts.h"
#include "support/guest.h"
#include "support/observers.h"
#include "support/snapshot_json.h"
#include "support/process.h"
#include "support/program.h"
#include "picture/elf/disassembly.h"
#include "picture/elf/elf_image.h"

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace {

const std::string in_guest = "/opt/pelvarin";

class BootedGuest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        guest_ = std::make_unique<Guest>(GuestSetup{env_path("PELVARIN_GUEST_IMAGE"), ""});
        std::cout << "guest booted in " << guest_->boot_seconds() << " s" << (guest_->kvm() ? " (KVM)" : " (TCG)")
                  << "\n";
    }
    static void TearDownTestSuite() { guest_.reset(); }
    static Guest &guest() { return *guest_; }

private:
    static std::unique_ptr<Guest> guest_;
};
std::unique_ptr<Guest> BootedGuest::guest_;

std::string hex(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : text) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// pelvarin-check on a tool's output (each caller given --program, the
// program the guest runs: its pc held to a return address of that build).
Finished run_check(const std::vector<std::string> &options, const std::string &input)
{
    TempDir dir;
    const std::string file = dir.file("input");
    FILE *f = fopen(file.c_str(), "w");
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    // An Arm pelvarin-check (the aarch64 or armhf tree's) runs under
    // qemu-user.
    std::vector<std::string> command;
    const char *emulator = std::getenv("PELVARIN_CHECK_EMULATOR");
    if (emulator && *emulator) {
        command = {emulator, "-L", "/"};
    }
    command.push_back(env_path("PELVARIN_CHECK"));
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(file);
    return run_tool(command, Millis(120000));
}

// gdb-multiarch connected to the guest's gdbserver, with the program's
// debug file beside this machine's copy of it, the C library from this
// machine's copy for the architecture (the guest's is the same file), and
// its debug files where the image has them (armhf: its C library has
// neither symbols nor CFI, only exidx; without them the stepping script
// finds neither worker, whose stacks gdb cuts short in the C library).
std::vector<std::string> gdb_command(Guest &guest, const std::string &program = program_path())
{
    const std::string debug_dirs =
        "/usr/lib/debug" + (guest.debug_files().empty() ? "" : ":" + guest.debug_files());
    return {"gdb-multiarch", "-batch", "-nx",
            "-iex", "set sysroot /",
            "-iex", "set debug-file-directory " + debug_dirs,
            // The code comes from the file, and the stack in large pieces:
            // fewer round trips to the emulated guest.
            "-iex", "set trust-readonly-sections on",
            "-iex", "set dcache line-size 4096",
            "-ex", "file " + program,
            "-ex", "target remote " + guest.gdbserver_address()};
}

// gdb printing every thread's backtrace at each of stops stops; between
// them one thread, picked at random, steps a random number of instructions
// (the others held: far fewer round trips), the step's own output going
// nowhere.
std::vector<std::string> gdb_stops_command(Guest &guest, const std::string &program, int stops, unsigned seed)
{
    std::vector<std::string> command = gdb_command(guest, program);
    for (const char *setting :
         {"set logging file /dev/null", "set logging redirect on", "set scheduler-locking step"}) {
        command.insert(command.end(), {"-iex", setting});
    }
    std::mt19937 rng(seed);
    for (int i = 0; i < stops; ++i) {
        command.insert(command.end(), {"-ex", "thread apply all bt"});
        if (i + 1 < stops) {
            command.insert(command.end(),
                           {"-ex", "set logging enabled on", "-ex", "thread " + std::to_string(1 + rng() % 3), "-ex",
                            "stepi " + std::to_string(1 + rng() % 60), "-ex", "set logging enabled off"});
        }
    }
    return command;
}

// pelvarin-check's verdict on a listing of stops stops, three threads
// each: every one of them the picture.
void expect_every_stop_exact(const Finished &graded, int stops)
{
    EXPECT_EQ(graded.status, 0) << graded.out << graded.err;
    EXPECT_NE(graded.out.find(std::to_string(stops) + " snapshots (" + std::to_string(3 * stops) +
                              " stacks) checked, 0 snapshots differ"),
              std::string::npos)
        << graded.out;
}

TEST_F(BootedGuest, CommandLinesThatEndPrintAndExitAsOnX86)
{
    struct Case {
        std::string args;  // shell words
        int status;
        std::string out, err;
        std::string limit;  // an address-space limit in KB, where the case sets one
        std::string via;    // the program that starts pelvarin, where not the shell
    };
    std::vector<Case> cases;
    for (const RefusedLine &line : refused_lines()) {
        std::string words;  // each argument in single quotes
        for (const auto &arg : line.args) {
            words += words.empty() ? "'" : " '";
            for (char c : arg) {
                words += c == '\'' ? std::string("'\\''") : std::string(1, c);
            }
            words += "'";
        }
        const RefusalOutput want = refusal_output(line.refusal);
        cases.push_back({words, want.status, want.out, want.err, "", ""});
    }
    // The program loads in 6 MB, but no worker stack can be mapped.
    // (Signal 0 to the shell itself, should the workers start after all.)
    cases.push_back({"$$ 0", 1, "", "Cannot start first worker: Resource temporarily unavailable\n", "6000", ""});
    // argc 0: no argument at all, not even the program's name.
    const char *exec_empty = std::getenv("PELVARIN_GUEST_EXEC_EMPTY");
    if (exec_empty && *exec_empty) {
        cases.push_back({"", 0, refusal_output(Refusal::usage).out, "", "", exec_empty});
    } else {
        std::cout << "argc 0 not tried: no program in the guest to start pelvarin so\n";
    }
    std::string script;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string n = std::to_string(i);
        const std::string limit = cases[i].limit.empty() ? "" : "ulimit -v " + cases[i].limit + "; ";
        const std::string via = cases[i].via.empty() ? "" : cases[i].via + " ";
        script += "(" + limit + "exec timeout 20 " + via + in_guest + " " + cases[i].args +
                  ") >/tmp/out 2>/tmp/err </dev/null; echo status" + n +
                  " $?\necho out" + n + " $(xxd -p /tmp/out | tr -d '\\n')\necho err" + n +
                  " $(xxd -p /tmp/err | tr -d '\\n')\n";
    }
    // The kernel (since Linux 5.18) gives a program started with no
    // arguments one empty argument, and says so once per boot: the sign
    // that the argc 0 row really started pelvarin so.
    script += "echo empty_argv $(dmesg | grep -c \"launched '" + in_guest + "' with NULL argv\")\n";
    const std::string out = guest().run(script);
    if (exec_empty && *exec_empty) {
        EXPECT_NE(guest_field(out, "empty_argv"), "0") << "pelvarin was not started with argc 0";
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].via + " pelvarin " + cases[i].args);
        const std::string n = std::to_string(i);
        EXPECT_EQ(guest_field(out, "status" + n), std::to_string(cases[i].status));
        EXPECT_EQ(guest_field(out, "out" + n), hex(cases[i].out));
        EXPECT_EQ(guest_field(out, "err" + n), hex(cases[i].err));
    }
}

TEST_F(BootedGuest, TheSignalComesAndTheProgramRunsOnWithBothArgumentsConverted)
{
    // Each way of writing the sleeper's pid and the signal, converted as
    // strtoul converts them on 32-bit x86.
    const std::vector<std::pair<std::string, std::string>> args = {
        {"$s", "38"},
        {"' \t+'$s", "+38junk"},
        {"-$((4294967296 - s))", "-4294967258"},
    };
    for (const auto &[pid_word, sig_word] : args) {
        SCOPED_TRACE(pid_word + " " + sig_word);
        GuestPelvarin target(guest(), {"", in_guest, pid_word, sig_word});  // the signal came
        const std::string state = guest().run("grep State /proc/" + std::to_string(target.pid()) + "/status");
        EXPECT_NE(state.find("(running)"), std::string::npos) << state;
        auto values = read_guest_published(guest(), target.pid(), program_path(), in_guest, 1).at(0);
        EXPECT_EQ(values.at("pid"), target.caller());
        EXPECT_EQ(values.at("sig"), guest_signal);
        EXPECT_EQ(values.at("kill_bool"), 0);
        EXPECT_EQ(values.at("lock_one"), 0);
        EXPECT_EQ(values.at("lock_two"), 0);
    }
}

// The tree's tests that this machine cannot run itself (x32's command line
// and signal, where its kernel refuses x32 programs: ctest skips them here
// with that reason), each test binary from /opt with the guest's copy of
// the program, one guest boot for all: each passes there.
TEST_F(BootedGuest, TheTestsThisKernelCannotRunPassInTheGuest)
{
    const char *names = std::getenv("PELVARIN_GUEST_TESTS");
    if (!names || !*names) {
        GTEST_SKIP() << "no test of this tree needs the guest's kernel";
    }
    if (run_tool({"sh", "-c", "/libx32/ld-linux-x32.so.2 --help >/dev/null 2>&1"}, Millis(10000)).status == 0) {
        GTEST_SKIP() << "this machine's kernel runs x32 programs: ctest runs " << names << " here";
    }
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, ',');) {
        const auto began = std::chrono::steady_clock::now();
        const std::string out = guest().run(
            "cd /tmp\nPELVARIN=" + in_guest + " /opt/" + name + "\necho \"pelvarin-guest-status $?\"\n", Millis(600000));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::cout << name << " in the guest: " << seconds << " s\n";
        EXPECT_EQ(guest_field(out, "pelvarin-guest-status"), "0") << name << " failed in the guest:\n" << out;
    }
}

TEST_F(BootedGuest, GdbThroughGdbserverShowsThePictureAtManyStops)
{
    GuestPelvarin target(guest());
    guest().attach_gdbserver(target.pid());
    const int stops = 30;
    const auto start = std::chrono::steady_clock::now();
    Finished gdb = run_tool(gdb_stops_command(guest(), program_path(), stops, 16), Millis(300000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << stops << " stops through gdbserver in " << seconds << " s\n";
    ASSERT_TRUE(WIFEXITED(gdb.status) && WEXITSTATUS(gdb.status) == 0) << gdb.err;
    Finished graded = run_check({"--format", "gdb", "--all-threads", "--program", program_path()}, gdb.out);
    graded.out += "\ngdb printed:\n" + gdb.out;
    expect_every_stop_exact(graded, stops);
}

// eu-stack run in the guest on a pelvarin of the guest, at a row of stops
// in each of the forms given (its options before the pid), its listings
// graded by pelvarin-check.
struct EuStackForm {
    std::string options;
    int stops;
};
Finished eu_stack_and_grade(Guest &guest, int pid, const std::string &program, const std::vector<EuStackForm> &forms,
                            int *stops, std::string *summary)
{
    *stops = 0;
    std::string script;
    for (const auto &form : forms) {
        script += "for i in $(seq " + std::to_string(form.stops) + "); do eu-stack " + form.options + " " +
                  std::to_string(pid) + " 2>>/tmp/eu-stack.err; done\n";
        *stops += form.stops;
    }
    script += "echo errors; cat /tmp/eu-stack.err; rm -f /tmp/eu-stack.err\n";
    const auto start = std::chrono::steady_clock::now();
    const std::string out = guest.run(script, Millis(240000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *summary = std::to_string(*stops) + " eu-stack stops in the guest in " + std::to_string(seconds) + " s";
    Finished graded = run_check({"--format", "eu-stack", "--all-threads", "--program", program},
                                out.substr(0, out.rfind("errors\n")));
    graded.out += "\nin the guest:\n" + out;
    return graded;
}

// eu-stack (libdwfl, Debian's arm64 elfutils) run in the guest at a row of
// stops, in the forms the x86 tables give, graded by the same checker: the
// debug file through the debug link beside /opt/pelvarin.
TEST_F(BootedGuest, EuStackInTheGuestShowsThePictureAtManyStops)
{
    GuestPelvarin target(guest());
    int stops = 0;
    std::string summary;
    Finished graded = eu_stack_and_grade(guest(), target.pid(), program_path(), {{"-p", 12}, {"-s -p", 4}}, &stops, &summary);
    std::cout << summary << "\n";
    expect_every_stop_exact(graded, stops);
}

// The tests' own frame-pointer walk of a pelvarin of the guest (started
// through setsid), through gdbserver, at stops stops: its JSON graded by
// pelvarin-check with the published pid and signal.
Finished walk_and_grade(Guest &guest, const GuestPelvarin &target, const std::string &program,
                        const std::string &path_in_guest, int stops, std::string *summary)
{
    const auto began = std::chrono::steady_clock::now();
    Observation obs = observe_guest_with_frame_pointers(guest, target.pid(), program, path_in_guest, stops);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    *summary = std::to_string(stops) + " frame-pointer walks through gdbserver in " + std::to_string(seconds) +
               " s (" + std::to_string(obs.retries) + " stops retried)";
    std::string lines;
    for (const auto &snap : obs.snapshots) {
        lines += snapshot_line(snap);
    }
    return run_check({"--format", "json", "--all-threads", "--program", program, "--pid",
                      std::to_string(target.caller()), "--signal", std::to_string(guest_signal)},
                     lines);
}

// The tests' own frame-pointer walk (the x86 tests' walk, over gdbserver's
// registers and memory instead of ptrace's), graded as on x86: exact at
// every stop where it does not retry, with the published variables of the
// same stop.
TEST_F(BootedGuest, FramePointerWalkThroughGdbserverShowsThePicture)
{
    GuestStart start;
    start.prefix = "setsid";  // a process group of its own, for gdbserver's interrupt
    GuestPelvarin target(guest(), start);
    const int stops = 20;
    std::string summary;
    Finished graded = walk_and_grade(guest(), target, program_path(), in_guest, stops, &summary);
    std::cout << summary << "\n";
    expect_every_stop_exact(graded, stops);
}

// The variants whose code or unwind table changes what a stack walk reads
// (aarch64's pac: every saved x30 signed; bti: a landing pad first in every
// function; armhf's exidx: .ARM.exidx alone, no CFI; thumb: Thumb code, r7
// the frame pointer), each under gdb through gdbserver, the tests'
// frame-pointer walk (which masks nothing) and eu-stack in the guest at a
// few stops, graded by the same checker. Printed as measured; the cells
// that pass are held.
TEST_F(BootedGuest, VariantsThroughGdbserver)
{
    const char *names = std::getenv("PELVARIN_GUEST_VARIANTS");
    if (!names || !*names) {
        GTEST_SKIP() << "no variants in this guest";
    }
    // gdb strips the signature of a signed return address; the walk (which
    // masks nothing) and eu-stack 0.188 do not, and are held where nothing
    // is signed. On exidx gdb is wrong at each function's entry push and
    // final pop (a random stop may miss them) and eu-stack reads no
    // .ARM.exidx; the walk follows ARM code's fp, which Thumb code does not
    // keep (r7); on thumb eu-stack names some innermost frames by the
    // function before their pc (measured: 1 stop of 4 once).
    const std::set<std::string> held = {"pac", "bti", "thumb"}, held_walk = {"bti", "exidx"},
                                held_eu_stack = {"bti"};
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, ',');) {
        SCOPED_TRACE(name);
        GuestStart start;
        start.prefix = "setsid";  // for the walk's gdbserver
        start.program = "/opt/" + name + "/pelvarin";
        GuestPelvarin target(guest(), start);
        guest().attach_gdbserver(target.pid());
        const int stops = 10;
        const auto began = std::chrono::steady_clock::now();
        const std::string program = env_path("PELVARIN_VARIANTS") + "/" + name + "/pelvarin";
        Finished gdb = run_tool(gdb_stops_command(guest(), program, stops, 17), Millis(300000));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        ASSERT_TRUE(WIFEXITED(gdb.status) && WEXITSTATUS(gdb.status) == 0) << gdb.err;
        Finished graded = run_check({"--format", "gdb", "--all-threads", "--program", program}, gdb.out);
        const bool signed_shown = gdb.out.find("[PAC]") != std::string::npos;
        std::cout << "measured: " << name << ": gdb-multiarch through gdbserver, " << stops << " stops ("
                  << seconds << " s): " << (graded.status == 0 ? "yes" : "no")
                  << (signed_shown ? " (return addresses shown as signed: [PAC])" : "") << "\n";
        if (held.count(name)) {
            EXPECT_EQ(graded.status, 0) << graded.out << graded.err << gdb.out;
        } else if (graded.status != 0) {
            std::cout << graded.out << graded.err;
        }

        // gdb has detached, gdbserver is gone: the walk attaches its own.
        std::string summary;
        Finished walked = walk_and_grade(guest(), target, program, start.program, stops, &summary);
        std::cout << "measured: " << name << ": the tests' frame-pointer walk, " << summary << ": "
                  << (walked.status == 0 ? "yes" : "no") << "\n";
        if (held_walk.count(name)) {
            EXPECT_EQ(walked.status, 0) << walked.out << walked.err;
        } else if (walked.status != 0) {
            std::cout << walked.out.substr(0, 600) << "\n" << walked.err;
        }

        int eu_stops = 0;
        Finished eu = eu_stack_and_grade(guest(), target.pid(), program, {{"-p", 4}}, &eu_stops, &summary);
        std::cout << "measured: " << name << ": eu-stack -p, " << summary << ": " << (eu.status == 0 ? "yes" : "no")
                  << "\n";
        if (held_eu_stack.count(name)) {
            EXPECT_EQ(eu.status, 0) << eu.out << eu.err;
        } else if (eu.status != 0) {
            std::cout << eu.out.substr(0, 600) << "\n" << eu.err;
        }
    }
}

// Each scene of the tree (PELVARIN_GUEST_SCENES, the tree's own list) in
// the guest, graded there as a user grades it: the guest's pelvarin-run
// --scene NAME --settle --check gdb -- gdb -batch -nx -p {} -ex 'thread
// apply all bt', with the guest's own gdb (Debian's gdb-minimal, which
// make-image.sh brings with the scenes), gdb's output kept on its way.
// Then that output with the scene's fault, one frame named as a tool that
// fails there names it, graded by the guest's pelvarin-check against the
// same run's truth: it fails. eu-stack in the guest, on the same settled
// scene once gdb has detached, is graded against the same truth: measured
// and printed, and held where it passes in every guest.
struct SceneFault {
    std::string from, to;  // the function a frame names, and the wrong name given it
};
const std::map<std::string, SceneFault> scene_faults = {
    {"last-call", {"ends_in_call", "lands_here"}},  // a caller named by its return address
    {"leaf", {"leaf_spin_caller", "leaf_spin"}},    // the leaf's caller lost to the leaf
    {"deep", {"deep_loop", "deep_start"}},
    {"churn", {"churn_loop", "churn_start"}},
    {"signal", {"entry_caller", "entry_fault"}},    // the interrupted entry's caller lost
    {"library", {"lib_read_wait", "lib_sleep_wait"}},
};

// The guest's script for one scene: the gdb line (its status "status",
// gdb's output in AT.gdb, the truth in AT.truth), eu-stack on the same
// settled scene once gdb has detached (AT.eu; its status is its grading's:
// a thread that exits under it fails it); the fault graded
// ("unchanged": whether it did not apply, "fault_status"), eu-stack's
// listing graded against the same truth ("eu_status"); then what each
// grading said.
std::string scene_script(const std::string &name, const SceneFault &fault)
{
    const std::string at = "/tmp/scene-" + name;
    const std::string check = "/opt/pelvarin-check --scene " + name + " --settled --truth " + at + ".truth --format ";
    const std::string command = "gdb -batch -nx -p \"$1\" -ex \"thread apply all bt\" | tee " + at +
                                ".gdb; eu-stack -p \"$1\" >" + at + ".eu 2>" + at + ".eu.err || :";
    return "cd /tmp\ntimeout 200 /opt/pelvarin-run --scene " + name + " --settle --truth-file " + at +
           ".truth --check gdb -- sh -c '" + command + "' sh {} >" + at + ".out 2>&1 </dev/null\necho status $?\n" +
           "sed 's/ " + fault.from + " (/ " + fault.to + " (/' " + at + ".gdb >" + at + ".fault\n" +
           "cmp -s " + at + ".gdb " + at + ".fault; echo unchanged $((1 - $?))\n" +
           check + "gdb " + at + ".fault >" + at + ".fault.out 2>&1; echo fault_status $?\n" +
           check + "eu-stack " + at + ".eu >" + at + ".eu.out 2>&1; echo eu_status $?\n" +
           "echo graded; cat " + at + ".out; echo faulted; cat " + at + ".fault.out; echo eu-stack; cat " + at +
           ".eu.out " + at + ".eu.err\nrm -f " + at + ".*\n";
}

// The last lines of pelvarin-check's verdict after the marker line of
// scene_script's output (up to the next one): what a measured cell says.
std::string verdict_after(const std::string &out, const std::string &marker)
{
    const auto from = out.find("\n" + marker + "\n");
    if (from == std::string::npos) {
        return "";
    }
    std::string text = out.substr(from + marker.size() + 2);
    for (const char *next : {"\nfaulted\n", "\neu-stack\n"}) {
        text = text.substr(0, text.find(next));
    }
    return text.substr(0, 600);
}

// eu-stack's cells held in every guest (doc/scenes.md's "In the booted
// guests"); the others are printed as measured: on signal it stops at the
// signal frame (arm64) or leaves it unnamed (x32), on library it stops in
// the vDSO's clock and the library without unwind tables (arm64), on
// churn it fails where a worker exits under it.
const std::set<std::string> eu_stack_held = {"last-call", "leaf", "deep"};

TEST_F(BootedGuest, EachSceneGradedByGdbInTheGuest)
{
    const char *names = std::getenv("PELVARIN_GUEST_SCENES");
    if (!names || !*names) {
        GTEST_SKIP() << "this tree builds no scenes";
    }
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, ',');) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(scene_faults.count(name)) << "no fault for the scene " << name << " in scene_faults";
        const SceneFault &fault = scene_faults.at(name);
        const auto began = std::chrono::steady_clock::now();
        const std::string out = guest().run(scene_script(name, fault), Millis(400000));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const bool passed = guest_field(out, "status") == "0";
        const bool eu_passed = guest_field(out, "eu_status") == "0";
        std::cout << "measured: " << name << ": gdb and eu-stack in the guest, " << seconds
                  << " s: gdb: " << (passed ? "pass" : "fails") << "; eu-stack: " << (eu_passed ? "pass" : "fails")
                  << "\n";
        if (!eu_passed) {
            std::cout << verdict_after(out, "eu-stack") << "\n";
        }
        EXPECT_TRUE(passed) << out;
        if (eu_stack_held.count(name)) {
            EXPECT_TRUE(eu_passed) << "eu-stack in the guest:\n" << out;
        }
        EXPECT_EQ(guest_field(out, "unchanged"), "0")
            << "the fault (" << fault.from << " named " << fault.to << ") did not apply:\n" << out;
        EXPECT_EQ(guest_field(out, "fault_status"), "1") << fault.from << " named " << fault.to << ":\n" << out;
    }
}

// gdb_steps.py's PELVARIN_COVER: for each kind of thread, the loaded
// address of every instruction of its function.
std::string steps_cover(const Disassembly &code, uint64_t base,
                        const std::vector<std::pair<std::string, std::string>> &functions)
{
    std::ostringstream cover;
    cover << std::hex;
    for (const auto &[kind, function] : functions) {
        cover << (&kind == &functions.front().first ? "" : ";") << kind << "=";
        const FunctionCode &f = code.function(function);
        for (const Instruction &i : f.code) {
            cover << (&i == &f.code.front() ? "" : ",") << base + i.addr;
        }
    }
    return cover.str();
}

TEST_F(BootedGuest, EveryInstructionSteppedInEachThreadUnwindsToThePicture)
{
    // At most enough steps for the first worker to go through a whole
    // sawtooth (the climb to 20, the turn and the steps down) from wherever
    // it is stopped, with a margin (1600 were just too few for armhf's ARM
    // code once); for the main thread to go round the bounce many times;
    // the second worker only spins. The main thread and the first worker
    // stop being stepped once they have stopped at every instruction of
    // their recursion (sig_recursive, bak_recursive), which the stops below
    // are held to: a bound reached first fails there.
    const size_t first = 2000;
    GuestPelvarin target(guest());
    const uint64_t base = guest_load_base(guest(), target.pid(), in_guest);
    const Disassembly code(program_path(), program_path() + ".debug");
    const std::vector<std::pair<std::string, std::string>> recursions = {{"main", "sig_recursive"},
                                                                         {"first", "bak_recursive"}};
    for (const auto &[kind, function] : recursions) {
        ASSERT_FALSE(code.function(function).code.empty()) << function;
    }
    const std::string cover = steps_cover(code, base, recursions);
    guest().attach_gdbserver(target.pid());
    std::vector<std::string> command = gdb_command(guest());
    command.insert(command.end(), {"-x", env_path("PELVARIN_GDB_STEPS")});
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> env = gdb_script_environment();
    env.push_back("PELVARIN_STEPS=main:300,first:" + std::to_string(first) + ",second:40");
    env.push_back("PELVARIN_COVER=" + cover);
    Finished gdb = run_tool(command, Millis(600000), env);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(WIFEXITED(gdb.status) && WEXITSTATUS(gdb.status) == 0) << gdb.err;

    std::string stops;  // the JSON lines; the rest is what stepi printed
    std::map<pid_t, std::set<uint64_t>> innermost;  // pcs stopped at, per thread
    // A step that left a thread's whole stack as it was: where it stuck.
    std::map<pid_t, nlohmann::json> last;
    std::map<pid_t, uint64_t> stuck;
    std::istringstream lines(gdb.out);
    std::string line;
    size_t count = 0;
    size_t stepped = 0;  // the script's own count of each thread's steps
    while (std::getline(lines, line)) {
        if (line.rfind("stepped ", 0) == 0) {
            std::cout << "measured: " << line << "\n";
            std::istringstream words(line.substr(line.find(' ', 8)));
            size_t n = 0;
            words >> n;
            stepped += n;
        }
        if (line.rfind("{", 0) == 0) {
            stops += line + "\n";
            ++count;
            auto snap = nlohmann::json::parse(line);
            for (const auto &t : snap["threads"]) {
                const auto tid = t["tid"].get<pid_t>();
                const auto pc = t["frames"][0]["pc"].get<uint64_t>();
                innermost[tid].insert(pc);
                if (last.count(tid) && last[tid] == t["frames"] && !stuck.count(tid)) {
                    stuck[tid] = pc;
                }
                last[tid] = t["frames"];
            }
        }
    }
    std::cout << count << " single steps unwound through gdbserver in " << seconds << " s\n";
    EXPECT_EQ(count, stepped);
    EXPECT_LE(count, 300 + first + 40);
    Finished graded = run_check({"--format", "json", "--program", program_path(), "--pid",
                                 std::to_string(target.caller()), "--signal", std::to_string(guest_signal)},
                                stops);
    EXPECT_EQ(graded.status, 0) << graded.out << graded.err;

    // The stops covered every instruction of the recursions, their entries
    // and their epilogues included (where wrong unwind tables show).
    // A step that did not advance: none but the second worker's spin, a
    // jump to itself (gdb_steps.py does the pops of pc gdbserver's software
    // single step cannot step on armhf).
    for (const auto &[tid, pc] : stuck) {
        const auto at = std::find_if(code.all().begin(), code.all().end(),
                                     [&, pc = pc](const Instruction &i) { return base + i.addr == pc; });
        EXPECT_TRUE(at != code.all().end() && at->is_unconditional_jump() && at->target == at->addr)
            << "thread " << tid << ": a step that did not advance, at 0x" << std::hex << pc - base;
    }
    const auto pops = gdb.out.rfind("pops done by the script: ");
    if (pops != std::string::npos) {
        std::cout << "measured: " << gdb.out.substr(pops, gdb.out.find('\n', pops) - pops)
                  << " (stepi stayed at each)\n";
    }
    for (const auto &[kind, function] : recursions) {
        const FunctionCode &f = code.function(function);
        bool seen = false;
        for (const auto &[tid, pcs] : innermost) {
            seen = seen || pcs.count(base + f.start);
        }
        ASSERT_TRUE(seen) << "no stop at the entry of " << function;
        for (const auto &[tid, pcs] : innermost) {
            if (!pcs.count(base + f.start)) {
                continue;
            }
            for (const Instruction &i : f.code) {
                EXPECT_TRUE(pcs.count(base + i.addr)) << function << "+0x" << std::hex << i.addr - f.start
                                                      << " never stopped at";
            }
        }
    }
}

TEST_F(BootedGuest, CountersReadByNameTakeEveryPromisedValue)
{
    GuestPelvarin target(guest());
    std::map<int64_t, int> counts, directions, bounces, two_counts;
    for (int round = 0; round < 5 && counts.size() < 20; ++round) {
        for (const auto &v : read_guest_published(guest(), target.pid(), program_path(), in_guest, 300)) {
            counts[v.at("bak_recursive_count")]++;
            directions[v.at("ret_count")]++;
            bounces[v.at("sig_rec")]++;
            two_counts[v.at("bak_two_count")]++;
            EXPECT_EQ(v.at("pid"), target.caller());
            EXPECT_EQ(v.at("sig"), guest_signal);
            EXPECT_EQ(v.at("kill_bool"), 0);
            EXPECT_EQ(v.at("lock_one"), 0);
            EXPECT_EQ(v.at("lock_two"), 0);
            EXPECT_NE(v.at("tester_thread_one"), 0);
            EXPECT_NE(v.at("tester_thread_two"), 0);
        }
    }
    for (int c = 1; c <= 20; ++c) {
        EXPECT_TRUE(counts.count(c)) << "bak_recursive_count never read as " << c;
    }
    EXPECT_EQ(counts.size(), 20u) << "bak_recursive_count outside 1 to 20";
    EXPECT_EQ(directions.size(), 2u);
    EXPECT_TRUE(directions.count(0) && directions.count(1));
    EXPECT_EQ(bounces.size(), 2u);
    EXPECT_TRUE(bounces.count(4) && bounces.count(5));
    EXPECT_EQ(two_counts.size(), 1u);
    EXPECT_TRUE(two_counts.count(5));
}

}  // namespace
