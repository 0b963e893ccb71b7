// Where pelvarin's executable lives while it runs: a plain path, a copy
// deleted once it runs, a copy another build is renamed onto, a memfd, or a
// copy in a tmpfs of pelvarin's own mount namespace.
#ifndef PELVARIN_RUN_ORIGIN_H
#define PELVARIN_RUN_ORIGIN_H

#include "picture/os/spawn.h"

#include <string>

enum class ExecutableOrigin { plain, deleted, replaced, memfd, mount_namespace };

// The executable of one run, and what becomes of it. Every file it makes
// is in the folder given (the guard's, removed however pelvarin-run ends);
// the memfd is its own, closed in the destructor (and gone with pelvarin).
class Origin {
public:
    // `program` and its debug file beside it (program + ".debug", where
    // there is one); `replacement`, for replaced, the other build. Throws,
    // in one line, where it cannot be done.
    Origin(ExecutableOrigin kind, const std::string &program, const std::string &replacement,
           const std::string &folder);
    ~Origin();
    Origin(const Origin &) = delete;
    Origin &operator=(const Origin &) = delete;

    ExecutableOrigin kind() const { return kind_; }
    // How pelvarin is started: argv[0] is the program's path as given.
    // For mount_namespace, the start's last step in the child (its
    // in_child) makes the namespace, the tmpfs over the folder and the
    // copies in it: the host's folder stays empty.
    void prepare(SpawnSetup &setup) const;
    // Once pelvarin runs: the copy deleted, or the other build renamed onto
    // it (with its debug file). Throws.
    void started();
    // For the checker, a file with the bytes pelvarin runs and its debug
    // file beside it, in `folder`, where the path /proc/PID/exe shows is no
    // longer that file: its path. "" for a plain path.
    std::string image(pid_t pid, const std::string &folder) const;

private:
    ExecutableOrigin kind_;
    std::string program_;
    std::string copy_;         // the path pelvarin runs from (deleted, replaced)
    std::string replacement_;  // the other build's copy beside it (replaced)
    std::string folder_;       // the tmpfs's place (mount_namespace)
    std::string debug_, debug_copy_;  // the debug file and its copy in it, "" where none
    int memfd_ = -1;
};

#endif
