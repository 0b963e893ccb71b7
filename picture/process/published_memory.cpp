/*
 * Reads named variables out of another process. The constructor looks each name up in the
 * program's ELF file, adds the load base and keeps address and size; it then opens /proc/PID/mem,
 * which later reads use by position. Values are fetched anew on each read, so two reads of a
 * running process may differ.
 */
#include "picture/process/published_memory.h"

#include "picture/elf/elf_image.h"
#include "picture/model/names.h"
#include "picture/os/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

uint64_t executable_load_base(pid_t pid, bool pie)
{
    if (!pie) {
        return 0;
    }
    std::string proc = "/proc/" + std::to_string(pid);
    char exe[4096];
    ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n < 0) {
        throw system_error("readlink " + proc + "/exe");
    }
    // readlink writes no terminating null; the size passed above leaves a byte for it.
    exe[n] = 0;
    std::istringstream maps(read_text_file(proc + "/maps"));
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream f(line);
        std::string range, perms, offset, dev, inode, path;
        f >> range >> perms >> offset >> dev >> inode >> std::ws;
        // The path may hold spaces: " (deleted)" for an executable deleted
        // or replaced, "/memfd:NAME (deleted)" for a memfd.
        std::getline(f, path);
        // Both texts come from the kernel and carry the same " (deleted)" mark, so they still
        // compare equal. Offset 0 picks the mapping of the file's start:
        // "555555554000-555555556000 r--p 00000000" gives 0x555555554000.
        if (path == exe && std::stoull(offset, nullptr, 16) == 0) {
            return std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        }
    }
    throw std::runtime_error("no mapping of " + std::string(exe) + " in " + proc + "/maps");
}

bool read_memory(int mem_fd, uint64_t addr, void *buf, size_t len)
{
    // A short read counts as a failure, so buf is complete whenever this returns true.
    return pread(mem_fd, buf, len, static_cast<off_t>(addr)) == static_cast<ssize_t>(len);
}

PublishedReader::PublishedReader(pid_t pid, const std::string &program)
    : PublishedReader(pid, program, published_variables())
{
}

PublishedReader::PublishedReader(pid_t pid, const std::string &program, const std::vector<std::string> &names)
{
    ElfImage image(program);
    const uint64_t base = executable_load_base(pid, image.is_pie());
    for (const auto &name : names) {
        auto sym = image.symbol(".dynsym", name);
        if (!sym && !image.section(".dynsym")) {
            // Linked statically: the names are in the symbol table alone.
            sym = image.symbol(".symtab", name);
        }
        if (!sym) {
            throw std::runtime_error(name + " is not in the dynamic symbol table of " + program);
        }
        // With base 0x555555554000 and symbol value 0x4010 the variable lies at 0x555555558010;
        // with base 0 the symbol value is the address.
        where_[name] = {base + sym->value, sym->size};
    }
    std::string mem = "/proc/" + std::to_string(pid) + "/mem";
    // Opened last: a constructor that throws runs no destructor, so a failed lookup above must not
    // leave a descriptor behind.
    fd_ = open(mem.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        throw system_error("open " + mem);
    }
}

PublishedReader::~PublishedReader()
{
    close(fd_);
}

int64_t PublishedReader::read(const std::string &name) const
{
    // A name the constructor was not given makes at() throw std::out_of_range.
    auto [addr, size] = where_.at(name);
    if (size == 8) {
        uint64_t v = 0;
        if (!read_memory(fd_, addr, &v, 8)) {
            throw system_error("reading " + name);
        }
        return static_cast<int64_t>(v);
    }
    if (size != 4) {
        throw std::runtime_error(name + " has size " + std::to_string(size));
    }
    uint32_t v = 0;
    if (!read_memory(fd_, addr, &v, 4)) {
        throw system_error("reading " + name);
    }
    // 32-bit counters are signed; handles are unsigned.
    if (is_thread_handle(name)) {
        // The bits 0xFFFFFFFF give 4294967295 as a handle but -1 as a counter.
        return static_cast<int64_t>(v);
    }
    return static_cast<int32_t>(v);
}

std::map<std::string, int64_t> PublishedReader::read_all() const
{
    std::map<std::string, int64_t> values;
    for (const auto &entry : where_) {
        values[entry.first] = read(entry.first);
    }
    return values;
}
