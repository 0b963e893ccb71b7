// The readers of the picture library, on their own: what each fills in
// from each form of its tool's output, which listings hold the whole
// process, what makes an input unreadable (and on which line), and that a
// stack deeper than any the program has is counted, not kept.
#include <gtest/gtest.h>

#include "picture/readers/read_input.h"
#include "picture/readers/line_source.h"
#include "picture/readers/repeat_memo.h"
#include "picture/readers/text.h"
#include "picture/readers/text_hash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

namespace {

// "\"v0\": 0, \"v1\": 1, ..."
std::string many_values(size_t n)
{
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += (i ? ", \"v" : "\"v") + std::to_string(i) + "\": " + std::to_string(i);
    }
    return text;
}

// What one read gave. Where read_text fills it, whole[i] belongs to snaps[i]; read_stream fills
// snaps alone and leaves the other two empty, so only tests that use read_text may look at them.
struct Read {
    std::vector<Snapshot> snaps;
    std::vector<bool> whole;  // whole_process() of each
    std::optional<uint64_t> copy;  // stack_copy_size() at the end
};

// A file of text without a name, open at its start; closed with it.
class InputFile {
public:
    explicit InputFile(const std::string &text) : fd_(memfd_create("input", MFD_CLOEXEC))
    {
        // Writing leaves the descriptor's offset at the end of the text; without the seek back to
        // 0 a reader would meet the end of the input at once. A short write counts as a failure,
        // so a test never runs on part of its text.
        if (fd_ < 0 || write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            lseek(fd_, 0, SEEK_SET) != 0) {
            // The destructor does not run for an object whose constructor throws, so the
            // descriptor has to be closed here. When memfd_create itself failed there is none to
            // close.
            if (fd_ >= 0) {
                close(fd_);
            }
            throw std::runtime_error("memfd");
        }
    }
    ~InputFile() { close(fd_); }
    // A copy would hold the same descriptor number, and the second destructor would close it
    // again, by then perhaps another file's.
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Reads text through perf's reader, each sample checked passing (so that
// the memo keeps it); throws InputError.
void read_passing(const std::string &text, size_t &checked, size_t &repeats,
                  const std::function<void(const Snapshot &)> &each = {})
{
    const InputFile file(text);
    // The first callback runs for a sample the reader hands over, the second for one the memo
    // counts instead, so checked and repeats together give the number of samples. Both are counted
    // in the caller's variables, which therefore keep their totals when read_all throws;
    // OnlyAnExactRepeatIsCounted looks at repeats after such an error.
    auto reader = make_reader(Format::perf, {[&](const Snapshot &s) {
                                                 ++checked;
                                                 // Calling an empty std::function throws
                                                 // std::bad_function_call, and each is empty by
                                                 // default.
                                                 if (each) {
                                                     each(s);
                                                 }
                                                 return true;
                                             },
                                             [&] { ++repeats; }});
    read_all(file.fd(), *reader);
}

// Reads text through the format's reader; throws InputError.
Read read_text(Format format, const std::string &text)
{
    const InputFile file(text);
    Read r;
    // Declared before it is assigned because the callback refers to it: whole_process() has to be
    // asked of the reader while the snapshot is being handed over. The callback runs only within
    // read_all, when reader is set.
    std::unique_ptr<SnapshotReader> reader;
    reader = make_reader(format, {[&](const Snapshot &s) {
                                      r.snaps.push_back(s);
                                      r.whole.push_back(reader->whole_process(s));
                                      // Returning false says that the snapshot did not pass, so
                                      // the memo does not keep it and a later equal sample is
                                      // handed over again. The tests that want repeats counted use
                                      // read_passing.
                                      return false;
                                  },
                                  [] {}});
    read_all(file.fd(), *reader);
    // Asked only after the whole input has been read, since the size comes from a header line
    // within the text.
    r.copy = reader->stack_copy_size();
    return r;
}

// Streams count frame lines of one stack, made by line(i), through a pipe.
Read read_stream(Format format, const std::string &head, const std::function<std::string(size_t)> &line,
                 size_t count, const std::string &tail)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    // A pipe holds only a limited amount, far less than the inputs streamed here. Writing and
    // reading on one thread would block for good once it was full, so the text is written from a
    // second one.
    std::thread writer([&] {
        std::string block = head;
        auto flush = [&] {
            // A write to a pipe may take only part of the block; done moves past what was taken
            // and the rest is written in the next round.
            for (size_t done = 0; done < block.size();) {
                ssize_t n = write(fds[1], block.data() + done, block.size() - done);
                if (n <= 0) {
                    return;
                }
                done += static_cast<size_t>(n);
            }
            block.clear();
        };
        // Lines are gathered into blocks of a little over 60000 bytes. This spares a system call
        // for each of millions of lines, while the whole text is never held in memory.
        for (size_t i = 0; i < count; ++i) {
            block += line(i);
            if (block.size() > 60000) {
                flush();
            }
        }
        block += tail;
        flush();
        // The reader sees the end of its input only when the write end is closed; without this
        // read_all would wait for more text for ever.
        close(fds[1]);
    });
    Read r;
    auto reader = make_reader(format, {[&](const Snapshot &s) {
                                           r.snaps.push_back(s);
                                           return false;
                                       },
                                       [] {}});
    try {
        read_all(fds[0], *reader);
    } catch (...) {
        // The read end is closed before the join: a writer blocked on a full pipe would otherwise
        // never finish, and the join would wait with it. The join itself cannot be left out, since
        // destroying a std::thread that is still joinable ends the process.
        close(fds[0]);
        writer.join();
        throw;
    }
    close(fds[0]);
    writer.join();
    return r;
}

// What a frame must show; the fields not named are checked as unset.
struct Shown {
    // Not explicit, so that a table row can give the expected frame as a braced list, cut off
    // after the last field that matters. The order is function, pc, offset, module, which,
    // countdown, kernel, unavailable: {"outer_one", 0x0804948f, {}, "", {}, 12345} expects no
    // offset, no module, no which and a countdown of 12345. An empty {} in an optional's place
    // means unset, which differs from 0.
    Shown(std::string function_, uint64_t pc_ = 0, std::optional<uint64_t> offset_ = {}, std::string module_ = "",
          std::optional<int64_t> which_ = {}, std::optional<int64_t> countdown_ = {}, bool kernel_ = false,
          std::string unavailable_ = "")
        : function(std::move(function_)), pc(pc_), offset(offset_), module(std::move(module_)), which(which_),
          countdown(countdown_), kernel(kernel_), unavailable(std::move(unavailable_))
    {
    }
    std::string function;
    uint64_t pc;
    std::optional<uint64_t> offset;
    std::string module;
    std::optional<int64_t> which, countdown;
    bool kernel;
    std::string unavailable;  // "which", "countdown", "which countdown": shown without a value
};

// One listing and the one frame of it that is compared. Only frames[frame] of the first thread is
// looked at, so the text may hold further frames that lead up to it or follow it.
struct FrameCase {
    const char *what;
    Format format;
    std::string text;
    size_t frame;  // of the first thread
    Shown want;
};

