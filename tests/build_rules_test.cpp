// The guarantees the build description makes, checked on the built files,
// for both word sizes: one test per rule of picture/build_rules, the rules
// the build itself runs (pelvarin-verify) before it calls a target built.
#include <gtest/gtest.h>

#include "picture/build_rules.h"
#include "support/program.h"

#include <ostream>

// Rules show by name in failure messages.
void PrintTo(const BuildRule &rule, std::ostream *os) { *os << rule.name; }

namespace {

class BuildRules : public testing::TestWithParam<BuildRule> {};

TEST_P(BuildRules, Hold)
{
    BuiltProgram program(program_path(), program_path() + ".debug");
    for (const auto &broken : run_rule(GetParam(), program)) {
        ADD_FAILURE() << broken.message();
    }
}

INSTANTIATE_TEST_SUITE_P(Each, BuildRules, testing::ValuesIn(build_rules()),
                         [](const testing::TestParamInfo<BuildRule> &info) { return info.param.name; });

}  // namespace
