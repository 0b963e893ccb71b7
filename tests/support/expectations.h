// Expectations that more than one test holds a snapshot to.
#pragma once

#include "picture/snapshot.h"

// gdb reads `which` in junction and inner_two and `countdown` in outer_one
// wherever those frames show.
void expect_variables_readable(const Snapshot &snap);
