// The build rules of the scenes (scenes/): which of pelvarin's guarantees
// each scene's built files are held to, over the scene's own functions, and
// the pins of what each scene breaks on purpose, held exactly.
#ifndef PELVARIN_PICTURE_SCENE_RULES_H
#define PELVARIN_PICTURE_SCENE_RULES_H

#include "picture/rules/build_rules.h"

#include <functional>
#include <string>
#include <vector>

// A scene's functions, the one list of them for the rules: every function
// of its own, those that set up no frame by design, and its library calls.
// Throws std::invalid_argument for a name that is no scene.
const RuledFunctions &scene_functions(const std::string &scene);
// The scenes there are.
std::vector<std::string> scene_names();

struct SceneRule {
    // As a build rule's: the build rules' name where it is the same rule
    // over the scene's functions ("frame-setup").
    std::string name;
    std::function<Findings(const BuiltProgram &)> check;
};

// Every rule of a scene, its export list (the linker's --dynamic-list
// file) the names its dynamic symbol table must hold exactly.
std::vector<SceneRule> scene_rules(const std::string &scene, const std::string &exports_file);

// The names of an export list ("{ name; ... };"). Throws if unreadable.
std::vector<std::string> export_list_names(const std::string &file);

#endif
