/*
 * Starts a debuginfod on a free loopback port and waits until it serves a given build id, and
 * offers the network helpers this rests on. The constructor polls with http_status(), which
 * reports a refused connection as 0, so that a server not yet listening reads as "not ready" and
 * not as an error. enter_loopback_only_network() is separate and must have run before the server
 * starts if the server is to be confined.
 */
#include "debuginfod_server.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

bool enter_loopback_only_network()
{
    // Fails without the privilege to create a namespace; errno is left as unshare set it for the
    // caller.
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    // Opened after unshare, so it belongs to the new namespace and the ioctls act on that
    // namespace's lo.
    Socket s(AF_INET, SOCK_DGRAM);
    ifreq req{};
    // req is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s.fd(), SIOCGIFFLAGS, &req) != 0) {
        throw system_error("SIOCGIFFLAGS lo");
    }
    // The flags are read first and IFF_UP is added to them, so the other flags keep their values.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (ioctl(s.fd(), SIOCSIFFLAGS, &req) != 0) {
        throw system_error("SIOCSIFFLAGS lo");
    }
    return true;
}

std::vector<std::string> network_interfaces()
{
    struct if_nameindex *all = if_nameindex();
    if (!all) {
        throw system_error("if_nameindex");
    }
    std::vector<std::string> names;
    // The array ends with an entry whose index is 0, not with a null pointer.
    for (struct if_nameindex *i = all; i->if_index != 0; ++i) {
        names.push_back(i->if_name);
    }
    if_freenameindex(all);
    return names;
}

int http_status(int port, const std::string &path)
{
    Socket s(AF_INET, SOCK_STREAM);
    // 10 s for each single send or receive, not for the whole exchange.
    timeval bound{10, 0};
    setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in addr = loopback(port);
    if (connect(s.fd(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // Nobody listens on the port: an expected answer while a server is starting.
        if (errno == ECONNREFUSED) {
            return 0;
        }
        throw system_error("connect to port " + std::to_string(port));
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(s.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        throw system_error("send to port " + std::to_string(port));
    }
    // Only the status line matters: "HTTP/1.x NNN reason".
    std::string head;
    char buf[256];
    // The status line may arrive in pieces, so reading goes on until its newline is there.
    while (head.find('\n') == std::string::npos) {
        ssize_t n = recv(s.fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The peer closed, or the receive failed or timed out; the check below decides whether
        // what came is enough.
        if (n <= 0) {
            break;
        }
        head.append(buf, static_cast<size_t>(n));
    }
    if (head.compare(0, 5, "HTTP/") != 0 || head.find(' ') == std::string::npos) {
        throw std::runtime_error("port " + std::to_string(port) + " answered no HTTP: " + head);
    }
    // In "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at the 2 and stops after 200.
    return std::atoi(head.c_str() + head.find(' ') + 1);
}

DebuginfodServer::DebuginfodServer(const std::string &scan_dir, const std::string &db_dir,
                                   const std::string &build_id)
    : db_dir_(db_dir)
{
    const std::string ready_path = "/buildid/" + build_id + "/debuginfo";
    // One deadline for all attempts together: a new port does not bring a new 60 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Another process may take the port between our look and the server's
    // bind: then the server ends at once, and another port is tried.
    for (int attempt = 1;; ++attempt) {
        port_ = free_loopback_port();
        // One scan at start (-t 0), one groom (-g 0), one scanning thread.
        // It logs every request: into a file, where nothing can fill up.
        StartOptions options;
        options.capture_output = false;
        options.output_file = log_path();
        child_ = std::make_unique<Child>(
            "debuginfod",
            std::vector<std::string>{"-F", "-p", std::to_string(port_), "-d", db_dir_ + "/debuginfod.sqlite", "-t",
                                     "0", "-g", "0", "-c", "1", scan_dir},
            options);
        for (;;) {
            // A 200 for the debug file means that the scan has reached it; before that the server
            // may refuse connections or answer with another status, and polling goes on.
            if (http_status(port_, ready_path) == 200) {
                return;
            }
            int status = 0;
            // Pauses until the next poll, or returns at once if the server ended.
            if (wait_child(child_->pid(), &status, 0, Millis(20))) {
                // wait_child has taken the exit status, so it is handed to the Child here.
                child_->collect(status);
                // The first two early ends lead to a new port; the third throws with the server's
                // log.
                if (attempt < 3) {
                    break;
                }
                throw std::runtime_error("debuginfod ended (" + format_status(status) + "):\n" +
                                         read_text_file(log_path()));
            }
            // A throw from the constructor skips the class's destructor, but child_ is already a
            // complete member and is destroyed, which ends the server.
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("debuginfod on port " + std::to_string(port_) +
                                         " did not serve " + ready_path + " within 60 s");
            }
        }
    }
}

DebuginfodServer::~DebuginfodServer() = default;  // the Child kills and reaps it

std::string DebuginfodServer::log_path() const
{
    return db_dir_ + "/debuginfod.log";
}

std::string DebuginfodServer::url() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}
