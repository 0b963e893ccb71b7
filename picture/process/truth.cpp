/*
 * Collects what identifies a running process (executable, build id, load base, task ids per pid
 * namespace) and carries it through a JSON file. read_truth builds it from /proc, truth_json and
 * write_truth store it, load_truth and parse_truth bring it back and check it. The views are tied
 * together by position: the host's comes first, and index i of each tids list stands for the same
 * task. Lookups such as other_view_note rely on that, so code that reorders one list must reorder
 * the others alike.
 */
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
#include <optional>
#include <set>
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
        // Takes entries that are a positive number to their last character, which leaves out "."
        // and "..".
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
    // Moves the main thread to the front and keeps the rest ascending. A tid may be smaller than
    // the pid once numbers have wrapped: with pid 4242, {17, 4242, 4300} becomes {4242, 17, 4300}.
    std::rotate(tids.begin(), main, main + 1);
    return tids;
}

// The view of the process's own pid namespace, where it has one of its own.
std::optional<ProcessView> own_view(const ProcessView &host, pid_t notify_pid)
{
    const std::string proc = "/proc/" + std::to_string(host.pid);
    const std::vector<pid_t> own = namespace_pids(proc + "/status");
    // One number means the process has no pid namespace below the reader's. "NSpid: 4242 2" gives
    // two, and the last, 2, is the pid it sees itself.
    if (own.size() < 2) {
        return std::nullopt;
    }
    ProcessView view{"namespace", own.back(), {}};
    for (pid_t tid : host.tids) {
        const std::vector<pid_t> task = namespace_pids(proc + "/task/" + std::to_string(tid) + "/status");
        if (task.size() != own.size()) {
            throw std::runtime_error("task " + std::to_string(tid) + " of " + std::to_string(host.pid) +
                                     " is in other pid namespaces than its process");
        }
        // Added in the host's order, so the same index names the same task in both views.
        view.tids.push_back(task.back());
    }
    // The notified process, if it is in the same namespace.
    struct stat mine {}, its {};
    const std::string notified = "/proc/" + std::to_string(notify_pid);
    // Inode and device together identify a namespace. If either stat fails, notify_pid stays 0,
    // which reads as outside the view.
    if (stat((proc + "/ns/pid").c_str(), &mine) == 0 && stat((notified + "/ns/pid").c_str(), &its) == 0 &&
        mine.st_ino == its.st_ino && mine.st_dev == its.st_dev) {
        view.notify_pid = namespace_pids(notified + "/status").back();
    }
    return view;
}

// Every view after the host's names the host's tasks, in their order, once
// each; throws where one does not.
void check_views(const std::vector<ProcessView> &views)
{
    // Needs at least one view; parse_truth makes sure of that before calling.
    const ProcessView &host = views.front();
    const auto place = [](const ProcessView &v) { return std::find(v.tids.begin(), v.tids.end(), v.pid) - v.tids.begin(); };
    for (size_t i = 1; i < views.size(); ++i) {
        const ProcessView &v = views[i];
        const std::string what = "the view " + v.view;
        for (size_t k = 0; k < i; ++k) {
            if (views[k].view == v.view) {
                throw std::runtime_error(what + " is given twice");
            }
        }
        // The numbers differ between views by nature, so the count of tasks and the main thread's
        // position are what can be compared.
        if (v.tids.size() != host.tids.size() || place(v) != place(host)) {
            throw std::runtime_error(what + " does not list the host's tasks in their order");
        }
        if (std::any_of(v.tids.begin(), v.tids.end(), [](pid_t tid) { return tid <= 0; }) ||
            std::set<pid_t>(v.tids.begin(), v.tids.end()).size() != v.tids.size()) {
            throw std::runtime_error(what + " lists a tid below 1 or twice");
        }
        if (v.notify_pid < 0) {
            throw std::runtime_error(what + " has a notified pid below 0");
        }
    }
}

}  // namespace

std::vector<pid_t> namespace_pids(const std::string &status_path)
{
    std::istringstream status(read_text_file(status_path));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("NSpid:", 0) != 0) {
            continue;
        }
        // Skips the six characters of "NSpid:"; the stream then passes over the tabs between the
        // numbers.
        std::istringstream words(line.substr(6));
        std::vector<pid_t> pids;
        for (long pid; words >> pid;) {
            pids.push_back(static_cast<pid_t>(pid));
        }
        if (!pids.empty()) {
            return pids;
        }
        break;
    }
    // Also reached when the file could not be read, for instance because the task has ended:
    // read_text_file then returns an empty text.
    throw std::runtime_error("no NSpid line in " + status_path);
}

