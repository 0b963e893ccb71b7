// The examples of README.md and the manual pages, copied from the pages and
// run as printed against this build tree, so that a page cannot drift from
// what the programs do.
//
// Every example block carries a marker line just before it:
//
//   Markdown:  <!-- example NAME: KIND [status=N] -->   then a ``` block
//   roff:      .\" example NAME: KIND [status=N]        then .EX/.EE or .nf/.fi
//
// KIND is one of
//   sh [PRESET]     run by /bin/sh -e (Debian's dash: what a user's sh is) in
//                   an empty folder, the build tree first on PATH; it must
//                   end with status N (default 0); with PRESET, only in that
//                   preset's tree (what one architecture alone can do)
//   c               compiled with cc -Wall -Wextra -Werror, then run as sh
//   check FORMAT    fed to pelvarin-check --format FORMAT as a file
//   output          the exact standard output of the example NAME above it
//   excerpt FILE    lines of FILE (a path in the source tree), which runs
//                   them: each non-blank line of the block, trimmed, is one
//   not-run REASON  shown only: why no test runs it (set-up as root, a
//                   build, placeholders for the reader's own pid...)
//   message         shown only: lines a tool or the build prints, each
//                   made by a row of the quoted messages' test
//
// Every fenced or .EX block of a page must carry a marker: an unmarked block
// fails, so that no example escapes the test.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/hand_snapshots.h"
#include "support/placed_snapshots.h"
#include "support/snapshot_json.h"
#include "picture/elf/disassembly.h"
#include "picture/elf/elf_image.h"
#include "picture/os/pattern.h"
#include "picture/grade/snapshot.h"
#include "picture/os/system.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct Example {
    std::string page;  // the file name, for messages
    int line = 0;      // of the marker
    std::string name;
    std::string kind;  // sh, c, check, output, not-run
    std::string argument;  // the format of check, the reason of not-run
    int status = 0;
    std::string text;
};

void PrintTo(const Example &e, std::ostream *os) { *os << e.page << ":" << e.line << " (" << e.name << ")"; }

// roff's escapes as the pages use them, turned into the characters a
// reader sees.
std::string unescape_roff(std::string s)
{
    static const std::vector<std::pair<std::string, std::string>> escapes = {
        {"\\-", "-"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\&", ""}, {"\\e", "\\"}, {"\\ ", " "}};
    for (const auto &[from, to] : escapes) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
            s.replace(at, from.size(), to);
        }
    }
    return s;
}

struct Page {
    std::vector<Example> examples;
    std::vector<std::string> problems;  // unmarked blocks, bad markers
};

Page read_page(const std::string &path)
{
    const bool roff = path.size() > 2 && path.compare(path.size() - 2, 2, ".1") == 0;
    const std::string page = fs::path(path).filename().string();
    std::ifstream in(path);
    if (!in) {
        return {{}, {"cannot read " + path}};
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    const Pattern marker(roff ? R"(^\.\\" example ([A-Za-z0-9_-]+): ([a-z-]+)(.*)$)"
                                 : R"(^<!-- example ([A-Za-z0-9_-]+): ([a-z-]+)(.*?) -->$)");
    const auto opens = [&](const std::string &l) {
        return roff ? (l == ".EX" || l == ".nf") : l.rfind("```", 0) == 0;
    };
    const auto closes = [&](const std::string &l) { return roff ? (l == ".EE" || l == ".fi") : l == "```"; };
    Page out;
    for (size_t i = 0; i < lines.size(); ++i) {
        Match m;
        if (marker.match(lines[i], m)) {
            Example e{page, static_cast<int>(i + 1), m[1], m[2], "", 0, ""};
            std::string rest = m[3];
            Match s;
            if (Pattern(R"( status=([0-9]+))").search(rest, s)) {
                e.status = std::stoi(s[1]);
                rest = rest.substr(0, s.position()) + rest.substr(s.position() + s[0].size());
            }
            e.argument = Pattern("^ +| +$").replace_all(rest, "");
            if (i + 1 >= lines.size() || !opens(lines[i + 1])) {
                out.problems.push_back(page + ":" + std::to_string(i + 1) + ": a marker not followed by a block");
                continue;
            }
            size_t j = i + 2;
            for (; j < lines.size() && !closes(lines[j]); ++j) {
                e.text += (roff ? unescape_roff(lines[j]) : lines[j]) + "\n";
            }
            if (j == lines.size()) {
                out.problems.push_back(page + ":" + std::to_string(i + 2) + ": a block that never ends");
            }
            out.examples.push_back(e);
            i = j;
        } else if (opens(lines[i])) {
            out.problems.push_back(page + ":" + std::to_string(i + 1) +
                                   ": a block without an example marker (mark it, or say why it is not run)");
            for (++i; i < lines.size() && !closes(lines[i]); ++i) {
            }
        }
    }
    return out;
}

std::vector<std::string> pages()
{
    std::vector<std::string> out;
    std::istringstream list(env_path("PELVARIN_PAGES"));
    for (std::string p; std::getline(list, p, ':');) {
        out.push_back(p);
    }
    return out;
}

std::vector<Example> all_examples()
{
    std::vector<Example> out;
    for (const auto &p : pages()) {
        for (auto &e : read_page(p).examples) {
            if (e.kind != "output" && e.kind != "not-run" && e.kind != "excerpt" && e.kind != "message") {
                out.push_back(e);
            }
        }
    }
    return out;
}

// The expected standard output of an example, from the output block of the
// same name on the same page, if it has one.
std::optional<std::string> expected_output(const Example &e)
{
    for (const auto &p : pages()) {
        if (fs::path(p).filename() != e.page) {
            continue;
        }
        for (const auto &o : read_page(p).examples) {
            if (o.kind == "output" && o.name == e.name) {
                return o.text;
            }
        }
    }
    return std::nullopt;
}

// Every child this process has, zombies included.
std::vector<pid_t> own_children()
{
    std::vector<pid_t> children;
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        std::istringstream list(read_text_file(task.path() / "children"));
        for (pid_t pid; list >> pid;) {
            children.push_back(pid);
        }
    }
    return children;
}

TEST(Pages, EveryBlockIsAMarkedExample)
{
    std::map<std::string, int> names;
    size_t count = 0;
    for (const auto &p : pages()) {
        const Page page = read_page(p);
        for (const auto &problem : page.problems) {
            ADD_FAILURE() << problem;
        }
        for (const auto &e : page.examples) {
            ++count;
            const std::string where = e.page + ":" + std::to_string(e.line) + ": ";
            static const std::set<std::string> kinds = {"sh", "c", "check", "output", "not-run", "excerpt", "message"};
            EXPECT_TRUE(kinds.count(e.kind)) << where << "unknown kind " << e.kind;
            EXPECT_TRUE(e.kind != "not-run" || !e.argument.empty()) << where << "a block not run must say why";
            EXPECT_TRUE(e.kind != "check" || !e.argument.empty()) << where << "check needs a format";
            static const std::set<std::string> presets = {"", "i386", "x86_64", "aarch64"};
            EXPECT_TRUE(e.kind != "sh" || presets.count(e.argument)) << where << "no preset " << e.argument;
            if (e.kind != "output") {
                EXPECT_EQ(names[e.page + " " + e.name]++, 0) << where << "a second example named " << e.name;
            }
        }
    }
    EXPECT_GT(count, 0u);
    std::cout << "examples found: " << count << "\n";
}

