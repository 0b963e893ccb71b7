// The reader of each format (one file each), for the table of formats.
#ifndef PELVARIN_PICTURE_READERS_READERS_H
#define PELVARIN_PICTURE_READERS_READERS_H

#include "picture/readers/snapshot_reader.h"

#include <memory>

std::unique_ptr<SnapshotReader> make_gdb_reader(SnapshotSink sink);
std::unique_ptr<SnapshotReader> make_lldb_reader(SnapshotSink sink);
std::unique_ptr<SnapshotReader> make_eu_stack_reader(SnapshotSink sink);
std::unique_ptr<SnapshotReader> make_perf_reader(SnapshotSink sink);
std::unique_ptr<SnapshotReader> make_json_reader(SnapshotSink sink);

#endif
