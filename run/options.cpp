#include "run/options.h"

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
    "                     pelvarin (not with --settle or --check yet)\n"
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

// --scene: a name alone, with none of the options that choose pelvarin,
// and none that grade it (the checker knows pelvarin's picture alone).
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
    if (options.settle || !options.check.empty()) {
        std::fprintf(stderr,
                     "pelvarin-run: %s with --scene: the checker has no picture of the scenes yet, so there is "
                     "nothing to settle or grade them by\n",
                     options.settle ? "--settle" : "--check");
        return false;
    }
    return true;
}

}  // namespace

bool parse_options(int argc, char **argv, Options &options)
{
    static const option longs[] = {
        {"program", required_argument, nullptr, 'p'}, {"variant", required_argument, nullptr, 'v'},
        {"settle", no_argument, nullptr, 's'},        {"timeout", required_argument, nullptr, 't'},
        {"check", required_argument, nullptr, 'c'},   {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},       {"truth-file", required_argument, nullptr, 'T'},
        {"deleted", no_argument, nullptr, 'D'},       {"replaced", no_argument, nullptr, 'R'},
        {"memfd", no_argument, nullptr, 'M'},         {"scene", required_argument, nullptr, 'S'},
        {"pid-namespace", no_argument, nullptr, 'N'}, {"mount-namespace", no_argument, nullptr, 'm'},
        {nullptr, 0, nullptr, 0}};
    int c;
    // "+": options end at the first word of the command; ":" and opterr
    // 0: the messages are pelvarin-run's own, one line each.
    opterr = 0;
    while ((c = getopt_long(argc, argv, "+:", longs, nullptr)) != -1) {
        switch (c) {
        case 'p':
        case 'v':
        case 'T':
        case 'S':
        case 'c': {
            // A word that names nothing would silently mean the default.
            std::string &value = c == 'p'   ? options.program
                                 : c == 'v' ? options.variant
                                 : c == 'T' ? options.truth_file
                                 : c == 'S' ? options.scene
                                            : options.check;
            const char *what = c == 'p'   ? "--program takes a path"
                               : c == 'v' ? "--variant takes a name"
                               : c == 'T' ? "--truth-file takes a path"
                               : c == 'S' ? "--scene takes a name"
                                          : "--check takes a format";
            value = optarg;
            if (value.empty()) {
                std::fprintf(stderr, "pelvarin-run: %s, not an empty word\n", what);
                return false;
            }
            break;
        }
        case 's':
            options.settle = true;
            break;
        case 'N':
            options.pid_namespace = true;
            break;
        case 'D':
        case 'R':
        case 'm':
        case 'M': {
            const auto origin = c == 'D' ? ExecutableOrigin::deleted
                                : c == 'R' ? ExecutableOrigin::replaced
                                : c == 'm' ? ExecutableOrigin::mount_namespace
                                           : ExecutableOrigin::memfd;
            if (options.origin != ExecutableOrigin::plain && options.origin != origin) {
                std::fprintf(stderr,
                             "pelvarin-run: --deleted, --replaced, --memfd and --mount-namespace exclude each other\n");
                return false;
            }
            options.origin = origin;
            break;
        }
        case 't': {
            char *end = nullptr;
            errno = 0;
            double s = std::strtod(optarg, &end);
            if (!plain_seconds(optarg) || errno != 0 || end == optarg || *end != 0 || !std::isfinite(s) || s <= 0 ||
                s > 86400) {
                std::fprintf(stderr, "pelvarin-run: --timeout takes seconds above 0 and up to 86400, not '%s'\n",
                             optarg);
                return false;
            }
            options.bound = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
            break;
        }
        case 'h':
            std::fputs(usage_text, stdout);
            std::exit(0);
        case 'V':
            std::fputs(version_line("pelvarin-run").c_str(), stdout);
            std::exit(0);
        case ':':
            std::fprintf(stderr, "pelvarin-run: %s needs a value\n", option_word(argv[optind - 1]).c_str());
            return false;
        default: {
            // A long option known but given a value it does not take, or
            // an unknown option (a short one within a word of several).
            const std::string word = option_word(argv[optind - 1]);
            if (optopt != 0 && word.rfind("--", 0) == 0) {
                std::fprintf(stderr, "pelvarin-run: %s takes no value\n", word.c_str());
            } else {
                std::fprintf(stderr, "pelvarin-run: unknown option '%s'\n",
                             optopt != 0 ? (std::string("-") + static_cast<char>(optopt)).c_str() : word.c_str());
            }
            return false;
        }
        }
    }
    // "perf --frame-pointer": the format, then options for pelvarin-check.
    if (!options.check.empty()) {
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
    }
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
    for (int i = optind; i < argc; ++i) {
        options.command.push_back(argv[i]);
    }
    if (options.command.empty()) {
        std::fprintf(stderr, "pelvarin-run: no command given\n");
        return false;
    }
    return true;
}

namespace {

bool is_executable(const std::filesystem::path &path)
{
    return std::filesystem::is_regular_file(path) && access(path.c_str(), X_OK) == 0;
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
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error("cannot find pelvarin-run's own path: " + error.message());
    }
    const auto dir = self.parent_path();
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
