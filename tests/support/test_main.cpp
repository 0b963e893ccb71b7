// The tests' main: blocks the signals the tests collect with sigtimedwait
// before any thread exists, so that no thread can take them.
#include <gtest/gtest.h>

#include "process.h"

int main(int argc, char **argv)
{
    block_test_signals();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
