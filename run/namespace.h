// --pid-namespace: pelvarin in a pid namespace of its own, under a small
// init of pelvarin-run's that is pid 1 there (a pid 1 without handlers
// ignores SIGTERM: pelvarin must not be it).
//
// Three processes make it, each ended with the one before it:
// - a keeper, pelvarin-run's child in pelvarin-run's own pid namespace
//   (parent-death signal SIGKILL), which makes the namespace;
// - the init, the keeper's child and pid 1 in the namespace (parent-death
//   signal SIGKILL): it takes every signal blocked (a blocked signal comes
//   to a namespace's init from inside), tells the keeper of pelvarin's
//   notify signal, reaps the namespace's orphans and ends when pelvarin
//   ends, which ends everything else in the namespace;
// - pelvarin, pelvarin-run's own child as any other start, pid 2 there:
//   pelvarin-run starts it with its children's pid namespace set to the
//   init's for that one start.
// The init cannot name pelvarin-run (it is outside), so the keeper sends
// pelvarin-run the signal on the init's word, from pelvarin's host pid:
// pelvarin-run waits for it as for a pelvarin started without a namespace.
#ifndef PELVARIN_RUN_NAMESPACE_H
#define PELVARIN_RUN_NAMESPACE_H

#include <sys/types.h>

class PidNamespace {
public:
    // The notified process as pelvarin sees it: the init.
    static constexpr pid_t init_pid = 1;

    // The keeper, the namespace and its init, ready for pelvarin; throws
    // one line, "--pid-namespace: ..." and why, where it cannot be done (not
    // root, or the kernel refuses), leaving nothing.
    explicit PidNamespace(int notify);
    ~PidNamespace() { release(); }
    PidNamespace(const PidNamespace &) = delete;
    PidNamespace &operator=(const PidNamespace &) = delete;

    // The keeper's pid: one of pelvarin-run's children, not the command's.
    pid_t keeper() const { return keeper_; }
    // The init's pid as pelvarin-run sees it: the process pelvarin signals.
    pid_t init_host_pid() const { return init_; }
    // pelvarin has started, with this pid (pelvarin-run's view): its
    // signal is passed on from now on, and its end ends the init. Throws.
    void started(pid_t pid);

    // While one lives, this process's children start in the namespace
    // given (none: where they always do). Not nested.
    class Children {
    public:
        explicit Children(const PidNamespace *into);
        ~Children();
        Children(const Children &) = delete;
        Children &operator=(const Children &) = delete;

    private:
        const PidNamespace *into_;
    };

private:
    void release();

    pid_t keeper_ = -1;
    pid_t init_ = -1;
    int socket_ = -1;    // to the keeper: its closing ends the keeper and the init
    int own_ns_ = -1;    // this process's pid namespace, and the init's
    int init_ns_ = -1;
};

#endif
