// What the library derives from a model, made once for each model it is
// asked of (program_model() at the time): the call graph, the names, the
// states. Asked for every frame read, so the last answer is found without
// a lock.
#ifndef PELVARIN_PICTURE_MODEL_PER_MODEL_H
#define PELVARIN_PICTURE_MODEL_PER_MODEL_H

#include "picture/model/program.h"

#include <atomic>
#include <list>
#include <mutex>
#include <utility>

template <typename T>
class PerModel {
public:
    explicit PerModel(T (*make)()) : make_(make) {}

    const T &get()
    {
        const ProgramModel *model = &program_model();
        const Kept *last = last_.load(std::memory_order_acquire);
        if (last && last->model == model) {
            return last->value;
        }
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (const Kept &kept : kept_) {
            if (kept.model == model) {
                last_.store(&kept, std::memory_order_release);
                return kept.value;
            }
        }
        kept_.push_back({model, make_()});
        last_.store(&kept_.back(), std::memory_order_release);
        return kept_.back().value;
    }

private:
    struct Kept {
        const ProgramModel *model;
        T value;
    };
    T (*make_)();
    std::recursive_mutex mutex_;
    std::list<Kept> kept_;  // its elements stay where they are
    std::atomic<const Kept *> last_{nullptr};
};

#endif
