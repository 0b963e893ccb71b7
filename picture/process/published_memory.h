// The published variables of a running (or stopped) pelvarin, read the way a
// tool without debug information reads them: by name from the dynamic
// symbol table, at load base plus symbol value, through /proc/PID/mem.
#ifndef PELVARIN_PICTURE_PUBLISHED_MEMORY_H
#define PELVARIN_PICTURE_PUBLISHED_MEMORY_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Owns a read-only descriptor of the process's memory.
class PublishedReader {
public:
    PublishedReader(pid_t pid, const std::string &program);
    // Another target program's published variables (a scene's), by name.
    PublishedReader(pid_t pid, const std::string &program, const std::vector<std::string> &names);
    ~PublishedReader();
    PublishedReader(const PublishedReader &) = delete;
    PublishedReader &operator=(const PublishedReader &) = delete;

    int64_t read(const std::string &name) const;  // the handles zero-extended
    std::map<std::string, int64_t> read_all() const;

private:
    int fd_ = -1;
    std::map<std::string, std::pair<uint64_t, uint64_t>> where_;  // address, size
};

// Where the executable is loaded: 0 for a position-dependent one, whose
// symbol values are absolute; otherwise the start of its first mapping.
uint64_t executable_load_base(pid_t pid, bool pie);
bool read_memory(int mem_fd, uint64_t addr, void *buf, size_t len);

#endif
