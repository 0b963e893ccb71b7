// The names an observer finds in pelvarin: the exported ones (from the
// program's export list, the one source of them) and every function of the
// program.
#ifndef PELVARIN_PICTURE_NAMES_H
#define PELVARIN_PICTURE_NAMES_H

#include "picture/model/program.h"

#include <string>
#include <string_view>
#include <vector>

// Everything in the dynamic symbol table by the program's choice: the
// published variables and the two worker start functions.
const std::vector<std::string> &exported_names();

// The worker start functions, the outermost program frames of the workers:
// first worker, then second.
const std::vector<std::string> &start_functions();

// The published variables: the exported names that are not start functions.
const std::vector<std::string> &published_variables();

// The model's facts of a published variable, or nullptr.
const PublishedVariable *published_variable(std::string_view name);

// The thread handles, which take the platform's pthread_t width and are
// unsigned; every other published variable is a signed 32-bit word.
bool is_thread_handle(const std::string &variable);

// The names of the locals the frames of the threads' chains hold, each once,
// for the readers to take from a tool's output.
const std::vector<std::string> &local_names();

// Every function of the program. Each stays a frame of its own.
const std::vector<std::string> &program_functions();
bool is_program_function(std::string_view name);

// The PC thunks of i386 position-independent code ("__x86.get_pc_thunk.ax"):
// not the program's functions, but in its executable where it has them.
bool is_pc_thunk(std::string_view name);

#endif
