// Debian's debuginfod, serving the ELF and DWARF files of one folder to the
// tests, reachable on loopback only.
#ifndef PELVARIN_TEST_DEBUGINFOD_SERVER_H
#define PELVARIN_TEST_DEBUGINFOD_SERVER_H

#include "process.h"

#include <memory>
#include <string>
#include <vector>

// Moves the calling process into a network namespace of its own and brings
// its loopback interface up, so that loopback is the only network it and
// the processes it starts from then on can reach or listen on. Call it
// before any thread exists. False (with errno set) where the system does
// not permit it.
bool enter_loopback_only_network();
// The names of the network interfaces this process sees.
std::vector<std::string> network_interfaces();

// Owns one debuginfod: started in the constructor (a Child, so with SIGKILL
// as its parent-death signal), killed and reaped in the destructor. The
// constructor returns once the server answers for the build id given with
// its debug file, within a bound, and throws otherwise. Its database and
// its log live in db_dir.
class DebuginfodServer {
public:
    DebuginfodServer(const std::string &scan_dir, const std::string &db_dir, const std::string &build_id);
    ~DebuginfodServer();
    DebuginfodServer(const DebuginfodServer &) = delete;
    DebuginfodServer &operator=(const DebuginfodServer &) = delete;

    int port() const { return port_; }
    std::string url() const;  // what DEBUGINFOD_URLS takes
    std::string log_path() const;  // every request it served, among others

private:
    std::string db_dir_;
    int port_ = 0;
    std::unique_ptr<Child> child_;
};

// The HTTP status of a GET of path from 127.0.0.1:port; 0 if nothing
// answers.
int http_status(int port, const std::string &path);

#endif
