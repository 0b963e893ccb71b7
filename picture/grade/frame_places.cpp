// The places of the program's frames of a stack (see frame_places.h): the
// module, the build id, the pc or offset in the function, and a caller's
// pc at a return address of a call that leads to the frame inside.
#include "picture/grade/frame_places.h"

#include "picture/model/call_graph.h"
#include "picture/model/names.h"

#include <algorithm>
#include <optional>

namespace grading {

namespace {

// Whether a call of from can have to on the stack just inside it: from
// itself, or a function that its calls reach in the picture's call paths.
bool leads_to(const std::string &from, const std::string &to)
{
    if (from == to) {
        return true;  // the call of most frames
    }
    std::vector<std::string> seen{from}, todo{from};
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (name == to) {
            return true;
        }
        if (const ProgramFunction *f = program_function(name)) {
            for (const auto &callee : f->callees) {
                if (std::find(seen.begin(), seen.end(), callee) == seen.end()) {
                    seen.push_back(callee);
                    todo.push_back(callee);
                }
            }
        }
    }
    return false;
}

// The frames of one stack's program part, placed one by one.
class Places {
public:
    Places(const Split &s, const Code &code, std::vector<std::string> &problems)
        : s_(s), code_(code), problems_(problems)
    {
    }

    // The pc, offset and module each frame of the program shows, against
    // its function: the innermost frame's pc lies in it, a caller's is a
    // return address in it (or that minus one, the same in every caller),
    // wherever the code places it: with the truth's load base or the one
    // the pcs vote for (--program), or by its offset.
    void check()
    {
        for (size_t i = s_.begin; i < s_.end; ++i) {
            const Frame &f = s_.t->frames[i];
            if (is_signal_frame(f.function)) {
                continue;  // the C library's or the vDSO's trampoline, not the program's code
            }
            // Innermost, or outside a signal frame: its pc is where it was
            // stopped, not a return address.
            const bool after_signal = i > s_.begin && is_signal_frame(s_.t->frames[i - 1].function);
            const bool interrupted = (i == s_.begin && s_.inner_user == 0) || after_signal;
            module(i, f);
            const auto r = code_.range(f.function);
            if (!r) {
                continue;
            }
            const auto linked = address(i, f, *r, interrupted ? r->size : r->size + 1);
            if (linked && !interrupted && code_.placer) {
                caller(i, *linked - r->start, *r);
            }
            if (linked && after_signal) {
                stopped_where_the_signal_came(i, *linked - r->start);
            }
        }
    }

private:
    void fail(std::string what) { problems_.push_back(std::move(what)); }

    // "frame 3 from the inside, outer_one, "
    static std::string at(size_t i, const Frame &f)
    {
        return "frame " + std::to_string(i) + " from the inside, " + f.function + ", ";
    }

    // The module and build id it is placed in: the executable's.
    void module(size_t i, const Frame &f)
    {
        if (!f.module.empty() && file_name_of(f.module) != code_.file_name) {
            fail(at(i, f) + "is placed in " + f.module + ", not in " + code_.file_name);
        } else if (code_.truth_of && !f.module.empty() && f.module[0] == '/' &&
                   !same_file(f.module, code_.truth_of->executable)) {
            fail(at(i, f) + "is placed in " + f.module + ", not in the process's executable " +
                 code_.truth_of->executable);
        }
        if (code_.truth_of && !f.build_id.empty() && !code_.truth_of->build_id.empty() &&
            f.build_id != code_.truth_of->build_id) {
            fail(at(i, f) + "is placed in build id " + f.build_id + ", not in the process's build " +
                 code_.truth_of->build_id);
        }
    }

