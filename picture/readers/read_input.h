// The formats pelvarin-check reads, one row each, and the reader of each
// (picture/readers/): gdb, lldb, eu-stack, perf script and a JSON schema for
// everything else.
#ifndef PELVARIN_PICTURE_READ_INPUT_H
#define PELVARIN_PICTURE_READ_INPUT_H

#include "picture/readers/snapshot_reader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The formats read, one row each: adding a format is a value of Format, a
// row here and its reader (picture/readers/).
enum class Format { gdb, lldb, eu_stack, perf, json };

struct FormatInfo {
    Format format;
    const char *name;         // --format's value
    const char *command;      // what makes the input, for the usage text (lines after the first indented)
    const char *description;  // what the reader takes, for messages
    std::unique_ptr<SnapshotReader> (*make)(SnapshotSink sink);
};

const std::vector<FormatInfo> &formats();
const FormatInfo &format_info(Format format);
std::optional<Format> format_named(std::string_view name);
const char *format_name(Format format);
// What the reader takes, for messages: "gdb backtraces (#N lines)".
const char *format_description(Format format);
// "gdb, lldb, eu-stack, perf or json"
std::string format_names();
// The usage text's list of formats: a line (or more) for each, indented.
std::string format_usage();

std::unique_ptr<SnapshotReader> make_reader(Format format, SnapshotSink sink);

#endif
