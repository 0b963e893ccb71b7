/*
 * Copies a snapshot's threads and frames in order into JSON, which snapshot_line writes with
 * dump(); called without an indent, that adds no line breaks, so a snapshot takes exactly one
 * line.
 */
#include "snapshot_json.h"

nlohmann::json snapshot_object(const Snapshot &snap)
{
    nlohmann::json j;
    // Set before the loop so that a snapshot without threads has an empty array.
    j["threads"] = nlohmann::json::array();
    for (const auto &t : snap.threads) {
        nlohmann::json frames = nlohmann::json::array();
        for (const auto &f : t.frames) {
            nlohmann::json frame = {{"function", f.function.empty() ? nlohmann::json() : nlohmann::json(f.function)}};
            if (f.pc != 0) {
                frame["pc"] = f.pc;
            }
            if (!f.module.empty()) {
                frame["module"] = f.module;
            }
            frames.push_back(frame);
        }
        j["threads"].push_back({{"tid", t.lwp}, {"frames", frames}});
    }
    if (!snap.values.empty()) {
        j["values"] = snap.values;
    }
    return j;
}

std::string snapshot_line(const Snapshot &snap) { return snapshot_object(snap).dump() + "\n"; }
