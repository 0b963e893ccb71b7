// A Linux guest booted in qemu, for the tests that need a kernel of their
// own: another architecture (arm64, armhf), a setting this machine does not
// have (Yama's ptrace_scope 1) or refuses (x32's system calls).
//
// The image is guest/make-image.sh's: Debian's kernel and an initramfs whose
// /init serves a shell on the guest's port 5555, and the file "boot" that
// says which qemu boots it, how (its guest table's row) and the
// architecture its programs are. qemu forwards that port and
// the guest's 2345 (gdbserver) to free ports of 127.0.0.1 only; it runs with
// SIGKILL as its parent-death signal and is killed and reaped by pid when
// the Guest goes.
#ifndef PELVARIN_TEST_GUEST_H
#define PELVARIN_TEST_GUEST_H

#include "observers.h"
#include "process.h"
#include "temp_dir.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct GuestSetup {
    std::string image;        // make-image.sh's OUT: vmlinuz, initramfs.gz, boot
    std::string kernel_args;  // added to the kernel command line
};

class Guest {
public:
    // Boots the guest and returns once its shell answers, within a bound.
    explicit Guest(const GuestSetup &setup);
    ~Guest();
    Guest(const Guest &) = delete;
    Guest &operator=(const Guest &) = delete;

    // Runs a script in a fresh shell of the guest (standard error joined to
    // standard output) and returns what it printed, once the shell has
    // ended; throws if it has not ended within the bound.
    std::string run(const std::string &script, Millis bound = Millis(60000));

    // gdbserver attached to a process of the guest, listening on the
    // guest's 2345; returns once it listens. It ends when its gdb detaches.
    void attach_gdbserver(int pid);
    // Where gdb reaches that gdbserver: "127.0.0.1:PORT".
    std::string gdbserver_address() const;
    uint16_t gdbserver_port() const;

    const std::string &serial_log() const { return log_; }
    // From qemu's start to the shell's first answer.
    double boot_seconds() const { return boot_seconds_; }
    // Whether qemu runs the guest under KVM (amd64 and x32, where KVM runs
    // it).
    bool kvm() const { return kvm_; }
    // The C library's debug files for a debugger on this machine, where the
    // image has them (armhf's libc6-dbg); empty otherwise.
    const std::string &debug_files() const { return debug_files_; }

private:
    enum class Boot { up, port_taken, stuck };
    Boot boot(const GuestSetup &setup, bool kvm);

    TempDir dir_;
    std::string log_, debug_files_;
    uint16_t shell_port_ = 0, gdb_port_ = 0;
    bool kvm_ = false;
    double boot_seconds_ = 0;
    std::unique_ptr<Child> qemu_;
};

// The signal a pelvarin in the guest sends: SIGRTMIN + 4 of the guest's C
// library (34 + 4), the same number on arm64 and x86_64.
constexpr int guest_signal = 38;

// How a pelvarin is started in the guest. The words are the shell's: in
// the two arguments $s is the pid of the sleeper to be signalled.
struct GuestStart {
    std::string prefix;                    // runs both sleeper and pelvarin ("as-tester")
    std::string program = "/opt/pelvarin";
    std::string pid_word = "$s";
    std::string signal_word = "38";        // guest_signal
};

// A pelvarin started in the guest with the pid of a sleeper of the guest
// and guest_signal: the constructor returns once that signal has ended the
// sleeper (nothing else in the guest sends it), within a bound, and throws
// otherwise. Neither is a child of the shell that serves the tests'
// later scripts. Killed in the guest when the object goes.
class GuestPelvarin {
public:
    explicit GuestPelvarin(Guest &guest, const GuestStart &start = {});
    ~GuestPelvarin();
    GuestPelvarin(const GuestPelvarin &) = delete;
    GuestPelvarin &operator=(const GuestPelvarin &) = delete;

    int pid() const { return pid_; }
    int caller() const { return caller_; }  // the sleeper signalled: the published pid

private:
    Guest &guest_;
    int pid_ = 0;
    int caller_ = 0;
};

// Where the executable at path_in_guest is loaded in a process of the
// guest: the start of its first mapping.
uint64_t guest_load_base(Guest &guest, int pid, const std::string &path_in_guest);

// Reads the published variables of a process of the guest the way a tool
// without debug information reads them: by name from the dynamic symbol
// table of program (this machine's copy of the guest's file), at the load
// base the guest's /proc/PID/maps shows, through the guest's /proc/PID/mem.
// Each sample is one read of the span that holds all of them.
std::vector<std::map<std::string, int64_t>> read_guest_published(Guest &guest, int pid,
                                                                 const std::string &program,
                                                                 const std::string &path_in_guest, int samples);

// The tests' frame-pointer walk (FramePointerChain) of a process of the
// guest (aarch64, ARM code or x32), through gdbserver attached to it: count stops, each with
// every thread's chain and the published variables read while all threads
// are stopped, retried where a thread stopped where the chain is blind.
// gdbserver stops the process with SIGINT to its process group: the
// process must lead one (started through setsid).
Observation observe_guest_with_frame_pointers(Guest &guest, int pid, const std::string &program,
                                              const std::string &path_in_guest, int count);

// The value of NAME in the script's output line "NAME VALUE"; throws if
// there is none.
std::string guest_field(const std::string &output, const std::string &name);

#endif
