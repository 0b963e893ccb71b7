#include "run/options.h"

#include "picture/model/scenes.h"
#include "picture/version.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

const char usage_text[] =
    "Usage: pelvarin-run [--program PATH | --variant NAME | --scene NAME] [--settle]\n"
    "                    [--timeout SECONDS] [--deleted | --replaced | --memfd | --mount-namespace]\n"
    "                    [--pid-namespace]\n"
    "                    [--check 'FORMAT [OPTION...]'] [--truth-file PATH] -- COMMAND [ARG...]\n"
    "Starts pelvarin, waits for its signal, runs COMMAND with every argument {} replaced by\n"
    "pelvarin's pid and every {dir} by a scratch folder, then ends what COMMAND left and\n"
    "pelvarin and exits with COMMAND's status. COMMAND's environment has PELVARIN_PID,\n"
    "PELVARIN_DIR, PELVARIN_SIGNAL (the signal pelvarin sends), PELVARIN_NOTIFY_PID (the\n"
    "process it signals: pelvarin-run) and PELVARIN_TRUTH (the truth of the run, written\n"
    "before COMMAND starts).\n"
    "  --program PATH     run this pelvarin (default: the one installed beside pelvarin-run)\n"
    "  --variant NAME     run the variant NAME of the pelvarin beside pelvarin-run\n"
    "  --scene NAME       run the scene pelvarin-scene-NAME beside pelvarin-run instead of\n"
    "                     pelvarin (--settle and --check for a scene with a picture:\n"
    "                     pelvarin-check --help lists them)\n"
    "  --settle           also wait until the start of every thread is over\n"
    "  --timeout SECONDS  bound on each wait, for the signal and for the settling (default 10)\n"
    "  --check 'FORMAT [OPTION...]'\n"
    "                     grade COMMAND's output with the pelvarin-check beside pelvarin-run:\n"
    "                     pelvarin-check --format FORMAT ... OPTION... (with --settle also\n"
    "                     --settled; with json also --pid P --signal S, the pid and signal\n"
    "                     pelvarin was given; and --truth, the truth of the run); the options\n"
    "                     are checked before pelvarin starts\n"
    "  --deleted          run a copy of pelvarin, deleted once pelvarin has signalled\n"
    "  --replaced         run a copy, and once pelvarin has signalled rename another build\n"
    "                     onto its path (the pie variant for a no-pie pelvarin, else no-pie), with\n"
    "                     its debug file: the path no longer shows the file that runs\n"
    "  --memfd            run pelvarin from a memfd (fexecve): its executable has no path\n"
    "  --mount-namespace  run a copy of pelvarin (and its debug file) in a tmpfs of its own\n"
    "                     mount namespace: the path it shows exists only in /proc/PID/root\n"
    "  --pid-namespace    run pelvarin as pid 2 of a new pid namespace, under an init of\n"
    "                     pelvarin-run's (pid 1 there, the process it signals: pelvarin's\n"
    "                     arguments are 1 SIGNAL); PELVARIN_PID and PELVARIN_NOTIFY_PID (the\n"
    "                     init) are as pelvarin-run's namespace numbers them\n"
    "  --truth-file PATH  also write the truth of the run to PATH (for pelvarin-check --truth)\n"
    "  --help, --version  print this text, or the version, and exit\n"
    "Options take their value as the next word or after '=' (--timeout=5).\n"
    "Status: COMMAND's, 128+N if it died of (or stopped by) signal N; with --check,\n"
    "pelvarin-check's (0 passed, 1 differs, 2 unreadable) or 3 if COMMAND failed;\n"
    "127 or 126 if it cannot be run; 125 if pelvarin-run itself fails or is misused.\n";