std::string trimmed(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// An excerpt shows lines that another file runs: each must be there.
TEST(Pages, ExcerptsAreInTheirFiles)
{
    for (const auto &p : pages()) {
        for (const auto &e : read_page(p).examples) {
            if (e.kind != "excerpt") {
                continue;
            }
            std::set<std::string> lines;
            std::ifstream in(env_path("PELVARIN_SOURCE_DIR") + "/" + e.argument);
            ASSERT_TRUE(in) << e.page << ":" << e.line << ": cannot read " << e.argument;
            for (std::string l; std::getline(in, l);) {
                lines.insert(trimmed(l));
            }
            std::istringstream block(e.text);
            for (std::string l; std::getline(block, l);) {
                EXPECT_TRUE(trimmed(l).empty() || lines.count(trimmed(l)))
                    << e.page << ":" << e.line << ": not in " << e.argument << ": " << l;
            }
        }
    }
}

// The README's table of depth and counters in the first worker, read from
// the page and held to the checker's verdicts: each cell says which counts
// pass at that depth, and which of those only the start shows (they pass,
// but not once settled). A depth the table has no row for passes nowhere.
enum class Verdict { never, start, always };

// A cell, in the few phrases the table uses (anything else is refused, so
// that a new phrase comes with its reading here): clauses split by ";",
// each of the picture or, after "*start*:", of the start only; a clause is
// parts split by ",", each "c = E", "c is E or E ...", "A ≤ c ≤ B", after
// "also" or "or" just "E or E ...", "at most N" (of the whole clause), any
// of them ending "with d = N" (at that depth only); E is N, d, d + N or
// d - N; "(...)" is a remark.
class DepthCell {
public:
    explicit DepthCell(const std::string &text)
    {
        static const Pattern remark(R"( *\([^)]*\))"), spaces("^ +| +$");
        std::istringstream clauses(remark.replace_all(text, ""));
        for (std::string clause; std::getline(clauses, clause, ';');) {
            clause = spaces.replace_all(clause, "");
            const bool start = clause.rfind("*start*:", 0) == 0;
            (start ? start_ : picture_).push_back(read_clause(start ? clause.substr(8) : clause));
        }
    }
    Verdict at(int d, int c) const
    {
        const auto holds = [&](const std::vector<Clause> &clauses) {
            return std::any_of(clauses.begin(), clauses.end(), [&](const Clause &k) { return k(d, c); });
        };
        return holds(picture_) ? Verdict::always : holds(start_) ? Verdict::start : Verdict::never;
    }

private:
    using Clause = std::function<bool(int d, int c)>;
    std::vector<Clause> picture_, start_;

    static std::vector<std::string> words(const std::string &s)
    {
        std::istringstream in(s);
        std::vector<std::string> out;
        for (std::string w; in >> w;) {
            out.push_back(w);
        }
        return out;
    }
    // E at w[at], moving at past it.
    static std::function<int(int)> value(const std::vector<std::string> &w, size_t &at, const std::string &part)
    {
        static const Pattern digits("^[0-9]+$");
        const auto number = [&](size_t k) {
            if (k >= w.size() || !digits.match(w[k])) {
                throw std::runtime_error("not a number where one is due: " + part);
            }
            return std::stoi(w[k]);
        };
        if (at >= w.size() || w[at] != "d") {
            const int n = number(at++);
            return [n](int) { return n; };
        }
        ++at;
        if (at + 1 < w.size() && (w[at] == "+" || w[at] == "-")) {
            const int n = (w[at] == "+" ? 1 : -1) * number(at + 1);
            at += 2;
            return [n](int d) { return d + n; };
        }
        return [](int d) { return d; };
    }
    // "E or E ..." from w[at] to the end: c is one of them.
    static Clause one_of(const std::vector<std::string> &w, size_t at, const std::string &part)
    {
        std::vector<std::function<int(int)>> values = {value(w, at, part)};
        while (at < w.size() && w[at] == "or") {
            values.push_back(value(w, ++at, part));
        }
        if (at != w.size()) {
            throw std::runtime_error("cannot read \"" + w[at] + "\" in: " + part);
        }
        return [values](int d, int c) {
            return std::any_of(values.begin(), values.end(), [&](const auto &v) { return v(d) == c; });
        };
    }
    static Clause read_part(std::vector<std::string> w, const std::string &part)
    {
        std::optional<int> only_at;
        if (w.size() > 4 && w[w.size() - 4] == "with" && w[w.size() - 3] == "d" && w[w.size() - 2] == "=") {
            only_at = std::stoi(w.back());
            w.resize(w.size() - 4);
        }
        Clause says;
        if (!w.empty() && (w[0] == "also" || w[0] == "or")) {
            says = one_of(w, 1, part);
        } else if (w.size() >= 2 && w[0] == "c" && (w[1] == "=" || w[1] == "is")) {
            says = one_of(w, 2, part);
        } else if (w.size() == 5 && w[1] == "≤" && w[2] == "c" && w[3] == "≤") {
            size_t low = 0, high = 4;
            const auto from = value(w, low, part), to = value(w, high, part);
            says = [from, to](int d, int c) { return from(d) <= c && c <= to(d); };
        } else {
            throw std::runtime_error("cannot read: " + part);
        }
        return only_at ? Clause([says, only_at](int d, int c) { return d == *only_at && says(d, c); }) : says;
    }
    static Clause read_clause(const std::string &clause)
    {
        std::vector<Clause> any;
        std::vector<std::function<int(int)>> at_most;
        std::istringstream parts(clause);
        for (std::string part; std::getline(parts, part, ',');) {
            const auto w = words(part);
            if (w.size() == 3 && w[0] == "at" && w[1] == "most") {
                size_t at = 2;
                at_most.push_back(value(w, at, part));
            } else {
                any.push_back(read_part(w, part));
            }
        }
        if (any.empty()) {
            throw std::runtime_error("no count in: " + clause);
        }
        return [any, at_most](int d, int c) {
            return std::any_of(any.begin(), any.end(), [&](const Clause &k) { return k(d, c); }) &&
                   std::all_of(at_most.begin(), at_most.end(), [&](const auto &v) { return c <= v(d); });
        };
    }
};

struct DepthRow {
    std::string text;  // the row as the README prints it
    int from, to;      // the depths d it covers
    std::vector<DepthCell> cells;  // with ret_count 0, 1
    Verdict says(int d, int r, int c) const { return cells.at(r).at(d, c); }
};

// The rows of the table headed "| d | r = 0 | r = 1 |" in README.md; a
// row that cannot be read fails the test, naming it.
std::vector<DepthRow> depth_rows()
{
    const std::string path = env_path("PELVARIN_SOURCE_DIR") + "/README.md";
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<DepthRow> rows;
    const Pattern row(R"(^\| ([0-9]+)( to ([0-9]+))? \| (.*) \| (.*) \|$)");
    for (std::string line; std::getline(in, line);) {
        if (line != "| d | r = 0 | r = 1 |") {
            continue;
        }
        std::getline(in, line);  // |---|---|---|
        for (; std::getline(in, line) && line.rfind('|', 0) == 0;) {
            Match m;
            if (!row.match(line, m)) {
                throw std::runtime_error("README.md: a row of the depth table that is not \"| d | cell | cell |\": " +
                                         line);
            }
            try {
                const int from = std::stoi(m[1]);
                rows.push_back({line, from, m[3].empty() ? from : std::stoi(m[3]), {DepthCell(m[4]), DepthCell(m[5])}});
            } catch (const std::exception &e) {
                throw std::runtime_error("README.md: " + std::string(e.what()) + "\n  in the row " + line);
            }
        }
    }
    return rows;
}

// The first worker at depth d (levels of bak_recursive) with the counters.
Snapshot sawtooth_at(int d, int r, int c)
{
    ThreadStack t;
    const auto frame = [&](const char *function) {
        Frame f;
        f.function = function;
        t.frames.push_back(f);
        return &t.frames.back();
    };
    for (int i = 0; i < d; ++i) {
        frame("bak_recursive");
    }
    frame("junction")->show_local("which", 0);
    frame("inner_one");
    frame("outer_one")->show_local("countdown", 12345);
    frame("foo");
    Snapshot s;
    s.threads.push_back(t);
    s.values = {{"bak_recursive_count", c}, {"ret_count", r}};
    return s;
}

TEST(Pages, DepthTableIsTheCheckersVerdicts)
{
    const std::vector<DepthRow> rows = depth_rows();
    ASSERT_FALSE(rows.empty()) << "no depth table in README.md";
    // What the page says at depth d: its row's cell, or never where no row
    // covers d (one past the last row included).
    std::map<int, const DepthRow *> row_at;
    for (const auto &row : rows) {
        ASSERT_LE(row.from, row.to) << row.text;
        for (int d = row.from; d <= row.to; ++d) {
            EXPECT_TRUE(row_at.emplace(d, &row).second) << "a second row for d " << d << ": " << row.text;
        }
    }
    const int deepest = row_at.rbegin()->first + 1;
    for (int d = 0; d <= deepest; ++d) {
        const auto row = row_at.find(d);
        for (int r = 0; r <= 1; ++r) {
            for (int c = 0; c <= 22; ++c) {
                Expectation any, settled;
                any.whole_process = settled.whole_process = false;
                settled.settled = true;
                const Snapshot s = sawtooth_at(d, r, c);
                const bool passes = check_snapshot(s, any).empty(), settled_passes = check_snapshot(s, settled).empty();
                const Verdict checker = settled_passes ? Verdict::always : passes ? Verdict::start : Verdict::never;
                const Verdict page = row == row_at.end() ? Verdict::never : row->second->says(d, r, c);
                EXPECT_TRUE(passes || !settled_passes) << "d " << d << " r " << r << " c " << c;
                EXPECT_EQ(static_cast<int>(checker), static_cast<int>(page))
                    << "d " << d << ", r " << r << ", c " << c << " (0 fails, 1 start only, 2 passes): "
                    << (row == row_at.end() ? "no row" : row->second->text);
            }
        }
    }
    // The same verdicts from the tool, pelvarin-check with and without
    // --settled, on the first cell of each kind of each row: a start-only
    // cell passes without it and fails with it, a cell of the picture passes
    // both, any other fails both.
    TempDir dir;
    const auto status = [&](const Snapshot &s, bool settled) {
        std::ofstream(dir.file("cell")) << snapshot_line(s);
        std::vector<std::string> command = {env_path("PELVARIN_BIN_DIR") + "/pelvarin-check", "--format", "json"};
        if (settled) {
            command.push_back("--settled");
        }
        command.push_back(dir.file("cell"));
        const Finished done = run_tool(command, Millis(30000));
        return WIFEXITED(done.status) ? WEXITSTATUS(done.status) : -1;
    };
    for (const auto &row : rows) {
        std::set<Verdict> tried;
        for (int d = row.from; d <= row.to; ++d) {
            for (int r = 0; r <= 1; ++r) {
                for (int c = 0; c <= 22; ++c) {
                    const Verdict says = row.says(d, r, c);
                    if (!tried.insert(says).second) {
                        continue;
                    }
                    const Snapshot s = sawtooth_at(d, r, c);
                    EXPECT_EQ(status(s, false), says == Verdict::never ? 1 : 0) << "d " << d << ", r " << r << ", c " << c;
                    EXPECT_EQ(status(s, true), says == Verdict::always ? 0 : 1)
                        << "--settled, d " << d << ", r " << r << ", c " << c;
                }
            }
        }
    }
}

// pelvarin-check(1)'s json-schema example shows every key the reader takes
// (the example test feeds it to the checker, which reads it): the usage
// text names each of them too.
TEST(Pages, HelpNamesEveryKeyOfTheJsonSchema)
{
    std::optional<Example> schema;
    for (const auto &p : pages()) {
        for (const auto &e : read_page(p).examples) {
            if (e.page == "pelvarin-check.1" && e.name == "json-schema") {
                schema = e;
            }
        }
    }
    ASSERT_TRUE(schema) << "no json-schema example in pelvarin-check.1";
    const Finished help = run_tool({env_path("PELVARIN_BIN_DIR") + "/pelvarin-check", "--help"}, Millis(10000));
    ASSERT_EQ(help.status, 0) << help.err;
    std::set<std::string> keys;
    const Pattern key("\"([a-z_]+)\":");
    std::string rest = schema->text;
    for (Match m; key.search(rest, m); rest = rest.substr(m.position() + m[0].size())) {
        keys.insert(m[1]);
    }
    EXPECT_GT(keys.size(), 8u);
    for (const auto &k : keys) {
        EXPECT_NE(help.out.find("\"" + k + "\""), std::string::npos) << "pelvarin-check --help does not name " << k;
    }
}

// The README's advice for a prefix: gdb must get the debug-file directory
// with -iex, before it attaches; with -ex it comes after gdb has read the
// program's symbols, and the stacks fail. Held with the installed tools of
// this tree in a prefix of the test's own.
TEST(Pages, PrefixDebugDirectoryNeedsIex)
{
    TempDir dir;
    const std::string prefix = dir.file("prefix");
    const Finished install = run_tool({"cmake", "--install", env_path("PELVARIN_BIN_DIR"), "--prefix", prefix}, Millis(120000));
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    for (const char *given : {"-iex", "-ex"}) {
        const Finished graded =
            run_tool({prefix + "/bin/pelvarin-run", "--settle", "--check", "gdb", "--", "gdb", "-batch", "-nx", given,
                      "set debug-file-directory /usr/lib/debug:" + prefix + "/lib/debug", "-p", "{}", "-ex",
                      "thread apply all bt"},
                     Millis(120000));
        const int want = std::string(given) == "-iex" ? 0 : 1;
        EXPECT_TRUE(WIFEXITED(graded.status) && WEXITSTATUS(graded.status) == want)
            << given << ": " << format_status(graded.status) << ", the README says status " << want << "\n"
            << graded.out << graded.err;
    }
}

// The messages the pages quote, as a reader sees them: in pelvarin-check(1)'s
// OUTPUT each .I or .IR line's first argument; in the manual pages, every
// .RI ( "..." ) aside, and every "..." of a text line in EXIT STATUS; in
// the Markdown pages, every `pelvarin-check: ...`,
// `pelvarin-run: ...` or `pelvarin-verify: ...` in backticks; every line of
// a message block. Keyed by the page's file name and the quote.
std::set<std::pair<std::string, std::string>> quoted_messages()
{
    std::set<std::pair<std::string, std::string>> out;
    const Pattern item(R"re(^\.IR? (?:"([^"]*)"(?: \S+)?|(.*))$)re"), aside(R"re(^\.RI \( "([^"]*)" \))re");
    const Pattern ticked(R"(`(pelvarin-(?:check|run|verify): [^`]*)`)"), in_text(R"re("([^"]+)")re");
    for (const auto &p : pages()) {
        const std::string name = fs::path(p).filename().string();
        std::istringstream lines(read_text_file(p));
        bool in_output = false, in_status = false;
        for (std::string l; std::getline(lines, l);) {
            in_output = l.rfind(".SH ", 0) == 0 ? l == ".SH OUTPUT" : in_output;
            in_status = l.rfind(".SH ", 0) == 0 ? l == ".SH EXIT STATUS" : in_status;
            Match m;
            for (std::string rest = l; in_status && l.rfind('.', 0) != 0 && in_text.search(rest, m);
                 rest = rest.substr(m.position() + m[0].size())) {
                out.insert({name, unescape_roff(m[1])});
            }
            if (name == "pelvarin-check.1" && in_output && item.match(l, m)) {
                out.insert({name, unescape_roff(m.matched(1) ? std::string(m[1]) : std::string(m[2]))});
            } else if (aside.search(l, m)) {
                out.insert({name, unescape_roff(m[1])});
            }
            for (std::string rest = l; ticked.search(rest, m); rest = rest.substr(m.position() + m[0].size())) {
                out.insert({name, m[1]});
            }
        }
        for (const auto &e : read_page(p).examples) {
            std::istringstream block(e.text);
            for (std::string l; e.kind == "message" && std::getline(block, l);) {
                if (!trimmed(l).empty()) {
                    out.insert({name, trimmed(l)});
                }
            }
        }
    }
    return out;
}

// A quote made a pattern that a line of the tool's output must contain:
// the parts a quote leaves to vary are written as a reader reads them,
// "..." anything, 0x... an address, a word in capitals (N, F, STATE,
// MODULE, PATH...) some text, a|b|c one of them; the rest is as printed.
Pattern quote_pattern(const std::string &quote, const std::vector<std::string> &varies)
{
    static const Pattern part(R"(0x\.\.\.|\.\.\.|\b[A-Z]+\b|[\w-]+(?:\|[\w-]+)+|[^\w]|\w+)");
    std::string expression;
    std::string rest = quote;
    for (Match m; part.search(rest, m); rest = rest.substr(m.position() + m[0].size())) {
        const std::string &p = m[0];
        if (std::find(varies.begin(), varies.end(), p) != varies.end()) {
            expression += "[\\w-]+";
        } else if (p == "0x...") {
            expression += "0x[0-9a-f]+";
        } else if (p == "...") {
            expression += ".*";
        } else if (Pattern("[A-Z]+").match(p)) {
            expression += "(?:" + p + "|.+?)";
        } else if (p.find('|') != std::string::npos) {
            expression += "(?:" + Pattern("-").replace_all(p, "\\-") + ")";
        } else {
            expression += Pattern(R"([.^$|()\[\]{}*+?\\/-])").replace_all(p, "\\$&");
        }
    }
    return Pattern(expression);
}

// The deep scene's thread alone, with the frames given (innermost first),
// as one JSON line.
std::string deep_thread_line(const std::vector<std::string> &frames)
{
    nlohmann::json t = {{"tid", 101}, {"frames", nlohmann::json::array()}};
    for (const auto &f : frames) {
        t["frames"].push_back({{"function", f}});
    }
    return nlohmann::json{{"pid", 100}, {"threads", {t}}}.dump() + "\n";
}

// A thread of the library scene alone, tid 101, with the frames given
// (innermost first; each a function's name, or a frame's JSON object), as
// one JSON line.
std::string library_thread_line(const std::vector<std::string> &frames)
{
    std::string listed;
    for (const auto &f : frames) {
        listed += (listed.empty() ? "" : ", ") + (f[0] == '{' ? f : "{\"function\": \"" + f + "\"}");
    }
    return "{\"threads\": [{\"tid\": 101, \"frames\": [" + listed + "]}]}\n";
}

// A command that makes a quoted message, set up in a folder of its own.
using Maker = std::function<std::vector<std::string>(TempDir &dir)>;

// pelvarin-check on a file of the text given, with the options.
Maker checking(std::function<std::string()> input, std::vector<std::string> options)
{
    return [input, options](TempDir &dir) {
        std::ofstream(dir.file("input"), std::ios::binary) << input();
        std::vector<std::string> command = {env_path("PELVARIN_BIN_DIR") + "/pelvarin-check"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(dir.file("input"));
        return command;
    };
}

// The first worker with d levels of bak_recursive and the counters given, as
// one JSON line.
std::string first_worker_line(int d, int r, int c)
{
    return snapshot_line(sawtooth_at(d, r, c));
}

std::string lines_of(const nlohmann::json &snap, int times = 1)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += snap.dump() + "\n";
    }
    return out;
}

// The innermost frames of the program's three threads, placed.
nlohmann::json placed_threads() { return placed_snapshot(program_path(), {main_thread, first_worker, second_worker}); }

// Where an instruction of function begins, as an offset: the first one
// whose mnemonic starts with the prefix.
uint64_t first_offset(const std::string &function, const std::string &prefix)
{
    static const Disassembly code(program_path(), program_path() + ".debug");
    const FunctionCode &f = code.function(function);
    for (const auto &i : f.code) {
        if (i.mnemonic.rfind(prefix, 0) == 0) {
            return i.addr - f.start;
        }
    }
    throw std::runtime_error("no " + prefix + " in " + function);
}

struct QuotedMessage {
    std::string page, quote;
    Maker command;
    // Words of the quote that stand for what differs from run to run (a
    // pid, the tool's name): any word there.
    std::vector<std::string> varies = {};
    // Made only where the executable is position-independent (where a
    // load base is to be found).
    bool only_pie = false;
};

// One row per message a page quotes: the page, the quote, and a command
// that makes it (a hand-made input, as small as shows it).
// NOLINTNEXTLINE(readability-function-size): a table, one row per quote
std::vector<QuotedMessage> quoted_message_rows(const std::string &fifo)
{
    const std::string run = env_path("PELVARIN_BIN_DIR") + "/pelvarin-run", program = program_path();
    const auto json = std::vector<std::string>{"--format", "json"};
    const auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto truth = [program](TempDir &dir) {
        write_truth(hand_truth(program), dir.file("truth"));
        return dir.file("truth");
    };
    const auto with_truth = [truth](std::function<std::string()> input, std::vector<std::string> options) {
        return Maker([=](TempDir &dir) {
            auto command = checking(input, options)(dir);
            command.insert(command.end() - 1, {"--truth", truth(dir)});
            return command;
        });
    };
    const auto placed_changed = [](std::function<void(nlohmann::json &)> change) {
        return [change] {
            auto s = placed_threads();
            change(s);
            return lines_of(s);
        };
    };
    const auto unnamed_but_entries = [](nlohmann::json &s) {
        for (auto &t : s["threads"]) {
            for (auto &f : t["frames"]) {
                if (f["function"] != "foo" && f["function"] != "foo_two" && f.contains("pc")) {
                    f["function"] = nullptr;
                }
            }
        }
    };
    const auto missing_junction = [program](uint64_t offset) {
        return [=] { return perf_sample(program, {{"bak_recursive", offset}, {"inner_one"}, {"outer_one"}, {"foo"}}); };
    };
    // The first worker placed, as eu-stack -b lists it: each frame of the
    // program with its module shown loaded at start, and its pc's offset
    // from there (a caller's less one) shifted by shift.
    const auto eu_stack_b = [program](uint64_t start, uint64_t shift = 0) {
        return [=] {
            std::ostringstream out;
            out << std::hex << "TID " << std::dec << hand_pid + 1 << ":\n";
            const std::string id = ElfImage(program).build_id();
            int level = 0;
            const nlohmann::json placed = placed_threads();
            for (const auto &f : placed["threads"][1]["frames"]) {
                const uint64_t pc = f.value("pc", uint64_t(0x7f0000001000));
                out << std::dec << "#" << level << "  0x" << std::hex << pc << " " << f.value("function", "") << "\n";
                if (!f.contains("module")) {
                    out << "    [" << id << "]@0x" << start << "+0x" << pc - start - (level > 0 ? 1 : 0) + shift << "\n";
                }
                ++level;
            }
            return out.str();
        };
    };
    const uint64_t loaded_first_page =
        hand_truth(program).load_base + ElfImage(program).address_of_file_offset(0).value_or(0) / 4096 * 4096;
    const std::string check = "pelvarin-check.1";
    return {
        {check, "N frames show pelvarin loaded at 0x..., where the process's load base 0x... has it at 0x...",
         with_truth(eu_stack_b(loaded_first_page + 0x1000), {"--format", "eu-stack"}), {}, true},
        {check, "--stack-copy=4096, yet the recording copied 8192 bytes of each stack (its header's sample_stack_user)",
         checking([program] {
             return "# event : name = cpu-clock:u, sample_stack_user = 8192\n" +
                    perf_sample(program, {{"bak_recursive", 1}, {"junction"}, {"inner_one"}, {"outer_one"}, {"foo"}});
         }, {"--format", "perf", "--stack-copy=4096"})},
        {check, "thread T: frame N from the inside shows its pc as 0x...+0x..., that is 0x..., where its pc is 0x...",
         checking(eu_stack_b(loaded_first_page, 0x1000), {"--format", "eu-stack", "--program", program}), {}, true},
        {check, "N frames show pelvarin loaded at 0x..., not at the start of a page",
         checking(eu_stack_b(loaded_first_page + 1), {"--format", "eu-stack", "--program", program}), {}, true},
        {check, "which in junction is shown without its value, yet the program keeps it where a debugger can read it (expected 0)",
         checking([] {
             return "#0  0x1 in junction (which=<optimized out>) at workers.cpp:70\n#1  0x2 in inner_one () at workers.cpp:50\n"
                    "#2  0x3 in outer_one () at workers.cpp:45\n#3  0x4 in foo (unused=0x0) at workers.cpp:28\n";
         }, {"--format", "gdb"})},
        {check, "line 1, snapshot: 5 threads, more than the program's 3 (not checked one by one)",
         checking([] { return snapshot_line(snapshot_of({first_worker, first_worker, first_worker, first_worker, first_worker}, {})); }, json)},
        {check, "open PATH: a FIFO or pipe, not a regular file",
         checking(placed_changed([fifo](nlohmann::json &s) { s["threads"][1]["frames"][0]["module"] = fifo; }), with(json, {"--frame-pointer"}))},
        {check, "only the start shows STATE, and the start is over",
         checking([] { return first_worker_line(0, 0, 0); }, with(json, {"--settled"}))},
        {check, "and the values read showed it over",
         checking([] {
             std::string s;
             for (int sig_rec : {5, 4, 5}) {
                 s += snapshot_line(snapshot_of({}, {{"sig_rec", sig_rec}, {"bak_two_count", 5}, {"ret_count", 1}, {"bak_recursive_count", 18}}));
             }
             return s + first_worker_line(0, 0, 0);
         }, json)},
        {check, "impossible bounce|sawtooth|ping-pong: STATE", checking([] { return first_worker_line(5, 0, 9); }, json)},
        {check, "2 levels of sig_recursive with sig_rec 0 and kill_bool 0",
         checking([] { return snapshot_line(snapshot_of({stack(hand_pid, main_chain(2))}, {{"sig_rec", 0}, {"kill_bool", 0}})); }, json)},
        {check, "4 release_two and 3 advance_two with bak_two_count 4",
         checking([] { return snapshot_line(snapshot_of({stack(hand_pid + 2, second_chain(7))}, {{"bak_two_count", 4}})); }, json)},
        {check, "N unnamed frames inside F, not shown to be the C library's (frames 0 to 5 from the inside; ...)",
         checking([] {
             Snapshot s = sawtooth_at(3, 0, 3);
             s.threads[0].frames.insert(s.threads[0].frames.begin(), 6, Frame{});
             return snapshot_line(s);
         }, json)},
        {check, "1 of 7 frames of the program without a name of the program (frame 3 (pc 0x...) from the inside)",
         checking(placed_changed([](nlohmann::json &s) { s["threads"][1]["frames"][3]["function"] = nullptr; }),
                  with(json, {"--program", program}))},
        {check, "snapshot: 23 of 30 frames unnamed: is pelvarin.debug found?",
         checking(placed_changed(unnamed_but_entries), with(json, {"--program", program}))},
        {check, "snapshot: 23 unnamed frames with pcs outside pelvarin's code at its load base 0x...: does the tool place the executable at another base?",
         with_truth(placed_changed([unnamed_but_entries](nlohmann::json &s) {
             unnamed_but_entries(s);
             for (auto &t : s["threads"]) {
                 for (auto &f : t["frames"]) {
                     if (f.contains("pc")) {
                         f["pc"] = f["pc"].get<uint64_t>() + 0x10000000;
                     }
                 }
             }
         }), json)},
        {check, "frame N from the inside, F, is placed in MODULE, not in pelvarin",
         checking(placed_changed([](nlohmann::json &s) { s["threads"][1]["frames"][0]["module"] = "/usr/lib/libother.so"; }),
                  with(json, {"--program", program}))},
        {check, "frame N from the inside, F, is at offset 0x5000, past its N bytes",
         checking(placed_changed([](nlohmann::json &s) { s["threads"][1]["frames"][0]["offset"] = 0x5000; }),
                  with(json, {"--program", program}))},
        {check, "frame N from the inside, F, is at pc 0x10, outside it (0x... to 0x...)",
         checking(placed_changed([](nlohmann::json &s) { s["threads"][1]["frames"][1]["pc"] = 0x10; }), with(json, {"--program", program}))},
        {check, "snapshot: no load base of pelvarin places a pc of its frames in the function named",
         checking(placed_changed([](nlohmann::json &s) {
             uint64_t pc = 0x1000;
             for (auto &t : s["threads"]) {
                 for (auto &f : t["frames"]) {
                     if (f.contains("pc")) {
                         f["pc"] = pc += 0x3333;
                     }
                 }
             }
         }), with(json, {"--program", program})), {}, true},
        {check, "the innermost pc, in F, is at its frame setup (a push or mov), where a frame-pointer walk misses the caller: --frame-pointer allows that",
         checking(missing_junction(first_offset("bak_recursive", "push")), {"--format", "perf"})},
        {check, "at its ret", checking(missing_junction(first_offset("bak_recursive", "ret")), {"--format", "perf"})},
        {check, "where a copy of the stack ends after the caller: --stack-copy allows that",
         checking([program] {
             std::string s = perf_sample(program, {{"bak_recursive", first_offset("bak_recursive", "ret")}, {"bak_recursive"}});
             return s.erase(s.find("\t           88915"), std::string::npos) + "\n";
         }, {"--format", "perf"})},
        {check, "a stack cut after 3 frames of the program, where a copy of 8192 bytes of the stack from the innermost sp shows 1 or 2 of them at any depth the published counters allow",
         checking([] { return deep_thread_line({"deep_level", "deep_level", "deep_level"}); },
                  {"--scene", "deep", "--format", "json", "--stack-copy=8192"})},
        {check, "the whole stack, 8 frames of the program, where a copy of 8192 bytes of the stack from the innermost sp shows 1 or 2 of them: it cannot hold them",
         checking([] { return deep_thread_line({"deep_level", "deep_level", "deep_level", "deep_level", "deep_level", "deep_level", "deep_loop", "deep_start"}); },
                  {"--scene", "deep", "--format", "json", "--stack-copy=8192"})},
        // The library scene's threads, each alone.
        {check, "frame N (pc 0x...) inside F has no name, where the read thread shows ...",
         checking([] { return library_thread_line({"{\"pc\": 4096, \"module\": \"/lib/libc.so.6\"}", "lib_read_wait", "lib_read_start"}); },
                  {"--scene", "library", "--format", "json"})},
        {check, "the futex thread is inside write (frame 0), where lib_futex_wait calls syscall",
         checking([] { return library_thread_line({"write", "lib_futex_wait", "lib_futex_start"}); },
                  {"--scene", "library", "--format", "json"})},
        {check, "frame N (pc 0x...) is named lib_nofp_work, yet its pc is in the executable's PLT: the entry of a call of it, lib_nofp_work@plt",
         [](TempDir &dir) {
             const std::string scene = env_path("PELVARIN_BIN_DIR") + "/scenes/pelvarin-scene-library";
             const ElfSection *plt = ElfImage(scene).section(".plt");
             const Truth t = hand_truth(scene);
             write_truth(t, dir.file("truth"));
             const std::string pc = std::to_string(t.load_base + (plt ? plt->addr : 0));
             return checking([pc] { return library_thread_line({"{\"function\": \"lib_nofp_work\", \"pc\": " + pc + "}", "lib_nofp_loop", "lib_nofp_start"}); },
                             {"--scene", "library", "--format", "json", "--truth", dir.file("truth")})(dir);
         }},
        {check, "its tid is 101, but futex_tid holds 102",
         checking([] {
             std::string line = library_thread_line({"syscall", "lib_futex_wait", "lib_futex_start"});
             return line.insert(line.rfind('}'), ", \"values\": {\"futex_tid\": 102}");
         }, {"--scene", "library", "--format", "json"})},
        {check, "frame N from the inside is inner_ome, no function of the program, between junction and outer_one: expected inner_one",
         checking(placed_changed([](nlohmann::json &s) { s["threads"][1]["frames"][4]["function"] = "inner_ome"; }), json)},
        {check, "frame N from the inside is at junction+0x0, not a return address (the address after a call instruction, or that minus one); expected junction+0x... (or one less)",
         with_truth(placed_changed([](nlohmann::json &s) { s["threads"][1]["frames"][3]["pc"] = loaded_starts(program_path()).at("junction"); }),
                  with(json, {"--program", program}))},
        {check, "frame N from the inside is at junction+0x..., after a call of release_two, which does not lead to bak_recursive (frame 2)",
         with_truth(placed_changed([](nlohmann::json &s) {
             s["threads"][1]["frames"][3]["pc"] = loaded_starts(program_path()).at("junction") + return_offset(program_path(), "junction", "release_two");
         }), with(json, {"--program", program}))},
        {check, "tid 1100 is not a task of process 100 (its tasks: 100, 101, 102)",
         with_truth(placed_changed([](nlohmann::json &s) {
             for (auto &t : s["threads"]) {
                 t["tid"] = t["tid"].get<int>() + 1000;
             }
         }), json)},
        {check, "tid 101 shown for a second thread", with_truth(placed_changed([](nlohmann::json &s) { s["threads"][2]["tid"] = 101; }), json)},
        {check, "the main thread's tid is 102, expected the pid 100",
         with_truth(placed_changed([](nlohmann::json &s) {
             s["threads"][0]["tid"] = 102;
             s["threads"][2]["tid"] = 100;
         }), json)},
        {check, "tid 102 is the second worker's, as an earlier snapshot showed, not the first worker's",
         with_truth([] {
             auto swapped = placed_threads();
             swapped["threads"][1]["tid"] = 102;
             swapped["threads"][2]["tid"] = 101;
             return lines_of(placed_threads()) + lines_of(swapped);
         }, json)},
        {check, "snapshot: pid 4242, expected the process's, 100", with_truth(placed_changed([](nlohmann::json &s) { s["pid"] = 4242; }), json)},
        {check, "snapshot: the same as the 8 before it in every frame, pc and value: 9 snapshots in a row cannot all come from different instants (the first worker never stays still)",
         checking([] { return lines_of(placed_threads(), 9); }, json)},
        {check, "its handle is 32768 (0x8000), but tester_thread_one holds 28672 (0x7000)",
         checking(placed_changed([](nlohmann::json &s) {
             s["values"]["tester_thread_one"] = 0x7000;
             s["threads"][1]["handle"] = 0x8000;
         }), json)},
        {check, ": the same 4 bytes read as signed; a pthread_t is unsigned",
         checking(placed_changed([](nlohmann::json &s) {
             s["values"]["tester_thread_one"] = -136511488;
             s["threads"][1]["handle"] = 4158455808u;
         }), json)},
        {check, "its handle is the one tester_thread_one holds, the first worker's",
         checking(placed_changed([](nlohmann::json &s) {
             s["values"]["tester_thread_one"] = 0x7000;
             s["threads"][1]["handle"] = 0x7000;
             s["threads"][0]["handle"] = 0x7000;
         }), json)},
        {check, "N frames, more than any stack of the program has", checking([] { return first_worker_line(300, 0, 3); }, json)},
        {check, "WHAT: N times, first at line L",
         checking([] { return snapshot_line(snapshot_of({stack(101, {"bak_recursive"})}, {})) + snapshot_line(snapshot_of({stack(101, {"bak_recursive"})}, {})); }, json)},
        {check, "thread <tid>: a thread whose outermost frame of the program is bak_recursive, expected main, foo or foo_two: 2 times, first at line 1",
         checking([] { return snapshot_line(snapshot_of({stack(101, {"bak_recursive"})}, {})) + snapshot_line(snapshot_of({stack(102, {"bak_recursive"})}, {})); }, json)},
        {check, "2 snapshots (2 stacks) checked, 1 snapshot differs",
         checking([] { return first_worker_line(3, 0, 3) + first_worker_line(3, 0, 9); }, json)},
        {check, "... 0 snapshots differ", checking([] { return first_worker_line(3, 0, 3); }, json)},
        {check, "pelvarin-check: warning: --pid was not checked: no snapshot shows the value of pid",
         checking([] { return snapshot_line(snapshot_of({first_worker}, {})); }, with(json, {"--pid", "7"}))},
        {check, "pelvarin-check: warning: --frame-pointer allows a blind spot only where a pc is placed, and the json output did not name the executable: give --truth FILE or --program PATH",
         checking([] { return lines_of(placed_threads()); }, with(json, {"--frame-pointer"}))},
        {check, "pelvarin-check: note: without --truth, not held: ...", checking([] { return lines_of(placed_threads()); }, json)},
        {check, "pelvarin-check: cannot place pcs, so no pc is held against its function and no blind spot is allowed: REASON",
         checking([] { return lines_of(placed_threads()); }, with(json, {"--frame-pointer", "--program", "/nonexistent/pelvarin"}))},
        {"pelvarin-run.1", "pelvarin-run: sh (pid 1234) stopped by SIGSTOP: ending it",
         [run](TempDir &) { return std::vector<std::string>{run, "--", "sh", "-c", "kill -STOP $$"}; }, {"1234"}},
        {"pelvarin-run.1", "pelvarin-run: --check 'json --bogus': pelvarin-check: unknown option '--bogus'",
         [run](TempDir &) { return std::vector<std::string>{run, "--check", "json --bogus", "--", "true"}; }},
        {"pelvarin-run.1", "pelvarin-run: gdb failed: exit 1; its output was graded",
         [run](TempDir &) {
             return std::vector<std::string>{run, "--check", "json", "--", "sh", "-c", "echo '{\"threads\": []}'; exit 1"};
         }, {"gdb"}},
        // The build's refusals: of -static when configuring (the refusal's
        // own script), of -pg on the built files (pelvarin-verify on
        // pelvarin's sources built with it).
        {"building.md",
         "pelvarin: the program must be linked dynamically (is -static in LDFLAGS?): its published names are in its dynamic symbol table and its threads start in the shared C library, and the build's tools link the shared libdw [dynamic-symbols]",
         [](TempDir &) {
             return std::vector<std::string>{"cmake", "-DCMAKE_EXE_LINKER_FLAGS=-static", "-P",
                                             env_path("PELVARIN_SOURCE_DIR") + "/cmake/PelvarinRefusedFlags.cmake"};
         }},
        {"building.md", "pelvarin: every function calls mcount at entry (is -pg in CXXFLAGS?) [outside-calls]",
         [](TempDir &dir) {
             const std::string src = env_path("PELVARIN_SOURCE_DIR") + "/src";
             const Finished built = run_tool({"sh", "-ec",
                                              "cd \"$1\"; c++ -pg -g -O2 -fno-omit-frame-pointer -pthread \"$2\"/*.cpp "
                                              "-Wl,--dynamic-list=\"$2\"/exports.list -o pelvarin; "
                                              "objcopy --only-keep-debug pelvarin pelvarin.debug",
                                              "sh", dir.path(), src},
                                             Millis(60000));
             EXPECT_EQ(built.status, 0) << built.err;
             return std::vector<std::string>{"sh", "-c", "cd \"$1\" && exec \"$2\" pelvarin pelvarin.debug", "sh",
                                             dir.path(), env_path("PELVARIN_BIN_DIR") + "/verify/pelvarin-verify"};
         }},
        // pelvarin's own refusals, of a pid and a signal out of range (the
        // command-line test's lines: no pid converts to 0 or below).
        {"pelvarin.1", "Invalid pid",
         [](TempDir &) { return std::vector<std::string>{program_path(), "4294967296", "0"}; }},
        {"pelvarin.1", "Invalid signal",
         [](TempDir &) { return std::vector<std::string>{program_path(), "1", "4294967296"}; }},
    };
}

// Every message a page quotes, made by the tool: a row of the table for
// each quote of the pages (and a quote on its page for each row), and a
// line of what the row's command prints that contains the quote, read as
// quote_pattern reads it. A message reworded in the code, or quoted from
// memory, fails here until the page quotes it as it is.
TEST(Pages, QuotedMessagesAreWhatTheToolsPrint)
{
    TempDir fifo_dir;
    ASSERT_EQ(mkfifo(fifo_dir.file("pelvarin").c_str(), 0600), 0);
    const auto rows = quoted_message_rows(fifo_dir.file("pelvarin"));
    std::set<std::pair<std::string, std::string>> held;
    for (const auto &row : rows) {
        held.insert({row.page, row.quote});
    }
    const auto quoted = quoted_messages();
    EXPECT_GT(quoted.size(), 30u);
    for (const auto &q : quoted) {
        EXPECT_TRUE(held.count(q)) << q.first << " quotes \"" << q.second << "\", which no row of this test makes";
    }
    for (const auto &row : rows) {
        SCOPED_TRACE(row.page + ": \"" + row.quote + "\"");
        EXPECT_TRUE(quoted.count({row.page, row.quote})) << "no longer quoted there: drop the row";
        if (row.only_pie && !ElfImage(program_path()).is_pie()) {
            continue;
        }
        TempDir dir;
        const Finished done = run_tool(row.command(dir), Millis(60000));
        const Pattern pattern = quote_pattern(row.quote, row.varies);
        bool said = false;
        std::istringstream lines(done.out + done.err);
        for (std::string l; !said && std::getline(lines, l);) {
            said = pattern.search(l);
        }
        EXPECT_TRUE(said) << "the tool does not say it; it said:\n" << done.out << done.err;
    }
}

// The rows of the first table of a page whose header line begins with
// `header`: the lines after its |---| line, up to the first that is not a
// row.
std::vector<std::string> table_rows(const std::string &page, const std::string &header)
{
    std::istringstream lines(read_text_file(page));
    std::vector<std::string> rows;
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind(header, 0) == 0) {
            std::getline(lines, l);  // |---|...
            for (; std::getline(lines, l) && l.rfind('|', 0) == 0;) {
                rows.push_back(l);
            }
            break;
        }
    }
    return rows;
}

