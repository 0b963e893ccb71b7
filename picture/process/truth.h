// The truth of a run: what pelvarin-run knows of the process it started,
// for the checker to hold a tool's output to. It is written as a small JSON
// file before the command starts:
//   {"truth": 1, "executable": "/usr/bin/pelvarin", "build_id": "ab12...",
//    "load_base": 93824992231424, ("image": "/tmp/.../pelvarin",)
//    "views": [{"view": "host", "pid": 4242, "tids": [4242, 4243, 4244]}],
//    "notify": {"pid": 4241, "signal": 36}}
// A process is seen by pid and tids in a view: "host" (the pid namespace the
// run's tools share, whose /proc is read), always first, and where the
// process lives in a pid namespace of its own, "namespace", its own view:
//    {"view": "namespace", "pid": 2, "tids": [2, 3, 4], "notify_pid": 1}
// the same tasks in the same order, and the notified process as it sees it
// (none where that one is outside it). "notify" is the host's.
#ifndef PELVARIN_PICTURE_TRUTH_H
#define PELVARIN_PICTURE_TRUTH_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct ProcessView {
    std::string view = "host";
    pid_t pid = 0;             // the main thread's tid, too
    std::vector<pid_t> tids;   // every task of the process, the main thread's first
    pid_t notify_pid = 0;      // the notified process in this view, 0 if it is outside it

    bool has_task(pid_t tid) const;
};

struct Truth {
    std::string executable;  // as /proc/PID/exe shows it
    // Where that path no longer shows the file that runs (deleted, replaced,
    // a memfd): a copy of the file, its debug file beside it; "" otherwise.
    std::string image;
    std::string build_id;    // hex, "" if the executable has none
    uint64_t load_base = 0;  // a pc minus this is an address as linked (0 unless position-independent)
    std::vector<ProcessView> views;  // the host's first
    pid_t notify_pid = 0;    // whom pelvarin was asked to signal, and with what
    int signal = 0;

    const ProcessView &host() const { return views.front(); }
    // The view of the process's own pid namespace (the host's if it has
    // none): where the pid it was told, and published, is numbered.
    const ProcessView &own() const { return views.back(); }
};

// The pids of one task in every pid namespace it is in, the reader's first
// and its own last, from a status file (/proc/PID/status,
// /proc/PID/task/TID/status) and its NSpid line. Throws.
std::vector<pid_t> namespace_pids(const std::string &status_path);

// The truth of a running process (its tasks as they are now, in each view),
// given the process it signals (this process's view) and the signal.
Truth read_truth(pid_t pid, pid_t notify_pid, int signal);

// The view named so ("" : the host's), nullptr where the truth has none.
const ProcessView *find_view(const Truth &truth, const std::string &name);

// The pid in the view named so, the host's where the truth has none.
pid_t pid_in(const Truth &truth, const std::string &view);

// For a pid or tid that is no task in the host's view: where another view
// numbers a task so, "; N is task M in the namespace view, ..." (a tool
// that shows that view's numbers where the host's are held); else "".
std::string other_view_note(const Truth &truth, pid_t id);

// The file that holds the process's code: the image, else the executable.
const std::string &code_file(const Truth &truth);

std::string truth_json(const Truth &truth);
// Throws std::runtime_error naming what is wrong.
Truth parse_truth(const std::string &text);
Truth load_truth(const std::string &path);
// Written whole or not at all: into a new file beside path, then renamed
// over it. Throws.
void write_truth(const Truth &truth, const std::string &path);

#endif
