// pelvarin-check's grading on the recorded output of every tool and form
// on both word sizes (tests/captures/<preset>/, listed with the command and
// tool version that made each in index.tsv): the readers stay tested when
// the installed tools change. Each capture gets its expected status as
// recorded, the same with CRLF line ends, and 2 once cut inside a line or
// short of a frame line in the middle. In-process and on the picture
// library alone, so that it also runs under the sanitizers.
#include <gtest/gtest.h>

#include "picture/grade/grade.h"
#include "picture/os/pattern.h"
#include "support/program.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

struct Capture {
    std::string preset, file, format;
    int status = 0;
    GradeOptions options;
    std::string command;
};

std::string captures_dir() { return env_path("PELVARIN_CAPTURES"); }

std::vector<Capture> captures()
{
    std::vector<Capture> all;
    for (const char *preset : {"i386", "x86_64"}) {
        std::ifstream index(captures_dir() + "/" + preset + "/index.tsv");
        EXPECT_TRUE(index) << "no index of the " << preset << " captures";
        std::string line;
        while (std::getline(index, line)) {
            std::vector<std::string> fields;
            std::istringstream in(line);
            for (std::string field; std::getline(in, field, '\t');) {
                fields.push_back(field);
            }
            if (fields.size() != 6) {
                ADD_FAILURE() << preset << "/index.tsv: not six fields: " << line;
                continue;
            }
            Capture c{preset, fields[0], fields[1], std::stoi(fields[2]), {}, fields[4]};
            auto format = format_named(c.format);
            EXPECT_TRUE(format) << line;
            c.options.format = format.value_or(Format::gdb);
            std::istringstream options(fields[3]);
            for (std::string o; options >> o;) {
                if (o == "--frame-pointer") {
                    c.options.frame_pointer = true;
                } else if (o == "--stack-copy") {
                    c.options.stack_copy = true;
                } else if (o == "--all-threads") {
                    c.options.all_threads = true;
                } else if (o == "--program" && options >> o) {
                    // The executable a capture was taken from is kept beside it.
                    c.options.program = captures_dir() + "/" + o;
                } else if (o != "-") {
                    ADD_FAILURE() << "unknown option " << o << " in " << line;
                }
            }
            all.push_back(c);
        }
    }
    return all;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Graded {
    int status = -1;
    std::string out, err;
};

Graded grade_text(const Capture &c, const std::string &text)
{
    int fd = memfd_create("capture", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        throw std::runtime_error("memfd");
    }
    std::ostringstream out, err;
    GradeResult result = grade(fd, c.options, out, err);
    close(fd);
    return {result.status, out.str(), err.str()};
}

bool is_frame_line(const Capture &c, const std::string &line)
{
    if (c.format == "perf") {
        return !line.empty() && line[0] == '\t';
    }
    if (c.format == "lldb") {
        return line.find("frame #") != std::string::npos && line.find("frame #0:") == std::string::npos;
    }
    return line.size() > 2 && line[0] == '#' && line.compare(0, 2, "#0") != 0;
}

// The offsets of the frame lines (past #0) of the text.
std::vector<size_t> frame_lines(const Capture &c, const std::string &text)
{
    std::vector<size_t> at;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end;
        if (is_frame_line(c, text.substr(begin, end - begin))) {
            at.push_back(begin);
        }
        begin = end + 1;
    }
    return at;
}

// The level of the frame line at offset at ("#3 ..." or "frame #3: ...").
long level_at(const std::string &text, size_t at)
{
    const size_t hash = text.find('#', at);
    return std::strtol(text.c_str() + hash + 1, nullptr, 10);
}

TEST(Captures, EachGetsItsStatusAlsoWithCrlfAndTwoOnceCut)
{
    const auto all = captures();
    EXPECT_GT(all.size(), 50u);
    for (const auto &c : all) {
        SCOPED_TRACE(c.preset + "/" + c.file + ": " + c.command);
        const std::string path = captures_dir() + "/" + c.preset + "/" + c.file;
        const std::string text = read_file(path);
        ASSERT_FALSE(text.empty());
        Graded g = grade_text(c, text);
        EXPECT_EQ(g.status, c.status) << g.out << g.err;
        if (c.status == 0) {
            EXPECT_NE(g.out.find(", 0 snapshots differ"), std::string::npos) << g.out;
        }

        std::string crlf;
        for (char ch : text) {
            crlf += ch == '\n' ? "\r\n" : std::string(1, ch);
        }
        Graded with_crlf = grade_text(c, crlf);
        EXPECT_EQ(with_crlf.status, c.status) << "with CRLF\n" << with_crlf.out << with_crlf.err;
        EXPECT_EQ(with_crlf.out, g.out) << "with CRLF";

        const auto frames = frame_lines(c, text);
        ASSERT_GE(frames.size(), 2u);
        // Cut in the middle of the last frame line.
        const size_t last = frames.back();
        Graded cut = grade_text(c, text.substr(0, last + 6));
        EXPECT_EQ(cut.status, 2) << "cut inside its last frame line\n" << cut.out << cut.err;
        EXPECT_NE(cut.err.find("cut short?"), std::string::npos) << cut.err;

        if (c.format == "perf") {
            // A whole last frame line, but not the empty line that ends the sample.
            const size_t end = text.find('\n', last);
            cut = grade_text(c, text.substr(0, end + 1));
            EXPECT_EQ(cut.status, 2) << "cut after its last frame line\n" << cut.out << cut.err;
        } else {
            // One frame line in the middle of a stack gone: one followed
            // by the next level.
            size_t gone = std::string::npos;
            for (size_t i = 0; i + 1 < frames.size() && gone == std::string::npos; ++i) {
                if (level_at(text, frames[i + 1]) == level_at(text, frames[i]) + 1) {
                    gone = frames[i];
                }
            }
            ASSERT_NE(gone, std::string::npos);
            const size_t end = text.find('\n', gone);
            cut = grade_text(c, text.substr(0, gone) + text.substr(end + 1));
            EXPECT_EQ(cut.status, 2) << "a frame line gone\n" << cut.out << cut.err;
            EXPECT_NE(cut.err.find(" is missing"), std::string::npos) << cut.err;
        }
    }
}

// Every capture that passes, with one of the program's functions shown as
// a PLT stub, a part the compiler split off or a clone of it, or (lldb) as
// an inlined copy: none of them is the function, and the program has none.
TEST(Captures, ASuffixOrAnInlinedMarkIsNotTheFunction)
{
    const Pattern junction("([\"`: ])junction([\" (+\r\n])");
    const Pattern lldb_inner("(inner_one\\(\\))");
    size_t graded = 0;
    for (const auto &c : captures()) {
        if (c.status != 0) {
            continue;
        }
        SCOPED_TRACE(c.preset + "/" + c.file + ": " + c.command);
        const std::string text = read_file(captures_dir() + "/" + c.preset + "/" + c.file);
        std::vector<std::string> changed;
        for (const char *suffix : {"@plt", ".cold", ".isra.0", ".constprop.0", ".part.0"}) {
            changed.push_back(junction.replace_all(text, std::string("$1junction") + suffix + "$2"));
        }
        if (c.format == "lldb") {
            changed.push_back(lldb_inner.replace_all(text, "$1 [inlined]"));
        }
        for (const auto &t : changed) {
            if (t == text) {
                continue;  // a capture without that function's frames
            }
            ++graded;
            Graded g = grade_text(c, t);
            EXPECT_EQ(g.status, 1) << g.out << g.err;
        }
    }
    EXPECT_GT(graded, 100u);
}

}  // namespace