// doc/building.md's tables of the benchmarks are what their targets
// (`cmake --build build/PRESET --target bench` or `bench-check`) wrote last
// into bench/figures/STEM-PRESET.md: each row of the page one of its
// preset's file, and every row of each file on the page. No timing here:
// the benchmark's own output, compared.
TEST(Pages, BenchmarkFiguresAreTheBenchmarksLastOutput)
{
    const std::string source = env_path("PELVARIN_SOURCE_DIR");
    const struct {
        std::string header, stem;
    } tables[] = {
        {"| preset | CPUs | rounds |", "startup"},
        {"| preset | rounds | pelvarin-check / wc -l", "check"},
    };
    for (const auto &table : tables) {
        SCOPED_TRACE(table.stem);
        const auto page = table_rows(source + "/doc/building.md", table.header);
        ASSERT_FALSE(page.empty()) << "doc/building.md has no table headed " << table.header;
        std::map<std::string, std::vector<std::string>> recorded;  // by preset, from every STEM-PRESET.md
        for (const auto &f : fs::directory_iterator(source + "/bench/figures")) {
            const std::string name = f.path().filename().string();
            if (name.rfind(table.stem + "-", 0) == 0 && f.path().extension() == ".md") {
                const std::string preset = f.path().stem().string().substr(table.stem.size() + 1);
                std::istringstream lines(read_text_file(f.path()));
                for (std::string l; std::getline(lines, l);) {
                    recorded[preset].push_back(l);
                }
            }
        }
        const auto preset_of = [](const std::string &row) { return trimmed(row.substr(1, row.find('|', 1) - 1)); };
        for (const auto &row : page) {
            EXPECT_TRUE(recorded.count(preset_of(row)))
                << "doc/building.md shows figures of " << preset_of(row) << ", and bench/figures/" << table.stem << "-"
                << preset_of(row) << ".md records none: run that preset's benchmark";
        }
        for (const auto &row : page) {
            const auto &rows = recorded[preset_of(row)];
            EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end())
                << "doc/building.md's row is not what the benchmark wrote last (bench/figures/" << table.stem << "-"
                << preset_of(row) << ".md):\n" << row;
        }
        for (const auto &[preset, rows] : recorded) {
            for (const auto &row : rows) {
                EXPECT_NE(std::find(page.begin(), page.end(), row), page.end())
                    << "bench/figures/" << table.stem << "-" << preset
                    << ".md has a row that doc/building.md does not show:\n" << row;
            }
        }
    }
}

