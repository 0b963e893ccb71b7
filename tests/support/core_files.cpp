/*
 * Runs gcore, eu-stack and eu-unstrip as child processes and turns what they print into a core's
 * path, a Snapshot or a list of modules. The tool runs go through check_ran(), so a failing tool
 * becomes an exception that carries its stderr. The readers are strict as well: a line they cannot
 * place throws and is not dropped.
 */
#include "core_files.h"

#include "process.h"
#include "picture/os/pattern.h"

#include <sstream>
#include <stdexcept>

namespace {

// The bound for one run of a tool, 120 s.
const Millis tool_bound(120000);

std::string check_ran(const std::string &tool, const Finished &run)
{
    if (run.status != 0) {
        throw std::runtime_error(tool + " failed (" + format_status(run.status) + "):\n" + run.err);
    }
    return run.out;
}

}  // namespace

std::string write_core_with_gcore(pid_t pid, const std::string &dir)
{
    const std::string prefix = dir + "/gcore";
    // gcore appends the pid to the name given with -o: for dir "/tmp/a" and pid 42 the core is
    // "/tmp/a/gcore.42".
    check_ran("gcore", run_tool({"gcore", "-o", prefix, std::to_string(pid)}, tool_bound));
    return prefix + "." + std::to_string(pid);
}

std::string kernel_core_elsewhere(const std::string &core_pattern)
{
    // The file's contents end in a newline, which is cut off here; without one, find gives npos
    // and the whole text is kept.
    const std::string pattern = core_pattern.substr(0, core_pattern.find('\n'));
    // Tested before the slash, since the path of a piped program has slashes too and would get the
    // wrong reason.
    if (!pattern.empty() && pattern[0] == '|') {
        return "core_pattern hands cores to a program (" + pattern + ")";
    }
    if (pattern.find('/') != std::string::npos) {
        return "core_pattern puts cores in another folder (" + pattern + ")";
    }
    return "";
}

Snapshot observe_core_with_eu_stack(const std::string &program, const std::string &core)
{
    return parse_eu_stack(
        check_ran("eu-stack", run_tool({"eu-stack", "--core=" + core, "-e", program}, tool_bound)));
}

Snapshot parse_eu_stack(const std::string &output)
{
    static const Pattern thread_line(R"(TID (\d+):)");
    // Group 1 is the pc in hex without its 0x, group 2 the name, which a frame without a symbol
    // does not have.
    static const Pattern frame_line(R"(#\d+\s+0x([0-9a-f]+)(?:\s+(\S+))?\s*)");
    Snapshot snap;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        Match m;
        if (line.empty() || line.rfind("PID ", 0) == 0) {
            continue;
        }
        if (thread_line.match(line, m)) {
            ThreadStack t;
            t.lwp = static_cast<pid_t>(std::stol(m[1]));
            // Frames are added to the last thread in the list, so a thread goes in before its
            // frames are read.
            snap.threads.push_back(t);
        } else if (frame_line.match(line, m) && !snap.threads.empty()) {
            Frame f;
            f.pc = std::stoull(m[1], nullptr, 16);
            f.function = m[2];
            snap.threads.back().frames.push_back(f);
        } else {
            // A frame line before the first TID line ends here too, as there is no thread to hold
            // it.
            throw std::runtime_error("eu-stack: cannot read \"" + line + "\"");
        }
    }
    return snap;
}

std::vector<CoreModule> core_modules(const std::string &core)
{
    // START+SIZE BUILDID@ADDR FILE DEBUGFILE MODULENAME, a "-" where there
    // is none.
    std::istringstream lines(check_ran("eu-unstrip", run_tool({"eu-unstrip", "-n", "--core=" + core}, tool_bound)));
    std::vector<CoreModule> modules;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string range, id, file, debug_file, name;
        if (!(words >> range >> id >> file >> debug_file >> name)) {
            throw std::runtime_error("eu-unstrip: cannot read \"" + line + "\"");
        }
        CoreModule m;
        // "ab12@0x400" becomes "ab12"; an id without "@" is kept whole.
        m.build_id = id == "-" ? "" : id.substr(0, id.find('@'));
        m.name = name;
        modules.push_back(m);
    }
    return modules;
}
