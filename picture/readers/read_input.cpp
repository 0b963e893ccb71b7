/*
 * Holds one table that ties each Format to its name, its texts and the function that makes its
 * reader, and answers look-ups from it. The functions below all go through formats(), so a row
 * added there shows up in the names, the usage text and make_reader without further change.
 */
#include "picture/readers/read_input.h"

#include "picture/readers/readers.h"

#include <algorithm>

const std::vector<FormatInfo> &formats()
{
    // Built at the first call and kept from then on, so references to its rows stay valid. The
    // order of the rows is the order in which names and usage are listed.
    static const std::vector<FormatInfo> table = {
        {Format::gdb, "gdb", "gdb -batch -p PID -ex 'thread apply all bt' (bt, bt full, a core)",
         "gdb backtraces (\"#N  ... in function (...)\" lines, after \"Thread N (...)\" headers or alone)",
         make_gdb_reader},
        {Format::lldb, "lldb", "lldb --batch -p PID -o 'thread backtrace all'",
         "lldb backtraces (\"thread #N\" headers and \"frame #N: 0x...\" lines)", make_lldb_reader},
        {Format::eu_stack, "eu-stack", "eu-stack -p PID, eu-stack --core CORE (any display options)",
         "eu-stack listings (\"PID P - process\", \"TID T:\" and \"#N  0x...\" lines)", make_eu_stack_reader},
        {Format::perf, "perf", "perf script after perf record -g, --call-graph fp or dwarf",
         "perf script samples (a header line naming the thread, then tab-indented \"address symbol (module)\" "
         "lines, then an empty line)",
         make_perf_reader},
        {Format::json, "json",
         "one object per line: {\"pid\": P, \"threads\": [{\"tid\": T,\n"
         "\"handle\": H, \"frames\": [{\"function\": NAME or null, \"pc\": N,\n"
         "\"module\": PATH, \"offset\": N, \"kernel\": BOOL, \"which\": N,\n"
         "\"countdown\": N}, ...]}], \"values\": {NAME: N},\n"
         "\"view\": VIEW}; every key but \"threads\" may be left out",
         "JSON objects, one per line, with \"threads\" and optionally \"pid\" and \"values\"", make_json_reader},
    };
    return table;
}

const FormatInfo &format_info(Format format)
{
    for (const auto &f : formats()) {
        if (f.format == format) {
            return f;
        }
    }
    // A value without a row gets the first one, gdb's.
    return formats().front();
}

std::optional<Format> format_named(std::string_view name)
{
    for (const auto &f : formats()) {
        if (name == f.name) {
            return f.format;
        }
    }
    return std::nullopt;
}

const char *format_name(Format format) { return format_info(format).name; }

const char *format_description(Format format) { return format_info(format).description; }

std::string format_names()
{
    std::string names;
    const auto &table = formats();
    for (size_t i = 0; i < table.size(); ++i) {
        // The separator goes before each name: nothing at i = 0, " or " before the last (i = 4 of
        // five rows), ", " between.
        names += (i == 0 ? "" : i + 1 == table.size() ? " or " : ", ") + std::string(table[i].name);
    }
    return names;
}

std::string format_usage()
{
    constexpr size_t column = 13;
    std::string text;
    for (const auto &f : formats()) {
        std::string line = "  " + std::string(f.name);
        // Pads to column 13, or by one space where a name of 11 or more characters would leave no
        // gap.
        line.resize(std::max(line.size() + 1, column), ' ');
        for (const char *c = f.command; *c; ++c) {
            line += *c;
            // Further lines of a command start under its first one.
            if (*c == '\n') {
                line += std::string(column, ' ');
            }
        }
        text += line + "\n";
    }
    return text;
}

std::unique_ptr<SnapshotReader> make_reader(Format format, SnapshotSink sink)
{
    return format_info(format).make(std::move(sink));
}
