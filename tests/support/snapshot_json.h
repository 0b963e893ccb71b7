// The tests' one writer of the JSON pelvarin-check --format json reads: a
// snapshot, hand-made or observed, as one object per line.
#ifndef PELVARIN_TEST_SNAPSHOT_JSON_H
#define PELVARIN_TEST_SNAPSHOT_JSON_H

#include "picture/model/snapshot.h"

#include <nlohmann/json.hpp>

#include <string>

// Each thread's tid and frames, innermost first; each frame's function
// (null where unnamed), its pc where not 0 and its module where it has
// one; the published values where any were read. The snapshot's process
// is left out: a snapshot with "pid" claims to list every thread.
nlohmann::json snapshot_object(const Snapshot &snap);
// The same as one line, its newline included.
std::string snapshot_line(const Snapshot &snap);

#endif
