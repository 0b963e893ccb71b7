// A client of gdb's remote protocol, for reading a process that gdbserver
// holds without gdb: its threads, their registers and its memory, stopped
// and let go again. One object owns one TCP connection (loopback); every
// wait for an answer is bounded. All-stop: gdbserver stops every thread at
// once.
#ifndef PELVARIN_TEST_GDB_REMOTE_H
#define PELVARIN_TEST_GDB_REMOTE_H

#include "loopback.h"
#include "process.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class GdbRemote {
public:
    // Connects to gdbserver on 127.0.0.1:port, whose process is stopped
    // (as it is once gdbserver attached).
    explicit GdbRemote(uint16_t port, Millis bound = Millis(30000));
    // Lets the process go (detaches), where the connection still works.
    ~GdbRemote();
    GdbRemote(const GdbRemote &) = delete;
    GdbRemote &operator=(const GdbRemote &) = delete;

    // One request and its answer (run-length encoding undone); throws on an
    // error answer ("E NN") or none within the bound.
    std::string request(const std::string &packet);

    std::vector<pid_t> threads();
    // The thread's registers in the target's order, as bytes (those
    // gdbserver cannot read as zero).
    std::vector<uint8_t> registers(pid_t tid);
    std::vector<uint8_t> read(uint64_t addr, size_t len);

    // Lets every thread run, and stops them all again (gdb's interrupt:
    // gdbserver sends SIGINT to the process's group, which gdbserver
    // holds back from the process).
    void resume();
    void interrupt();

private:
    void send_packet(const std::string &packet);
    std::string receive_packet();
    std::string wait_for_stop();
    int read_byte();

    Socket socket_;
    Millis bound_;
    bool running_ = false;
    bool acknowledge_ = true;  // until gdbserver agrees to stop
    size_t packet_size_ = 4096;  // what gdbserver takes and gives at most
    std::string buffer_;
    size_t at_ = 0;
};

#endif