// A table row's cells, trimmed: split at each bar but an escaped one (\|).
std::vector<std::string> row_cells(const std::string &row)
{
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < row.size(); ++i) {
        if (row[i] == '|' && row[i - 1] != '\\') {
            cells.push_back(trimmed(cell));
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    return cells;
}

// doc/scenes.md's tables of what each tool shows of a scene (a "Measured
// per tool" subsection in the scene's section, a column for each preset)
// are what the measurement (ctest -L measure: scene_tools.measure.PRESET)
// wrote last into tests/figures/scene-tools-PRESET.md: each cell of the
// page the file's, and each row of every file on the page.
std::map<std::string, std::string> scene_tool_cells(const std::string &page)
{
    std::map<std::string, std::string> cells;  // by "scene / tool / preset"
    std::istringstream lines(read_text_file(page));
    static const Pattern scene_heading("^## `([a-z-]+)`$");
    std::string scene;
    bool measured = false;
    std::vector<std::string> presets;
    for (std::string l; std::getline(lines, l);) {
        Match m;
        if (l.rfind("## ", 0) == 0) {
            scene = scene_heading.search(l, m) ? m[1] : "";
            measured = false;
        } else if (l.rfind("### ", 0) == 0) {
            measured = l == "### Measured per tool";
        } else if (measured && !scene.empty() && l.rfind("| tool |", 0) == 0) {
            const auto header = row_cells(l);
            presets.assign(header.begin() + 1, header.end());
        } else if (measured && !scene.empty() && l.rfind("| ", 0) == 0 && !presets.empty()) {
            const auto row = row_cells(l);
            for (size_t i = 0; i < presets.size() && i + 1 < row.size(); ++i) {
                cells[scene + " / " + row[0] + " / " + presets[i]] = row[i + 1];
            }
        }
    }
    return cells;
}

TEST(Pages, SceneToolTablesAreTheMeasurementsLastOutput)
{
    const std::string source = env_path("PELVARIN_SOURCE_DIR");
    const auto page = scene_tool_cells(source + "/doc/scenes.md");
    ASSERT_FALSE(page.empty()) << "doc/scenes.md has no table under a heading \"### Measured per tool\"";
    std::map<std::string, std::string> recorded;
    for (const auto &f : fs::directory_iterator(source + "/tests/figures")) {
        const std::string stem = f.path().stem().string();
        if (stem.rfind("scene-tools-", 0) != 0 || f.path().extension() != ".md") {
            continue;
        }
        std::istringstream lines(read_text_file(f.path()));
        for (std::string l; std::getline(lines, l);) {
            const auto row = row_cells(l);
            ASSERT_EQ(row.size(), 3u) << f.path() << ": not a row of scene, tool and cell: " << l;
            recorded[row[0] + " / " + row[1] + " / " + stem.substr(12)] = row[2];
        }
    }
    ASSERT_FALSE(recorded.empty()) << "tests/figures/ has no scene-tools-PRESET.md";
    for (const auto &[key, cell] : recorded) {
        const auto shown = page.find(key);
        if (shown == page.end()) {
            ADD_FAILURE() << "doc/scenes.md shows no cell of " << key << ", which the measurement wrote: " << cell;
        } else {
            EXPECT_EQ(shown->second, cell) << "doc/scenes.md's cell of " << key
                                           << " is not what the measurement wrote last (tests/figures/)";
        }
    }
    for (const auto &[key, cell] : page) {
        EXPECT_TRUE(recorded.count(key)) << "doc/scenes.md shows a cell of " << key
                                         << " that no measurement wrote: run ctest -L measure -R scene_tools";
    }
}

// doc/building.md's tables of CI's time (each step, and each guest's tests)
// are what .ci/time wrote last into .ci/figures/ci-time.md: the same rows in
// the same order. No timing here: the measuring command's output, compared.
TEST(Pages, CiTimeFiguresAreTheLastMeasuredRun)
{
    const std::string source = env_path("PELVARIN_SOURCE_DIR");
    const std::string figures = source + "/.ci/figures/ci-time.md";
    ASSERT_TRUE(fs::exists(figures)) << figures << " is missing: run .ci/time";
    for (const std::string header : {"| step | build | tests | in all |", "| guest | image | test binary |"}) {
        SCOPED_TRACE(header);
        const auto page = table_rows(source + "/doc/building.md", header);
        ASSERT_FALSE(page.empty()) << "doc/building.md has no table headed " << header;
        EXPECT_EQ(page, table_rows(figures, header))
            << "doc/building.md's table is not what .ci/time wrote last (.ci/figures/ci-time.md)";
    }
}

// A heading's anchor as GitHub makes it: lower case, spaces to hyphens, and
// everything but letters, digits, hyphens and underscores dropped.
std::string anchor(const std::string &heading)
{
    std::string a;
    for (char c : heading) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (isalnum(u) || c == '-' || c == '_') {
            a += static_cast<char>(tolower(u));
        } else if (c == ' ') {
            a += '-';
        }
    }
    return a;
}

