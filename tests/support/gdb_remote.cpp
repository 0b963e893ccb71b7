/*
 * Speaks gdb's remote serial protocol over one loopback socket. A request goes out through
 * send_packet() and its answer comes back through receive_packet(), which takes its bytes from
 * read_byte() and its buffer. running_ records whether the process was let go: between resume()
 * and the stop reply nothing may be requested, so interrupt() must come before the next read of
 * threads, registers or memory.
 */
#include "gdb_remote.h"

#include "picture/os/system.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    throw std::runtime_error(std::string("gdbserver sent a non-hex digit: ") + c);
}

std::vector<uint8_t> from_hex(const std::string &text)
{
    if (text.size() % 2) {
        throw std::runtime_error("gdbserver sent an odd number of hex digits: " + text);
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        // The high digit comes first: "1f" is 1 * 16 + 15 = 31.
        bytes.push_back(static_cast<uint8_t>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1])));
    }
    return bytes;
}

std::string to_hex(uint64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// The handshake has a fixed order: learn the features, switch acknowledgements off if offered,
// then ask for the stop state.
GdbRemote::GdbRemote(uint16_t port, Millis bound) : socket_(AF_INET, SOCK_STREAM), bound_(bound)
{
    sockaddr_in addr = loopback(port);
    if (connect(socket_.fd(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        throw system_error("connect to gdbserver on port " + std::to_string(port));
    }
    // Acknowledged until gdbserver agrees to stop acknowledging.
    const std::string features = request("qSupported");
    const size_t at = features.find("PacketSize=");
    if (at != std::string::npos) {
        // 11 is the length of "PacketSize=". The size is in hex, and stoul stops at the ";" that
        // follows: "1000;" gives 4096.
        packet_size_ = std::stoul(features.substr(at + 11), nullptr, 16);
    }
    if (features.find("QStartNoAckMode+") != std::string::npos) {
        if (request("QStartNoAckMode") != "OK") {
            throw std::runtime_error("gdbserver refused QStartNoAckMode");
        }
        // Cleared only after the OK has been received, because that answer must still be
        // acknowledged.
        acknowledge_ = false;
    }
    request("?");  // the stop gdbserver's attach made
}

GdbRemote::~GdbRemote()
{
    // An exception must not leave a destructor. A running process is stopped first, since
    // request() refuses to send while running_ is set.
    try {
        if (running_) {
            interrupt();
        }
        request("D");  // gdbserver lets the process go and ends
    } catch (const std::exception &) {
        // gdbserver is gone: the process goes with the guest.
    }
}

int GdbRemote::read_byte()
{
    if (at_ < buffer_.size()) {
        return static_cast<unsigned char>(buffer_[at_++]);
    }
    // The bound covers one refill of the buffer, so a long answer that keeps arriving may take
    // longer in total.
    const auto deadline = Clock::now() + bound_;
    for (;;) {
        // Worked out anew in each round, so an interrupted poll does not extend the wait.
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw std::runtime_error("gdbserver did not answer within its bound");
        }
        pollfd p{socket_.fd(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            throw system_error("poll");
        }
        char chunk[65536];
        // Does not block: after a poll that timed out or was interrupted this gives EAGAIN, and
        // the loop returns to the deadline check.
        const ssize_t n = recv(socket_.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            // Replaces the buffer, which loses nothing because it was used up. The first byte is
            // returned right away, so at_ starts at 1.
            buffer_.assign(chunk, static_cast<size_t>(n));
            at_ = 1;
            return static_cast<unsigned char>(buffer_[0]);
        }
        if (n == 0) {
            throw std::runtime_error("gdbserver closed the connection");
        }
        if (errno != EAGAIN && errno != EINTR) {
            throw system_error("recv from gdbserver");
        }
    }
}

void GdbRemote::send_packet(const std::string &packet)
{
    // The checksum is the sum of the packet's bytes modulo 256, sent as two hex digits: "g" is
    // 0x67 and goes out as "$g#67".
    unsigned sum = 0;
    for (unsigned char c : packet) {
        sum += c;
    }
    // Room for "#", two digits and the terminating zero.
    char tail[4];
    snprintf(tail, sizeof tail, "#%02x", sum & 0xff);
    const std::string text = "$" + packet + tail;
    // send may take only part of the text; the loop goes on from what was sent.
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(socket_.fd(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw system_error("send to gdbserver");
        }
        sent += static_cast<size_t>(n);
    }
}

std::string GdbRemote::receive_packet()
{
    int c = 0;
    while ((c = read_byte()) != '$') {
        // '+' acknowledges what was sent; '-' asks for it again, which
        // loopback never needs.
        if (c == '-') {
            throw std::runtime_error("gdbserver asked for a packet again");
        }
    }
    std::string raw;
    unsigned sum = 0;
    // The checksum covers the bytes as sent, so it is summed before the run-length encoding is
    // undone.
    while ((c = read_byte()) != '#') {
        raw += static_cast<char>(c);
        sum += static_cast<unsigned>(c);
    }
    const int high = read_byte(), low = read_byte();
    if (static_cast<unsigned>(hex_digit(static_cast<char>(high)) * 16 + hex_digit(static_cast<char>(low))) !=
        (sum & 0xff)) {
        throw std::runtime_error("a packet from gdbserver with a wrong checksum: " + raw);
    }
    // Sent only after the checksum has matched.
    if (acknowledge_ && send(socket_.fd(), "+", 1, MSG_NOSIGNAL) != 1) {
        throw system_error("send to gdbserver");
    }
    // Run-length encoding: "c*N" is c and N - 29 more of it.
    std::string packet;
    for (size_t i = 0; i < raw.size(); ++i) {
        // A "*" counts as a repeat only with a character before it and a count after it.
        if (raw[i] == '*' && !packet.empty() && i + 1 < raw.size()) {
            // "0* " stands for four zeros: the space is 32, and 32 - 29 = 3 more follow the first.
            packet.append(static_cast<size_t>(static_cast<unsigned char>(raw[i + 1]) - 29), packet.back());
            ++i;
        } else {
            packet += raw[i];
        }
    }
    return packet;
}

std::string GdbRemote::request(const std::string &packet)
{
    if (running_) {
        throw std::runtime_error("a request to gdbserver while the process runs: " + packet);
    }
    send_packet(packet);
    const std::string answer = receive_packet();
    // Memory and registers come as two digits per byte, an even length, so three characters
    // starting with E cannot be such data.
    if (answer.size() == 3 && answer[0] == 'E') {
        throw std::runtime_error("gdbserver answered " + packet + " with " + answer);
    }
    return answer;
}

std::vector<pid_t> GdbRemote::threads()
{
    std::vector<pid_t> ids;
    // The list comes in parts that begin with "m"; a reply that begins otherwise ends it.
    // "m1a2,1a3" gives the ids 418 and 419, as they are in hex.
    for (std::string list = request("qfThreadInfo"); list.rfind("m", 0) == 0; list = request("qsThreadInfo")) {
        size_t from = 1;
        while (from < list.size()) {
            size_t comma = std::min(list.find(',', from), list.size());
            ids.push_back(static_cast<pid_t>(std::stol(list.substr(from, comma - from), nullptr, 16)));
            from = comma + 1;
        }
    }
    // Sorted, so that the order does not depend on how gdbserver lists them.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<uint8_t> GdbRemote::registers(pid_t tid)
{
    // "g" names no thread; it reads the one that "Hg" selected before it.
    if (request("Hg" + to_hex(static_cast<uint64_t>(tid))) != "OK") {
        throw std::runtime_error("gdbserver did not select thread " + std::to_string(tid));
    }
    // A register gdbserver cannot read comes as "xx" per byte (armhf: the
    // old FPA registers f0 to f7): read as zero.
    std::string answer = request("g");
    std::replace(answer.begin(), answer.end(), 'x', '0');
    return from_hex(answer);
}

std::vector<uint8_t> GdbRemote::read(uint64_t addr, size_t len)
{
    std::vector<uint8_t> bytes;
    // Each answer holds at most half a packet of bytes (two digits each),
    // less a little for the frame.
    const size_t most = (packet_size_ - 16) / 2;
    while (bytes.size() < len) {
        const size_t n = std::min(most, len - bytes.size());
        const auto part = from_hex(request("m" + to_hex(addr + bytes.size()) + "," + to_hex(n)));
        // An answer may be shorter than asked, and the loop then asks for the rest; an empty one
        // would repeat for ever, so it throws.
        if (part.empty()) {
            throw std::runtime_error("gdbserver read no memory at 0x" + to_hex(addr + bytes.size()));
        }
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

void GdbRemote::resume()
{
    // Not sent through request(): the answer to vCont comes only when the process stops again, and
    // wait_for_stop() reads it.
    send_packet("vCont;c");
    running_ = true;
}

void GdbRemote::interrupt()
{
    // The interrupt is a single raw byte, outside the "$...#" framing and without a checksum.
    if (send(socket_.fd(), "\x03", 1, MSG_NOSIGNAL) != 1) {
        throw system_error("send to gdbserver");
    }
    wait_for_stop();
}

std::string GdbRemote::wait_for_stop()
{
    for (;;) {
        const std::string reply = receive_packet();
        if (reply.empty() || reply[0] == 'O') {
            continue;  // the process's output, which it has none of
        }
        // Cleared before the reply is judged, so after the throw below the destructor does not try
        // to interrupt.
        running_ = false;
        if (reply[0] != 'T' && reply[0] != 'S') {
            throw std::runtime_error("the process did not stop but: " + reply);
        }
        return reply;
    }
}
