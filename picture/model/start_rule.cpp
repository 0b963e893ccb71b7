#include "picture/model/start_rule.h"

void StartRule::observe(const std::map<std::string, int64_t> &values)
{
    auto rec = values.find("sig_rec");
    if (rec != values.end()) {
        const int64_t want = bounce_step_ == 1 ? 4 : 5;
        if (bounce_step_ < 3 && rec->second == want) {
            ++bounce_step_;
        }
    }
    auto ret = values.find("ret_count");
    auto count = values.find("bak_recursive_count");
    if (climb_step_ == 0 && ret != values.end() && ret->second == 1) {
        climb_step_ = 1;
    }
    // The count taken in the same reading was read after ret_count.
    if (climb_step_ == 1 && count != values.end() && count->second <= 18) {
        climb_step_ = 2;
    }
    auto two = values.find("bak_two_count");
    if (two != values.end() && two->second == 5) {
        ping_pong_over_ = true;
    }
}

const std::vector<std::string> &StartRule::read_order()
{
    static const std::vector<std::string> order = {"sig_rec", "bak_two_count", "ret_count",
                                                   "bak_recursive_count"};
    return order;
}
