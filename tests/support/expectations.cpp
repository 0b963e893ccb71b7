/*
 * Goes through the frames of a snapshot and reports through GoogleTest which variables could not
 * be read. Frames are picked by function name, so a snapshot without those functions passes the
 * first check but fails the second, which counts them.
 */
#include "support/expectations.h"

#include <gtest/gtest.h>

void expect_variables_readable(const Snapshot &snap)
{
    for (const auto &t : snap.threads) {
        for (const auto &f : t.frames) {
            if (f.function == "junction" || f.function == "inner_two") {
                EXPECT_TRUE(f.local_value("which")) << "gdb cannot read which in " << f.function;
            }
            if (f.function == "outer_one") {
                EXPECT_TRUE(f.local_value("countdown")) << "gdb cannot read countdown";
            }
        }
    }
}

void expect_countdown_read(const Snapshot &snap, int64_t value)
{
    int countdowns = 0;
    for (const auto &t : snap.threads) {
        for (const auto &f : t.frames) {
            if (f.function == "outer_one") {
                // ASSERT leaves the function on failure, so the value below is dereferenced only
                // where there is one.
                ASSERT_TRUE(f.local_value("countdown")) << "gdb cannot read countdown";
                EXPECT_EQ(*f.local_value("countdown"), value);
                ++countdowns;
            }
        }
    }
    EXPECT_EQ(countdowns, 1) << "outer_one frames in one snapshot";
}
