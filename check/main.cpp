// pelvarin-check: grades what a tool shows of a running pelvarin, or of a
// scene (--scene NAME: the scene's model is the picture).
#include "picture/grade/grade.h"
#include "picture/model/scenes.h"
#include "picture/version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

namespace {

// usage() puts the list of scenes where the word SCENES stands, so that word must stay in this
// text, and its first occurrence must be the place meant for the list. The search minds case: the
// "scenes" just before it is left alone.
const char usage_options[] =
    "\n"
    "Options (--opt=value is --opt value):\n"
    "  --format FORMAT    the input's format (required)\n"
    "  --scene NAME       the tool looked at the scene pelvarin-scene-NAME, not at\n"
    "                     pelvarin: its stacks and counters are held against the\n"
    "                     scene's picture (scenes: SCENES)\n"
    "  --frame-pointer    allow what a frame-pointer walk loses: the caller of an\n"
    "                     innermost frame at its frame setup, or at the ret of a\n"
    "                     function that returns; the frame that called a C\n"
    "                     library function the walk starts in\n"
    "  --stack-copy       allow a stack that ends right after the caller of an\n"
    "                     innermost frame at the ret of a function that returns;\n"
    "                     the copy's size as below where the input prints it\n"
    "                     (perf script --header: sample_stack_user)\n"
    "  --stack-copy=BYTES the same, and the stacks were unwound from a copy of\n"
    "                     BYTES of the stack from the innermost sp: where the\n"
    "                     scene's frames are larger (deep), a stack shows\n"
    "                     exactly the frames such a copy holds (a size the\n"
    "                     input prints that is not BYTES: status 2)\n"
    "  --program PATH     the executable: pcs and offsets are held against its\n"
    "                     functions, and placed for the two options above (else\n"
    "                     the path the input shows for the program's frames, as\n"
    "                     perf's samples do)\n"
    "  --truth FILE       the truth of the run, as pelvarin-run writes it (read once\n"
    "                     the first snapshot is in): every pid, tid and pc is held\n"
    "                     against the process, its tasks, executable and load base,\n"
    "                     and the published pid and sig against what it was told\n"
    "  --all-threads      every snapshot must show the whole process (otherwise\n"
    "                     a snapshot of one thread is checked as that thread's,\n"
    "                     unless the listing's own form holds every thread)\n"
    "  --settled          the start of every thread is over (as after\n"
    "                     pelvarin-run --settle): a state only the start shows fails\n"
    "  --pid N            the published pid must read N (may be negative)\n"
    "  --signal N         the published sig must read N (may be negative)\n"
    "  --no-input         check these options and exit (0, or 2 with the\n"
    "                     message), reading neither input nor any file\n"
    "  --help             this text\n"
    "  --version          the version\n"
    "\n"
    "Status: 0 every stack matches, 1 some differ (one line per problem on\n"
    "standard output, a repeated one counted once at the end), 2 the input\n"
    "or the truth cannot be read, the input holds no stack, the report cannot\n"
    "be written, or bad usage.\n";

// Each name but the first gets ", " before it: names a and b give "a, b", and no names give an
// empty string. The help text and the --scene error share it.
std::string scene_list()
{
    std::string all;
    for (const auto &name : scene_model_names()) {
        all += (all.empty() ? "" : ", ") + name;
    }
    return all;
}

std::string usage()
{
    // A copy, as the constant stays as written. Without the placeholder, find would give npos and
    // replace would throw std::out_of_range instead of printing the help.
    std::string options = usage_options;
    const std::string placeholder = "SCENES";
    options.replace(options.find(placeholder), placeholder.size(), scene_list());
    return "Usage: pelvarin-check --format FORMAT [OPTION...] [FILE]\n"
           "Holds every stack a tool printed of a running pelvarin (or of a scene)\n"
           "against what the program promises; reads FILE, or standard input without\n"
           "one (or with -).\n"
           "\n"
           "Formats:\n" +
           format_usage() + options;
}

// Gives back the status it stands for, so that a caller can print the message and end the command
// in one return statement.
int bad_usage(const std::string &what)
{
    std::cerr << "pelvarin-check: " << what << "\nTry 'pelvarin-check --help'.\n";
    return 2;
}

// True only where the whole text is one number that fits: "-5" is read, but "12x" stops at the x,
// "2147483648" overflows, and from_chars takes neither "+5" nor " 5". For "12x" value is already
// 12 when this returns false, so a caller passes a scratch variable.
bool parse_int(const std::string &text, int32_t &value)
{
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

// What the command line asks for.
struct Request {
    GradeOptions options;
    // Set with options.format, so that parse() can tell after the last word whether a format was
    // given.
    bool have_format = false;
    bool no_input = false;
    // Empty or "-" means standard input. take_word() also takes empty as "no input file named
    // yet".
    std::string file;
};

// The options that take no value, and what each sets.
bool *flag_named(const std::string &arg, Request &request)
{
    // The pointers lead into request, so they hold only as long as it does. An option added here
    // also gets the "takes no value" check in take_word().
    const std::pair<const char *, bool *> flags[] = {
        {"--frame-pointer", &request.options.frame_pointer}, {"--stack-copy", &request.options.stack_copy},
        {"--all-threads", &request.options.all_threads},     {"--settled", &request.options.settled},
        {"--no-input", &request.no_input},
    };
    for (const auto &[name, flag] : flags) {
        if (arg == name) {
            return flag;
        }
    }
    return nullptr;
}

// One word of the command line, `arg` without its "=value" (`attached`);
// `value` takes the option's value, attached or the next word. The status
// to exit with, where the word ends the command.
std::optional<int> take_word(const std::string &arg, const std::optional<std::string> &attached,
                             const std::function<bool(std::string &)> &value, Request &request)
{
    GradeOptions &options = request.options;
    std::string v;
    if (arg == "--help" || arg == "-h") {
        std::cout << usage();
        return 0;
    } else if (arg == "--version") {
        std::cout << version_line("pelvarin-check");
        return 0;
    } else if (arg == "--format") {
        if (!value(v)) {
            return bad_usage("--format needs a format");
        }
        auto f = format_named(v);
        if (!f) {
            return bad_usage("unknown format '" + v + "' (" + format_names() + ")");
        }
        options.format = *f;
        request.have_format = true;
    } else if (arg == "--stack-copy" && attached) {
        // Only the form with "=" comes here; the bare one is a plain flag. So "--stack-copy 4096"
        // sets the flag and leaves 4096 to be read as the input file.
        uint64_t bytes = 0;
        auto [p, ec] = std::from_chars(attached->data(), attached->data() + attached->size(), bytes);
        // "64k" stops at the k, "-1" is no number for an unsigned type, and a value beyond 64 bits
        // is an error, so none of them is cut down to something usable.
        if (ec != std::errc() || p != attached->data() + attached->size() || attached->empty() || bytes == 0) {
            return bad_usage("--stack-copy=BYTES needs a number of bytes above 0, not '" + *attached + "'");
        }
        options.stack_copy = true;
        options.stack_copy_bytes = bytes;
    } else if (bool *flag = flag_named(arg, request)) {
        // Without this, "--settled=no" would turn the setting on.
        if (attached) {
            return bad_usage(arg + " takes no value");
        }
        *flag = true;
    } else if (arg == "--program") {
        // The path is only stored here, not opened. "--program=" attaches an empty value, which
        // the second test refuses.
        if (!value(options.program) || options.program.empty()) {
            return bad_usage("--program needs a path");
        }
    } else if (arg == "--scene") {
        // value() has to fill v before scene_model() looks it up. Where no value was given v is
        // still empty, and the message leaves out its "not" part.
        if (!value(v) || !scene_model(v)) {
            // One line: the scenes there are.
            std::cerr << "pelvarin-check: --scene needs a scene with a picture (" << scene_list() << ")"
                      << (v.empty() ? std::string() : ", not '" + v + "'") << "\n";
            return 2;
        }
        // The scene is not kept in request: its model is handed over as soon as the word is read.
        choose_program_model(*scene_model(v));
    } else if (arg == "--truth") {
        if (!value(options.truth) || options.truth.empty()) {
            return bad_usage("--truth needs a file");
        }
    } else if (arg == "--pid" || arg == "--signal") {
        int32_t n = 0;
        // The next word is taken whatever it looks like, so "--pid -5" reads -5 and not an unknown
        // option.
        if (!value(v) || !parse_int(v, n)) {
            return bad_usage(arg + " needs a number");
        }
        (arg == "--pid" ? options.pid : options.sig) = n;
    } else if (arg.size() > 1 && arg[0] == '-') {
        // A lone "-" is too short for the test above and becomes the input file. "--" ends here,
        // and so does "-x=1", which parse() does not split.
        return bad_usage("unknown option '" + arg + "'");
    } else if (!request.file.empty()) {
        return bad_usage("more than one input file");
    } else {
        request.file = arg;
    }
    return std::nullopt;
}

// The command line read into `request`; the status to exit with, where it
// ends the command (--help, --version, bad usage).
std::optional<int> parse(int argc, char **argv, Request &request)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // --opt=value is --opt value.
        std::optional<std::string> attached;
        // Only words that start with "--" are split, so a file named a=b stays whole. The first
        // "=" counts: "--program=/x=y" gives "--program" and "/x=y".
        if (arg.compare(0, 2, "--") == 0 && arg.find('=') != std::string::npos) {
            attached = arg.substr(arg.find('=') + 1);
            arg.erase(arg.find('='));
        }
        // Holds i by reference: taking the next word moves the loop past it, so in "--format json"
        // the second word is not read again as a file. An attached value wins even when empty, so
        // "--pid=" fails instead of taking the word after it.
        auto value = [&](std::string &out) {
            if (attached) {
                out = *attached;
                return true;
            }
            if (i + 1 >= argc) {
                return false;
            }
            out = argv[++i];
            return true;
        };
        // The first word that ends the command decides: "--help --bogus" prints the help and gives
        // 0.
        if (auto status = take_word(arg, attached, value, request)) {
            return status;
        }
    }
    // Asked after the loop, so that --help and --version work without a format and the options may
    // come in any order.
    if (!request.have_format) {
        return bad_usage("--format is required");
    }
    return std::nullopt;
}

