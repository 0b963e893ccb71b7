// What the scenes (scenes/) share, for the rules that hold a built scene's
// code: the functions of scenes/scene.cpp, which start and signal as
// pelvarin does under the same names, and the library calls a scene makes.
#ifndef PELVARIN_PICTURE_MODEL_SCENES_H
#define PELVARIN_PICTURE_MODEL_SCENES_H

#include <set>
#include <string>
#include <vector>

const std::vector<std::string> &scene_common_functions();
const std::set<std::string> &scene_common_library();

#endif