// Every link of the Markdown pages to a heading (#anchor, page.md#anchor)
// lands on one: the README's table of contents and the pages' links to each
// fact's one home.
TEST(Pages, LinksToHeadingsLand)
{
    std::map<std::string, std::set<std::string>> anchors;  // by file name
    std::map<std::string, std::string> texts;
    for (const auto &p : pages()) {
        if (fs::path(p).extension() != ".md") {
            continue;
        }
        std::ifstream in(p);
        std::stringstream text;
        text << in.rdbuf();
        const std::string name = fs::path(p).filename().string();
        texts[name] = text.str();
        std::istringstream lines(texts[name]);
        bool fenced = false;
        for (std::string l; std::getline(lines, l);) {
            fenced = l.rfind("```", 0) == 0 ? !fenced : fenced;
            Match m;
            if (!fenced && Pattern("^#+ (.*)$").match(l, m)) {
                anchors[name].insert(anchor(m[1]));
            }
        }
    }
    size_t links = 0;
    for (const auto &[name, text] : texts) {
        std::string rest = text;
        const Pattern link(R"(\]\(((?:\.\./|doc/)?([A-Za-z0-9_.-]+\.md))?#([^)]+)\))");
        for (Match m; link.search(rest, m); rest = rest.substr(m.position() + m[0].size())) {
            const std::string target = std::string(m[2]).empty() ? name : std::string(m[2]);
            ++links;
            EXPECT_TRUE(anchors[target].count(m[3])) << name << ": no heading of " << target << " for #" << m[3];
        }
    }
    EXPECT_GT(links, 10u);
}

