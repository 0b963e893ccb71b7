/*
 * Reads stack snapshots from a descriptor, holds them against the expected picture and ends with a
 * count line and a status. A reader for the chosen format calls back into grade, where the
 * callbacks add to one shared result and print problems as they come. Status 0 means no snapshot
 * differed, 1 that at least one did, 2 that the input could not be read or held no stack.
 */
#include "picture/grade.h"

#include "picture/code_map.h"

#include <memory>

namespace {

// Opens the executable the first time a pc must be placed: only stacks that
// fail as they are ask, and perf names the executable only in its samples.
class LazyPlacer : public PcPlacer {
public:
    LazyPlacer(const GradeOptions &options, const SnapshotReader &reader, std::ostream &err)
        : options_(options), reader_(reader), err_(err)
    {
    }

    PcPlace place(const Frame &frame) const override
    {
        // A failed open is remembered, so the message appears once and later frames get unknown
        // without another try.
        if (!map_ && !failed_) {
            const std::string program = options_.program.empty() ? reader_.program_named() : options_.program;
            if (program.empty()) {
                return PcPlace::unknown;  // perhaps named later
            }
            try {
                map_ = std::make_unique<CodeMap>(program);
            } catch (const std::exception &e) {
                failed_ = true;
                err_ << "pelvarin-check: cannot place pcs, so no blind spot is allowed: " << e.what() << "\n";
            }
        }
        return map_ ? map_->place(frame) : PcPlace::unknown;
    }

private:
    const GradeOptions &options_;
    const SnapshotReader &reader_;
    std::ostream &err_;
    mutable std::unique_ptr<CodeMap> map_;
    mutable bool failed_ = false;
};

}  // namespace

GradeResult grade(int fd, const GradeOptions &options, std::ostream &out, std::ostream &err)
{
    GradeResult result;
    std::unique_ptr<SequenceChecker> sequence;
    // The reader is built from check, yet check asks the reader: this pointer must be set before
    // the first callback runs, so between make_reader and read_all.
    SnapshotReader *reader_ptr = nullptr;
    std::unique_ptr<LazyPlacer> placer;
    Expectation want;
    want.pid = options.pid;
    want.sig = options.sig;
    want.frame_pointer = options.frame_pointer;
    want.stack_copy = options.stack_copy;
    want.settled = options.settled;

    auto check = [&](const Snapshot &snap) {
        ++result.snapshots;
        result.stacks += snap.threads.size();
        want.process = snap.process;
        want.whole_process = options.all_threads || reader_ptr->whole_process(snap);
        want.placer = placer.get();
        auto problems = check_snapshot(snap, want);
        if (!snap.values.empty()) {
            // Made at the first snapshot that carries values, with that snapshot's process, and
            // kept for the later ones.
            if (!sequence) {
                sequence = std::make_unique<SequenceChecker>(snap.process);
            }
            for (auto &p : sequence->next(snap)) {
                problems.push_back(std::move(p));
            }
        }
        if (!problems.empty()) {
            // Counts snapshots, not problems: one with three problems prints three lines and adds
            // 1.
            ++result.differ;
            for (const auto &p : problems) {
                out << p << "\n";
            }
        }
        return problems.empty();
    };
    // Adds one snapshot of one stack without checking it, so differ stays as it was.
    auto repeat = [&] {
        ++result.snapshots;
        ++result.stacks;
    };
    auto reader = make_reader(options.format, {check, repeat});
    reader_ptr = reader.get();
    if (options.frame_pointer || options.stack_copy) {
        placer = std::make_unique<LazyPlacer>(options, *reader, err);
    }
    try {
        read_all(fd, *reader);
    } catch (const InputError &e) {
        out.flush();
        err << "pelvarin-check: " << (e.line() ? "line " + std::to_string(e.line()) + ": " : std::string())
            << e.what() << " (reading " << format_description(options.format) << ")\n";
        // Takes precedence over differences already printed, and the count line is left out.
        result.status = 2;
        return result;
    }
    // Tests stacks, not snapshots: snapshots without threads alone also end in status 2.
    if (result.stacks == 0) {
        err << "pelvarin-check: no stack found in the input; expected " << format_description(options.format)
            << "\n";
        result.status = 2;
        return result;
    }
    out << result.snapshots << (result.snapshots == 1 ? " snapshot" : " snapshots") << " of " << result.stacks
        << (result.stacks == 1 ? " stack" : " stacks") << " checked, " << result.differ
        << (result.differ == 1 ? " differs" : " differ") << "\n";
    result.status = result.differ ? 1 : 0;
    return result;
}
