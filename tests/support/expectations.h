// Expectations that more than one test holds a snapshot to.
#pragma once

#include "picture/grade/snapshot.h"

#include <cstdint>

// gdb reads `which` in junction and inner_two and `countdown` in outer_one
// wherever those frames show.
void expect_variables_readable(const Snapshot &snap);

// gdb shows exactly one outer_one in the snapshot, and reads its
// `countdown` as `value`.
void expect_countdown_read(const Snapshot &snap, int64_t value);
