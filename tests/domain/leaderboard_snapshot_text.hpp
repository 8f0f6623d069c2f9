/*
 * Joins the texts from encounter_snapshot_texts into a summary and a board, writing the duration
 * in milliseconds between the before and middle parts; without a before part the summary is
 * "null".
 */
#pragma once
// The snapshot's two encounter keys as the snapshot joins them.
#include <string>

#include "core/json_text.hpp"
#include "domain/trackers/combat.hpp"
#include "domain/trackers/leaderboard.hpp"

namespace lrpm::domain::testing {

inline std::string snapshot_summary_text(const EncounterState& encounter) {
    const EncounterSnapshotTexts texts = encounter_snapshot_texts(encounter);
    if (!texts.before) return "null";
    std::string out = *texts.before;
    core::json::append_unsigned(out, summary_duration_ms(encounter));
    // The middle and the rows must be present whenever before is.
    out += *texts.middle;
    out += *texts.summary_rows;
    out += '}';
    return out;
}

inline std::string snapshot_board_text(const EncounterState& encounter) {
    return *encounter_snapshot_texts(encounter).board;
}

}  // namespace lrpm::domain::testing
