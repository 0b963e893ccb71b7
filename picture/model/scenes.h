// What the scenes (scenes/) share, for the rules that hold a built scene's
// code: the functions of scenes/scene.cpp, which start and signal as
// pelvarin does under the same names, and the library calls a scene makes.
// And each scene's picture, a model of its own (scene_models.cpp), made of
// what every scene's main thread shares (here) and the scene's threads.
#ifndef PELVARIN_PICTURE_MODEL_SCENES_H
#define PELVARIN_PICTURE_MODEL_SCENES_H

#include "picture/model/program.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

const std::vector<std::string> &scene_common_functions();
const std::set<std::string> &scene_common_library();

// The scenes with a model, by name ("last-call"), and the model of one
// (nullptr for a scene without one, or no scene).
const std::vector<std::string> &scene_model_names();
const ProgramModel *scene_model(std::string_view name);

// Each scene's model, in a file of its own (picture/model/scene_NAME.cpp).
const ProgramModel &churn_model();

// What every scene's model shares: the function the process starts in, the
// main thread (it waits, signals once and spins in wait_and_kill) and its
// states, the variables of scene.cpp (the published pid and signal, and the
// main thread's kill_bool, first in every scene's list), the calls before
// the threads, the main thread's library call, and the rule of the start:
// over once the main thread has signalled.
ProgramModel scene_model_base();
std::vector<ThreadState> scene_main_states();

// The scenes' models, each in a file of its own (scene_NAME.cpp).
const ProgramModel &signal_model();
const ProgramModel &library_model();

#endif
