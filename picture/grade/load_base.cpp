// The load base (see load_base.h): the one the input shows its module at,
// or else a vote: each pc of a named frame of the program votes for every
// page-aligned base that places it in its function.
#include "picture/grade/load_base.h"

#include "picture/model/names.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace grading {

namespace {

// The base a frame of the program shows its module loaded at (eu-stack -b,
// -l): the module's start less the address its first page is linked at.
// Where frames show more than one, the one most of them show.
std::optional<uint64_t> shown_base(const Snapshot &snap, const PcPlacer &code)
{
    std::vector<std::pair<uint64_t, size_t>> shown;  // few: one module, one start
    for (const auto &t : snap.threads) {
        for (const auto &f : t.frames) {
            if (!f.module_start || !is_program_function(f.function)) {
                continue;
            }
            auto it = std::find_if(shown.begin(), shown.end(), [&](const auto &v) { return v.first == *f.module_start; });
            if (it == shown.end()) {
                shown.emplace_back(*f.module_start, 1);
            } else {
                ++it->second;
            }
        }
    }
    if (shown.empty()) {
        return std::nullopt;
    }
    const auto most = std::max_element(shown.begin(), shown.end(), [](const auto &a, const auto &b) {
        return a.second < b.second;
    });
    constexpr uint64_t page = 4096;
    const uint64_t first_page = code.address_of_file_offset(0).value_or(0) / page * page;
    return most->first - first_page;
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
    constexpr uint64_t page = 4096;
    std::vector<std::pair<uint64_t, size_t>> votes;  // few: most frames agree
    for (const auto &t : snap.threads) {
        for (const auto &f : t.frames) {
            if (f.pc == 0 || !is_program_function(f.function)) {
                continue;
            }
            const auto r = code.range(f.function);
            any = any || r;
            if (!r || f.pc < r->start + r->size) {
                continue;
            }
            for (uint64_t b = (f.pc - r->start - r->size + page - 1) / page * page; b <= f.pc - r->start; b += page) {
                auto it = std::find_if(votes.begin(), votes.end(), [&](const auto &v) { return v.first == b; });
                if (it == votes.end()) {
                    votes.emplace_back(b, 1);
                } else {
                    ++it->second;
                }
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

}  // namespace grading
