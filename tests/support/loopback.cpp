/*
 * Owns sockets for their scope and finds a free loopback port by binding port 0 and reading back
 * the one chosen.
 */
#include "loopback.h"

#include "picture/os/system.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

Socket::Socket(int domain, int type) : fd_(socket(domain, type | SOCK_CLOEXEC, 0))
{
    // Throwing here skips the destructor, so close() never sees the invalid descriptor.
    if (fd_ < 0) {
        throw system_error("socket");
    }
}

Socket::~Socket()
{
    close(fd_);
}

sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int free_loopback_port()
{
    Socket s(AF_INET, SOCK_STREAM);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (bind(s.fd(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(s.fd(), reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        throw system_error("binding a loopback port");
    }
    // The socket closes on return, which lets the caller's server bind the port; nothing reserves
    // it in between.
    return ntohs(addr.sin_port);
}
