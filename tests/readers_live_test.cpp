// pelvarin-check on the live output of every form of every tool it reads,
// taken from a running pelvarin in the test: eu-stack with each display
// option and on a core, gdb with bt full, print settings and on a core,
// lldb's backtrace commands, perf script's field choices. A correct
// capture gets status 0, also with CRLF line ends.
#include <gtest/gtest.h>

#include "picture/elf/elf_image.h"
#include "support/core_files.h"
#include "support/observers.h"
#include "support/process.h"
#include "support/program.h"
#include "support/target.h"
#include "support/temp_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace {

// Takes tool output from the fixture's one running Target and has pelvarin-check grade it. A test
// fills worker_, core_ or data_, lists Forms whose commands hold placeholders, and hands them to
// grade_each. That puts in the values through replaced, runs the tool, and grades its output
// twice, as printed and with CRLF line ends; tool and grader must both exit with 0. The
// placeholders are replaced only when grade_each runs, so the members they stand for must be set
// by then.
struct Form {
    std::string format;
    std::vector<std::string> command;  // {pid}, {tid}, {core}, {program}, {data} replaced
    std::vector<std::string> options;  // for pelvarin-check
};

class LiveForms : public testing::Test {
protected:
    LiveForms() : target_(program_path()) {}

    // Puts the members' present values in for the placeholders: with pid 4711, "{pid}" becomes
    // "4711". A member not yet set goes in as it stands, worker_ as "0", core_ and data_ as
    // nothing.
    std::string replaced(const std::string &arg) const
    {
        const std::pair<const char *, std::string> names[] = {
            {"{pid}", std::to_string(target_.pid())}, {"{tid}", std::to_string(worker_)},
            {"{core}", core_},  {"{program}", target_.program()},
            {"{data}", data_},
        };
        std::string out = arg;
        for (const auto &[name, value] : names) {
            // The search begins again at the start after each replacement, so a value must not
            // contain its own placeholder, or this loop would not end.
            for (size_t at = out.find(name); at != std::string::npos; at = out.find(name)) {
                out.replace(at, std::strlen(name), value);
            }
        }
        return out;
    }

    void grade_each(const std::vector<Form> &forms)
    {
        for (const auto &form : forms) {
            std::vector<std::string> command;
            for (const auto &arg : form.command) {
                command.push_back(replaced(arg));
            }
            // The trace shows the command with its placeholders, so a failure names the same form
            // in every run, whatever the pid.
            std::string shown;
            for (const auto &arg : form.command) {
                shown += (shown.empty() ? "" : " ") + arg;
            }
            SCOPED_TRACE(shown);
            Finished ran = run_tool(command, Millis(120000));
            // A tool that did not run well leaves nothing worth grading. The assertion returns
            // from grade_each, so the forms after this one are not run.
            ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << format_status(ran.status) << ran.err;
            // As the tool printed it, and with CRLF line ends.
            std::string crlf;
            for (char c : ran.out) {
                crlf += c == '\n' ? "\r\n" : std::string(1, c);
            }
            for (const std::string *text : {&ran.out, &crlf}) {
                const std::string input = dir_.file("input.txt");
                // The stream is a temporary that closes at the end of this statement, so the whole
                // text is in the file before the grader opens it. Truncating removes what the
                // round before wrote to the same file.
                std::ofstream(input, std::ios::binary | std::ios::trunc) << *text;
                std::vector<std::string> check = {env_path("PELVARIN_CHECK"), "--format", form.format};
                for (const auto &o : form.options) {
                    check.push_back(replaced(o));
                }
                check.push_back(input);
                Finished graded = run_tool(check, Millis(60000));
                EXPECT_TRUE(WIFEXITED(graded.status) && WEXITSTATUS(graded.status) == 0)
                    << (text == &crlf ? "with CRLF: " : "") << format_status(graded.status) << "\n"
                    << graded.out << graded.err << "--- input\n"
                    << ran.out;
            }
        }
    }

    Target target_;
    TempDir dir_;
    pid_t worker_ = 0;
    std::string core_, data_;
};

