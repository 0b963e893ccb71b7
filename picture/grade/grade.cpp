#include "picture/grade/grade.h"

#include "picture/grade/code_map.h"
#include "picture/grade/snapshot.h"
#include "picture/model/call_graph.h"
#include "picture/model/names.h"
#include "picture/process/truth.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

// Opens the executable the first time a pc must be placed: only stacks that
// fail as they are ask, and perf names the executable only in its samples.
class LazyPlacer : public PcPlacer {
public:
    LazyPlacer(const GradeOptions &options, const SnapshotReader &reader, std::ostream &err)
        : options_(options), reader_(reader), err_(err)
    {
    }

    bool opened() const { return map_ != nullptr; }
    // Once the truth is read: its executable is the program.
    void set_truth(const Truth *truth) { truth_ = truth; }

    PcPlace place(const Frame &frame) const override
    {
        const CodeMap *map = code();
        return map ? map->place(frame) : PcPlace::unknown;
    }
    std::optional<Range> range(const std::string &function) const override
    {
        const CodeMap *map = code();
        return map ? map->range(function) : std::nullopt;
    }
    bool position_independent() const override
    {
        const CodeMap *map = code();
        return map && map->position_independent();
    }
    bool in_code(uint64_t address) const override
    {
        const CodeMap *map = code();
        return map && map->in_code(address);
    }
    bool in_plt(uint64_t address) const override
    {
        const CodeMap *map = code();
        return map && map->in_plt(address);
    }
    std::string file_name() const override
    {
        const CodeMap *map = code();
        return map ? map->file_name() : std::string();
    }
    bool calls_thunk(const std::string &function, const std::string &thunk) const override
    {
        const CodeMap *map = code();
        return map && map->calls_thunk(function, thunk);
    }
    std::optional<std::string> call_before(uint64_t address) const override
    {
        const CodeMap *map = code();
        return map ? map->call_before(address) : std::nullopt;
    }
    std::vector<std::pair<uint64_t, std::string>> calls_in(uint64_t start, uint64_t size) const override
    {
        const CodeMap *map = code();
        return map ? map->calls_in(start, size) : std::vector<std::pair<uint64_t, std::string>>();
    }
    std::optional<uint64_t> address_of_file_offset(uint64_t offset) const override
    {
        const CodeMap *map = code();
        return map ? map->address_of_file_offset(offset) : std::nullopt;
    }
    std::string build_id() const override
    {
        const CodeMap *map = code();
        return map ? map->build_id() : std::string();
    }

    // A path the input shows for a frame of the program's functions: the
    // executable where nothing else names it.
    void offer(const Snapshot &snap)
    {
        if (!shown_.empty() || !options_.program.empty()) {
            return;
        }
        for (const auto &t : snap.threads) {
            for (const auto &f : t.frames) {
                if (!f.module.empty() && f.module[0] == '/' && is_program_function(f.function)) {
                    shown_ = f.module;
                    return;
                }
            }
        }
    }

private:
    const CodeMap *code() const
    {
        if (!map_ && !failed_) {
            std::string program = !options_.program.empty() ? options_.program
                                  : truth_                  ? code_file(*truth_)
                                                            : reader_.program_named();
            if (program.empty()) {
                program = shown_;
            }
            if (program.empty()) {
                return nullptr;  // perhaps named later
            }
            try {
                map_ = std::make_unique<CodeMap>(program);
            } catch (const std::exception &e) {
                failed_ = true;
                // Said where it costs what was asked for; otherwise names
                // are held against what the input shows alone.
                if (!options_.program.empty() || truth_ || options_.frame_pointer || options_.stack_copy) {
                    err_ << "pelvarin-check: cannot place pcs, so no pc is held against its function"
                         << (options_.frame_pointer || options_.stack_copy ? " and no blind spot is allowed" : "")
                         << ": " << e.what() << "\n";
                }
            }
        }
        return map_.get();
    }

    const GradeOptions &options_;
    const SnapshotReader &reader_;
    std::ostream &err_;
    std::string shown_;
    const Truth *truth_ = nullptr;
    mutable std::unique_ptr<CodeMap> map_;
    mutable bool failed_ = false;
};

