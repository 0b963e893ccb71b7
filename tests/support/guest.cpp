/*
 * Boots a virtual machine under qemu and works in it through a shell that the guest serves on a
 * forwarded port. Guest tries ports and accelerators until boot() sees the guest answer; run()
 * then sends one script per connection and returns its output. GuestPelvarin starts the program in
 * the guest and kills it at the end. The rest reads that process from the host: published
 * variables through /proc/<pid>/mem, or whole stacks through gdbserver and GdbRemote, with
 * ElfImage supplying the addresses.
 */
#include "guest.h"

#include "gdb_remote.h"
#include "loopback.h"

#include "picture/elf/elf_image.h"
#include "picture/model/names.h"
#include "picture/os/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool kvm_usable()
{
    // Opened for reading and writing, not just looked up: the device may exist without this user
    // having access to it.
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// One shell session: the script in, everything the shell printed out.
// Empty with ok false where the connection was refused or closed before
// any answer (qemu accepts on the host before the guest listens).
std::string session(uint16_t port, const std::string &script, Clock::time_point deadline, bool *ok)
{
    *ok = false;
    Socket s(AF_INET, SOCK_STREAM);
    sockaddr_in addr = loopback(port);
    if (connect(s.fd(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        return "";
    }
    // The newline ends the script's last command.
    const std::string text = script + "\n";
    for (size_t sent = 0; sent < text.size();) {
        ssize_t n = send(s.fd(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Returns with ok still false, which boot() takes as "not yet" and run() turns into an
        // exception.
        if (n <= 0) {
            return "";
        }
        sent += static_cast<size_t>(n);
    }
    shutdown(s.fd(), SHUT_WR);  // the shell reads to the end, runs it all and exits
    std::string out;
    for (;;) {
        // The deadline is for the whole session, however much output arrives.
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw std::runtime_error("the guest's shell did not end within its bound; it printed:\n" + out);
        }
        pollfd p{s.fd(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            throw system_error("poll");
        }
        char buf[65536];
        // Does not block, so a poll that ended without data leads back to the deadline check.
        ssize_t n = recv(s.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // The shell closed the connection, or it broke. Either way the session is over and
            // counts as answered, even with no output.
            break;
        }
    }
    *ok = true;
    return out;
}


// The image's "boot" file: make-image.sh's guest table, the row of this
// image's guest ("-" where a field is not set).
std::map<std::string, std::string> boot_fields(const std::string &image)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(read_text_file(image + "/boot"));
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        // Only the first space separates, so a value may hold spaces itself. A "-" is left out of
        // the map, so count() tells whether a field is set.
        if (space != std::string::npos && line.substr(space + 1) != "-") {
            fields[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    for (const char *needed : {"qemu", "cpu", "console"}) {
        if (!fields.count(needed)) {
            throw std::runtime_error(image + "/boot names no " + needed + " (is it make-image.sh's?)");
        }
    }
    return fields;
}

}  // namespace

Guest::Guest(const GuestSetup &setup) : log_(dir_.file("serial.log"))
{
    // The folder with debug files is optional; without it debug_files_ stays as it was.
    if (access((setup.image + "/debug").c_str(), F_OK) == 0) {
        debug_files_ = setup.image + "/debug";
    }
    // A port taken between its choice and qemu's bind makes qemu fail at
    // once: try again with others. KVM where the guest has a CPU for it and
    // /dev/kvm opens; where the kernel then shows no sign of life (nested
    // virtualisation that does not run guests), TCG.
    bool kvm = boot_fields(setup.image).count("kvm_cpu") && kvm_usable();
    // Four attempts in all, shared between taken ports and the one change from KVM to TCG.
    for (int attempt = 0; attempt < 4; ++attempt) {
        switch (boot(setup, kvm)) {
        case Boot::up:
            return;
        case Boot::port_taken:
            break;
        case Boot::stuck:
            // Stays off for the remaining attempts, so a guest can be found stuck only once.
            kvm = false;
            break;
        }
    }
    throw std::runtime_error("qemu did not start; its log:\n" + read_text_file(log_));
}

Guest::Boot Guest::boot(const GuestSetup &setup, bool kvm)
{
    kvm_ = kvm;
    shell_port_ = static_cast<uint16_t>(free_loopback_port());
    gdb_port_ = static_cast<uint16_t>(free_loopback_port());
    // Neither port is bound yet, so the second choice may return the first one again.
    while (gdb_port_ == shell_port_) {
        gdb_port_ = static_cast<uint16_t>(free_loopback_port());
    }
    // Both forwards listen on the host's loopback only: the shell is port 5555 in the guest,
    // gdbserver port 2345.
    const std::string net = "user,id=net0,hostfwd=tcp:127.0.0.1:" + std::to_string(shell_port_) +
                            "-:5555,hostfwd=tcp:127.0.0.1:" + std::to_string(gdb_port_) + "-:2345";
    // A copy that may change: operator[] below adds an empty "append" where the image sets none,
    // and empty parts are skipped.
    auto fields = boot_fields(setup.image);
    const std::string qemu = fields["qemu"];
    std::vector<std::string> args = {"-accel", kvm_ ? "kvm" : "tcg", "-cpu", fields[kvm_ ? "kvm_cpu" : "cpu"]};
    if (fields.count("machine")) {
        args.insert(args.end(), {"-M", fields["machine"]});
    }
    // panic=-1 makes the kernel reboot at once after a panic, and -no-reboot turns that into
    // qemu's end, which the loop below notices without waiting for the deadline.
    std::string append = "console=" + fields["console"] + " panic=-1";
    for (const std::string &more : {fields["append"], setup.kernel_args}) {
        if (!more.empty()) {
            append += " " + more;
        }
    }
    const std::vector<std::string> common = {
        "-smp", "2", "-m", "512M", "-nographic", "-no-reboot", "-monitor", "none",
        "-serial", "file:" + log_,
        "-kernel", setup.image + "/vmlinuz", "-initrd", setup.image + "/initramfs.gz",
        "-append", append,
        "-netdev", net,
        // No option ROM: the kernel is loaded directly, the firmware needs none.
        "-device", "virtio-net-pci,netdev=net0,romfile="};
    args.insert(args.end(), common.begin(), common.end());
    StartOptions options;
    // Into a file, so that qemu cannot block on a full pipe and its message can be read after it
    // has ended.
    options.capture_output = false;
    options.output_file = dir_.file("qemu.out");
    const auto start = Clock::now();
    qemu_ = std::make_unique<Child>(qemu, args, options);

    // Bounded for a loaded machine emulating another processor.
    const auto deadline = start + std::chrono::seconds(240);
    for (;;) {
        int status = 0;
        // WNOHANG only looks. Once qemu has ended, this call has reaped it, so the status is
        // passed on to the Child.
        if (waitpid(qemu_->pid(), &status, WNOHANG) == qemu_->pid()) {
            qemu_->collect(status);
            const std::string why = read_text_file(dir_.file("qemu.out"));
            // The only early end worth another attempt; the others throw with both logs.
            if (why.find("Could not set up host forwarding") != std::string::npos) {
                qemu_.reset();
                return Boot::port_taken;
            }
            throw std::runtime_error(qemu + " ended (" + format_status(status) + "): " + why +
                                     "\nserial log:\n" + read_text_file(log_));
        }
        const std::string log = read_text_file(log_);
        // Ten seconds without the kernel's first line count as stuck under KVM only; an emulated
        // guest may just be slow.
        if (kvm_ && Clock::now() > start + std::chrono::seconds(10) &&
            log.find("Linux version") == std::string::npos) {
            // Dropping the Child ends this qemu before the next attempt starts another.
            qemu_.reset();
            return Boot::stuck;
        }
        // The marker alone is not enough: the guest counts as up once a shell session through the
        // forwarded port has worked too.
        if (log.find("pelvarin-guest: ready") != std::string::npos) {
            bool ok = false;
            std::string answer = session(shell_port_, "echo up", deadline, &ok);
            // The text is compared as well as ok, because a connection that closes without output
            // also comes back with ok true.
            if (ok && answer == "up\n") {
                break;
            }
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("the guest did not answer within 240 s; serial log:\n" + read_text_file(log_));
        }
        // A guest boots in seconds: look again shortly.
        std::this_thread::sleep_for(Millis(50));
    }
    // Counted from just before qemu's start, for the attempt that succeeded only.
    boot_seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    return Boot::up;
}

Guest::~Guest() = default;  // qemu_ (a Child) is killed and reaped by pid

// Each call is a session of its own, so shell variables do not carry over to the next. A script
// that runs over its bound throws from session(), a refused connection from here.
std::string Guest::run(const std::string &script, Millis bound)
{
    bool ok = false;
    std::string out = session(shell_port_, script, Clock::now() + bound, &ok);
    if (!ok) {
        throw std::runtime_error("the guest's shell did not answer");
    }
    return out;
}

// gdbserver stays in the background with its streams redirected, so it does not hold the session's
// connection open. The loop looks for its "Listening" line up to 400 times, 25 ms apart, about 10
// s. It listens on all addresses because qemu's forward arrives on the guest's network card, not
// on its loopback.
void Guest::attach_gdbserver(int pid)
{
    std::string out = run("gdbserver --attach 0.0.0.0:2345 " + std::to_string(pid) +
                          " >/tmp/gdbserver.log 2>&1 </dev/null &\n"
                          "for i in $(seq 400); do grep -q Listening /tmp/gdbserver.log && break; usleep 25000; done\n"
                          "cat /tmp/gdbserver.log");
    if (out.find("Listening on port 2345") == std::string::npos) {
        throw std::runtime_error("gdbserver did not attach to " + std::to_string(pid) + ": " + out);
    }
}

std::string Guest::gdbserver_address() const
{
    return "127.0.0.1:" + std::to_string(gdb_port_);
}

uint16_t Guest::gdbserver_port() const
{
    return gdb_port_;
}

// Returns the rest of the first line that starts with the name and a space: "pelvarin 123" gives
// "123" for "pelvarin".
std::string guest_field(const std::string &output, const std::string &name)
{
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == name) {
            return "";  // echo NAME with an empty value
        }
        // The space belongs to the comparison, so a longer name with the same beginning does not
        // match.
        if (line.rfind(name + " ", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    throw std::runtime_error("no " + name + " in the guest's output:\n" + output);
}

// Starts a sleeper and then the program, both in the background, and waits for the sleeper alone.
// The pid and signal words are pasted in unquoted, so the shell expands them, and $s is already
// set by then. The program's streams go to /dev/null, which lets the session end while it runs on.
// If no signal comes, sleep ends by itself after 60 s, within the bound of 90 s, and the status
// check reports it.
GuestPelvarin::GuestPelvarin(Guest &guest, const GuestStart &start) : guest_(guest)
{
    // The sleeper's default action for the signal is to end: its status
    // shows that the signal came, with no race between trap and wait.
    const std::string out = guest.run(start.prefix + " sleep 60 & s=$!\n" + start.prefix + " " + start.program + " " +
                                          start.pid_word + " " + start.signal_word +
                                          " </dev/null >/dev/null 2>&1 & p=$!\n"
                                          "echo pelvarin $p\necho caller $s\n"
                                          "wait $s; echo sleeper $?\n",
                                      Millis(90000));
    pid_ = std::stoi(guest_field(out, "pelvarin"));
    caller_ = std::stoi(guest_field(out, "caller"));
    const std::string status = guest_field(out, "sleeper");
    // A shell reports a child killed by signal N as 128 + N: signal 10 would show as 138.
    if (status != std::to_string(128 + guest_signal)) {
        throw std::runtime_error("the sleeper in the guest did not get the signal (status " + status + "):\n" + out);
    }
}

// Uses guest_, a reference, so the Guest must outlive this object. Exceptions are caught because
// none may leave a destructor.
GuestPelvarin::~GuestPelvarin()
{
    try {
        guest_.run("kill -9 " + std::to_string(pid_), Millis(30000));
    } catch (const std::exception &) {
        // The guest is gone or hung: it ends with it.
    }
}

// Looks in /proc/<pid>/maps for the first line with offset 0 and the given path, and cuts its
// range at the "-": "aaaa0000-aaaa1000" gives 0xaaaa0000. awk splits at spaces, so the path must
// hold none.
uint64_t guest_load_base(Guest &guest, int pid, const std::string &path_in_guest)
{
    // The mapping at file offset 0.
    const std::string out = guest.run("awk '$3 == \"00000000\" && $6 == \"" + path_in_guest +
                                      "\" { sub(/-.*/, \"\", $1); print \"base \" $1; exit }' /proc/" +
                                      std::to_string(pid) + "/maps");
    // Without such a mapping awk prints nothing, and guest_field() throws.
    return std::stoull(guest_field(out, "base"), nullptr, 16);
}

namespace {

// Where the published variables are in the executable, and their values
// from the bytes of the one span that holds them all.
class PublishedSpan {
public:
    // Looks each name up in the dynamic symbol table and widens one range until it covers them
    // all. Variables at 0x4010 (4 bytes) and 0x4018 (8 bytes) give the offset 0x4010 and a size of
    // 16, gap included.
    explicit PublishedSpan(const std::string &program)
    {
        ElfImage image(program);
        pie_ = image.is_pie();
        for (const auto &name : published_variables()) {
            auto sym = image.symbol(".dynsym", name);
            if (!sym) {
                throw std::runtime_error(name + " is not in the dynamic symbol table of " + program);
            }
            where_[name] = {sym->value, sym->size};
            // low_ starts at the largest value and high_ at 0, so the first symbol sets both.
            low_ = std::min(low_, sym->value);
            high_ = std::max(high_, sym->value + sym->size);
        }
    }
    bool pie() const { return pie_; }
    uint64_t offset() const { return low_; }  // from the load base
    uint64_t size() const { return high_ - low_; }

    // Takes exactly the bytes of the span, read from offset() on; another length throws before
    // anything is indexed.
    std::map<std::string, int64_t> values(const std::vector<uint8_t> &bytes) const
    {
        if (bytes.size() != size()) {
            throw std::runtime_error("a short read of the published variables");
        }
        std::map<std::string, int64_t> values;
        for (const auto &[name, place] : where_) {
            uint64_t v = 0;
            for (uint64_t i = 0; i < place.size; ++i) {  // little-endian
                // Symbol values count from the load base, the bytes from low_, hence the
                // subtraction. Bytes 2a 00 00 00 give 42.
                v |= static_cast<uint64_t>(bytes[place.offset - low_ + i]) << (8 * i);
            }
            // A thread handle keeps all its bits; the others pass through int32_t to get their
            // sign back, so ff ff ff ff becomes -1 and not 4294967295.
            values[name] = is_thread_handle(name) ? static_cast<int64_t>(v)
                                                  : static_cast<int64_t>(static_cast<int32_t>(v));
        }
        return values;
    }

private:
    struct Place {
        uint64_t offset, size;
    };
    std::map<std::string, Place> where_;
    uint64_t low_ = UINT64_MAX, high_ = 0;
    bool pie_ = false;
};

}  // namespace

std::vector<std::map<std::string, int64_t>> read_guest_published(Guest &guest, int pid, const std::string &program,
                                                                 const std::string &path_in_guest, int samples)
{
    const PublishedSpan span(program);
    const std::string p = std::to_string(pid);
    // In a position-independent executable the symbol values are offsets from the load base;
    // otherwise they are addresses already, and nothing is added.
    const uint64_t base = span.pie() ? guest_load_base(guest, pid, path_in_guest) : 0;
    // One dd block is the whole span, so the variables of a sample are asked for in one read.
    // skip_bytes makes skip count bytes, not blocks. xxd puts up to 4096 bytes on a line, and the
    // prefix marks the lines that are samples.
    const std::string out = guest.run(
        "b=" + std::to_string(base) + "\nfor i in $(seq " + std::to_string(samples) + "); do\n  dd if=/proc/" + p +
            "/mem bs=" + std::to_string(span.size()) + " count=1 skip=$((b + " + std::to_string(span.offset()) +
            ")) iflag=skip_bytes 2>/dev/null | xxd -p -c 4096 | sed 's/^/sample /'\ndone",
        Millis(240000));
    std::vector<std::map<std::string, int64_t>> result;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("sample ", 0) != 0) {
            continue;
        }
        const std::string hex = line.substr(7);
        // Two digits per byte; a partial read, or a span split over several lines, shows here.
        if (hex.size() != 2 * span.size()) {
            throw std::runtime_error("a short read of the guest's memory: " + line + "\n" + out);
        }
        std::vector<uint8_t> bytes;
        for (size_t at = 0; at < hex.size(); at += 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
        }
        result.push_back(span.values(bytes));
    }
    // dd's errors are discarded in the guest, so a read that gave nothing shows only as a missing
    // sample.
    if (static_cast<int>(result.size()) != samples) {
        throw std::runtime_error("expected " + std::to_string(samples) + " samples from the guest:\n" + out);
    }
    return result;
}

// Collects count snapshots by stopping the process, walking the threads' frame pointers and
// letting it run on. A stop where one thread cannot be walked is dropped whole and counted as a
// retry.
Observation observe_guest_with_frame_pointers(Guest &guest, int pid, const std::string &program,
                                              const std::string &path_in_guest, int count)
{
    const FramePointerChain chain(program);
    // The registers as gdbserver gives them, little-endian: the size of
    // each, and which are the pc and the frame pointer.
    struct Layout {
        // pc and fp are positions in units of width: on aarch64 the pc starts at byte 32 * 8 =
        // 256.
        size_t width, pc, fp;
    } layout{};
    const ElfImage image(program);
    if (image.is_aarch64()) {
        layout = {8, 32, 29};  // x0 to x30, sp, pc
    } else if (image.is_arm()) {
        layout = {4, 15, 11};  // r0 to r15 (pc); ARM code's fp, r11
    } else if (image.machine() == 62) {
        layout = {8, 16, 6};   // EM_X86_64 (and x32): rax ... rbp (6) ... r15, rip
    } else {
        throw std::runtime_error("the walk through gdbserver reads no registers of " + program);
    }
    const PublishedSpan span(program);
    const uint64_t base = guest_load_base(guest, pid, path_in_guest);
    guest.attach_gdbserver(pid);
    // Connects only now, because attach_gdbserver() returns once gdbserver listens. Its destructor
    // detaches when this function is left, by an exception too.
    GdbRemote remote(guest.gdbserver_port());
    Observation obs;
    while (static_cast<int>(obs.snapshots.size()) < count) {
        // The stacks in whole pages, each read once per stop: few round
        // trips to the emulated guest.
        std::map<uint64_t, std::vector<uint8_t>> pages;
        const auto read = [&](uint64_t addr, void *buf, size_t len) {
            auto *out = static_cast<uint8_t *>(buf);
            for (size_t i = 0; i < len; ++i) {
                // Rounds down to the page: 0x12345 lies in page 0x12000 at offset 0x345. Going
                // byte by byte lets a read cross into the next page.
                const uint64_t page = (addr + i) & ~uint64_t(4095);
                auto at = pages.find(page);
                if (at == pages.end()) {
                    try {
                        // The cache lives for one stop only, as the stacks change once the process
                        // runs.
                        at = pages.emplace(page, remote.read(page, 4096)).first;
                    } catch (const std::exception &) {
                        // An error answer arrives as an exception; false tells the walk that the
                        // address cannot be read.
                        return false;  // not mapped
                    }
                }
                out[i] = at->second[addr + i - page];
            }
            return true;
        };
        Snapshot snap;
        bool exact = true;
        for (pid_t tid : remote.threads()) {
            const auto regs = remote.registers(tid);
            // In all three layouts the pc lies behind the frame pointer, so this check covers
            // both: aarch64 needs (32 + 1) * 8 = 264 bytes.
            if (regs.size() < (layout.pc + 1) * layout.width) {
                throw std::runtime_error("gdbserver gave " + std::to_string(regs.size()) + " bytes of registers");
            }
            const auto word = [&](size_t n) {
                uint64_t v = 0;
                for (size_t i = 0; i < layout.width; ++i) {
                    // Puts register n together from its bytes, lowest first; a 4-byte register
                    // leaves the upper half zero.
                    v |= static_cast<uint64_t>(regs[layout.width * n + i]) << (8 * i);
                }
                return v;
            };
            auto stack = chain.walk(tid, word(layout.pc), word(layout.fp), base, read);
            if (!stack) {
                // The threads already walked in this stop are given up with it, so that no
                // snapshot lacks a thread.
                exact = false;
                break;
            }
            snap.threads.push_back(*stack);
        }
        if (exact) {
            // Read before the process is resumed, so the values belong to the same stop as the
            // stacks.
            snap.values = span.values(remote.read(base + span.offset(), span.size()));
            obs.snapshots.push_back(snap);
        } else if (++obs.retries > 50 * count) {
            // Retries add up over the whole observation: with count 10 the 501st throws.
            throw std::runtime_error("too many stops outside the frame-pointer chain");
        }
        // Run on for a round trip's time, and stop again.
        remote.resume();
        // Returns only after the stop reply, so the next round may send requests at once.
        remote.interrupt();
    }
    return obs;
}