TEST_F(LiveForms, EuStackGdbAndLldb)
{
    // A worker's tid: eu-stack -p of it shows the whole process.
    worker_ = thread_ids(target_.pid()).back();
    // The core has to exist before grade_each runs, since the forms below name it only as {core}.
    core_ = write_core_with_gcore(target_.pid(), dir_.path());
    std::vector<Form> forms;
    for (const char *option : {"-m", "-v", "-s", "-i", "-a", "-b", "-r", "-l", "-d", "-1"}) {
        forms.push_back({"eu-stack", {"eu-stack", option, "-p", "{pid}"}, {}});
    }
    forms.push_back({"eu-stack", {"eu-stack", "-m", "-s", "-a", "-b", "-i", "-p", "{pid}"}, {"--all-threads"}});
    forms.push_back({"eu-stack", {"eu-stack", "-p", "{tid}"}, {"--all-threads"}});
    forms.push_back({"eu-stack", {"eu-stack", "-m", "--core", "{core}", "-e", "{program}"}, {"--all-threads"}});
    const std::vector<std::vector<std::string>> gdb_settings = {
        {"-ex", "thread apply all bt full"},
        {"-ex", "set print frame-info short-location", "-ex", "thread apply all bt"},
        {"-ex", "set print frame-info location-and-address", "-ex", "thread apply all bt"},
        {"-ex", "set print address off", "-ex", "thread apply all bt"},
        {"-ex", "set print entry-values both", "-ex", "thread apply all bt"},
        {"-ex", "set print frame-arguments none", "-ex", "thread apply all bt"},
        {"-ex", "thread apply all bt -full -frame-info short-location"},
        {"-ex", "bt full"},
    };
    for (const auto &settings : gdb_settings) {
        Form form{"gdb", {"gdb", "-batch", "-nx", "-p", "{pid}"}, {}};
        form.command.insert(form.command.end(), settings.begin(), settings.end());
        forms.push_back(form);
    }
    for (const char *bt : {"thread apply all bt", "bt", "thread apply all bt full"}) {
        forms.push_back({"gdb", {"gdb", "-batch", "-nx", "{program}", "{core}", "-ex", bt}, {}});
    }
    for (const char *bt : {"thread backtrace all", "bt", "bt all"}) {
        forms.push_back({"lldb", {"lldb", "--batch", "-x", "-p", "{pid}", "-o", bt}, {}});
    }
    grade_each(forms);
}

TEST_F(LiveForms, PerfScriptFields)
{
    const bool wide = ElfImage(program_path()).is_64bit();
    std::vector<std::pair<std::string, std::string>> call_graphs = {{"fp", "--frame-pointer"}};
    if (wide) {
        call_graphs.push_back({"dwarf", "--stack-copy"});  // perf has no dwarf call graph for 32-bit processes
    }
    for (const auto &[call_graph, allowed] : call_graphs) {
        // Set anew for each call graph before grade_each replaces {data}, so the perf script forms
        // read the recording just made.
        data_ = dir_.file("perf-" + call_graph + ".data");
        Finished recorded = run_tool({"perf", "record", "-q", "-F", "999", "-e", "cpu-clock", "-o", data_, "-p",
                                      std::to_string(target_.pid()), "--call-graph", call_graph, "--", "sleep", "0.2"},
                                     Millis(120000));
        ASSERT_EQ(recorded.status, 0) << recorded.err;
        std::vector<Form> forms;
        for (const char *fields : {"", "comm,pid,tid,time,ip,sym,symoff,dso", "tid,ip,sym,symoff,dso", "+srcline",
                                   "tid,ip,sym,symoff"}) {
            Form form{"perf", {"perf", "script", "-i", "{data}"}, {allowed, "--program", "{program}"}};
            // The empty string stands for perf script's default fields: no -F is added then.
            if (*fields) {
                form.command.insert(form.command.end(), {"-F", fields});
            }
            forms.push_back(form);
        }
        grade_each(forms);
        unlink(data_.c_str());
    }
}

}  // namespace