// The input graded and the report written; pelvarin-check's status.
int check(const Request &request)
{
    // A report that cannot be written is no verdict: said before anything
    // is read where standard output is closed, and at the end where a write
    // failed (a full disk, /dev/full).
    if (fcntl(1, F_GETFD) < 0) {
        std::cerr << "pelvarin-check: standard output is closed: the report cannot be written\n";
        return 2;
    }
    const std::string &file = request.file;
    int fd = 0;
    if (!file.empty() && file != "-") {
        // open gives the lowest free descriptor. As 1 is known to be taken by now, the input
        // cannot land where the report goes.
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::cerr << "pelvarin-check: cannot open " << file << ": " << std::strerror(errno) << "\n";
            return 2;
        }
    }
    GradeResult result = grade(fd, request.options, std::cout, std::cerr);
    // Part of the report may still be in the stream's buffer, and a full disk shows only when that
    // is written, so this comes before the test of std::cout.
    std::cout.flush();
    // Descriptor 0 is the standard input this process was given, not one opened here.
    if (fd != 0) {
        close(fd);
    }
    // A failed write outranks the grade: even where every stack matched, the status is 2.
    if (!std::cout) {
        std::cerr << "pelvarin-check: the report could not be written to standard output\n";
        return 2;
    }
    return result.status;
}

}  // namespace

int main(int argc, char **argv)
{
    // Has to come before the first output to take effect as meant.
    std::ios::sync_with_stdio(false);
    Request request;
    // The test is whether there is a status, not whether it is nonzero: the 0 of --help ends the
    // program too.
    if (auto status = parse(argc, argv, request)) {
        return *status;
    }
    // pelvarin-run --check asks this before it starts anything.
    if (request.no_input) {
        // The options have all been checked by now, but the input file has not been opened, so a
        // path that does not exist still gives 0.
        return 0;
    }
    return check(request);
}
