// A target program as the checker knows it: its threads and the stacks they
// show, the calls between its functions, the variables it publishes and the
// locals its frames hold. pelvarin is one such model (pelvarin_model()); each
// scene is another (scene_model(), picture/model/scenes.h). A tool chooses
// the one model it works with once, before it reads anything
// (choose_program_model); every accessor of the library answers for it.
// Nothing here does input or output.
#ifndef PELVARIN_PICTURE_MODEL_PROGRAM_H
#define PELVARIN_PICTURE_MODEL_PROGRAM_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A thread of the model: its index in ProgramModel::threads
// (ThreadKind{i}), the main thread first. pelvarin's three have names.
enum class ThreadKind : size_t { main, first, second };

inline size_t index_of(ThreadKind kind) { return static_cast<size_t>(kind); }

// A local of a frame of a thread's chain and the value it holds for ever.
struct Local {
    const char *function;
    const char *name;
    int64_t value;
    bool argument = false;  // a parameter of the function, not a variable of its body
};

struct ThreadPlan {
    ThreadKind kind;
    const char *label;    // how messages name the thread: "main thread"
    const char *pattern;  // the name of its cycle: "bounce"
    // Outermost first: the program's frames the thread shows always, from
    // main or its start function down to the caller of the cycle. A
    // signal frame in it is signal_frame_name (snapshot.h): the function
    // outside it was interrupted there, the one inside it is the handler.
    std::vector<std::string> chain;
    // The functions that repeat beneath the chain, outermost first.
    std::vector<std::string> cycle;
    std::vector<Local> locals;
    const char *handle;  // the published variable holding its handle, or nullptr
    // The thread lives from the signal on to the process's end: its tid is
    // this kind's for the whole run. (A program whose threads come and go
    // marks those false: their tids are not kept.)
    bool long_lived = true;
    // A published variable and the value it holds whenever the thread may
    // show no frame of the program at all: caught in the C library's start
    // or end of a thread, or inside its clone, where an unwinder may go no
    // further. nullptr: every stack of the thread shows the program's frames.
    const char *bare_while = nullptr;
    int64_t bare_value = 0;
    // Of a thread that comes and goes: a published variable and the value
    // it holds whenever the thread is there at all (nullptr: no counter
    // says so).
    const char *there_while = nullptr;
    int64_t there_value = 0;
    // The published variable holding its thread id, or nullptr: a stack
    // shown with another tid is another thread's.
    const char *tid = nullptr;
    // Where the model says so, the frames outside the program it shows
    // inside its innermost frame of the program (empty: any). The outermost
    // of them is the function that frame calls, one of `library_entries`; each
    // inside it one of `library_inside`. Each is named, and compared by its public
    // name: the C library's internal prefixes and symbol versions taken
    // away ("__GI___libc_read" is read, "clock_nanosleep@GLIBC_2.2.5" is
    // clock_nanosleep; "lib_nofp_work@plt", a PLT entry, stays itself). A
    // name ending in '*' stands for every name it begins.
    std::vector<std::string> library_entries = {};
    std::vector<std::string> library_inside = {};
};

// One state a thread shows: how many frames of its cycle it has beneath
// its chain, whether it is inside a call of the C library, and the values
// of the published variables it writes (thread_variables(), in that order).
struct ThreadState {
    int levels = 0;
    bool in_library = false;
    std::vector<int64_t> values;
    bool after_start = false;  // shows also once the start is over
};

// A variable the program publishes by name.
struct PublishedVariable {
    enum class Type {
        word,    // a signed 32-bit word
        handle,  // a pthread_t: the platform's word, unsigned
    };
    const char *name;
    Type type = Type::word;
    // Its value before main runs: a variable that starts non-zero is in
    // .data, any other in .bss.
    int64_t initial = 0;
    // The thread that writes it once its start is over; nullopt where it is
    // written before the signal and never again (its value then is the one
    // the published command line or the rendezvous left), or where no
    // thread's states follow it and `fixed` bounds it (a count that wraps).
    std::optional<ThreadKind> writer;
    // What it holds at every instant after the signal, where that does not
    // follow from its writer's states: lo to hi.
    std::optional<std::pair<int64_t, int64_t>> fixed;
};