// The README's table of contents, the list before its first section, names
// every section (each "## " heading, in order) and nothing else.
TEST(Pages, ReadmeContentsListEverySection)
{
    std::ifstream in(env_path("PELVARIN_SOURCE_DIR") + "/README.md");
    ASSERT_TRUE(in) << "cannot read README.md";
    std::vector<std::string> listed, sections;
    bool fenced = false;
    const Pattern entry(R"(^- \[[^\]]+\]\(#([^)]+)\))");
    for (std::string l; std::getline(in, l);) {
        fenced = l.rfind("```", 0) == 0 ? !fenced : fenced;
        Match m;
        if (fenced) {
            continue;
        }
        if (l.rfind("## ", 0) == 0) {
            sections.push_back(anchor(l.substr(3)));
        } else if (sections.empty() && entry.search(l, m)) {
            listed.push_back(m[1]);
        }
    }
    EXPECT_EQ(listed, sections) << "README.md's contents are not its sections, in order";
}

class PageExample : public testing::TestWithParam<Example> {
protected:
    static void SetUpTestSuite()
    {
        // Whatever an example leaves running comes back to this process,
        // which ends it by its pid.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override
    {
        // A tool's helper may end a moment after the tool (lldb's
        // lldb-server): each gets a bounded moment, then it is a leftover.
        for (pid_t child : own_children()) {
            int status = 0;
            if (wait_child(child, &status, 0, Millis(5000))) {
                continue;
            }
            std::error_code error;
            ADD_FAILURE() << "the example left pid " << child << " running: "
                          << fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error).string();
            ::kill(child, SIGKILL);  // our own child
            wait_child(child, &status, 0, Millis(10000));
        }
    }
};