// The truth cannot be read, or is not of the executable given.
struct TruthError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Problems that repeat but for where they are and whose they are: the
// first of each is reported where it occurs, the rest are counted and
// summed up at the end. A problem's line ("line 12, ") and the snapshot's
// identities in its text (the pid, each thread's tid) do not make it
// another: a tool that gets one thing wrong at every stop shows one
// problem, counted. The kinds kept are bounded in number and in bytes;
// past the bound a new kind is reported each time, as it comes.
class SameProblems {
public:
    // Whether p, of snap, is the first of its kind.
    bool first(const std::string &p, const Snapshot &snap)
    {
        size_t line = 0;
        std::string_view what = p;
        if (p.compare(0, 5, "line ") == 0) {
            const size_t comma = p.find(", ");
            if (comma != std::string::npos) {
                line = std::strtoull(p.c_str() + 5, nullptr, 10);
                what.remove_prefix(comma + 2);
            }
        }
        std::string key = without_identity(what, snap);
        auto it = seen_.find(key);
        if (it != seen_.end()) {
            ++it->second.count;
            return false;
        }
        if (seen_.size() < max_kinds && bytes_ + key.size() <= max_bytes) {
            bytes_ += key.size();
            auto added = seen_.emplace(std::move(key), Kind{line, 1}).first;
            order_.push_back(&*added);
        }
        return true;
    }

    void report(std::ostream &out) const
    {
        for (const auto *kind : order_) {
            const Kind &k = kind->second;
            if (k.count > 1) {
                out << kind->first << ": " << k.count << " times"
                    << (k.first_line ? ", first at line " + std::to_string(k.first_line) : std::string()) << "\n";
            }
        }
    }

private:
    struct Kind {
        size_t first_line = 0, count = 0;
    };

    // The text with every number that is the snapshot's pid or one of its
    // threads' tids written as "<pid>" or "<tid>".
    static std::string without_identity(std::string_view what, const Snapshot &snap)
    {
        std::string out;
        out.reserve(what.size());
        for (size_t i = 0; i < what.size();) {
            const bool digit = what[i] >= '0' && what[i] <= '9';
            const bool word_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(what[i - 1])) ||
                                                what[i - 1] == '_' || what[i - 1] == '.');
            if (!digit || !word_start) {
                out += what[i++];
                continue;
            }
            size_t end = i;
            uint64_t n = 0;
            while (end < what.size() && what[end] >= '0' && what[end] <= '9' && end - i < 10) {
                n = n * 10 + static_cast<uint64_t>(what[end++] - '0');
            }
            const bool word_end = end == what.size() || !(std::isalnum(static_cast<unsigned char>(what[end])) ||
                                                          what[end] == '_' ||
                                                          (what[end] == '.' && end + 1 < what.size() &&
                                                           std::isdigit(static_cast<unsigned char>(what[end + 1]))));
            const char *name = nullptr;
            if (word_end && n != 0) {
                if (snap.process != 0 && n == static_cast<uint64_t>(snap.process)) {
                    name = "<pid>";
                }
                for (const auto &t : snap.threads) {
                    name = !name && t.lwp != 0 && n == static_cast<uint64_t>(t.lwp) ? "<tid>" : name;
                }
            }
            if (name) {
                out += name;
            } else {
                out.append(what.substr(i, end - i));
            }
            i = end;
        }
        return out;
    }

    static constexpr size_t max_kinds = 4096;
    static constexpr size_t max_bytes = size_t(1) << 20;
    std::unordered_map<std::string, Kind> seen_;  // its elements stay where they are
    std::vector<const std::pair<const std::string, Kind> *> order_;
    size_t bytes_ = 0;
};

// A snapshot with more threads than any the program shows fails as a
// whole: its threads past max_kept_threads were counted, not kept.
std::vector<std::string> too_many_threads(const Snapshot &snap)
{
    const size_t n = snap.threads.size() + snap.threads_not_kept;
    return {(snap.line ? "line " + std::to_string(snap.line) + ", " : std::string()) + "snapshot: " +
            std::to_string(n) + " threads, more than the program's " + std::to_string(thread_plans().size()) +
            " (not checked one by one)"};
}

