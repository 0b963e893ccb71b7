// A stack cut into its parts: whose each frame is (the program's, the
// library's, the kernel's), the program's frames among them, and the
// thread's kind as they show it.
#ifndef PELVARIN_PICTURE_GRADE_STACK_PARTS_H
#define PELVARIN_PICTURE_GRADE_STACK_PARTS_H

#include "picture/grade/common.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace grading {

// Whether a path a tool shows is the executable's: the same path, or the
// same file under another (a link). Asked of few paths: the answers kept.
bool same_file(const std::string &shown, const std::string &executable);

// A stack cut into the frames it calls into (kernel frames where the thread
// is in the kernel, or a library call in progress), the program's frames
// and those of the thread's start. The program's frames are contiguous:
// frames[begin, end), innermost first; unnamed ones among them are the
// program's too.
struct Split {
    size_t begin = 0, end = 0;
    size_t inner_user = 0;  // frames inside the program's innermost, not the kernel's
    size_t stray_at = 0;
    std::string stray;      // a frame of the program outside a frame that is not
    std::vector<size_t> unnamed;          // frames of the program without one of its names
    std::vector<size_t> unknown_inside;   // unnamed frames inside the program's, not shown as the library's
    const ThreadStack *t = nullptr;

    size_t depth() const { return end - begin; }
    // i-th program frame from the outside.
    const Frame &outer(size_t i) const { return t->frames[end - 1 - i]; }
    const Frame &innermost() const { return t->frames[begin]; }
};

Split split(const ThreadStack &t, const Code &code);

// The thread's kind: the main thread's where its tid is the process's,
// else by its outermost frame of the program.
Kind kind_of(const Split &s, const ThreadStack &t, pid_t process);

// The innermost frame of the program, if it is the innermost frame of the
// thread's own code (only the kernel's frames inside it).
const Frame *innermost_user_frame(const Split &s);

}  // namespace grading

#endif
