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
//
// Every fenced or .EX block of a page must carry a marker: an unmarked block
// fails, so that no example escapes the test.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "picture/os/pattern.h"
#include "picture/grade/snapshot.h"
#include "picture/os/system.h"

#include <sys/prctl.h>
#include <unistd.h>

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
            if (e.kind != "output" && e.kind != "not-run" && e.kind != "excerpt") {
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
            static const std::set<std::string> kinds = {"sh", "c", "check", "output", "not-run", "excerpt"};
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

// The README's table of depth and counters in the first worker, held to the
// checker's verdicts: each cell says which counts pass at that depth, and
// which of those only the start shows (they pass, but not once settled).
// The rows are copied here with what they mean; edit both together.
enum class Verdict { never, start, always };

struct DepthRow {
    std::string text;  // the row as the README prints it
    int from, to;      // the depths d it covers
    // What it says of bak_recursive_count c with ret_count r at depth d.
    std::function<Verdict(int d, int r, int c)> says;
};

Verdict when(bool picture, bool start_only) { return picture ? Verdict::always : start_only ? Verdict::start : Verdict::never; }

const std::vector<DepthRow> &depth_rows()
{
    static const std::vector<DepthRow> rows = {
        {"| 0 | *start*: c = 0 (before the first climb) | 1 ≤ c ≤ 19 |", 0, 0,
         [](int, int r, int c) { return r == 0 ? when(false, c == 0) : when(1 <= c && c <= 19, false); }},
        {"| 1 | c is 1 or 2; *start*: also 0 | 1 ≤ c ≤ 19 |", 1, 1,
         [](int, int r, int c) { return r == 0 ? when(c == 1 || c == 2, c == 0) : when(1 <= c && c <= 19, false); }},
        {"| 2 to 20 | c is d or d + 1, at most 20 (climbing); *start*: also d - 1 | c = 19, or 20 with d = 20 (the turn) |",
         2, 20,
         [](int d, int r, int c) {
             return r == 0 ? when((c == d || c == d + 1) && c <= 20, c == d - 1)
                           : when(c == 19 || (c == 20 && d == 20), false);
         }},
        {"| 21 | *start*: c = 20 | *start*: c is 19 or 20 |", 21, 21,
         [](int, int r, int c) { return when(false, r == 0 ? c == 20 : c == 19 || c == 20); }},
    };
    return rows;
}

// The first worker at depth d (levels of bak_recursive) with the counters.
Snapshot first_worker(int d, int r, int c)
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
    std::ifstream in(env_path("PELVARIN_SOURCE_DIR") + "/README.md");
    std::vector<std::string> table;
    for (std::string line; std::getline(in, line);) {
        if (line == "| d | r = 0 | r = 1 |") {
            std::getline(in, line);  // |---|---|---|
            for (; std::getline(in, line) && line.rfind('|', 0) == 0;) {
                table.push_back(line);
            }
        }
    }
    std::vector<std::string> want;
    for (const auto &row : depth_rows()) {
        want.push_back(row.text);
    }
    ASSERT_EQ(table, want) << "README.md's depth table is not the one this test holds to the checker";
    for (const auto &row : depth_rows()) {
        for (int d = row.from; d <= row.to; ++d) {
            for (int r = 0; r <= 1; ++r) {
                for (int c = 0; c <= 22; ++c) {
                    Expectation any, settled;
                    any.whole_process = settled.whole_process = false;
                    settled.settled = true;
                    const Snapshot s = first_worker(d, r, c);
                    const bool passes = check_snapshot(s, any).empty(), settled_passes = check_snapshot(s, settled).empty();
                    const Verdict checker = settled_passes ? Verdict::always : passes ? Verdict::start : Verdict::never;
                    EXPECT_TRUE(passes || !settled_passes) << "d " << d << " r " << r << " c " << c;
                    EXPECT_EQ(static_cast<int>(checker), static_cast<int>(row.says(d, r, c)))
                        << "d " << d << ", r " << r << ", c " << c << " (0 fails, 1 start only, 2 passes): " << row.text;
                }
            }
        }
    }
    // Deeper than the last row: never.
    Expectation any;
    any.whole_process = false;
    for (int r = 0; r <= 1; ++r) {
        for (int c = 0; c <= 22; ++c) {
            EXPECT_FALSE(check_snapshot(first_worker(22, r, c), any).empty()) << "d 22, r " << r << ", c " << c;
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

// The text of a page given in PELVARIN_PAGES by its file name.
std::string page_text(const std::string &name)
{
    for (const auto &p : pages()) {
        if (fs::path(p).filename() == name) {
            return read_text_file(p);
        }
    }
    throw std::runtime_error(name + " is not in PELVARIN_PAGES");
}

// The messages pelvarin-check(1) quotes in OUTPUT (each .I or .IR line's
// first argument), as a reader sees them.
std::vector<std::string> checker_quoted_messages()
{
    const std::string text = page_text("pelvarin-check.1");
    const size_t from = text.find("\n.SH OUTPUT\n"), to = text.find("\n.SH EXIT STATUS\n");
    std::istringstream lines(text.substr(from, to - from));
    std::vector<std::string> out;
    const Pattern quoted(R"re(^\.IR? (?:"([^"]*)"|(.*))$)re");
    for (std::string l; std::getline(lines, l);) {
        Match m;
        if (quoted.match(l, m)) {
            out.push_back(unescape_roff(m.matched(1) ? std::string(m[1]) : std::string(m[2])));
        }
    }
    return out;
}

// The text of every string literal of the checker's sources (check/ and
// picture/), each ended by a newline.
std::string checker_literals()
{
    std::string out;
    const Pattern literal(R"re("((?:[^"\\\n]|\\.)*)")re");
    for (const char *dir : {"check", "picture"}) {
        for (const auto &f : fs::recursive_directory_iterator(fs::path(env_path("PELVARIN_SOURCE_DIR")) / dir)) {
            if (f.path().extension() != ".cpp" && f.path().extension() != ".h") {
                continue;
            }
            std::string rest = read_text_file(f.path());
            for (Match m; literal.search(rest, m); rest = rest.substr(m.position() + m[0].size())) {
                out += std::string(m[1]) + "\n";
            }
        }
    }
    return out;
}

// Whether the words come in this order in text, each whole and within
// `gap` characters of the end of the one before (a message put together
// from several literals and the values between them).
bool words_in_order(const std::string &text, const std::vector<std::string> &words, size_t gap)
{
    const auto whole = [&](size_t at, size_t n) {
        const auto word = [&](size_t i) { return i < text.size() && (isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_'); };
        return (at == 0 || !word(at - 1)) && !word(at + n);
    };
    const auto next = [&](size_t from, const std::string &w, size_t limit) {
        for (size_t at = text.find(w, from); at != std::string::npos && at <= limit; at = text.find(w, at + 1)) {
            if (whole(at, w.size())) {
                return at;
            }
        }
        return std::string::npos;
    };
    for (size_t first = next(0, words[0], text.size()); first != std::string::npos;
         first = next(first + 1, words[0], text.size())) {
        size_t end = first + words[0].size(), i = 1;
        for (; i < words.size(); ++i) {
            const size_t at = next(end, words[i], end + gap);
            if (at == std::string::npos) {
                break;
            }
            end = at + words[i].size();
        }
        if (i == words.size()) {
            return true;
        }
    }
    return false;
}

// Every message pelvarin-check(1) quotes is one the checker's sources make:
// the words of each run between the parts that vary (numbers, addresses,
// the page's NAMES, options, identifiers such as sig_recursive, a|b
// alternatives, the threads' and variables' names, "...") and punctuation
// come in the same order in the string literals of check/ and picture/,
// where a message is put together from pieces. A
// message reworded in the code, or quoted from memory, fails here until
// the page quotes it as it is.
TEST(Pages, CheckersQuotedMessagesAreItsOwn)
{
    const std::string literals = checker_literals();
    const Pattern varies(
        R"(\.\.\.|0x[0-9a-f]*|--[a-z][a-z-]*|[\w-]+(\|[\w-]+)+|\b[0-9]+\b|\b[A-Z]+\b|\b\w+_\w+\b|\b(main thread|first worker|second worker|main|foo|junction|pelvarin|json|pid|sig)\b)");
    const Pattern pieces(R"([^|"(),;:]+)");
    const Pattern word(R"([A-Za-z0-9]+)");
    const auto messages = checker_quoted_messages();
    size_t runs = 0;
    for (const auto &message : messages) {
        std::string rest = varies.replace_all(message, "|");
        for (Match m; pieces.search(rest, m); rest = rest.substr(m.position() + m[0].size())) {
            std::vector<std::string> words;
            std::string in = m[0];
            for (Match w; word.search(in, w); in = in.substr(w.position() + w[0].size())) {
                words.push_back(w[0]);
            }
            if (words.size() < 2) {
                continue;  // one word: too little to say it is the code's
            }
            ++runs;
            EXPECT_TRUE(words_in_order(literals, words, 80))
                << "pelvarin-check(1) quotes \"" << message << "\": \"" << std::string(m[0])
                << "\" is in no string of the checker's sources";
        }
    }
    EXPECT_GT(messages.size(), 20u);
    EXPECT_GT(runs, 30u);
}

// Every message pelvarin-run(1) quotes, one row each: the page's quote, a
// command that makes the message, and the pattern both the quote and a line
// of the command's standard error must match.
TEST(Pages, RunnersQuotedMessagesAreItsOwn)
{
    struct Row {
        std::string quote;
        std::vector<std::string> command;
        std::string pattern;
    };
    const std::string run = env_path("PELVARIN_BIN_DIR") + "/pelvarin-run";
    const std::vector<Row> rows = {
        {"pelvarin-run: sh (pid 1234) stopped by SIGSTOP: ending it",
         {run, "--", "sh", "-c", "kill -STOP $$"},
         R"(pelvarin-run: sh \(pid [0-9]+\) stopped by SIGSTOP: ending it)"},
        {"pelvarin-run: --check 'json --bogus': pelvarin-check: unknown option '--bogus'",
         {run, "--check", "json --bogus", "--", "true"},
         R"(pelvarin-run: --check 'json --bogus': pelvarin-check: unknown option '--bogus')"},
        {"pelvarin-run: gdb failed: exit 1; its output was graded",
         {run, "--check", "json", "--", "sh", "-c", "echo '{\"threads\": []}'; exit 1"},
         R"(pelvarin-run: (gdb|sh) failed: exit 1; its output was graded)"},
    };
    const std::string page = unescape_roff(page_text("pelvarin-run.1"));
    for (const auto &row : rows) {
        const Pattern pattern(row.pattern);
        EXPECT_NE(page.find(row.quote), std::string::npos) << "pelvarin-run(1) no longer quotes: " << row.quote;
        EXPECT_TRUE(pattern.match(row.quote)) << row.quote;
        const Finished done = run_tool(row.command, Millis(60000));
        std::istringstream lines(done.err);
        bool said = false;
        for (std::string l; std::getline(lines, l);) {
            said = said || pattern.match(l);
        }
        EXPECT_TRUE(said) << "pelvarin-run does not say \"" << row.quote << "\"; it said:\n" << done.err;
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
