// The words the grading's messages share (see common.h).
#include "picture/grade/common.h"

#include "picture/model/call_graph.h"

#include <cstdio>

namespace grading {

std::string kind_label(Kind k) { return k ? thread_plan(*k).label : "thread"; }

const Code &unknown_code()
{
    // Static, so the returned reference stays valid after the call; with a null placer, range()
    // answers nullopt for every function.
    static const Code none{nullptr, std::nullopt, "pelvarin"};
    return none;
}

std::string file_name_of(const std::string &path)
{
    // A path ending in a slash gives "".
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string hex(uint64_t v)
{
    // At most 18 characters and the terminator: "0x" and 16 digits.
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string frame_named(size_t inside, const Frame &f)
{
    // A pc of 0 counts as not known and is left out: "frame 3" alone.
    return "frame " + std::to_string(inside) + (f.pc ? " (pc " + hex(f.pc) + ")" : std::string());
}

std::string name_of(const Frame &f) { return f.function.empty() ? "an unnamed function" : f.function; }

std::string where(size_t line, const std::string &who)
{
    return (line ? "line " + std::to_string(line) + ", " : std::string()) + who + ": ";
}

}  // namespace grading