namespace {

// Seconds as a user writes them: digits, with a fraction or not. No sign,
// no white space, no hexadecimal or exponent (which strtod would take).
bool plain_seconds(const char *text)
{
    const std::string t = text;
    const size_t point = t.find('.');
    const std::string whole = t.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : t.substr(point + 1);
    auto digits = [](const std::string &s) { return s.find_first_not_of("0123456789") == std::string::npos; };
    return digits(whole) && digits(fraction) && !(whole + fraction).empty() &&
           (point == std::string::npos || !fraction.empty());
}

// An option as the user wrote it, without its "=value".
std::string option_word(const char *arg)
{
    const std::string word = arg;
    return word.rfind("--", 0) == 0 ? word.substr(0, word.find('=')) : word;
}

// --scene: a name alone, with none of the options that choose pelvarin;
// --settle and --check only for a scene the picture library has a model of
// (which becomes the run's model).
bool scene_options_hold(const Options &options)
{
    const std::string &s = options.scene;
    if (s.empty()) {
        return true;
    }
    const char *refused = nullptr;
    if (s.find_first_of("/.") != std::string::npos) {  // a path, or a debug file
        std::fprintf(stderr, "pelvarin-run: '%s' is not a scene name\n", s.c_str());
        return false;
    }
    if (!options.program.empty()) {
        refused = "--program";
    } else if (!options.variant.empty()) {
        refused = "--variant";
    }
    if (refused) {
        std::fprintf(stderr, "pelvarin-run: --scene and %s exclude each other\n", refused);
        return false;
    }
    if (const ProgramModel *model = scene_model(s)) {
        choose_program_model(*model);  // its start is what --settle waits for
    } else if (options.settle || !options.check.empty()) {
        std::fprintf(stderr,
                     "pelvarin-run: %s with --scene %s: the checker has no picture of that scene yet, so there is "
                     "nothing to settle or grade it by\n",
                     options.settle ? "--settle" : "--check", s.c_str());
        return false;
    }
    return true;
}

// What an option does with its value, if it takes one.
enum class Takes {
    word,     // a word of its own, stored; never an empty one
    flag,     // nothing: sets a flag
    origin,   // nothing: says where the executable lives
    seconds,  // a bound in seconds
    help,     // nothing: prints the usage and exits
    version,  // nothing: prints the version and exits
};

// One option: its long name, what it takes, and where it goes.
struct OptionRow {
    const char *name;
    Takes takes;
    std::string Options::*word = nullptr;  // Takes::word: the value's place
    const char *what = nullptr;            // Takes::word: what it takes, for the message
    bool Options::*flag = nullptr;         // Takes::flag
    ExecutableOrigin origin = ExecutableOrigin::plain;  // Takes::origin
};

const OptionRow option_rows[] = {
    {"program", Takes::word, &Options::program, "a path"},
    {"variant", Takes::word, &Options::variant, "a name"},
    {"scene", Takes::word, &Options::scene, "a name"},
    {"check", Takes::word, &Options::check, "a format"},
    {"truth-file", Takes::word, &Options::truth_file, "a path"},
    {"settle", Takes::flag, nullptr, nullptr, &Options::settle},
    {"timeout", Takes::seconds},
    {"deleted", Takes::origin, nullptr, nullptr, nullptr, ExecutableOrigin::deleted},
    {"replaced", Takes::origin, nullptr, nullptr, nullptr, ExecutableOrigin::replaced},
    {"memfd", Takes::origin, nullptr, nullptr, nullptr, ExecutableOrigin::memfd},
    {"mount-namespace", Takes::origin, nullptr, nullptr, nullptr, ExecutableOrigin::mount_namespace},
    {"pid-namespace", Takes::flag, nullptr, nullptr, &Options::pid_namespace},
    {"help", Takes::help},
    {"version", Takes::version},
};
constexpr size_t option_count = sizeof option_rows / sizeof option_rows[0];

// What getopt_long returns for row i: above every character, ':' and '?'
// among them.
constexpr int row_value(size_t i)
{
    return 256 + static_cast<int>(i);
}

// The table as getopt_long reads it.
const option *long_options()
{
    static const auto table = [] {
        std::vector<option> longs;
        for (size_t i = 0; i < option_count; ++i) {
            const bool has_value = option_rows[i].takes == Takes::word || option_rows[i].takes == Takes::seconds;
            longs.push_back({option_rows[i].name, has_value ? required_argument : no_argument, nullptr, row_value(i)});
        }
        longs.push_back({nullptr, 0, nullptr, 0});
        return longs;
    }();
    return table.data();
}

// --timeout's value; false (with the message) if it is not seconds above 0
// and up to a day.
bool take_seconds(const char *text, Options &options)
{
    char *end = nullptr;
    errno = 0;
    double s = std::strtod(text, &end);
    if (!plain_seconds(text) || errno != 0 || end == text || *end != 0 || !std::isfinite(s) || s <= 0 || s > 86400) {
        std::fprintf(stderr, "pelvarin-run: --timeout takes seconds above 0 and up to 86400, not '%s'\n", text);
        return false;
    }
    options.bound = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
    return true;
}

// One option, with its value (optarg) if it takes one; false (with the
// message) if it is refused.
bool take_option(const OptionRow &row, const char *value, Options &options)
{
    switch (row.takes) {
    case Takes::word:
        // A word that names nothing would silently mean the default.
        options.*row.word = value;
        if (!*value) {
            std::fprintf(stderr, "pelvarin-run: --%s takes %s, not an empty word\n", row.name, row.what);
            return false;
        }
        return true;
    case Takes::flag:
        options.*row.flag = true;
        return true;
    case Takes::origin:
        if (options.origin != ExecutableOrigin::plain && options.origin != row.origin) {
            std::fprintf(stderr, "pelvarin-run: --deleted, --replaced, --memfd and --mount-namespace exclude each other\n");
            return false;
        }
        options.origin = row.origin;
        return true;
    case Takes::seconds:
        return take_seconds(value, options);
    case Takes::help:
        std::fputs(usage_text, stdout);
        std::exit(0);
    case Takes::version:
        std::fputs(version_line("pelvarin-run").c_str(), stdout);
        std::exit(0);
    }
    return false;
}

// What getopt_long refused, said in one line: a value missing (':'), a
// long option known but given a value it does not take, or an unknown
// option (a short one within a word of several).
void say_refused(int c, const char *arg)
{
    const std::string word = option_word(arg);
    if (c == ':') {
        std::fprintf(stderr, "pelvarin-run: %s needs a value\n", word.c_str());
    } else if (optopt != 0 && word.rfind("--", 0) == 0) {
        std::fprintf(stderr, "pelvarin-run: %s takes no value\n", word.c_str());
    } else {
        std::fprintf(stderr, "pelvarin-run: unknown option '%s'\n",
                     optopt != 0 ? (std::string("-") + static_cast<char>(optopt)).c_str() : word.c_str());
    }
}

// "perf --frame-pointer": the format, then options for pelvarin-check.
bool split_check(Options &options)
{
    if (options.check.empty()) {
        return true;
    }
    std::istringstream words(options.check);
    std::string word;
    std::vector<std::string> all;
    while (words >> word) {
        all.push_back(word);
    }
    if (all.empty()) {
        std::fprintf(stderr, "pelvarin-run: --check takes a format, not an empty word\n");
        return false;
    }
    options.check = all.front();
    options.check_options.assign(all.begin() + 1, all.end());
    return true;
}

// The options that exclude each other, the names given, and a command.
bool options_hold(const Options &options)
{
    if (!options.program.empty() && !options.variant.empty()) {
        std::fprintf(stderr, "pelvarin-run: --program and --variant exclude each other\n");
        return false;
    }
    const std::string &v = options.variant;
    if (v == "." || v == ".." || v.find('/') != std::string::npos) {
        std::fprintf(stderr, "pelvarin-run: '%s' is not a variant name\n", v.c_str());
        return false;
    }
    if (!scene_options_hold(options)) {
        return false;
    }
    if (options.command.empty()) {
        std::fprintf(stderr, "pelvarin-run: no command given\n");
        return false;
    }
    return true;
}

}  // namespace