// A row's text goes through the complete reader of its format, and the chosen frame is compared
// field by field. What a row leaves out is compared as well, so a reader that fills in something
// the tool did not show fails here too.
TEST(Readers, EachFormFillsWhatItShows)
{
    // The lines each tool prints before its first frame. Each head ends with a newline, so that a
    // row's text begins on a line of its own. In perf's head 100/101 is process and thread.
    const std::string gdb_head = "Thread 2 (Thread 0xf7c98b40 (LWP 101) \"pelvarin\"):\n";
    const std::string lldb_head = "(lldb) thread backtrace all\n* thread #1, name = 'pelvarin'\n";
    const std::string eu_head = "PID 100 - process\nTID 100:\n";
    const std::string perf_head = "pelvarin 100/101 1000.000001:    1001001 cpu-clock:ppp: \n";
    // The same number may come in several notations: 12345 is 0x3039 in hexadecimal (3*4096 + 3*16
    // + 9) and 030071 in octal (3*4096 + 7*8 + 1), and each must give 12345. Offsets follow their
    // tool: lldb's "+ 40" is decimal 40, perf's "+0x22" is 34. In perf's user frames the address
    // column, such as 15ab, is not expected in pc, which stays 0; only the kernel frame has its
    // address there.
    const FrameCase cases[] = {
        {"gdb innermost without pc", Format::gdb, gdb_head + "#0  bak_recursive () at /src/workers.cpp:89\n", 0,
         {"bak_recursive"}},
        {"gdb caller", Format::gdb,
         gdb_head + "#0  bak_recursive ()\n#1  0x08049586 in junction (which=0) at /src/workers.cpp:77\n", 1,
         {"junction", 0x08049586, {}, "", 0}},
        {"gdb signed return address", Format::gdb,
         gdb_head + "#0  bak_recursive ()\n#1  0x0000aaaae19616e8 [PAC] in release_two () at w.cpp:103\n", 1,
         {"release_two", 0x0000aaaae19616e8, {}, ""}},
        {"gdb unnamed in a module", Format::gdb,
         gdb_head + "#0  0xf7d20dcc in ?? () from /lib/i386-linux-gnu/libc.so.6\n", 0,
         {"", 0xf7d20dcc, {}, "/lib/i386-linux-gnu/libc.so.6"}},
        {"gdb named in a module", Format::gdb,
         gdb_head + "#0  0xf7d20dcc in clone3 () from /lib/i386-linux-gnu/libc.so.6\n", 0,
         {"clone3", 0xf7d20dcc, {}, "/lib/i386-linux-gnu/libc.so.6"}},
        {"gdb bt full's locals", Format::gdb,
         gdb_head + "#0  0x0804948f in outer_one () at /src/workers.cpp:48\n        countdown = 12345\n", 0,
         {"outer_one", 0x0804948f, {}, "", {}, 12345}},
        {"gdb negative values", Format::gdb,
         gdb_head + "#0  0x0804948f in junction (which=-1) at /src/workers.cpp:48\n        countdown = -1\n", 0,
         {"junction", 0x0804948f, {}, "", -1, -1}},
        {"gdb optimized out", Format::gdb, gdb_head + "#0  junction (which=<optimized out>) at w.cpp:73\n", 0,
         {"junction", 0, {}, "", {}, {}, false, "which"}},
        {"gdb bt full's local optimized out", Format::gdb,
         gdb_head + "#0  0x0804948f in outer_one () at /src/workers.cpp:48\n        countdown = <optimized out>\n", 0,
         {"outer_one", 0x0804948f, {}, "", {}, {}, false, "countdown"}},
        {"gdb entry values", Format::gdb, gdb_head + "#0  junction (which=1, which@entry=1) at w.cpp:73\n", 0,
         {"junction", 0, {}, "", 1}},
        {"gdb frame-arguments none", Format::gdb, gdb_head + "#0  junction (...) at w.cpp:73\n", 0, {"junction"}},
        {"gdb frame-arguments presence", Format::gdb, gdb_head + "#0  junction (which=...) at w.cpp:73\n", 0,
         {"junction"}},
        // Every form gdb and lldb print a whole number in: output-radix 16
        // and 8, entry values, characters.
        {"gdb hexadecimal", Format::gdb,
         gdb_head + "#0  0x1 in outer_one () at w.cpp:48\n        countdown = 0x3039\n"
                    "#1  0x2 in junction (which=0x7) at w.cpp:73\n",
         0, {"outer_one", 1, {}, "", {}, 12345}},
        {"gdb hexadecimal argument", Format::gdb, gdb_head + "#0  0x2 in junction (which=0x7) at w.cpp:73\n", 0,
         {"junction", 2, {}, "", 7}},
        {"gdb octal", Format::gdb, gdb_head + "#0  0x1 in outer_one () at w.cpp:48\n        countdown = 030071\n", 0,
         {"outer_one", 1, {}, "", {}, 12345}},
        {"gdb octal zero", Format::gdb, gdb_head + "#0  0x2 in junction (which=0) at w.cpp:73\n", 0,
         {"junction", 2, {}, "", 0}},
        {"gdb compact entry value", Format::gdb,
         gdb_head + "#0  0x2 in junction (which=which@entry=1) at w.cpp:73\n", 0, {"junction", 2, {}, "", 1}},
        {"gdb character", Format::gdb, gdb_head + "#0  0x2 in junction (which=0 '\\000') at w.cpp:73\n", 0,
         {"junction", 2, {}, "", 0}},
        {"gdb printable character", Format::gdb, gdb_head + "#0  0x2 in junction (which=65 'A', x=1) at w.cpp:73\n",
         0, {"junction", 2, {}, "", 65}},
        {"gdb negative character", Format::gdb, gdb_head + "#0  0x2 in junction (which=-1 '\\377') at w.cpp:73\n", 0,
         {"junction", 2, {}, "", -1}},
        {"lldb hexadecimal", Format::lldb,
         lldb_head + "  * frame #0: 0x00005593e19e8566 pelvarin`::junction(which=0x00000001) at workers.cpp:77:22\n", 0,
         {"junction", 0x00005593e19e8566, {}, "pelvarin", 1}},
        {"lldb character", Format::lldb,
         lldb_head + "  * frame #0: 0x00005593e19e8566 pelvarin`::junction(which='\\0') at workers.cpp:77:22\n", 0,
         {"junction", 0x00005593e19e8566, {}, "pelvarin", 0}},
        {"locals of other functions are not read", Format::gdb,
         gdb_head + "#0  0x2 in helper (which=1.5) at w.cpp:73\n        countdown = \"x\"\n", 0, {"helper", 2}},
        // Marks of what is not the function itself stay in its name.
        {"gdb PLT stub", Format::gdb, gdb_head + "#0  0x2 in junction@plt ()\n", 0, {"junction@plt", 2}},
        {"gdb cold part", Format::gdb, gdb_head + "#0  0x2 in junction.cold ()\n", 0, {"junction.cold", 2}},
        {"eu-stack PLT stub", Format::eu_stack, eu_head + "#0  0x080491f1 junction@plt\n", 0,
         {"junction@plt", 0x080491f1}},
        {"eu-stack clone", Format::eu_stack, eu_head + "#0  0x080491f1 junction.isra.0 - /b/pelvarin\n", 0,
         {"junction.isra.0", 0x080491f1, {}, "/b/pelvarin"}},
        {"lldb inlined", Format::lldb,
         lldb_head + "  * frame #0: 0x1 pelvarin`outer_one [inlined] inner_one() at workers.cpp:40:3\n", 0,
         {"outer_one [inlined]", 1, {}, "pelvarin"}},
        {"lldb inlined, after the arguments", Format::lldb,
         lldb_head + "  * frame #0: 0x1 pelvarin`inner_one() [inlined] at workers.cpp:40:3\n", 0,
         {"inner_one [inlined]", 1, {}, "pelvarin"}},
        {"gdb inlined into", Format::gdb, gdb_head + "#0  inner_one () inlined into outer_one at w.cpp:40\n", 0,
         {"inner_one [inlined]"}},
        {"perf inlined", Format::perf, perf_head + "\t            15ab inner_one (inlined)\n\n", 0,
         {"inner_one [inlined]", 0, {}, "inlined"}},
        {"perf constprop", Format::perf, perf_head + "\t            15ab junction.constprop.0+0x4 (/p/pelvarin)\n\n", 0,
         {"junction.constprop.0", 0, 4, "/p/pelvarin"}},
        {"gdb address off", Format::gdb, gdb_head + "#0  a ()\n#1  release_two () at w.cpp:103\n", 1,
         {"release_two"}},
        // A signal's trampoline, each tool's spelling (as each printed it on
        // x86_64 and i386), is the one signal frame; a name beside it is not.
        {"gdb signal frame", Format::gdb, gdb_head + "#0  <signal handler called>\n", 0, {"<signal frame>"}},
        {"eu-stack restorer", Format::eu_stack,
         eu_head + "#0  0x00007f0793e36050 __restore_rt - /usr/lib/x86_64-linux-gnu/libc.so.6\n", 0,
         {"<signal frame>", 0x00007f0793e36050, {}, "/usr/lib/x86_64-linux-gnu/libc.so.6"}},
        {"lldb restorer", Format::lldb, lldb_head + "  * frame #0: 0x00007f0793e36050 libc.so.6`__restore_rt\n", 0,
         {"<signal frame>", 0x00007f0793e36050, {}, "libc.so.6"}},
        {"lldb vDSO sigreturn", Format::lldb, lldb_head + "  * frame #0: 0xf7f71cf0 [vdso]`__kernel_sigreturn\n", 0,
         {"<signal frame>", 0xf7f71cf0, {}, "[vdso]"}},
        {"perf vDSO rt_sigreturn", Format::perf, perf_head + "\t        f7f71cf0 __kernel_rt_sigreturn+0x0 ([vdso])\n\n",
         0, {"<signal frame>", 0, 0, "[vdso]"}},
        {"json restorer", Format::json,
         "{\"threads\": [{\"tid\": 5, \"frames\": [{\"function\": \"__restore_rt\"}]}]}\n", 0, {"<signal frame>"}},
        {"json signal frame", Format::json,
         "{\"threads\": [{\"tid\": 5, \"frames\": [{\"function\": \"<signal frame>\"}]}]}\n", 0, {"<signal frame>"}},
        {"gdb named ARM restorer", Format::gdb,
         gdb_head + "#0  0xb6e1f2b0 in __default_rt_sa_restorer () from /lib/libc.so.6\n", 0,
         {"<signal frame>", 0xb6e1f2b0, {}, "/lib/libc.so.6"}},
        {"eu-stack not a restorer", Format::eu_stack, eu_head + "#0  0x080491f1 __restore_rt_x\n", 0,
         {"__restore_rt_x", 0x080491f1}},
        {"lldb named with arguments", Format::lldb,
         lldb_head + "  * frame #0: 0x00005593e19e8566 pelvarin`::junction(which=0) at workers.cpp:77:22\n", 0,
         {"junction", 0x00005593e19e8566, {}, "pelvarin", 0}},
        {"lldb unavailable", Format::lldb,
         lldb_head + "  * frame #0: 0x00005593e19e8566 pelvarin`::junction(which=<unavailable>) at workers.cpp:77:22\n",
         0, {"junction", 0x00005593e19e8566, {}, "pelvarin", {}, {}, false, "which"}},
        {"lldb offset, decimal", Format::lldb, lldb_head + "  * frame #0: 0x080490e8 pelvarin`_start + 40\n", 0,
         {"_start", 0x080490e8, 40, "pelvarin"}},
        {"lldb unnamed symbol", Format::lldb,
         lldb_head + "  * frame #0: 0xf7cbc2d5 libc.so.6`___lldb_unnamed_symbol3454 + 117\n", 0,
         {"", 0xf7cbc2d5, {}, "libc.so.6"}},
        {"lldb address alone", Format::lldb, lldb_head + "  * frame #0: 0x00000000f7cbc2d5\n", 0,
         {"", 0xf7cbc2d5}},
        {"eu-stack plain", Format::eu_stack, eu_head + "#0  0x080491f1 sig_recursive\n", 0,
         {"sig_recursive", 0x080491f1}},
        {"eu-stack -m", Format::eu_stack, eu_head + "#0  0x080491f1 sig_recursive - /usr/bin/pelvarin\n", 0,
         {"sig_recursive", 0x080491f1, {}, "/usr/bin/pelvarin"}},
        {"eu-stack -a -m", Format::eu_stack,
         eu_head + "#0  0x080491f1     sig_recursive - /b/pelvarin\n#1  0x0804923a - 1 wait_and_kill - /b/pelvarin\n",
         1, {"wait_and_kill", 0x0804923a, {}, "/b/pelvarin"}},
        {"eu-stack -m unnamed", Format::eu_stack, eu_head + "#0  0xf7d20dcc - /lib/libc.so.6\n", 0,
         {"", 0xf7d20dcc, {}, "/lib/libc.so.6"}},
        {"eu-stack versioned", Format::eu_stack, eu_head + "#0  0x00007f332be60305 __libc_start_main@@GLIBC_2.34\n",
         0, {"__libc_start_main", 0x00007f332be60305}},
        {"eu-stack address alone", Format::eu_stack, eu_head + "#0  0xf7d20dcc\n", 0, {"", 0xf7d20dcc}},
        {"eu-stack -s and -b lines", Format::eu_stack,
         eu_head + "#0  0x080491f1 sig_recursive\n    /src/main_thread.cpp:49:17\n"
                   "    [da9c]@0x8048000+0x11f1\n#1  0x0804923a wait_and_kill\n",
         1, {"wait_and_kill", 0x0804923a}},
        {"perf symoff and module", Format::perf,
         perf_head + "\t            15ab advance_two+0x22 (/path/pelvarin)\n\n", 0,
         {"advance_two", 0, 0x22, "/path/pelvarin"}},
        {"perf unknown", Format::perf, perf_head + "\t           87dcc [unknown] ([unknown])\n\n", 0, {""}},
        {"perf kernel", Format::perf,
         perf_head + "\tffffffff8b0000b0 entry_SYSCALL_64+0x1b ([kernel.kallsyms])\n\n", 0,
         {"entry_SYSCALL_64", 0xffffffff8b0000b0, 0x1b, "[kernel.kallsyms]", {}, {}, true}},
        {"perf no module", Format::perf, "  101 \n\t            15ab advance_two\n\n", 0, {"advance_two"}},
        {"perf srcline", Format::perf,
         perf_head + "\t            15ab advance_two+0x22 (/p)\n  /src/workers.cpp:114\n\t    15ac foo+0x1 (/p)\n\n", 1,
         {"foo", 0, 1, "/p"}},
        {"perf CRLF", Format::perf, "101 \r\n\t            15ab advance_two+0x22 (/p)\r\n\r\n", 0,
         {"advance_two", 0, 0x22, "/p"}},
        // The first frame line read alone, the next ones taken at once: the
        // sample's text reaches past the first line's carriage return.
        {"perf CRLF, then LF", Format::perf,
         "101 \r\n\t            15ab advance_two+0x22 (/p)\r\n\t    15ac foo+0x1 (/p)\n\n", 1, {"foo", 0, 1, "/p"}},
        // Lines that end in several carriage returns (a capture passed
        // through two terminals): every one of them goes, on each path.
        {"perf CR CR LF", Format::perf,
         "101 \r\r\n\t            15ab advance_two+0x22 (/p)\r\r\n\t    15ac foo+0x1 (/p)\r\r\n\r\r\n", 1,
         {"foo", 0, 1, "/p"}},
        {"perf a lone CR before CRLF, then LF", Format::perf,
         "101 \r\n\t            15ab advance_two+0x22 (/p)\r\r\n\t    15ac foo+0x1 (/p)\n\n", 0,
         {"advance_two", 0, 0x22, "/p"}},
        {"gdb CR CR LF", Format::gdb,
         gdb_head + "#0  0x0804948f in outer_one () at /src/workers.cpp:48\r\r\n        countdown = 12345\r\r\n", 0,
         {"outer_one", 0x0804948f, {}, "", {}, 12345}},
        {"eu-stack CR CR LF", Format::eu_stack, "PID 100 - process\r\r\nTID 100:\r\r\n#0  0x080491f1 sig_recursive - /b/pelvarin\r\r\n",
         0, {"sig_recursive", 0x080491f1, {}, "/b/pelvarin"}},
        {"json", Format::json,
         "{\"threads\": [{\"tid\": 5, \"frames\": [{\"function\": \"junction\", \"pc\": 4096, \"offset\": 16, "
         "\"module\": \"/p\", \"which\": -1, \"countdown\": -2, \"kernel\": false}]}]}\n",
         0, {"junction", 4096, 16, "/p", -1, -2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Read r = read_text(c.format, c.text);
        ASSERT_EQ(r.snaps.size(), 1u);
        ASSERT_FALSE(r.snaps[0].threads.empty());
        const auto &frames = r.snaps[0].threads[0].frames;
        // Checked by assertion because the next line indexes with c.frame; a stack that came out
        // too short must end the test here, not be read past its end.
        ASSERT_GT(frames.size(), c.frame);
        const Frame &f = frames[c.frame];
        EXPECT_EQ(f.function, c.want.function);
        EXPECT_EQ(f.pc, c.want.pc);
        EXPECT_EQ(f.offset, c.want.offset);
        EXPECT_EQ(f.module, c.want.module);
        // local_value is unset both when the local was not shown and when it was shown without a
        // value. The two are told apart only by the comparison of unavailable further down.
        EXPECT_EQ(f.local_value("which"), c.want.which);
        EXPECT_EQ(f.local_value("countdown"), c.want.countdown);
        EXPECT_EQ(f.kernel, c.want.kernel);
        // True when the frame has a local of this name but no number for it, as with
        // "which=<optimized out>". For "which=..." or "(...)" the rows expect no such local at
        // all.
        auto without_value = [&](const char *name) { return f.local(name) && !f.local(name)->value; };
        // Builds the same spelling as the table uses: "which", "countdown", or "which countdown"
        // with the space put in only when both lack a value.
        const std::string unavailable = std::string(without_value("which") ? "which" : "") +
                                        (without_value("which") && without_value("countdown") ? " " : "") +
                                        (without_value("countdown") ? "countdown" : "");
        EXPECT_EQ(unavailable, c.want.unavailable);
    }
}

// Whether a listing holds the whole process and whether it names the process are separate answers.
// gdb's plain bt gives process 7 from the line about detaching and yet is not whole; the same
// stack under a "Thread 1" line, as thread apply all prints it, is whole even with a single
// thread.
TEST(Readers, WholeProcessWhereTheListingSaysSo)
{
    // A process of 0 means that the listing named none, as with eu-stack -1, whose text begins at
    // the TID line.
    const struct {
        const char *what;
        Format format;
        std::string text;
        bool whole;
        pid_t process;
    } cases[] = {
        {"eu-stack -p", Format::eu_stack, "PID 7 - process\nTID 7:\n#0  0x1 main\n", true, 7},
        {"eu-stack --core", Format::eu_stack, "PID 7 - core\nTID 7:\n#0  0x1 main\n", true, 7},
        {"eu-stack -1", Format::eu_stack, "TID 7:\n#0  0x1 main\n", false, 0},
        {"gdb thread apply all, one thread", Format::gdb,
         "Thread 1 (Thread 0x1 (LWP 7) \"pelvarin\"):\n#0  main ()\n[Inferior 1 (process 7) detached]\n", true, 7},
        {"gdb bt", Format::gdb, "#0  main ()\n[Inferior 1 (process 7) detached]\n", false, 7},
        {"lldb thread backtrace all", Format::lldb,
         "Process 7 stopped\n(lldb) thread backtrace all\n* thread #1, name = 'p'\n  * frame #0: 0x1 p`main\n", true,
         7},
        {"lldb bt", Format::lldb, "Process 7 stopped\n(lldb) bt\n* thread #1, name = 'p'\n  * frame #0: 0x1 p`main\n",
         false, 7},
        {"perf", Format::perf, "p 7/7 1.000001: 1 cpu-clock: \n\t 1 main+0x1 (/p)\n\n", false, 7},
        {"json with pid", Format::json,
         "{\"pid\": 7, \"threads\": [{\"tid\": 8, \"handle\": 18446744073709551615, \"frames\": []}]}\n", true, 7},
        {"json as before", Format::json, "{\"threads\": [{\"tid\": 8, \"frames\": []}], \"values\": {\"pid\": -1}}\n",
         false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Read r = read_text(c.format, c.text);
        ASSERT_EQ(r.snaps.size(), 1u);
        // whole[0] was noted while the snapshot was being handed over, not asked for after the end
        // of the input.
        EXPECT_EQ(r.whole[0], c.whole);
        EXPECT_EQ(r.snaps[0].process, c.process);
    }
    // Numbers at the ends of their ranges: the handle is 2^64 - 1 and must not come back as
    // negative or rounded, sig is the lowest 32-bit number. The "pid" within "values" is a
    // published value of its own; its -1 must not be taken for the listing's process id.
    Read r = read_text(Format::json,
                       "{\"pid\": 7, \"threads\": [{\"tid\": 8, \"handle\": 18446744073709551615, \"frames\": []}], "
                       "\"values\": {\"pid\": -1, \"sig\": -2147483648}}\n");
    EXPECT_EQ(r.snaps[0].threads[0].handle, UINT64_MAX);
    EXPECT_EQ(r.snaps[0].values.at("pid"), -1);
    EXPECT_EQ(r.snaps[0].values.at("sig"), INT32_MIN);
}

// A perf sample's thread is the first word of digits (or digits/digits)
// before the first word that ends with a colon, whatever the command's
// name holds and however long its words are; a number above INT32_MAX is
// no thread.
TEST(Readers, APerfHeaderNamesItsThreadByItsFirstWordOfDigits)
{
    // Commands of 7, 8, 9, 16 and 17 letters stand before the same thread 5, so the length of the
    // word before it must not matter. A word that is digits only in part is passed over whole:
    // "12x 7" gives 7, and "100/abc 7" gives 7 with no process. In "100/2147483648 7/8" the first
    // pair is dropped with its 100, because its thread is one above INT32_MAX, so the answer is
    // process 7, thread 8.
    const struct {
        std::string header;
        pid_t lwp, process;
    } cases[] = {
        {"pelvarin 29535   897.054056:    1001001 cpu-clock:ppp: ", 29535, 0},
        {"pelvarin 100/101 1.000001: 1 cpu-clock: ", 101, 100},
        {" 2082 ", 2082, 0},
        {"my prog 12 1.000001: 1 cpu-clock: ", 12, 0},
        {"a 5 1.000001:", 5, 0},
        {"abcdefg 5 1.000001:", 5, 0},
        {"abcdefgh 5 1.000001:", 5, 0},
        {"abcdefghi 5 1.000001:", 5, 0},
        {"abcdefghijklmnop 5 1.000001:", 5, 0},
        {"abcdefghijklmnopq 5 1.000001:", 5, 0},
        {"pelvarin 1.000001: 1 cpu-clock: 7", 0, 0},
        {"pelvarin 999999999 1.000001:", 999999999, 0},
        {"pelvarin 2147483647 1.000001:", 2147483647, 0},
        {"pelvarin 2147483648 7 1.000001:", 7, 0},
        {"pelvarin 99999999999 7 1.000001:", 7, 0},
        {"pelvarin 0000000000012 1.000001:", 12, 0},
        {"pelvarin 12x 7 1.000001:", 7, 0},
        {"pelvarin 100/abc 7 1.000001:", 7, 0},
        {"pelvarin 100/2147483648 7/8 1.000001:", 8, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        // One frame line and an empty line complete the sample; a header without a call chain
        // would be an error instead of a snapshot.
        Read r = read_text(Format::perf, c.header + "\n\t 1 main+0x1 (/p)\n\n");
        ASSERT_EQ(r.snaps.size(), 1u);
        EXPECT_EQ(r.snaps[0].threads[0].lwp, c.lwp);
        EXPECT_EQ(r.snaps[0].process, c.process);
    }
}

TEST(Readers, EachListingOfAGdbCoreOrSessionIsOneSnapshot)
{
    // The current frame gdb prints on opening a core is not a fourth thread.
    const std::string core = "Core was generated by `/usr/bin/pelvarin 1 2'.\n"
                             "#0  sig_recursive () at /src/main_thread.cpp:50\n"
                             "50\t        sig_rec = sig_rec - 1;\n"
                             "[Current thread is 1 (Thread 0xf7ece540 (LWP 100))]\n";
    // The listing has a thread line of its own here, so the frame printed on opening the core must
    // neither become a second thread nor a snapshot of its own.
    Read r = read_text(Format::gdb, core + "\nThread 1 (Thread 0xf7ece540 (LWP 100)):\n#0  sig_recursive ()\n"
                                           "#1  0x1 in wait_and_kill ()\n");
    ASSERT_EQ(r.snaps.size(), 1u);
    EXPECT_EQ(r.snaps[0].threads.size(), 1u);
    // Plain bt prints no thread line, so two stacks that both begin at #0 follow each other. The
    // second #0 has to start the stack afresh: 2 frames are expected, where appending would give
    // 3.
    r = read_text(Format::gdb, core + "#0  sig_recursive ()\n#1  0x1 in wait_and_kill ()\n");
    ASSERT_EQ(r.snaps.size(), 1u);
    EXPECT_EQ(r.snaps[0].threads.size(), 1u);
    EXPECT_EQ(r.snaps[0].threads[0].frames.size(), 2u);
}

// A row names the line the error must point to, counted from 1, and a part of its message. Most
// rows damage a single line of an otherwise readable listing, so the line shows that the reader
// noticed the damage where it stands.
TEST(Readers, WhatCannotBeReadIsAnErrorOnItsLine)
{
    const std::string gdb_head = "Thread 1 (Thread 0x1 (LWP 100) \"pelvarin\"):\n";
    const std::string eu_head = "PID 100 - process\nTID 100:\n";
    // Only the header of a sample. A sample whose end never comes is reported on this header's
    // line, 1, but one cut within a frame line on that frame's line, 2.
    const std::string sample = "pelvarin 100 1.000001: 1 cpu-clock: \n";
    const struct {
        const char *what;
        Format format;
        std::string text;
        size_t line;
        const char *message;
    } cases[] = {
        {"gdb frame without parentheses", Format::gdb, gdb_head + "#0  main ()\n#1  0x12 in junction\n", 3,
         "not in any form of gdb's"},
        {"gdb frame without in", Format::gdb, gdb_head + "#0  0x12 junction ()\n", 2, "not in any form of gdb's"},
        {"gdb marker other than [PAC]", Format::gdb, gdb_head + "#0  0x12 [XYZ] in junction ()\n", 2,
         "not in any form of gdb's"},
        {"gdb frame without a name", Format::gdb, gdb_head + "#0 \n", 2, "not in any form of gdb's"},
        {"gdb frame-info source-line", Format::gdb, gdb_head + "0x0804951c\t96\t    bak_recursive();\n", 2,
         "not in any form of gdb's"},
        {"gdb gap", Format::gdb, gdb_head + "#0  main ()\n#2  0x1 in a ()\n", 3, "the line of frame #1 is missing"},
        {"gdb first frames gone", Format::gdb, gdb_head + "#3  0x1 in a ()\n", 2, "not at #0"},
        {"gdb cut mid-line", Format::gdb, gdb_head + "#0  main ()\n#1  0x1 in jun", 3, "cut short?"},
        {"lldb frame without pc", Format::lldb, "(lldb) bt\n* thread #1\n  * frame #0: pelvarin`main\n", 3,
         "not in any form of lldb's"},
        {"lldb frame without module", Format::lldb, "(lldb) bt\n* thread #1\n  * frame #0: 0x1 main\n", 3,
         "not in any form of lldb's"},
        {"lldb cut", Format::lldb, "(lldb) bt\n* thread #1\n  * frame #0: 0x1 p`main\n    frame #1: 0x2 p`ma", 4,
         "cut short?"},
        {"eu-stack frame without pc", Format::eu_stack, eu_head + "#0  main\n", 3, "not in any form of eu-stack's"},
        {"eu-stack bad pc", Format::eu_stack, eu_head + "#0  0xzz main\n", 3, "not in any form of eu-stack's"},
        {"eu-stack gap", Format::eu_stack, eu_head + "#0  0x1 a\n#1  0x2 b\n#3  0x3 c\n", 5, "the line of frame #2 is missing"},
        {"eu-stack cut", Format::eu_stack, eu_head + "#0  0x1 a\n#1  0x2 b", 4, "cut short?"},
        {"perf frame line not perf's", Format::perf, sample + "\tzz main+0x1 (/p)\n\n", 2,
         "not in any form of perf script's"},
        {"perf frame line without a sample", Format::perf, "\t 1 main+0x1 (/p)\n\n", 1, "outside any sample"},
        {"perf sample without an end", Format::perf, sample + "\t 1 main+0x1 (/p)\n", 1, "cut short?"},
        {"perf sample cut mid-line", Format::perf, sample + "\t 1 main+0x1 (/p", 2, "cut short?"},
        {"perf without call chains", Format::perf, sample + sample, 1, "without a call chain"},
        {"perf header's stack copy not a number", Format::perf, "# event : name = c, sample_stack_user = 8k\n" + sample,
         1, "an event's sample_stack_user is not a number of bytes"},
        {"perf header's events copying unlike sizes", Format::perf,
         "# event : name = a, sample_stack_user = 8192\n# event : name = b, sample_stack_user = 4096\n", 2,
         "the events copied stacks of 8192 and 4096 bytes"},
        {"perf script -G", Format::perf,
         "  pelvarin 100 1.000001: 1 cpu-clock:  15ab advance_two+0x22 (/p)\n"
         "  pelvarin 100 1.000002: 1 cpu-clock:  15ab advance_two+0x22 (/p)\n",
         1, "without a call chain"},
        {"json negative tid", Format::json, "{\"threads\": [{\"tid\": -1, \"frames\": []}]}\n", 1, "a tid out of range"},
        {"json pid 0", Format::json, "{\"pid\": 0, \"threads\": []}\n", 1, "a process id out of range"},
        {"json negative handle", Format::json, "{\"threads\": [{\"handle\": -1}]}\n", 1, "a negative handle"},
        {"json negative pc", Format::json, "{\"threads\": [{\"frames\": [{\"pc\": -4}]}]}\n", 1,
         "a negative address"},
        // A key written twice: which value the tool meant is not known.
        {"json key twice in values", Format::json,
         "{\"threads\": [], \"values\": {\"bak_recursive_count\": 99, \"bak_recursive_count\": 1}}\n", 1,
         "the name \"bak_recursive_count\" written twice in \"values\""},
        {"json key twice at the top", Format::json, "{\"pid\": 7, \"threads\": [], \"pid\": 8}\n", 1,
         "the key \"pid\" written twice in the top level"},
        {"json threads twice", Format::json, "{\"threads\": [], \"threads\": []}\n", 1,
         "the key \"threads\" written twice"},
        {"json key twice in a thread", Format::json, "{\"threads\": [{\"tid\": 5, \"tid\": 6}]}\n", 1,
         "the key \"tid\" written twice in a thread"},
        {"json key twice in a frame", Format::json,
         "{\"threads\": [{\"frames\": [{\"function\": \"foo\", \"pc\": 1, \"function\": \"main\"}]}]}\n", 1,
         "the key \"function\" written twice in a frame"},
        {"json values without bound", Format::json, "{\"threads\": [], \"values\": {" + many_values(65) + "}}\n", 1,
         "more than 64 names in \"values\""},
        // A local in a form no debugger prints a whole number in.
        {"gdb fraction", Format::gdb,
         gdb_head + "#0  0x1 in outer_one () at w.cpp:48\n        countdown = 12345.5\n", 3,
         "the local countdown shown as \"12345.5\""},
        {"gdb exponent", Format::gdb, gdb_head + "#0  0x1 in junction (which=1e3) at w.cpp:73\n", 2,
         "the local which shown as \"1e3\", in none of the forms"},
        {"gdb string", Format::gdb, gdb_head + "#0  0x1 in junction (which=\"0\") at w.cpp:73\n", 2,
         "the local which shown as"},
        {"gdb character that is not the number", Format::gdb,
         gdb_head + "#0  0x1 in junction (which=0 'A') at w.cpp:73\n", 2, "the local which shown as \"0 'A'\""},
        {"gdb bad octal", Format::gdb, gdb_head + "#0  0x1 in outer_one ()\n        countdown = 09\n", 3,
         "the local countdown shown as \"09\""},
        {"gdb hexadecimal without digits", Format::gdb, gdb_head + "#0  0x1 in junction (which=0x) at w.cpp:73\n", 2,
         "the local which shown as"},
        {"gdb entry value in a fraction", Format::gdb,
         gdb_head + "#0  0x1 in junction (which=which@entry=0.5) at w.cpp:73\n", 2, "the local which shown as"},
        {"lldb fraction", Format::lldb, "(lldb) bt\n* thread #1\n  * frame #0: 0x1 p`junction(which=1.0) at w.cpp:1\n",
         3, "the local which shown as \"1.0\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            read_text(c.format, c.text);
            // Reached only when read_text did not throw. An exception of another type than
            // InputError is not caught below, and gtest reports it as a failure of the test.
            ADD_FAILURE() << "read";
        } catch (const InputError &e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
            // Only a part of the message is compared, so its wording around that part may change
            // without touching the table.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(Readers, AStackDeeperThanAnyOfTheProgramIsCountedNotKept)
{
    // Five million lines of the perf row, 51 bytes each, make about 255 MB, which is why this goes
    // through read_stream. The lldb and eu-stack rows take a fifth of that, one million frames.
    const size_t deep = 5000000;
    const struct {
        const char *what;
        Format format;
        std::string head;
        std::function<std::string(size_t)> line;
        size_t count;
        std::string tail;
    } cases[] = {
        {"perf", Format::perf, "pelvarin 101 1.000001: 1 cpu-clock: \n",
         [](size_t) { return std::string("\t            15ab bak_recursive+0x22 (/p/pelvarin)\n"); }, deep, "\n"},
        {"gdb", Format::gdb, "Thread 2 (Thread 0x1 (LWP 101) \"pelvarin\"):\n",
         [](size_t i) { return "#" + std::to_string(i) + "  0x080494f5 in bak_recursive () at w.cpp:96\n"; }, deep,
         "[Inferior 1 (process 100) detached]\n"},
        {"lldb", Format::lldb, "(lldb) bt\n* thread #2\n",
         [](size_t i) { return "    frame #" + std::to_string(i) + ": 0x080494f5 pelvarin`bak_recursive\n"; },
         deep / 5, ""},
        {"eu-stack", Format::eu_stack, "PID 100 - process\nTID 101:\n",
         [](size_t i) { return "#" + std::to_string(i) + " 0x080494f5 bak_recursive\n"; }, deep / 5, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Frames are numbered from 0 without a gap by the line functions, except for perf, which
        // prints no numbers; a gap would be an error instead of a deep stack.
        Read r = read_stream(c.format, c.head, c.line, c.count, c.tail);
        ASSERT_EQ(r.snaps.size(), 1u);
        ASSERT_EQ(r.snaps[0].threads.size(), 1u);
        // The two checks together show that no frame is lost: what is kept plus what is only
        // counted must be the number of lines written. The limit must stay below each count used
        // here, or the subtraction on the next line would wrap around.
        EXPECT_EQ(r.snaps[0].threads[0].frames.size(), max_kept_frames);
        EXPECT_EQ(r.snaps[0].threads[0].frames_not_kept, c.count - max_kept_frames);
    }
    // JSON is one document rather than a line for each frame, so it is built whole and read
    // through read_text, with 20000 frames.
    std::string json = "{\"threads\": [{\"tid\": 101, \"frames\": [";
    for (size_t i = 0; i < 20000; ++i) {
        json += std::string(i ? "," : "") + "{\"function\": \"bak_recursive\"}";
    }
    Read r = read_text(Format::json, json + "]}]}\n");
    EXPECT_EQ(r.snaps[0].threads[0].frames.size(), max_kept_frames);
    EXPECT_EQ(r.snaps[0].threads[0].frames_not_kept, 20000 - max_kept_frames);
}

TEST(Readers, ASnapshotWithMoreThreadsThanTheProgramIsCountedNotKept)
{
    // Each thread one frame line; a listing of every thread numbers them
    // down from the highest, as gdb does, then starts again.
    const size_t many = 200000;
    // The thread functions are called with i from 0 to 399999 and use i % many, so the second half
    // repeats the first. For gdb i = 0 gives "Thread 200000" with LWP 1000, i = 199999 gives
    // "Thread 1" with LWP 200999, and i = 200000 gives "Thread 200000" again, which has to open
    // the second snapshot.
    const struct {
        const char *what;
        Format format;
        std::string head;
        std::function<std::string(size_t)> thread;
    } cases[] = {
        {"gdb", Format::gdb, "",
         [](size_t i) {
             return "Thread " + std::to_string(many - i % many) + " (Thread 0x1 (LWP " + std::to_string(1000 + i % many) +
                    ") \"pelvarin\"):\n#0  0x080494f5 in bak_recursive () at w.cpp:96\n";
         }},
        {"lldb", Format::lldb, "(lldb) thread backtrace all\n",
         [](size_t i) {
             return "* thread #" + std::to_string(1 + i % many) + ", tid = " + std::to_string(1000 + i % many) +
                    "\n    frame #0: 0x080494f5 pelvarin`bak_recursive\n";
         }},
        {"eu-stack", Format::eu_stack, "",
         [](size_t i) {
             // For eu-stack the process line marks the start of a listing; it is written at i = 0
             // and again at i = 200000.
             return std::string(i % many == 0 ? "PID 1000 - process\n" : "") + "TID " + std::to_string(1000 + i % many) +
                    ":\n#0  0x080494f5 bak_recursive\n";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Two listings of every thread, one after the other.
        Read r = read_stream(c.format, c.head, c.thread, 2 * many, "");
        // One snapshot here would mean that the second listing was joined to the first, more than
        // two that a listing was broken up once its threads were no longer kept.
        ASSERT_EQ(r.snaps.size(), 2u);
        for (const auto &snap : r.snaps) {
            EXPECT_EQ(snap.threads.size(), max_kept_threads);
            EXPECT_EQ(snap.threads_not_kept, many - max_kept_threads);
        }
        // LWP 1000 belongs to the first thread of a listing, so the second snapshot must have
        // begun with that thread and not some way into the listing.
        EXPECT_EQ(r.snaps[1].threads[0].lwp, 1000);
    }
    std::string json = "{\"threads\": [";
    for (size_t i = 0; i < 30000; ++i) {
        // The comma goes before every thread but the first. Each thread has one frame without any
        // key, which the reader has to accept.
        json += std::string(i ? "," : "") + "{\"tid\": " + std::to_string(i + 1) + ", \"frames\": [{}]}";
    }
    Read r = read_text(Format::json, json + "]}\n");
    EXPECT_EQ(r.snaps[0].threads.size(), max_kept_threads);
    EXPECT_EQ(r.snaps[0].threads_not_kept, 30000 - max_kept_threads);
}

TEST(Readers, ANameLongerThanAnyOfTheProgramIsKeptCut)
{
    const std::string name(100000, 'n');
    // The same long name stands both as function and as module in each format. The line must stay
    // readable although it is over 200000 bytes long: only what is kept is cut, the input is not
    // refused.
    for (auto [format, text] :
         {std::pair{Format::gdb, "#0  0x1 in " + name + " () from /" + name + "\n"},
          std::pair{Format::eu_stack, "TID 1:\n#0  0x1 " + name + " - /" + name + "\n"},
          std::pair{Format::lldb, "(lldb) bt\n* thread #1\n  * frame #0: 0x1 " + name + "`" + name + " + 4\n"},
          std::pair{Format::perf, "1 \n\t 1 " + name + "+0x1 (/" + name + ")\n\n"},
          std::pair{Format::json,
                    "{\"threads\": [{\"frames\": [{\"function\": \"" + name + "\", \"module\": \"/" + name + "\"}]}]}\n"}}) {
        SCOPED_TRACE(format_name(format));
        Read r = read_text(format, text);
        // The at() calls throw when a reader gave no snapshot, thread or frame, so that shows as a
        // failure here instead of a read past the end.
        const Frame &f = r.snaps.at(0).threads.at(0).frames.at(0);
        // The limit includes the three dots that mark the cut, so a cut name is exactly
        // max_kept_name long and not three more.
        EXPECT_EQ(f.function.size(), readers::max_kept_name);
        EXPECT_EQ(f.function.substr(f.function.size() - 3), "...");
        EXPECT_EQ(f.module.size(), readers::max_kept_name);
    }
}

// The lines a perf sample's reader takes at once: every complete line from
// the one after the header on while it begins with a space or a tab, up to
// the limit, exactly as the lines are told apart one by one (the lines cross
// the pieces a wide scan looks at, at every place, in each scan).
TEST(Readers, TheIndentedLinesTakenAtOnceAreThoseReadOneByOne)
{
    // Makes n indented lines, every third one indented by two spaces and the others by a tab,
    // followed by i * step % 41 letters. As 41 is prime, 41 lines in a row have every length from
    // 0 to 40 in mixed order: with step 7 they begin 0, 7, 14, 21, 28, 35, 1.
    auto lines = [](size_t n, size_t step) {
        std::string text;
        for (size_t i = 0; i < n; ++i) {
            text += (i % 3 ? "\t" : "  ") + std::string(i * step % 41, 'a') + "\n";
        }
        return text;
    };
    // Lines of two bytes put a newline on every second byte, the most lines that can fall into one
    // piece of a scan when each must be indented.
    std::string tabs;
    for (int i = 0; i < 150; ++i) {
        tabs += "\t\n";
    }
    // limit is a number of bytes from the start of the indented lines, handed to
    // take_indented_lines as it is.
    struct Case {
        const char *what;
        std::string body;  // after the header line "h\n"
        size_t limit;
    };
    const std::vector<Case> cases = {
        {"a sample, then the empty line", "\tA\n\tB\n\nh\n", 1000},
        {"a sample, then the next header", "\tA\n  s\n\tB\nnext\n\tC\n\n", 1000},
        {"lines of every length", lines(200, 7) + "\n", 100000},
        {"lines of a tab alone", tabs + lines(50, 1) + "h\n", 100000},
        {"cut at the limit", lines(200, 7) + "\n", 333},
        {"the last line without its newline", lines(40, 3) + "\tend", 100000},
        {"no indented line", "h\n\tA\n\n", 1000},
        {"an empty line, then an indented one", lines(30, 5) + "\n\tX\n\n", 100000},
    };
    // The plain version the wide scans are measured against; it returns the bytes and the lines
    // taken. The limit is asked only where a line starts, so a line begun below it is taken whole
    // and the bytes may pass it. For "\tA\n  s\n\tB\nnext..." it goes 3, 7, 10 and stops at the n:
    // 10 bytes, 3 lines.
    auto expected = [](const std::string &body, size_t limit) {
        size_t at = 0, n = 0;
        while (at < body.size() && at < limit && (body[at] == ' ' || body[at] == '\t')) {
            const size_t nl = body.find('\n', at);
            // A last line without its newline is not taken, however it begins; the reader must
            // still get it through next().
            if (nl == std::string::npos) {
                break;
            }
            at = nl + 1;
            ++n;
        }
        return std::pair{at, n};
    };
    for (size_t width : {64, 32, 1}) {  // each scan the processor has
        // The width is a setting of the class, not of one source, so it holds for each LineSource
        // made from here on.
        LineSource::use_scan_width(width);
        for (const auto &c : cases) {
            // at holds two choices in one number: at % 4 picks the padding of the header, at / 4 -
            // 1 runs from -1 to 63. With -1 no line is put in front; otherwise the added line is
            // shift + 2 bytes long, from 2 to 65, which moves the case's lines through every place
            // of a 64-byte piece.
            for (size_t at = 0; at < 4 * 65; ++at) {  // where the pieces start
                const size_t pad = std::vector<size_t>{0, 1, 5, 15}[at % 4];
                const int shift = static_cast<int>(at / 4) - 1;
                SCOPED_TRACE(std::string(c.what) + ", header of " + std::to_string(pad + 1) + " bytes, first line of " +
                             std::to_string(shift) + ", scanned " + std::to_string(width) + " bytes at a time");
                // The pieces start at the first indented line: one of
                // shift bytes before the case's moves its lines across them.
                const std::string body =
                    ((c.body[0] == '\t' || c.body[0] == ' ') && shift >= 0 ? "\t" + std::string(static_cast<size_t>(shift), 'a') + "\n"
                                                      : std::string()) +
                    c.body;
                // pad lengthens the header, so the indented lines also start at different places
                // in the source's buffer: 2, 3, 7 or 17 bytes into the text. A body that does not
                // begin with an indented line gets none in front, since that would change what the
                // case is about.
                const std::string text = std::string(pad, 'h') + "h\n" + body;
                int fd = memfd_create("input", MFD_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
                ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
                LineSource source(fd);
                std::string_view line;
                // The header has to be consumed first, because take_indented_lines goes on from
                // the line after the one last given.
                ASSERT_TRUE(source.next(line));
                // Computed on body alone, without the header, so the bytes can be compared
                // directly with what take_indented_lines returns.
                const auto [bytes, taken] = expected(body, c.limit);
                EXPECT_EQ(source.take_indented_lines(c.limit), bytes);
                EXPECT_EQ(source.number(), 1 + taken);
                // The line after them is the next one given.
                const size_t nl = body.find('\n', bytes);
                // What next() must give now: the text from the first byte not taken up to its
                // newline, or to the end of the input when there is none, as with "\tend".
                const std::string rest = body.substr(bytes, nl == std::string::npos ? std::string::npos : nl - bytes);
                // next() must report the end of the input exactly when the lines taken were all
                // there was.
                ASSERT_EQ(source.next(line), bytes < body.size());
                if (bytes < body.size()) {
                    EXPECT_EQ(line, rest);
                }
                close(fd);
            }
        }
    }
    // The width outlives this test, so it is put back for the tests that run after it in the same
    // process.
    LineSource::use_scan_width(64);
}

// However its lines end (LF, CRLF, or several CRs before the LF, as a
// capture passed through two terminals has them), a perf recording reads
// as the same frames on every path: the wide scans and the line by line
// loop, a sample kept in place or copied line by line where a read cuts
// it, a repeat the memo counts, and a sample too long to remember.
TEST(Readers, PerfFramesAreTheSameHoweverTheLinesEnd)
{
    // The first frame line long, so that reads end inside it: the sample's
    // reader then gets it alone and takes the lines after it at once.
    const std::string frames[] = {
        "\t" + std::string(2000, ' ') + "15ab advance_two+0x22 (/p/pelvarin)", "\t            1623 release_two+0x1f (/p/pelvarin)",
        "\t           87dcc [unknown] (/usr/lib/libc.so.6)", "\tffffffff8b0000b0 entry_SYSCALL_64+0x1b ([kernel.kallsyms])",
        "\t            16f0 bak_two+0x10 (/p/pelvarin)"};
    // Each line's end by its number in the recording and in its sample
    // (0 the header, 1 the first frame line).
    using Ends = std::function<std::string(size_t, size_t)>;
    // Writes samples of depth frames, with the ends chosen by end. n runs on through the whole
    // recording, while the second argument starts at 0 in each sample and reaches depth + 1 at the
    // empty line, so a sample has depth + 2 lines. With depth 6 the five frames come round to the
    // long first one again, so each sample has two lines of over 2000 bytes and 400 samples make
    // over 1.6 MB.
    auto recording = [&](const Ends &end, size_t samples, size_t depth) {
        std::string text;
        size_t n = 0;
        for (size_t s = 0; s < samples; ++s) {
            text += "pelvarin 100/101 1000.000001:    1001001 cpu-clock:ppp: " + end(n++, 0);
            for (size_t i = 0; i < depth; ++i) {
                text += frames[i % std::size(frames)] + end(n++, i + 1);
            }
            text += end(n++, depth + 1);
        }
        return text;
    };
    // Only samples that were handed over are in snaps; those the memo recognised appear just as a
    // number in repeats.
    struct Count {
        std::vector<Snapshot> snaps;
        size_t checked = 0, repeats = 0;
    };
    auto read = [](const std::string &text) {
        Count c;
        read_passing(text, c.checked, c.repeats, [&](const Snapshot &s) { c.snaps.push_back(s); });
        return c;
    };
    // The ends taken in turn follow n, the line's number in the recording. A sample of depth 6 has
    // 8 lines, and 8 % 3 is 2, so the next sample starts with another end: the first header ends
    // in LF, the second in CR CR LF, the third in CRLF, the fourth in LF again. The same frames
    // thus come in three different spellings of their bytes.
    const std::vector<std::pair<const char *, Ends>> ends = {
        {"CRLF", [](size_t, size_t) { return "\r\n"; }},
        {"CR CR LF", [](size_t, size_t) { return "\r\r\n"; }},
        {"three CRs", [](size_t, size_t) { return "\r\r\r\n"; }},
        {"LF, CRLF and CR CR LF in turn",
         [](size_t n, size_t) { return std::vector<std::string>{"\n", "\r\n", "\r\r\n"}[n % 3]; }},
        {"the first frame line's CR CR LF, then LF", [](size_t, size_t i) { return i == 1 ? "\r\r\n" : "\n"; }},
    };
    // Samples of 6 frames, past several reads, and of 2000, past what is remembered.
    for (const auto &[samples, depth] : {std::pair<size_t, size_t>{400, 6}, {3, 2000}}) {
        // The same recording with plain LF ends is the measure for all others. Every sample holds
        // the same frames, so its first snapshot is enough to compare with.
        const Count want = read(recording([](size_t, size_t) { return "\n"; }, samples, depth));
        ASSERT_FALSE(want.snaps.empty());
        const auto &want_frames = want.snaps[0].threads[0].frames;
        // Guards the measure itself: were the LF recording read wrongly, the comparisons below
        // would only show that all are wrong alike.
        ASSERT_EQ(want_frames.size(), std::min(depth, max_kept_frames));
        for (size_t width : {64, 32, 1}) {
            LineSource::use_scan_width(width);
            for (const auto &[what, end] : ends) {
                SCOPED_TRACE(std::string(what) + ", samples of " + std::to_string(depth) + " frames, scanned " +
                             std::to_string(width) + " bytes at a time");
                const Count got = read(recording(end, samples, depth));
                // How many samples are handed over and how many are counted as repeats may differ
                // with the ends and the reads; together they must account for each sample once.
                EXPECT_EQ(got.snaps.size() + got.repeats, samples);
                for (const auto &s : got.snaps) {
                    ASSERT_EQ(s.threads.size(), 1u);
                    EXPECT_EQ(s.threads[0].lwp, 101);
                    const auto &f = s.threads[0].frames;
                    ASSERT_EQ(f.size(), want_frames.size()) << "line " << s.line;
                    // A sample of 2000 frames may be deeper than what is kept, and the rest must
                    // then be counted; for one kept whole this is 0.
                    EXPECT_EQ(s.threads[0].frames_not_kept, depth - f.size());
                    // These are assertions, so the first frame that differs ends the test with its
                    // line and frame number. file_offset is compared too, which the table of
                    // EachFormFillsWhatItShows does not look at.
                    for (size_t i = 0; i < f.size(); ++i) {
                        ASSERT_EQ(f[i].function, want_frames[i].function) << "line " << s.line << ", frame " << i;
                        ASSERT_EQ(f[i].module, want_frames[i].module) << "line " << s.line << ", frame " << i;
                        ASSERT_EQ(f[i].offset, want_frames[i].offset) << "line " << s.line << ", frame " << i;
                        ASSERT_EQ(f[i].file_offset, want_frames[i].file_offset) << "line " << s.line << ", frame " << i;
                        ASSERT_EQ(f[i].pc, want_frames[i].pc) << "line " << s.line << ", frame " << i;
                    }
                }
            }
        }
    }
    // Back to the width the other tests expect, as at the end of the test before.
    LineSource::use_scan_width(64);
}

// The memo counts a repeat only where the sample is a remembered one
// exactly: one that begins as a remembered sample and goes on (a frame, a
// source line, a frame after --header's '|' line, more on its last line), or stands under another
// thread, is read; and the lines passed over for a repeat are counted, so
// that a later line is named by its number.
TEST(Readers, OnlyAnExactRepeatIsCounted)
{
    // Both headers name process 100 but different threads, 101 and 102. The frames under them can
    // thus be the same to the byte while the samples are not.
    const std::string head = "pelvarin 100/101 1000.000001:    1001001 cpu-clock:ppp: \n";
    const std::string other_head = "pelvarin 100/102 1000.000002:    1001001 cpu-clock:ppp: \n";
    const std::string frames = "\t            15ab advance_two+0x22 (/p/pelvarin)\n"
                               "\t            1623 release_two+0x1f (/p/pelvarin)\n";
    // Four lines: the header, two frames and the empty line that ends the sample. The line numbers
    // expected at the end of this test are counted from that.
    const std::string sample = head + frames + "\n";
    struct Case {
        const char *what;
        std::string text;
        size_t checked, repeats;
    };
    // checked counts samples handed over, repeats those recognised. In the row with one more frame
    // the first and the longer sample are checked and the last repeats the first: 2 and 1. With
    // the next header at once the middle sample has no empty line and is still a repeat, since its
    // frames are complete: 1 and 2. The CRLF row reads as the same frames but differs in its
    // bytes, so it is checked again.
    const std::vector<Case> cases = {
        {"the same sample three times", sample + sample + sample, 1, 2},
        {"the same, and then one more frame", sample + head + frames + "\t    15ac foo+0x1 (/p/pelvarin)\n\n" + sample,
         2, 1},
        {"the same, and then a source line", sample + head + frames + "  /src/workers.cpp:114\n\n", 2, 0},
        {"the same, and then a frame after a '|' line",
         sample + head + frames + "|\n\t    15ac foo+0x1 (/p/pelvarin)\n\n", 2, 0},
        {"the same, and then more on its last line", sample + head + frames.substr(0, frames.size() - 1) + " x\n\n", 2,
         0},
        {"the same under another thread", sample + other_head + frames + "\n", 2, 0},
        {"the same, the next header at once", sample + head + frames + sample, 1, 2},
        {"the same with CRLF", sample + head + "\t            15ab advance_two+0x22 (/p/pelvarin)\r\n"
                                        "\t            1623 release_two+0x1f (/p/pelvarin)\r\n\n", 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size_t checked = 0, repeats = 0;
        read_passing(c.text, checked, repeats);
        EXPECT_EQ(checked, c.checked);
        EXPECT_EQ(repeats, c.repeats);
    }
    // After two repeats (four lines each, or three where the next header
    // follows at once), the frame line that cannot be read is named by its
    // number.
    const struct {
        const char *what;
        std::string text;
        size_t line;
    } numbered[] = {
        {"each sample ended by its empty line", sample + sample + sample, 3 * 4 + 2},
        {"the next header at once", sample + head + frames + head + frames, 4 + 2 * 3 + 2},
    };
    for (const auto &n : numbered) {
        SCOPED_TRACE(n.what);
        size_t checked = 0, repeats = 0;
        try {
            // The unreadable line comes under the remembered header, so the memo must not take the
            // sample for a repeat on the strength of its beginning.
            read_passing(n.text + head + "\tzz main+0x1 (/p)\n\n", checked, repeats);
            ADD_FAILURE() << "read";
        } catch (const InputError &e) {
            EXPECT_EQ(e.line(), n.line);
        }
        // The repeats were counted before the error, and the count survives it because
        // read_passing counts in this variable.
        EXPECT_EQ(repeats, 2u);
    }
}

// eu-stack shows where a frame's module is loaded: -b after each frame,
// -l in the module map before the stacks (a pc within a module there).
// perf script --header's event line says how much of each stack the
// recording copied (--call-graph dwarf,N), as perf 6.1 prints it.
TEST(Readers, PerfHeaderShowsTheStackCopysSize)
{
    const std::string sample = "pelvarin 100 1.000001: 1 cpu-clock: \n\t 1 main+0x1 (/p)\n\n";
    // An event line as perf prints it, without the field for the stack copy's size; the rows
    // append that field or leave it away.
    const std::string event = "# event : name = cpu-clock:u, , id = { 1, 2 }, type = 1, size = 128, sample_type = "
                              "IP|TID|TIME|CALLCHAIN|PERIOD|REGS_USER|STACK_USER, read_format = ID|LOST, disabled = 1";
    // The second row has no cmdline line and must still give 65528, so the size has to be taken
    // from the event's sample_stack_user. Without that field, as with -g, or without any header
    // the size is unset, not 0.
    const struct {
        const char *what;
        std::string text;
        std::optional<uint64_t> copy;
    } cases[] = {
        {"--call-graph dwarf,4096",
         "# ========\n# cmdline : /usr/bin/perf record --call-graph dwarf,4096 -p 1\n" + event +
             ", sample_regs_user = 0xff0fff, sample_stack_user = 4096\n# ========\n#\n" + sample,
         4096},
        {"the size last on the line", event + ", sample_stack_user = 65528\n" + sample, 65528},
        {"-g: no copy", "# cmdline : /usr/bin/perf record -g -p 1\n" + event + "\n" + sample, std::nullopt},
        {"no header", sample, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Read r = read_text(Format::perf, c.text);
        // The lines that begin with # must not add a snapshot of their own or spoil the sample
        // after them.
        EXPECT_EQ(r.snaps.size(), 1u);
        EXPECT_EQ(r.copy, c.copy);
    }
}

// Both ways of learning a module's start are tried with the same frame. The pc 0x55afcef1426d less
// the start 0x55afcef13000 is 0x126d, the very offset that -b prints after the start.
TEST(Readers, EuStackShowsTheModulesStart)
{
    // The first line of the map begins like the line before the stacks, "PID 100 - process", but
    // must not open a snapshot: the rows with a map still expect only one.
    const std::string map = "PID 100 - process module memory map\n"
                            "0x000055afcef13000-0x000055afcef18000 pelvarin\n"
                            "  [da9c5bf4ace44cdfb788be6b2955386cede6f93a]\n"
                            "  /b/pelvarin\n";
    const std::string stack = "PID 100 - process\nTID 100:\n#0  0x000055afcef1426d sig_recursive\n";
    const std::string id = "    [da9c5bf4ace44cdfb788be6b2955386cede6f93a]";
    // An offset is expected only where the tool printed a readable one. -l gives the start through
    // the range the pc lies in, and module_offset stays unset although it could be worked out. The
    // pc outside, 0x55afcef1926d, lies 0x126d past the range's end. An offset such as 0xg is
    // dropped without an error and the start before it is still kept.
    const struct {
        const char *what;
        std::string text;
        std::optional<uint64_t> start, offset;
    } cases[] = {
        {"-b", stack + id + "@0x55afcef13000+0x126d\n", 0x55afcef13000, 0x126d},
        {"-b without an offset", stack + id + "@0x55afcef13000\n", 0x55afcef13000, std::nullopt},
        {"-b, an offset that is no number", stack + id + "@0x55afcef13000+0xg\n", 0x55afcef13000, std::nullopt},
        {"-l", map + stack, 0x55afcef13000, std::nullopt},
        {"-l, the pc outside every module", map + "PID 100 - process\nTID 100:\n#0  0x000055afcef1926d sig_recursive\n",
         std::nullopt, std::nullopt},
        {"neither", stack, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Read r = read_text(Format::eu_stack, c.text);
        ASSERT_EQ(r.snaps.size(), 1u);
        ASSERT_EQ(r.snaps[0].threads.size(), 1u);
        ASSERT_EQ(r.snaps[0].threads[0].frames.size(), 1u);
        // start and offset are optionals, so "not shown" is compared as unset and cannot be
        // mistaken for an address of 0.
        EXPECT_EQ(r.snaps[0].threads[0].frames[0].module_start, c.start);
        EXPECT_EQ(r.snaps[0].threads[0].frames[0].module_offset, c.offset);
    }
}

TEST(Readers, TheRepeatHashCoversEveryByte)
{
    // Samples that differ in one byte anywhere hash apart: the memo of
    // samples that matched compares them whole.
    const std::string sample = "\t" + std::string(700, ' ') + "15ab bak_recursive+0x22 (/p/pelvarin)\n";
    std::set<size_t> hashes;
    for (size_t at = 0; at < sample.size(); ++at) {
        std::string changed = sample;
        // Flips the lowest bit of one byte, the smallest change a text can have, and does so on a
        // fresh copy, so each text differs from the sample in that byte alone.
        changed[at] ^= 1;
        hashes.insert(TextHash()(changed));
    }
    hashes.insert(TextHash()(sample));
    // A set keeps equal values once, so any two texts with the same hash would make it smaller.
    // The sample has 739 bytes (a tab, 700 spaces and 38 more), so 739 changed texts and the
    // sample itself must give 740 hashes. Each hash is made by a new TextHash, so it must not
    // depend on the object.
    EXPECT_EQ(hashes.size(), sample.size() + 1);
}

#if defined(__i386__) || defined(__x86_64__)
// The memo's comparisons, each the processor has, tell texts of every
// length apart by one byte anywhere, as memcmp does.
TEST(Readers, TheComparisonsFindEveryByteThatDiffers)
{
    // Running AVX2 instructions on a processor without them ends the process, so each call of
    // same_bytes_avx2 below stands behind this flag, which && and || test first.
    const bool avx2 = __builtin_cpu_supports("avx2");
    std::string a(200, 'x');
    for (size_t i = 0; i < a.size(); ++i) {
        // The letters repeat after 23 bytes, which shares no divisor with 16 or 32. A comparison
        // that set a block of one text against the wrong block of the other would therefore find
        // them different and fail the equal case.
        a[i] = static_cast<char>('a' + i % 23);
    }
    // Every length from 0 to 200, so whole blocks are met with every possible remainder. Two texts
    // of length 0 must count as equal.
    for (size_t n = 0; n <= a.size(); ++n) {
        std::string b = a;
        EXPECT_TRUE(same_bytes_sse2(a.data(), b.data(), n)) << n;
        EXPECT_TRUE(!avx2 || same_bytes_avx2(a.data(), b.data(), n)) << n;
        // Only bytes below n are changed, and each is changed back before the next, so exactly one
        // byte differs at a time. This covers the first and last byte of every block and of the
        // remainder.
        for (size_t at = 0; at < n; ++at) {
            b[at] ^= 1;
            EXPECT_FALSE(same_bytes_sse2(a.data(), b.data(), n)) << n << ", byte " << at;
            EXPECT_FALSE(avx2 && same_bytes_avx2(a.data(), b.data(), n)) << n << ", byte " << at;
            b[at] ^= 1;
        }
    }
}
#endif

// Checks that the functions about formats agree with each other: name to format and back, the
// usage text, the list of names and the making of a reader. A format added to one of them but not
// to the others shows here.
TEST(Readers, OneRowPerFormat)
{
    const std::string usage = format_usage();
    for (Format f : {Format::gdb, Format::lldb, Format::eu_stack, Format::perf, Format::json}) {
        EXPECT_EQ(format_named(format_name(f)), f);
        // The name is searched for with two spaces before it and one after, so it has to open a
        // row of the usage text; a mention within another row's description does not count.
        EXPECT_NE(usage.find(std::string("  ") + format_name(f) + " "), std::string::npos) << format_name(f);
        EXPECT_NE(format_names().find(format_name(f)), std::string::npos);
        // Made with empty callbacks: a reader must be constructible without calling them, as
        // nothing has been read yet.
        EXPECT_TRUE(make_reader(f, {}));
    }
    // The loop above names its formats by hand, so this count is what fails when a sixth is added
    // and the loop is not extended.
    EXPECT_EQ(formats().size(), 5u);
    EXPECT_FALSE(format_named("pstack"));
}

}  // namespace
