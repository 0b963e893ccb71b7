// The load base vote (see load_base.h): each pc of a named frame of the
// program votes for every page-aligned base that places it in its function.
#include "picture/grade/load_base.h"

#include "picture/model/names.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace grading {

std::optional<uint64_t> load_base(const Snapshot &snap, const PcPlacer &code, bool &placed_none)
{
    placed_none = false;
    if (!code.position_independent()) {
        return 0;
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