bool parse_options(int argc, char **argv, Options &options)
{
    int c;
    // "+": options end at the first word of the command; ":" and opterr
    // 0: the messages are pelvarin-run's own, one line each.
    opterr = 0;
    while ((c = getopt_long(argc, argv, "+:", long_options(), nullptr)) != -1) {
        const size_t row = static_cast<size_t>(c - row_value(0));
        if (c < row_value(0) || row >= option_count) {
            say_refused(c, argv[optind - 1]);
            return false;
        }
        if (!take_option(option_rows[row], optarg, options)) {
            return false;
        }
    }
    if (!split_check(options)) {
        return false;
    }
    for (int i = optind; i < argc; ++i) {
        options.command.push_back(argv[i]);
    }
    return options_hold(options);
}

namespace {

bool is_executable(const std::filesystem::path &path)
{
    return std::filesystem::is_regular_file(path) && access(path.c_str(), X_OK) == 0;
}

// The folder pelvarin-run's executable is in: pelvarin, its variants, the
// scenes and pelvarin-check are found from it.
std::filesystem::path own_folder()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error("cannot find pelvarin-run's own path: " + error.message());
    }
    return self.parent_path();
}

// The names of the variants under these folders: each a folder holding an
// executable pelvarin. Sorted, each once.
std::set<std::string> variants_in(const std::vector<std::filesystem::path> &folders)
{
    std::set<std::string> names;
    for (const auto &folder : folders) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (is_executable(it->path() / "pelvarin")) {
                names.insert(it->path().filename().string());
            }
        }
    }
    return names;
}