Truth read_truth(pid_t pid, pid_t notify_pid, int signal)
{
    Truth t;
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    char path[PATH_MAX];
    const ssize_t n = readlink(exe.c_str(), path, sizeof path - 1);
    if (n < 0) {
        throw system_error("readlink " + exe);
    }
    // The length is passed because readlink does not terminate the text.
    t.executable.assign(path, static_cast<size_t>(n));
    // The file the process runs, whatever its path now shows.
    ElfImage image(exe);
    t.build_id = image.build_id();
    t.load_base = executable_load_base(pid, image.is_pie());
    t.views.push_back({"host", pid, tasks_of(pid), notify_pid});
    // Added after the host's view, so own() finds it at the back; without it, own() and host() are
    // the same view.
    if (auto own = own_view(t.views.front(), notify_pid)) {
        t.views.push_back(*own);
    }
    t.notify_pid = notify_pid;
    t.signal = signal;
    return t;
}

// The pointer leads into truth.views and lasts only as long as that vector is left unchanged.
const ProcessView *find_view(const Truth &truth, const std::string &name)
{
    for (const auto &v : truth.views) {
        if (v.view == (name.empty() ? "host" : name)) {
            return &v;
        }
    }
    return nullptr;
}

pid_t pid_in(const Truth &truth, const std::string &view)
{
    const ProcessView *v = find_view(truth, view);
    return v ? v->pid : truth.host().pid;
}

std::string other_view_note(const Truth &truth, pid_t id)
{
    for (size_t i = 1; i < truth.views.size(); ++i) {
        const ProcessView &v = truth.views[i];
        const auto at = std::find(v.tids.begin(), v.tids.end(), id);
        if (at != v.tids.end()) {
            // The position carries over to the host's list. With host tids {4242, 4243, 4244} and
            // namespace tids {2, 3, 4}, id 3 sits at index 1 and is reported as task 4243.
            return "; " + std::to_string(id) + " is task " + std::to_string(truth.host().tids[at - v.tids.begin()]) +
                   " in the " + v.view + " view: the host's numbers are expected";
        }
    }
    return "";
}

const std::string &code_file(const Truth &truth) { return truth.image.empty() ? truth.executable : truth.image; }

std::string truth_json(const Truth &truth)
{
    nlohmann::json views = nlohmann::json::array();
    for (const auto &v : truth.views) {
        views.push_back({{"view", v.view}, {"pid", v.pid}, {"tids", v.tids}});
        // The host's is "notify"'s.
        if (&v != &truth.host() && v.notify_pid != 0) {
            views.back()["notify_pid"] = v.notify_pid;
        }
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
                             v.at("tids").get<std::vector<pid_t>>(), v.value("notify_pid", pid_t(0))};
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
        // The host view's own field is not written to the file, so it is filled from "notify", as
        // read_truth does.
        t.views.front().notify_pid = t.notify_pid;
        check_views(t.views);
        return t;
    } catch (const nlohmann::json::exception &e) {
        // Turns the library's errors, such as a missing key or a wrong type, into the
        // runtime_error that the checks above throw, so callers handle one type.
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
    // In the same folder as path, so that the rename stays within one file system and replaces the
    // old file in one step.
    std::string partial = path + ".XXXXXX";
    const int fd = mkstemp(partial.data());
    if (fd < 0) {
        throw system_error("cannot create a file beside " + path);
    }
    // A short write counts as a failure. mkstemp creates the file for its owner alone; fchmod lets
    // others read it.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         fchmod(fd, 0644) == 0;
    const int saved = errno;
    // The order matters: close runs in either case, so the descriptor is released, and rename is
    // reached only if both the write and the close succeeded.
    if (close(fd) != 0 || !written || rename(partial.c_str(), path.c_str()) != 0) {
        const std::string what = written ? "rename to " + path : "write " + partial;
        // close may have changed errno, so the write's own error is put back before it is turned
        // into text; unlink waits until that is done.
        errno = written ? errno : saved;
        const auto error = system_error(what);
        unlink(partial.c_str());
        throw error;
    }
}
