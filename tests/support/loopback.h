// TCP on 127.0.0.1, for the servers the tests start and reach: a socket,
// an address, a free port.
#ifndef PELVARIN_TEST_LOOPBACK_H
#define PELVARIN_TEST_LOOPBACK_H

#include <netinet/in.h>

// Owns one socket descriptor.
class Socket {
public:
    Socket(int domain, int type);
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(int port);

// A port nobody listens on now: the one the system picks for port 0.
int free_loopback_port();

#endif