// The scene NAME beside pelvarin-run: in a build tree
// build/<preset>/scenes/pelvarin-scene-NAME, installed <prefix>/bin/pelvarin-scene-NAME.
std::string find_scene(const std::filesystem::path &dir, const std::string &name)
{
    const std::string prefix = "pelvarin-scene-";
    const std::vector<std::filesystem::path> folders = {dir / "scenes", dir};
    std::string looked;
    for (const auto &folder : folders) {
        const auto candidate = folder / (prefix + name);
        if (is_executable(candidate)) {
            return candidate.string();
        }
        looked += (looked.empty() ? "" : " or ") + candidate.string();
    }
    std::set<std::string> names;
    for (const auto &folder : folders) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            // Not a scene's debug file (pelvarin-scene-NAME.debug, executable
            // as objcopy leaves it): a scene's name has no dot.
            const std::string file = it->path().filename().string();
            if (file.size() > prefix.size() && file.rfind(prefix, 0) == 0 && file.find('.') == std::string::npos &&
                is_executable(it->path())) {
                names.insert(file.substr(prefix.size()));
            }
        }
    }
    std::string there;
    for (const auto &n : names) {
        there += (there.empty() ? "" : ", ") + n;
    }
    throw std::runtime_error("no scene '" + name + "': looked for " + looked + "; " +
                             (there.empty() ? "there are no scenes there" : "the scenes there are " + there));
}

}  // namespace


// --program, or the pelvarin beside this executable: in a build tree
// build/<preset>/pelvarin, installed <prefix>/bin/pelvarin; its variants
// build/<preset>/variants/NAME/pelvarin or <prefix>/lib/pelvarin/variants/NAME/pelvarin.
std::string find_program(const Options &options)
{
    if (!options.program.empty()) {
        if (!is_executable(options.program)) {
            throw std::runtime_error("no executable pelvarin at " + options.program);
        }
        return options.program;
    }
    const auto dir = own_folder();
    if (!options.scene.empty()) {
        return find_scene(dir, options.scene);
    }
    // In a build tree, and installed.
    const std::vector<std::filesystem::path> variant_folders = {
        dir / "variants", (dir / ".." / "lib" / "pelvarin" / "variants").lexically_normal()};
    std::vector<std::filesystem::path> candidates;
    if (options.variant.empty()) {
        candidates = {dir / "pelvarin"};
    } else {
        for (const auto &folder : variant_folders) {
            candidates.push_back(folder / options.variant / "pelvarin");
        }
    }
    std::string looked;
    for (const auto &c : candidates) {
        if (is_executable(c)) {
            return c.string();
        }
        looked += (looked.empty() ? "" : " or ") + c.string();
    }
    if (options.variant.empty()) {
        throw std::runtime_error("no pelvarin beside pelvarin-run: looked for " + looked +
                                 " (give one with --program PATH)");
    }
    std::string there;
    for (const auto &name : variants_in(variant_folders)) {
        there += (there.empty() ? "" : ", ") + name;
    }
    throw std::runtime_error("no variant '" + options.variant + "': looked for " + looked + "; " +
                             (there.empty() ? "there are no variants there" : "the variants there are " + there));
}

std::string find_checker()
{
    const auto checker = own_folder() / "pelvarin-check";
    if (access(checker.c_str(), X_OK) != 0) {
        throw std::runtime_error("no pelvarin-check beside pelvarin-run: looked for " + checker.string());
    }
    return checker.string();
}