// One grade(): the input's snapshots, each held against the picture as the
// reader hands it on, the problems reported once each, and the summary.
class Grading {
public:
    Grading(const GradeOptions &options, std::ostream &out, std::ostream &err)
        : options_(options), out_(out), err_(err)
    {
        want_.pid = options.pid;
        want_.sig = options.sig;
        want_.frame_pointer = options.frame_pointer;
        want_.stack_copy = options.stack_copy;
        want_.copy_bytes = options.stack_copy_bytes;
        want_.settled = options.settled;
    }

    // The reader's sink: a snapshot read, a stack repeated.
    SnapshotSink sink()
    {
        return {[this](const Snapshot &snap) { return check(snap); },
                [this] {
                    ++result_.snapshots;
                    ++result_.stacks;
                }};
    }

    // Reads fd to its end with the reader made with sink(); false where
    // the input or the truth cannot be read (status 2, said on err).
    bool read(int fd, SnapshotReader &reader)
    {
        reader_ = &reader;
        placer_ = std::make_unique<LazyPlacer>(options_, reader, err_);
        try {
            read_all(fd, reader);
            read_truth_once();
            return true;
        } catch (const InputError &e) {
            out_.flush();
            err_ << "pelvarin-check: " << (e.line() ? "line " + std::to_string(e.line()) + ": " : std::string())
                 << e.what() << " (reading " << format_description(options_.format) << ")\n";
        } catch (const TruthError &e) {
            out_.flush();
            err_ << "pelvarin-check: the truth of the run: " << e.what() << "\n";
        }
        result_.status = 2;
        return false;
    }

    // Once the input is read: what was not held, and the summary.
    GradeResult finish()
    {
        notes();
        if (result_.stacks == 0) {
            err_ << "pelvarin-check: no stack found in the input; expected " << format_description(options_.format)
                 << "\n";
            result_.status = 2;
            return result_;
        }
        same_.report(out_);
        for (auto [asked, seen, option, name] :
             {std::tuple{options_.pid.has_value(), saw_pid_, "--pid", program_model().published_pid},
              std::tuple{options_.sig.has_value(), saw_sig_, "--signal", program_model().published_signal}}) {
            if (asked && !seen) {
                err_ << "pelvarin-check: warning: " << option << " was not checked: no snapshot shows the value of "
                     << name << "\n";
            }
        }
        out_ << result_.snapshots << (result_.snapshots == 1 ? " snapshot (" : " snapshots (") << result_.stacks
             << (result_.stacks == 1 ? " stack" : " stacks") << ") checked, " << result_.differ
             << (result_.differ == 1 ? " snapshot differs" : " snapshots differ") << "\n";
        result_.status = result_.differ ? 1 : 0;
        return result_;
    }

    const GradeResult &result() const { return result_; }

private:
    // The truth, read with the first snapshot: by then the run that writes
    // it has started the command.
    void read_truth_once()
    {
        if (truth_ || options_.truth.empty()) {
            return;
        }
        try {
            truth_ = load_truth(options_.truth);
        } catch (const std::exception &e) {
            throw TruthError(e.what());
        }
        placer_->set_truth(&*truth_);
        want_.truth = &*truth_;
        want_.identity = &identity_;
        want_.pid = options_.pid ? options_.pid : std::optional<int32_t>(truth_->own().notify_pid);
        want_.sig = options_.sig ? options_.sig : std::optional<int32_t>(truth_->signal);
        const std::string build = placer_->build_id();
        if (!truth_->build_id.empty() && !build.empty() && build != truth_->build_id) {
            throw TruthError("the executable placing the pcs has build id " + build +
                             ", but the process ran build id " + truth_->build_id + " (" + truth_->executable + ")");
        }
    }

