// churn: the spawner (churn_start, churn_loop) starts one worker at a time
// and joins it, for ever; each worker runs churn_worker, churn_work_one,
// churn_work_two, spins about a millisecond there, returns and exits. The
// main thread and the spawner are there for ever; a worker is there or not.
#include "picture/model/scenes.h"

#include <cstdint>
#include <utility>

namespace {

using Type = PublishedVariable::Type;

constexpr ThreadKind spawner = ThreadKind{1}, worker = ThreadKind{2};

// churn_alive is 1 from just before pthread_create until pthread_join has
// returned, and pthread_join returns only once the kernel has cleared the
// worker's tid, after its last instruction: a worker, in any of its states,
// is there only while churn_alive reads 1; so is the spawner inside
// pthread_create or pthread_join.
constexpr const char *alive = "churn_alive";

std::vector<ThreadState> churn_states(ThreadKind kind)
{
    if (kind == ThreadKind::main) {
        return scene_main_states();
    }
    if (kind == spawner) {
        // In churn_loop with churn_alive 0 (after a join) or 1 (before a
        // start, after a join's return), or inside pthread_create or
        // pthread_join with churn_alive 1.
        return {{0, false, {0}, true}, {0, false, {1}, true}, {0, true, {1}, true}};
    }
    // churn_worker alone, with churn_work_one, or with churn_work_two too:
    // the chain's rest is walked once, never repeated.
    return {{0, false, {}, true}, {1, false, {}, true}, {2, false, {}, true}};
}

}  // namespace

const ProgramModel &churn_model()
{
    static const ProgramModel model = [] {
        ProgramModel m = scene_model_base();
        m.threads.push_back({spawner, "spawner", "spawn", {"churn_start", "churn_loop"}, {}, {}, nullptr});
        // Its chain's rest as the cycle, bounded by its states to one pass.
        m.threads.push_back({worker, "worker", "work", {"churn_worker"}, {"churn_work_one", "churn_work_two"}, {},
                             nullptr, false});
        m.threads[1].bare_while = alive;  // in pthread_create's clone
        m.threads[1].bare_value = 1;
        m.threads[2].bare_while = alive;  // at its start or end
        m.threads[2].bare_value = 1;
        m.threads[2].there_while = alive;
        m.threads[2].there_value = 1;
        m.returning = {"churn_work_one", "churn_work_two"};
        m.library_calls.push_back({"churn_loop", {"pthread_create", "pthread_join"}});
        m.variables.push_back({"churn_arrived", Type::word, 0, std::nullopt, std::pair{1, 1}});
        // Counted before each start; it wraps after 2^31 workers.
        m.variables.push_back({"churn_started", Type::word, 0, std::nullopt, std::pair{INT32_MIN, INT32_MAX}});
        m.variables.push_back({alive, Type::word, 0, spawner, std::nullopt});
        m.states = churn_states;
        m.all_threads = "the main thread, the spawner and none or one worker";
        return m;
    }();
    return model;
}
