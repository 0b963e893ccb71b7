/*
 * Judges from readings of the published variables whether the threads have left their start.
 * observe() takes one reading at a time and moves latches that only go forward, so the order of
 * the readings matters and later values undo nothing. A model without a bounce_depth is judged by
 * its start_over_when pairs alone; otherwise three separate patterns must all be complete.
 */
#include "picture/model/start_rule.h"

#include "picture/model/program.h"

#include <algorithm>

void StartRule::observe(const std::map<std::string, int64_t> &values)
{
    const auto &when = program_model().start_over_when;
    seen_.resize(when.size());
    for (size_t i = 0; i < when.size(); ++i) {
        auto it = values.find(when[i].first);
        // Each pair is latched by itself, so the values may turn up in different readings.
        seen_[i] = seen_[i] || (it != values.end() && it->second == when[i].second);
    }
    const StartVariables &names = program_model().start;
    if (!names.bounce_depth) {
        return;
    }
    auto rec = values.find(names.bounce_depth);
    if (rec != values.end()) {
        // Steps 0 and 2 wait for 5, step 1 for 4. A reading moves this at most one step: 5, 5, 4,
        // 5 ends at 3, the second 5 changing nothing.
        const int64_t want = bounce_step_ == 1 ? 4 : 5;
        if (bounce_step_ < 3 && rec->second == want) {
            ++bounce_step_;
        }
    }
    auto ret = values.find(names.climb_return);
    auto count = values.find(names.climb_count);
    if (climb_step_ == 0 && ret != values.end() && ret->second == 1) {
        climb_step_ = 1;
    }
    // The count taken in the same reading was read after ret_count.
    if (climb_step_ == 1 && count != values.end() && count->second <= 18) {
        climb_step_ = 2;
    }
    auto two = values.find(names.ping_pong);
    if (two != values.end() && two->second == 5) {
        ping_pong_over_ = true;
    }
}

bool StartRule::over() const
{
    if (!program_model().start.bounce_depth) {
        return std::find(seen_.begin(), seen_.end(), false) == seen_.end();
    }
    return bounce_over() && climb_over() && ping_pong_over();
}

std::string StartRule::not_over() const
{
    std::string parts;
    auto add = [&](bool over, const std::string &part) {
        if (!over) {
            parts += (parts.empty() ? "" : ", ") + part;
        }
    };
    if (!program_model().start.bounce_depth) {
        const auto &when = program_model().start_over_when;
        for (size_t i = 0; i < when.size(); ++i) {
            add(i < seen_.size() && seen_[i],
                std::string(when[i].first) + " not yet read as " + std::to_string(when[i].second));
        }
        return parts;
    }
    add(bounce_over(), "the main thread's bounce");
    add(climb_over(), "the first worker's climb");
    add(ping_pong_over(), "the second worker's ping-pong");
    return parts;
}

std::vector<std::string> StartRule::read_order()
{
    const StartVariables &names = program_model().start;
    if (!names.bounce_depth) {
        std::vector<std::string> order;
        for (const auto &[name, value] : program_model().start_over_when) {
            order.emplace_back(name);
        }
        return order;
    }
    // climb_return comes before climb_count: the other way round, a count of 12 read on the first
    // climb's way up could pair with a 1 read after its top, and end the climb too early.
    return {names.bounce_depth, names.ping_pong, names.climb_return, names.climb_count};
}