    // Its address as linked, from its offset, pc or file offset, where one
    // lies in its function's first `end` bytes; nullopt where none is shown
    // or it lies outside (which fails).
    std::optional<uint64_t> address(size_t i, const Frame &f, const PcPlacer::Range &r, uint64_t end)
    {
        if (f.offset && *f.offset >= end) {
            fail(at(i, f) + "is at offset " + hex(*f.offset) + ", past its " + std::to_string(r.size) + " bytes");
            return std::nullopt;
        }
        std::optional<uint64_t> linked;  // the pc as linked
        if (f.pc && code_.base) {
            linked = f.pc - *code_.base;
            if (*linked < r.start || *linked - r.start >= end) {
                fail(at(i, f) + "is at pc " + hex(f.pc) + ", outside it (" + hex(r.start + *code_.base) + " to " +
                     hex(r.start + *code_.base + r.size) + ")");
                return std::nullopt;
            }
            if (f.offset && *f.offset != *linked - r.start) {
                fail(at(i, f) + "is at offset " + hex(*f.offset) + ", yet its pc " + hex(f.pc) + " is at offset " +
                     hex(*linked - r.start));
            }
        } else if (f.offset) {
            linked = r.start + *f.offset;
        } else if (f.file_offset && code_.placer) {
            linked = code_.placer->address_of_file_offset(*f.file_offset);
            if (!linked || *linked < r.start || *linked - r.start >= end) {
                fail(at(i, f) + "is at " + hex(*f.file_offset) + " in the file, outside it");
                return std::nullopt;
            }
        }
        return linked;
    }

    // A caller's pc, offset in its function: after a call there (or one
    // byte before that), of a function that leads to the frame inside.
    void caller(size_t i, uint64_t offset, const PcPlacer::Range &r)
    {
        const Frame &f = s_.t->frames[i];
        const Frame &inner = s_.t->frames[i - 1];
        auto exact = code_.placer->call_before(r.start + offset);
        auto less = exact ? std::nullopt : code_.placer->call_before(r.start + offset + 1);
        auto shown = [&] { return f.function + "+" + hex(offset); };
        if (!exact && !less) {
            not_a_return_address(i, shown(), r);
            return;
        }
        const bool one = !exact;
        if (minus_one_ && *minus_one_ != one) {
            fail("frame " + std::to_string(i) + " from the inside is at " + shown() + ", a return address" +
                 (one ? " minus one" : "") + ", where a frame inside it shows a return address" +
                 (one ? "" : " minus one"));
        }
        minus_one_ = minus_one_.value_or(one);
        const std::string &callee = exact ? *exact : *less;
        if (callee.empty()) {
            return;  // a call through a register: it may lead anywhere
        }
        if (is_program_function(callee) ? !leads_to(callee, inner.function) : is_program_function(inner.function)) {
            fail("frame " + std::to_string(i) + " from the inside is at " + shown() + ", after a call of " + callee +
                 ", which does not lead to " + name_of(inner) + " (frame " + std::to_string(i - 1) + ")");
        }
    }

    // A function the picture has interrupted at a known offset, outside
    // its signal frame: at that offset exactly.
    void stopped_where_the_signal_came(size_t i, uint64_t offset)
    {
        const Frame &f = s_.t->frames[i];
        for (const auto &[function, at_offset] : program_model().interrupted_at) {
            if (f.function == function && offset != at_offset) {
                fail(at(i, f) + "is at " + f.function + "+" + hex(offset) + ", where the signal interrupted it at +" +
                     hex(at_offset) + " (the interrupted pc is exact: no return address, nor that minus one)");
            }
        }
    }

    // No call ends where the caller's pc is: the calls of its function
    // that lead to the frame inside are where it could be.
    void not_a_return_address(size_t i, const std::string &shown, const PcPlacer::Range &r)
    {
        const Frame &f = s_.t->frames[i];
        const Frame &inner = s_.t->frames[i - 1];
        std::string expected;
        for (const auto &[address, callee] : code_.placer->calls_in(r.start, r.size)) {
            if (callee.empty() || leads_to(callee, inner.function)) {
                expected += (expected.empty() ? "" : ", ") + f.function + "+" + hex(address - r.start);
            }
        }
        fail("frame " + std::to_string(i) + " from the inside is at " + shown +
             ", not a return address (the address after a call instruction, or that minus one); expected " +
             (expected.empty() ? "a call of " + name_of(inner) : expected + " (or one less)"));
    }

    const Split &s_;
    const Code &code_;
    std::vector<std::string> &problems_;
    std::optional<bool> minus_one_;  // the stack's convention, once a caller shows it
};

}  // namespace

void check_places(const Split &s, const Code &code, std::vector<std::string> &problems)
{
    Places(s, code, problems).check();
}

}  // namespace grading
