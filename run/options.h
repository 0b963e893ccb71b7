// pelvarin-run's command line, and where it finds pelvarin and pelvarin-check.
#ifndef PELVARIN_RUN_OPTIONS_H
#define PELVARIN_RUN_OPTIONS_H

#include "run/origin.h"

#include <chrono>
#include <string>
#include <vector>

// The --help text.
extern const char usage_text[];

struct Options {
    std::string program;
    std::string variant;
    // --scene: the scene to run instead of pelvarin (pelvarin-scene-NAME).
    std::string scene;
    bool settle = false;
    // --check: the format to grade the command's output in (empty: none),
    // and further options for pelvarin-check, the value's other words.
    std::string check;
    std::vector<std::string> check_options;
    // --truth-file: where to write the truth of the run as well (for a
    // pelvarin-check --truth fed by hand), "" for $PELVARIN_DIR's alone.
    std::string truth_file;
    // --deleted, --replaced, --memfd, --mount-namespace: where the executable lives.
    ExecutableOrigin origin = ExecutableOrigin::plain;
    // --pid-namespace: in a pid namespace of its own (run/namespace.h).
    bool pid_namespace = false;
    std::chrono::nanoseconds bound = std::chrono::seconds(10);
    std::vector<std::string> command;
};

// Reads the options; false (with a message on standard error) if they are
// bad. --help prints the usage, --version the version, and exit.
bool parse_options(int argc, char **argv, Options &options);

// The executable to run as pelvarin; throws, naming every path looked at,
// if there is none.
std::string find_program(const Options &options);

// pelvarin-check beside this executable, as pelvarin is found; throws,
// naming the path looked at, if there is none.
std::string find_checker();

#endif
