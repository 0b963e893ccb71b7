#include "picture/process/truth.h"

#include "picture/elf/elf_image.h"
#include "picture/process/published_memory.h"
#include "picture/os/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

bool ProcessView::has_task(pid_t tid) const { return std::find(tids.begin(), tids.end(), tid) != tids.end(); }

namespace {

std::vector<pid_t> tasks_of(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(path.c_str()), closedir);
    if (!dir) {
        throw system_error("opendir " + path);
    }
    std::vector<pid_t> tids;
    while (const dirent *e = readdir(dir.get())) {
        char *end = nullptr;
        const long tid = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == 0 && tid > 0) {
            tids.push_back(static_cast<pid_t>(tid));
        }
    }
    std::sort(tids.begin(), tids.end());
    // The main thread first.
    auto main = std::find(tids.begin(), tids.end(), pid);
    if (main == tids.end()) {
        throw std::runtime_error(path + " does not list the main thread " + std::to_string(pid));
    }
    std::rotate(tids.begin(), main, main + 1);
    return tids;
}

}  // namespace

Truth read_truth(pid_t pid, pid_t notify_pid, int signal)
{
    Truth t;
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    char path[PATH_MAX];
    const ssize_t n = readlink(exe.c_str(), path, sizeof path - 1);
    if (n < 0) {
        throw system_error("readlink " + exe);
    }
    t.executable.assign(path, static_cast<size_t>(n));
    // The file the process runs, whatever its path now shows.
    ElfImage image(exe);
    t.build_id = image.build_id();
    t.load_base = executable_load_base(pid, image.is_pie());
    t.views.push_back({"host", pid, tasks_of(pid)});
    t.notify_pid = notify_pid;
    t.signal = signal;
    return t;
}

const std::string &code_file(const Truth &truth) { return truth.image.empty() ? truth.executable : truth.image; }

std::string truth_json(const Truth &truth)
{
    nlohmann::json views = nlohmann::json::array();
    for (const auto &v : truth.views) {
        views.push_back({{"view", v.view}, {"pid", v.pid}, {"tids", v.tids}});
    }
    nlohmann::json j = {{"truth", 1},
                              {"executable", truth.executable},
                              {"build_id", truth.build_id},
                              {"load_base", truth.load_base},
                              {"views", views},
                              {"notify", {{"pid", truth.notify_pid}, {"signal", truth.signal}}}};
    if (!truth.image.empty()) {
        j["image"] = truth.image;
    }
    return j.dump() + "\n";
}

Truth parse_truth(const std::string &text)
{
    try {
        const auto j = nlohmann::json::parse(text);
        if (j.at("truth").get<int>() != 1) {
            throw std::runtime_error("a truth of another version");
        }
        Truth t;
        t.executable = j.at("executable").get<std::string>();
        t.build_id = j.at("build_id").get<std::string>();
        t.load_base = j.at("load_base").get<uint64_t>();
        t.image = j.value("image", std::string());
        for (const auto &v : j.at("views")) {
            ProcessView view{v.at("view").get<std::string>(), v.at("pid").get<pid_t>(),
                             v.at("tids").get<std::vector<pid_t>>()};
            if (view.pid <= 0 || !view.has_task(view.pid)) {
                throw std::runtime_error("the view " + view.view + " does not list its pid among its tids");
            }
            t.views.push_back(std::move(view));
        }
        if (t.views.empty() || t.views.front().view != "host") {
            throw std::runtime_error("no host view first");
        }
        t.notify_pid = j.at("notify").at("pid").get<pid_t>();
        t.signal = j.at("notify").at("signal").get<int>();
        return t;
    } catch (const nlohmann::json::exception &e) {
        throw std::runtime_error(e.what());
    }
}

Truth load_truth(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return parse_truth(text.str());
    } catch (const std::exception &e) {
        throw std::runtime_error(path + " is not a truth of a run: " + e.what());
    }
}

void write_truth(const Truth &truth, const std::string &path)
{
    const std::string text = truth_json(truth);
    std::string partial = path + ".XXXXXX";
    const int fd = mkstemp(partial.data());
    if (fd < 0) {
        throw system_error("cannot create a file beside " + path);
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         fchmod(fd, 0644) == 0;
    const int saved = errno;
    if (close(fd) != 0 || !written || rename(partial.c_str(), path.c_str()) != 0) {
        const std::string what = written ? "rename to " + path : "write " + partial;
        errno = written ? errno : saved;
        const auto error = system_error(what);
        unlink(partial.c_str());
        throw error;
    }
}
