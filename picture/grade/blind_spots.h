// A thread's stack against the picture, with the blind spots of the
// unwinders allowed where asked: inside the i386 PC thunk, a frame-pointer
// walk's missing caller and the frames the picture says such a walk loses
// (through a signal frame, from a library without frame pointers), a stack
// copy that ends after the caller. Where a stack fails and an option would
// let it pass, the problems say which.
#ifndef PELVARIN_PICTURE_GRADE_BLIND_SPOTS_H
#define PELVARIN_PICTURE_GRADE_BLIND_SPOTS_H

#include "picture/grade/common.h"

#include <string>
#include <vector>

namespace grading {

struct Verdict {
    Kind kind;
    std::vector<std::string> problems;  // each as "what"
    bool bare = false;  // no frame of the program, as the model lets some thread show (ThreadCheck::bare)
};

// The thread's stack against the picture; where it differs, the stack with
// a blind spot the unwinder asked for has there filled in as the picture
// allows passes too.
Verdict check_thread(const Snapshot &snap, const ThreadStack &t, const Expectation &want, const Code &code);

}  // namespace grading

#endif