    // One snapshot: its own problems, those of the run so far, each
    // reported the first time it shows; whether it matched.
    bool check(const Snapshot &snap)
    {
        read_truth_once();
        copy_size_shown(snap);
        ++result_.snapshots;
        result_.stacks += snap.threads.size() + snap.threads_not_kept;
        want_.process = truth_ ? pid_in(*truth_, snap.view) : snap.process;
        want_.whole_process = options_.all_threads || reader_->whole_process(snap);
        placer_->offer(snap);
        want_.placer = placer_.get();
        // Room for one thread shown twice, no more: the kept threads of a
        // smaller model than the largest may already be too many.
        const bool too_many = snap.threads_not_kept || snap.threads.size() > thread_plans().size() + 1;
        auto problems = too_many ? too_many_threads(snap) : check_snapshot(snap, want_);
        across_the_run(snap, problems);
        saw_pid_ = saw_pid_ || snap.values.count(program_model().published_pid);
        saw_sig_ = saw_sig_ || snap.values.count(program_model().published_signal);
        if (!problems.empty()) {
            ++result_.differ;
            for (const auto &p : problems) {
                if (same_.first(p, snap)) {
                    out_ << p << "\n";
                }
            }
        }
        return problems.empty();
    }

    // --stack-copy without BYTES takes the copy's size from the input where
    // it shows it (perf script --header); a size given that the input
    // contradicts makes the input unreadable.
    void copy_size_shown(const Snapshot &snap)
    {
        const auto shown = reader_->stack_copy_size();
        if (!options_.stack_copy || !shown || want_.copy_bytes == shown) {
            return;
        }
        if (options_.stack_copy_bytes) {
            throw InputError(snap.line, "--stack-copy=" + std::to_string(*options_.stack_copy_bytes) +
                                            ", yet the recording copied " + std::to_string(*shown) +
                                            " bytes of each stack (its header's sample_stack_user)");
        }
        want_.copy_bytes = shown;
    }

    // The snapshot against those before it: the start, and staleness.
    void across_the_run(const Snapshot &snap, std::vector<std::string> &problems)
    {
        // Once values were read, every later snapshot is held against what
        // they showed, with values or without. --settled holds each one
        // to more already.
        if (!options_.settled && (sequence_ || !snap.values.empty())) {
            if (!sequence_) {
                sequence_ = std::make_unique<SequenceChecker>(snap.process);
            }
            for (auto &p : sequence_->next(snap)) {
                problems.push_back(std::move(p));
            }
        }
        if (auto p = staleness_.next(snap, want_.whole_process); !p.empty()) {
            problems.push_back(std::move(p));
        }
    }

    // What the options asked for and the input did not allow.
    void notes()
    {
        if ((options_.frame_pointer || options_.stack_copy) && !placer_->opened() && result_.stacks > 0) {
            err_ << "pelvarin-check: warning: " << (options_.frame_pointer ? "--frame-pointer" : "--stack-copy")
                 << " allows a blind spot only where a pc is placed, and the " << format_name(options_.format)
                 << " output did not name the executable: give --truth FILE or --program PATH\n";
        }
        if (!truth_ && result_.stacks > 0) {
            err_ << "pelvarin-check: note: without --truth, not held: each pid and tid against the process's tasks, "
                    "the main thread's tid, each long-lived thread's tid across the run, the pcs at the process's "
                    "load base, the published pid and sig unless --pid and --signal\n";
        }
    }

    const GradeOptions &options_;
    std::ostream &out_;
    std::ostream &err_;
    GradeResult result_;
    Expectation want_;
    SnapshotReader *reader_ = nullptr;
    std::unique_ptr<LazyPlacer> placer_;
    std::unique_ptr<SequenceChecker> sequence_;
    std::optional<Truth> truth_;
    ThreadIdentity identity_;
    Staleness staleness_;
    SameProblems same_;
    bool saw_pid_ = false, saw_sig_ = false;
};

}  // namespace

GradeResult grade(int fd, const GradeOptions &options, std::ostream &out, std::ostream &err)
{
    Grading grading(options, out, err);
    auto reader = make_reader(options.format, grading.sink());
    if (!grading.read(fd, *reader)) {
        return grading.result();
    }
    return grading.finish();
}
