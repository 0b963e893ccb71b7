// --pid-namespace: pelvarin in a pid namespace of its own, under a small
// init of pelvarin-run's that is pid 1 there (a pid 1 without handlers
// ignores SIGTERM: pelvarin must not be it).
//
// Three processes make it, each ended with the one before it:
// - a keeper, pelvarin-run's child in pelvarin-run's own pid namespace
//   (parent-death signal SIGKILL), which makes the namespace: a pid
//   namespace where it may (root in its user namespace), else, not root, a
//   user namespace of its own with a pid namespace in it, its ids mapped to
//   themselves;
// - the init, the keeper's child and pid 1 in the namespace (parent-death
//   signal SIGKILL): it takes every signal blocked (a blocked signal comes
//   to a namespace's init from inside), tells the keeper of pelvarin's
//   notify signal, reaps the namespace's orphans and ends when pelvarin
//   ends, which ends everything else in the namespace;
// - pelvarin, pid 2 there, made by the keeper with CLONE_PARENT: so it is
//   pelvarin-run's own child as any other start (its wait, its parent-death
//   signal, its end with pelvarin-run's), and it is in the keeper's user
//   namespace, the only one whose processes may start one in that pid
//   namespace. (A namespace's init may not use CLONE_PARENT; the keeper is
//   no init.)
// The init cannot name pelvarin-run (it is outside), so the keeper sends
// pelvarin-run the signal on the init's word, from pelvarin's host pid:
// pelvarin-run waits for it as for a pelvarin started without a namespace.
#ifndef PELVARIN_RUN_NAMESPACE_H
#define PELVARIN_RUN_NAMESPACE_H

#include <sys/types.h>

#include <functional>

// Not root, a user namespace of its own is where a process may make other
// namespaces: its ids mapped to themselves there. The maps' lines are made
// before a fork, for the child to write.
struct OwnIds {
    OwnIds();

    bool needed;  // not root
    char uid_map[32] = "", gid_map[32] = "";
};

// In a child (system calls only): a user namespace of its own with the
// other namespaces `flags` asks for (CLONE_NEW...), the ids mapped; 0, or
// the errno.
int own_user_namespace(const OwnIds &ids, int flags);

class PidNamespace {
public:
    // The notified process as pelvarin sees it: the init.
    static constexpr pid_t init_pid = 1;

    explicit PidNamespace(int notify) : notify_(notify) {}
    ~PidNamespace() { release(); }
    PidNamespace(const PidNamespace &) = delete;
    PidNamespace &operator=(const PidNamespace &) = delete;

    // pelvarin's start, as SpawnSetup::make_child: the keeper, the
    // namespace and its init made, and the steps run in a process of the
    // namespace, pid 2 there and this process's child; its pid. Once only.
    // Throws one line, "--pid-namespace: ..." and why, where it cannot be
    // done (the kernel refuses), leaving nothing.
    pid_t start(const std::function<void()> &steps);

    // Once started: the keeper's pid, one of pelvarin-run's children, not
    // the command's; the init's pid as pelvarin-run sees it, the process
    // pelvarin signals.
    pid_t keeper() const { return keeper_; }
    pid_t init_host_pid() const { return init_; }

private:
    void release();

    int notify_;
    pid_t keeper_ = -1;
    pid_t init_ = -1;
    int socket_ = -1;  // to the keeper: its closing ends the keeper and the init
};

#endif