TEST_P(PageExample, RunsAsPrinted)
{
    const Example &e = GetParam();
    TempDir dir;
    const std::string bin = env_path("PELVARIN_BIN_DIR");
    StartOptions options;
    options.directory = dir.path();
    options.env = {"PATH=" + bin + ":" + env_path("PATH")};
    std::vector<std::string> command;
    if (e.kind == "sh" && !e.argument.empty() && e.argument != env_path("PELVARIN_PRESET")) {
        GTEST_SKIP() << "only in the " << e.argument << " tree";
    }
    if (e.kind == "sh") {
        command = {"/bin/sh", "-e", "-c", e.text};
    } else if (e.kind == "c") {
        std::ofstream(dir.file("example.c")) << e.text;
        Finished cc = run_tool({"cc", "-Wall", "-Wextra", "-Werror", "-o", dir.file("example"), dir.file("example.c")},
                               Millis(60000));
        ASSERT_EQ(cc.status, 0) << e.page << ":" << e.line << ": does not compile:\n" << cc.err;
        command = {dir.file("example")};
    } else {
        std::ofstream(dir.file("input")) << e.text;
        command = {bin + "/pelvarin-check", "--format", e.argument, dir.file("input")};
    }
    Child child(command.front(), std::vector<std::string>(command.begin() + 1, command.end()), options);
    const Finished done = child.wait_exit(Millis(120000));
    std::cout << e.page << ":" << e.line << " (" << e.name << ") printed:\n" << done.out << done.err;
    EXPECT_TRUE(WIFEXITED(done.status) && WEXITSTATUS(done.status) == e.status)
        << e.page << ":" << e.line << ": " << format_status(done.status) << ", the page says status " << e.status
        << "\n" << done.err;
    if (const auto want = expected_output(e)) {
        EXPECT_EQ(done.out, *want) << e.page << ":" << e.line << ": the output the page shows";
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, PageExample, testing::ValuesIn(all_examples()),
                         [](const testing::TestParamInfo<Example> &info) {
                             std::string name = info.param.page + "_" + info.param.name;
                             for (char &c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

}  // namespace
