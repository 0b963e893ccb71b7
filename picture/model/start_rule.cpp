#include "picture/model/start_rule.h"

#include "picture/model/program.h"

void StartRule::observe(const std::map<std::string, int64_t> &values)
{
    const StartVariables &names = pelvarin_model().start;
    auto rec = values.find(names.bounce_depth);
    if (rec != values.end()) {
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

const std::vector<std::string> &StartRule::read_order()
{
    const StartVariables &names = pelvarin_model().start;
    static const std::vector<std::string> order = {names.bounce_depth, names.ping_pong, names.climb_return,
                                                   names.climb_count};
    return order;
}
