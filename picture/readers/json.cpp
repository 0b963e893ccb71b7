#include "picture/readers/readers.h"
#include "picture/readers/text.h"
#include "picture/model/names.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

using namespace readers;

namespace {

// JSON, one snapshot per line:
//   {"pid": 122, "threads": [{"tid": 123, "handle": 4158577472, "frames":
//     [{"function": "bak_recursive", "pc": 134517000, "module": "/usr/bin/pelvarin", "offset": 24}]}],
//    "values": {"bak_recursive_count": 3}, "view": "namespace"}
// Every key but "threads" and a thread's "frames" may be left out; a frame's
// "function" and "module" may be null (not named); a signal frame is
// "<signal frame>" (or its trampoline's name, __restore_rt). A snapshot with "pid"
// claims the process: it lists every thread. A sampler that takes one
// thread at a time leaves "pid" out. "view" names the pid namespace's view
// its pid and tids are in, as the truth of the run names it; without it,
// the host's.
// read through nlohmann's event interface, so nothing deeper than the
// schema is ever built.
bool is_local_name(const std::string &key)
{
    const auto &locals = local_names();
    return std::find(locals.begin(), locals.end(), key) != locals.end();
}

class JsonHandler : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit JsonHandler(Snapshot &snap) : snap_(snap) {}

    std::string error;

    bool null() override
    {
        if (at_frame_key("function") || at_frame_key("module")) {
            return done_key();
        }
        return wrong("null");
    }
    bool boolean(bool v) override
    {
        if (at_frame_key("kernel")) {
            frame().kernel = v;
            return done_key();
        }
        return wrong("a boolean");
    }
    bool number_integer(number_integer_t v) override
    {
        return integer(v, static_cast<uint64_t>(v), v < 0, false);
    }
    bool number_unsigned(number_unsigned_t v) override
    {
        const bool big = v > static_cast<uint64_t>(INT64_MAX);
        return integer(big ? INT64_MAX : static_cast<int64_t>(v), v, false, big);
    }
    bool number_float(number_float_t, const string_t &) override { return wrong("a fraction"); }
    bool string(string_t &s) override
    {
        if (at_frame_key("function")) {
            keep_function(frame().function, s, false);  // a trampoline's name is the signal frame
            return done_key();
        }
        if (at_frame_key("module")) {
            keep_name(frame().module, s);
            return done_key();
        }
        if (!depth_.empty() && top() == Level::root && key_ == "view") {
            keep_name(snap_.view, s);
            return done_key();
        }
        return wrong("a string");
    }
    bool binary(binary_t &) override { return wrong("binary data"); }

    bool start_object(std::size_t) override
    {
        if (depth_.empty()) {
            depth_.push_back(Level::root);
        } else if (top() == Level::threads) {
            thread_ = &next_kept_thread(snap_, scratch_thread_);
            depth_.push_back(Level::thread);
        } else if (top() == Level::frames) {
            frame_ = &next_kept_frame(*thread_, scratch_);
            depth_.push_back(Level::frame);
        } else if (top() == Level::root && key_ == "values") {
            depth_.push_back(Level::values);
        } else {
            return wrong("an object");
        }
        key_.clear();
        keys_.push_back(0);
        return true;
    }
    bool end_object() override
    {
        depth_.pop_back();
        keys_.pop_back();
        key_.clear();
        return true;
    }
    bool start_array(std::size_t) override
    {
        if (!depth_.empty() && top() == Level::root && key_ == "threads") {
            depth_.push_back(Level::threads);
        } else if (!depth_.empty() && top() == Level::thread && key_ == "frames") {
            depth_.push_back(Level::frames);
        } else {
            return wrong("an array");
        }
        return true;
    }
    bool end_array() override
    {
        depth_.pop_back();
        key_.clear();
        return true;
    }
    bool key(string_t &k) override
    {
        key_ = k;
        static const std::vector<std::string> root = {"pid", "threads", "values", "view"},
                                              thread = {"tid", "handle", "frames"}, frame = [] {
                                                  std::vector<std::string> keys = {"function", "pc",
                                                                                   "offset",   "module",
                                                                                   "kernel"};
                                                  // A frame's locals, by the program's names.
                                                  const auto &locals = local_names();
                                                  keys.insert(keys.end(), locals.begin(), locals.end());
                                                  return keys;
                                              }();
        const std::vector<std::string> *allowed = nullptr;
        switch (top()) {
        case Level::root:
            allowed = &root;
            break;
        case Level::thread:
            allowed = &thread;
            break;
        case Level::frame:
            allowed = &frame;
            break;
        default:
            // values: any name, checked against the published ones; each
            // once, and no more of them than a bound.
            if (snap_.values.count(k)) {
                error = "the name \"" + k + "\" written twice in \"values\"";
                return false;
            }
            if (snap_.values.size() >= max_values) {
                error = "more than " + std::to_string(max_values) + " names in \"values\"";
                return false;
            }
            return true;
        }
        const auto known = std::find(allowed->begin(), allowed->end(), k);
        if (known == allowed->end()) {
            error = "unknown key \"" + k + "\"";
            return false;
        }
        // Each key once: a second would leave the reader to pick a value.
        const unsigned bit = 1u << (known - allowed->begin());
        if (keys_.back() & bit) {
            error = "the key \"" + k + "\" written twice in " + place();
            return false;
        }
        keys_.back() |= bit;
        return true;
    }
    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) override
    {
        error = "not JSON at byte " + std::to_string(position) + ": " + ex.what();
        return false;
    }

