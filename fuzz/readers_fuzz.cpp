// Every reader on the same input: none may crash, read out of bounds, hit
// undefined behaviour, keep more threads than max_kept_threads or more
// frames than max_kept_frames, or a name longer than max_kept_name; an
// unreadable input is an InputError and nothing else.
#include "picture/readers/read_input.h"
#include "picture/readers/text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int fd = memfd_create("input", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        abort();
    }
    for (const auto &format : formats()) {
        if (lseek(fd, 0, SEEK_SET) != 0) {
            abort();
        }
        std::unique_ptr<SnapshotReader> reader;
        // Passing every other input lets perf's reader remember samples.
        const bool pass = size % 2 == 1;
        reader = format.make({[&](const Snapshot &snap) {
                                  if (snap.threads.size() > max_kept_threads) {
                                      abort();
                                  }
                                  for (const auto &t : snap.threads) {
                                      if (t.frames.size() > max_kept_frames) {
                                          abort();
                                      }
                                      for (const auto &f : t.frames) {
                                          if (f.function.size() > readers::max_kept_name + 16 ||
                                              f.module.size() > readers::max_kept_name) {
                                              abort();  // (+16: " [inlined]")
                                          }
                                      }
                                  }
                                  (void)reader->whole_process(snap);
                                  (void)reader->program_named();
                                  return pass;
                              },
                              [] {}});
        try {
            read_all(fd, *reader);
        } catch (const InputError &) {
        }
    }
    return 0;
}
