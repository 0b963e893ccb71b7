/*
 * Holds the process's choice of model as one atomic pointer; while it is null, pelvarin's model
 * answers.
 */
#include "picture/model/program.h"

#include <atomic>

namespace {

std::atomic<const ProgramModel *> chosen{nullptr};

}  // namespace

const ProgramModel &program_model()
{
    const ProgramModel *model = chosen.load(std::memory_order_acquire);
    return model ? *model : pelvarin_model();
}

// Only the address is kept, so the model must outlive every later use.
void choose_program_model(const ProgramModel &model) { chosen.store(&model, std::memory_order_release); }