private:
    enum class Level { root, threads, thread, frames, frame, values };

    Level top() const { return depth_.back(); }
    Frame &frame() { return *frame_; }
    bool at_frame_key(const char *k) const { return !depth_.empty() && top() == Level::frame && key_ == k; }
    bool done_key()
    {
        key_.clear();
        return true;
    }

    // v as signed where it fits (out_of_range where not), u as unsigned
    // where not negative.
    bool integer(int64_t v, uint64_t u, bool negative, bool out_of_range)
    {
        if (depth_.empty()) {
            return wrong("a number");
        }
        if (top() == Level::values) {
            if (out_of_range) {
                return wrong("a number out of range");
            }
            snap_.values[key_] = v;
            return done_key();
        }
        if (top() == Level::root && key_ == "pid") {
            if (negative || v == 0 || v > INT32_MAX) {
                return wrong("a process id out of range");
            }
            snap_.process = static_cast<pid_t>(v);
            return done_key();
        }
        if (top() == Level::thread && key_ == "tid") {
            if (negative || v > INT32_MAX) {
                return wrong("a tid out of range");
            }
            thread_->lwp = static_cast<pid_t>(v);
            return done_key();
        }
        if (top() == Level::thread && key_ == "handle") {
            if (negative) {
                return wrong("a negative handle");
            }
            thread_->handle = u;
            return done_key();
        }
        if (top() == Level::frame && (key_ == "pc" || key_ == "offset")) {
            if (negative) {
                return wrong("a negative address");
            }
            if (key_ == "pc") {
                frame().pc = u;
            } else {
                frame().offset = u;
            }
            return done_key();
        }
        if (top() == Level::frame && is_local_name(key_)) {
            if (out_of_range) {
                return wrong("a number out of range");
            }
            frame().show_local(key_, v);
            return done_key();
        }
        return wrong("a number");
    }

    std::string place() const
    {
        static const char *const places[] = {"the top level", "\"threads\"", "a thread", "\"frames\"", "a frame",
                                             "\"values\""};
        return depth_.empty() ? "the top level" : places[static_cast<int>(top())];
    }

    bool wrong(const char *what)
    {
        error = std::string(what) + (key_.empty() ? "" : " for \"" + key_ + "\"") + " in " + place() +
                ", where the schema has none";
        return false;
    }

    // Many more than the program publishes.
    static constexpr size_t max_values = 64;

    Snapshot &snap_;
    ThreadStack *thread_ = nullptr;
    ThreadStack scratch_thread_;  // a thread past max_kept_threads, not kept
    Frame *frame_ = nullptr;
    Frame scratch_;  // a frame past max_kept_frames, not kept
    std::vector<Level> depth_;
    std::vector<unsigned> keys_;  // of each object open, the keys seen (bits)
    std::string key_;
};

class JsonReader : public SnapshotReader {
public:
    explicit JsonReader(SnapshotSink sink) : sink_(std::move(sink)) {}

    void line(sv text, size_t number) override
    {
        if (trim(text).empty()) {
            return;
        }
        Snapshot snap;
        snap.line = number;
        JsonHandler handler(snap);
        bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &handler);
        if (!ok) {
            throw InputError(number, handler.error.empty() ? "not a JSON object" : handler.error);
        }
        for (auto &t : snap.threads) {
            t.line = number;
        }
        sink_.check(snap);
    }

    void finish() override {}
    bool whole_process(const Snapshot &snap) const override
    {
        return snap.process != 0 || snap.threads.size() > 1;
    }

private:
    SnapshotSink sink_;
};

}  // namespace

std::unique_ptr<SnapshotReader> make_json_reader(SnapshotSink sink)
{
    return std::make_unique<JsonReader>(std::move(sink));
}