// The library functions a function of the program calls, at least.
struct LibraryCalls {
    const char *function;
    std::vector<const char *> callees;
};

// The variables the start rule reads (see StartRule).
struct StartVariables {
    const char *bounce_depth;   // the main thread's recursion count
    const char *climb_count;    // the first worker's count
    const char *climb_return;   // the first worker's return flag
    const char *ping_pong;      // the second worker's count
};

struct ProgramModel {
    const char *entry;  // the function the process starts in
    std::vector<ThreadPlan> threads;  // in ThreadKind's order
    // Calls main makes and sees return before any thread shows its stack.
    std::vector<std::pair<const char *, const char *>> calls_before_the_threads;
    // Of the cycles, the functions that return.
    std::vector<const char *> returning;
    std::vector<LibraryCalls> library_calls;
    // In the order messages name them: each thread's written variables in
    // the order its states list their values.
    std::vector<PublishedVariable> variables;
    // The variable holding the published pid and the published signal.
    const char *published_pid;
    const char *published_signal;
    // The function whose endless loop the last thread spins in.
    const char *final_spin;
    // The variables pelvarin's start rule reads; all nullptr in a model
    // whose start is over once start_over_when holds (below).
    StartVariables start;
    // Every state of the thread of that kind, each once.
    std::vector<ThreadState> (*states)(ThreadKind kind) = nullptr;
    // How messages name the whole process's threads.
    const char *all_threads = "the main thread and two workers";
    // The thread that never stays still: a run of identical snapshots too
    // long for it fails. nullopt where every thread may hold still.
    std::optional<ThreadKind> restless = ThreadKind::first;
    // A model without pelvarin's start rule: its start is over, for every
    // thread, once each of these variables has read its value.
    std::vector<std::pair<const char *, int64_t>> start_over_when = {};
    // The functions without a frame setup of their own: a frame-pointer
    // walk from any pc in them reads their caller's frame and misses it.
    std::vector<const char *> frameless = {};
    // The frames a frame-pointer walk loses by the picture's design, each
    // a function of a thread's chain or a library function its innermost
    // frame of the program calls: where the walk comes through a signal
    // frame (the trampoline has no frame record: it goes on from the frame
    // pointer the interrupted function left, which loses that function,
    // and its caller too where it had set up no frame yet), or starts in a
    // library built without frame pointers (it goes on from the program's
    // frame pointer, which loses the library's function and the program's
    // frame that called it). --frame-pointer lets a stack lack them there,
    // and no other frame.
    std::vector<const char *> frame_pointer_loses = {};
    // Functions of the program that no stack shows once the threads are in
    // place (a caller gone by its tail call, a function never called): a
    // frame of one is named, and wrong, where the picture has another.
    std::vector<const char *> absent = {};
    // A function that ends in a jump to another (caller, callee): the
    // callee's frame takes the caller's place, so the caller's caller
    // shows a return address after its call of the caller.
    std::vector<std::pair<const char *, const char *>> tail_calls = {};
    // Functions a signal interrupts at a known offset (a fault of one of
    // their instructions): outside its signal frame, a frame of one shows
    // exactly that pc, neither a return address nor that minus one.
    std::vector<std::pair<const char *, uint64_t>> interrupted_at = {};
    // Where a thread's frames are larger than a sampler's copy of the stack:
    // the numbers of the program's frames, innermost first, an unwinder can
    // show from a copy of `bytes` from the innermost sp, for a thread of
    // `kind` with `levels` frames of its cycle, each once and ascending;
    // where that is all of them, the stack is the whole picture; none where
    // the copy holds the whole stack. nullptr where every stack of the
    // model fits any copy.
    std::vector<size_t> (*copied_frames)(ThreadKind kind, int levels, uint64_t bytes) = nullptr;
};

const ProgramModel &pelvarin_model();

// The model this run works with: pelvarin's, unless chosen.
const ProgramModel &program_model();
// Chosen once, before the tool reads anything. What the library derives
// from a model it keeps for that model (per_model.h), so that another
// choice later (a test's) finds its own.
void choose_program_model(const ProgramModel &model);

#endif
