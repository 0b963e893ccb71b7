// Where each frame of the program's part of a stack is placed: its module
// and build id against the executable's, its pc or offset against its
// function's bytes, and, wherever the code places it, a caller's pc against
// the return addresses of the calls that lead to the frame inside it.
#ifndef PELVARIN_PICTURE_GRADE_FRAME_PLACES_H
#define PELVARIN_PICTURE_GRADE_FRAME_PLACES_H

#include "picture/grade/common.h"
#include "picture/grade/stack_parts.h"

#include <string>
#include <vector>

namespace grading {

// Each problem of the frames' places, as "what", added to problems.
void check_places(const Split &s, const Code &code, std::vector<std::string> &problems);

}  // namespace grading

#endif
