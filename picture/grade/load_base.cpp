// The load base (see load_base.h): the one the input shows its module at,
// or else a vote: each pc of a named frame of the program votes for every
// page-aligned base that places it in its function.
#include "picture/grade/load_base.h"

#include "picture/grade/common.h"
#include "picture/model/names.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace grading {

namespace {

constexpr uint64_t page = 4096;

// Addresses and how many frames show each: few (one module, one start;
// most pcs agree on one base), so a list.
using Tally = std::vector<std::pair<uint64_t, size_t>>;

void count(Tally &tally, uint64_t value)
{
    auto it = std::find_if(tally.begin(), tally.end(), [&](const auto &v) { return v.first == value; });
    if (it == tally.end()) {
        tally.emplace_back(value, 1);
    } else {
        ++it->second;
    }
}

// The module starts the program's frames show (eu-stack -b, -l).
Tally shown_starts(const Snapshot &snap)
{
    Tally shown;
    for (const auto &t : snap.threads) {
        for (const auto &f : t.frames) {
            if (f.module_start && is_program_function(f.function)) {
                count(shown, *f.module_start);
            }
        }
    }
    return shown;
}

// The address the module's first page is linked at: its start less this
// is its load base.
uint64_t first_page(const PcPlacer &code) { return code.address_of_file_offset(0).value_or(0) / page * page; }

// The base a frame of the program shows its module loaded at: the module's
// start less its first page's address. Where frames show more than one,
// the one most of them show.
std::optional<uint64_t> shown_base(const Snapshot &snap, const PcPlacer &code)
{
    const Tally shown = shown_starts(snap);
    if (shown.empty()) {
        return std::nullopt;
    }
    const auto most = std::max_element(shown.begin(), shown.end(), [](const auto &a, const auto &b) {
        return a.second < b.second;
    });
    return most->first - first_page(code);
}

}  // namespace

std::optional<uint64_t> load_base(const Snapshot &snap, const PcPlacer &code, bool &placed_none)
{
    placed_none = false;
    if (!code.position_independent()) {
        return 0;
    }
    if (const auto shown = shown_base(snap, code)) {
        return shown;  // the pcs are held to it: a pc it does not place fails
    }
    bool any = false;
    Tally votes;
    for (const auto &t : snap.threads) {
        for (const auto &f : t.frames) {
            if (f.pc == 0 || !is_program_function(f.function)) {
                continue;
            }
            const auto r = code.range(f.function);
            any = any || r;
            if (!r || f.pc <= r->start + r->size) {
                continue;  // only a base of 0 or below places it
            }
            for (uint64_t b = (f.pc - r->start - r->size + page - 1) / page * page; b <= f.pc - r->start; b += page) {
                count(votes, b);
            }
        }
    }
    std::optional<uint64_t> best;
    size_t most = 0;
    for (const auto &[base, n] : votes) {
        if (n > most) {
            best = base;
            most = n;
        }
    }
    placed_none = any && !best;
    return best;
}

std::vector<std::string> starts_off_the_base(const Snapshot &snap, const PcPlacer &code,
                                             std::optional<uint64_t> base)
{
    std::vector<std::string> off;
    for (const auto &[start, frames] : shown_starts(snap)) {
        const std::string shows = std::to_string(frames) + (frames == 1 ? " frame shows " : " frames show ") +
                                  code.file_name() + " loaded at " + hex(start);
        if (base && start != *base + first_page(code)) {
            off.push_back(shows + ", where the process's load base " + hex(*base) + " has it at " +
                          hex(*base + first_page(code)));
        } else if (start % page != 0) {
            off.push_back(shows + ", not at the start of a page");
        }
    }
    return off;
}

std::vector<std::string> module_offsets_off_their_pcs(const Snapshot &snap)
{
    std::vector<std::string> off;
    for (const auto &t : snap.threads) {
        for (size_t i = 0; i < t.frames.size(); ++i) {
            const Frame &f = t.frames[i];
            if (!f.module_start || !f.module_offset || f.pc == 0) {
                continue;
            }
            // The innermost frame's pc is where the thread is; a caller's
            // is a return address, shown as it is or less one.
            const uint64_t at = *f.module_start + *f.module_offset;
            if (at == f.pc || (i > 0 && at == f.pc - 1)) {
                continue;
            }
            off.push_back((t.lwp ? "thread " + std::to_string(t.lwp) : std::string("a thread")) + ": frame " + std::to_string(i) +
                          " from the inside shows its pc as " + hex(*f.module_start) + "+" + hex(*f.module_offset) +
                          ", that is " + hex(at) + ", where its pc is " + hex(f.pc));
            break;  // once a thread
        }
    }
    return off;
}

}  // namespace grading
