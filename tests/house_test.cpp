// The layout of the picture library holds: each layer includes only itself
// and the layers beneath it, no files include each other in a circle, and
// the library and tools spell each of pelvarin's names in one file only.
// The layers, from the bottom up, are the folders of picture/.
#include "picture/model/call_graph.h"
#include "picture/model/names.h"
#include "picture/model/program.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path source_dir = PELVARIN_SOURCE_DIR;

// A layer's floor: a layer may include the floors below its own, and its own
// folder. Two folders on one floor do not include each other.
const std::map<std::string, int> floors = {
    {"model", 0}, {"os", 1}, {"elf", 2}, {"process", 3}, {"readers", 4}, {"grade", 5}, {"rules", 5},
};

struct Include {
    std::string file;   // as included, "picture/model/names.h"
    std::string layer;  // "model"; "" for a header of the library's root
    int line = 0;
};

std::vector<Include> includes_of(const fs::path &file)
{
    static const std::regex include(R"re(^\s*#\s*include\s*"picture/(([a-z_]+)/)?([^"]+)")re");
    std::vector<Include> found;
    std::ifstream in(file);
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
        std::smatch m;
        if (std::regex_search(text, m, include)) {
            found.push_back({"picture/" + m[1].str() + m[3].str(), m[2].str(), n});
        }
    }
    return found;
}

// Every source and header of the library, as "picture/layer/name.ext".
std::vector<std::string> library_files()
{
    std::vector<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(source_dir / "picture")) {
        const auto ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp" || ext == ".in")) {
            files.push_back(fs::relative(entry.path(), source_dir).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string layer_of(const std::string &file)
{
    const auto first = file.find('/');
    const auto second = file.find('/', first + 1);
    return second == std::string::npos ? "" : file.substr(first + 1, second - first - 1);
}

// "picture/model/names.h" and its .cpp are one unit.
std::string unit_of(const std::string &file)
{
    std::string unit = file;
    for (const char *ext : {".h.in", ".cpp", ".h"}) {
        const std::string e = ext;
        if (unit.size() > e.size() && unit.compare(unit.size() - e.size(), e.size(), e) == 0) {
            return unit.substr(0, unit.size() - e.size());
        }
    }
    return unit;
}

TEST(House, EveryFileOfTheLibraryIsInALayer)
{
    const auto files = library_files();
    ASSERT_FALSE(files.empty());
    for (const auto &file : files) {
        const auto layer = layer_of(file);
        if (layer.empty()) {
            // The library's own build file and the version header, which
            // tools that link no layer use.
            EXPECT_TRUE(file == "picture/version.h.in") << file << " is in no layer";
            continue;
        }
        EXPECT_TRUE(floors.count(layer)) << file << " is in " << layer << ", which is no layer";
    }
}

TEST(House, EachLayerIncludesOnlyTheLayersBeneathIt)
{
    for (const auto &file : library_files()) {
        const auto layer = layer_of(file);
        if (!floors.count(layer)) {
            continue;
        }
        for (const auto &inc : includes_of(source_dir / file)) {
            if (inc.layer.empty()) {
                EXPECT_EQ(inc.file, "picture/version.h") << file << ":" << inc.line;
                continue;
            }
            ASSERT_TRUE(floors.count(inc.layer)) << file << ":" << inc.line << " includes " << inc.file;
            if (inc.layer == layer) {
                continue;
            }
            EXPECT_LT(floors.at(inc.layer), floors.at(layer))
                << file << ":" << inc.line << " includes " << inc.file << ": " << inc.layer
                << " is not beneath " << layer;
        }
    }
}

TEST(House, NoFilesIncludeEachOtherInACircle)
{
    std::map<std::string, std::set<std::string>> uses;
    for (const auto &file : library_files()) {
        const auto from = unit_of(file);
        uses[from];
        for (const auto &inc : includes_of(source_dir / file)) {
            const auto to = unit_of(inc.file);
            if (to != from) {
                uses[from].insert(to);
            }
        }
    }
    // Depth-first; a unit met again while still on the path closes a circle.
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    std::function<void(const std::string &)> visit = [&](const std::string &unit) {
        state[unit] = 1;
        path.push_back(unit);
        for (const auto &next : uses[unit]) {
            if (state[next] == 1) {
                std::string circle;
                for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) {
                    circle += *it + " -> ";
                }
                ADD_FAILURE() << "a circle: " << circle << next;
            } else if (state[next] == 0) {
                visit(next);
            }
        }
        path.pop_back();
        state[unit] = 2;
    };
    for (const auto &[unit, _] : uses) {
        if (state[unit] == 0) {
            visit(unit);
        }
    }
}

// The check itself: a made-up include that runs up is caught, and one that
// looks down is not.
TEST(House, AnIncludeThatRunsUpIsSeen)
{
    EXPECT_EQ(layer_of("picture/model/names.h"), "model");
    EXPECT_EQ(layer_of("picture/version.h.in"), "");
    EXPECT_EQ(unit_of("picture/model/exports.h.in"), "picture/model/exports");
    const fs::path dir = fs::temp_directory_path() / ("house_test." + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "up.cpp";
    std::ofstream(file) << "#include \"picture/grade/snapshot.h\"\n#include <vector>\n"
                        << "  #  include \"picture/os/system.h\"\n";
    const auto found = includes_of(file);
    fs::remove_all(dir);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].layer, "grade");
    EXPECT_EQ(found[0].line, 1);
    EXPECT_EQ(found[1].file, "picture/os/system.h");
    EXPECT_GT(floors.at(found[0].layer), floors.at("readers"));
}

// Every C++ file of the library and the tools, outside the program and
// the tests.
std::vector<std::string> library_and_tool_files()
{
    std::vector<std::string> files;
    for (const char *folder : {"picture", "check", "run", "verify", "fuzz"}) {
        for (const auto &entry : fs::recursive_directory_iterator(source_dir / folder)) {
            const auto ext = entry.path().extension();
            if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp" || ext == ".in")) {
                files.push_back(fs::relative(entry.path(), source_dir).string());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Whether the code of the file (its comments aside) holds the string
// literal "name".
bool spells(const fs::path &file, const std::string &name)
{
    const std::string literal = "\"" + name + "\"";
    std::ifstream in(file);
    std::string text;
    while (std::getline(in, text)) {
        const auto code = text.substr(0, text.find("//"));
        if (code.find(literal) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(House, EachOfPelvarinsNamesIsSpelledInTheModelAlone)
{
    std::set<std::string> names(program_functions().begin(), program_functions().end());
    for (const auto &v : pelvarin_model().variables) {
        names.insert(v.name);
    }
    names.insert(local_names().begin(), local_names().end());
    // The published pid and signal share their spelling with the readers'
    // and the truth's JSON keys ("pid"), which name the process observed.
    names.erase(pelvarin_model().published_pid);
    names.erase(pelvarin_model().published_signal);
    ASSERT_GT(names.size(), 20u);
    const auto files = library_and_tool_files();
    for (const auto &name : names) {
        std::set<std::string> units;
        for (const auto &file : files) {
            if (spells(source_dir / file, name)) {
                units.insert(unit_of(file));
            }
        }
        // The scenes' model names their own functions, which start and
        // signal as pelvarin's do under the same names.
        units.erase("picture/model/scenes");
        EXPECT_EQ(units, std::set<std::string>{"picture/model/pelvarin"}) << name;
    }
}

TEST(House, TheModelsVariablesAreTheOnesTheProgramExports)
{
    std::set<std::string> model;
    for (const auto &v : pelvarin_model().variables) {
        EXPECT_TRUE(model.insert(v.name).second) << v.name << " twice";
    }
    EXPECT_EQ(model, std::set<std::string>(published_variables().begin(), published_variables().end()));
    EXPECT_EQ(pelvarin_model().threads.size(), start_functions().size() + 1);
}

}  // namespace
