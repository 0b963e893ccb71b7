// Small helpers over the system's calls, shared by the tools and the tests.
#ifndef PELVARIN_PICTURE_SYSTEM_H
#define PELVARIN_PICTURE_SYSTEM_H

#include <stdexcept>
#include <string>
#include <vector>

// An error naming what failed, with the system's error text for errno.
std::runtime_error system_error(const std::string &what);

// Opens a file to read only if it is a regular file, without ever
// blocking: a FIFO, a device or a terminal (/dev/stdin among them) is
// refused before a byte is read. Returns the descriptor (close-on-exec);
// throws, naming the path and what it is, otherwise.
int open_regular_file(const std::string &path);

// The whole of a small text file (a /proc file); empty if it cannot be read.
std::string read_text_file(const std::string &path);

// Closes every descriptor from `from` up but those in `keep` (sorted), with
// close_range where the kernel has it. Async-signal-safe: for a child
// between its fork and its exec.
void close_descriptors_from(int from, const std::vector<int> &keep);

#endif
