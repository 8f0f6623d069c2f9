#pragma once
// GameSnapshot: the pollable view of the game state, and the store of the
// latest one that the snapshot command answers from while the capture thread
// holds the game-state lock.
//
// Every key past the three capture values is kept as its compact JSON text
// (declared key order). A key's text is rendered once and shared, read-only,
// by every snapshot taken until its part of the state changes, so building a
// snapshot costs what changed, not everything that exists. Because the
// shared texts are immutable, a copy of a snapshot behaves as a deep copy.
// A large key whose parts change one at a time (the world's entities) is
// kept as pieces written one after another, each shared on its own.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/poisonable.hpp"
#include "core/shared_text.hpp"
#include "domain/tracker_unit.hpp"

namespace lrpm::domain {

struct GameState;

using SectionText = core::SharedText;
using SnapshotText = core::SharedTextPtr;

inline SnapshotText single_piece(std::string text) { return core::shared_text(std::move(text)); }

struct GameSnapshot {
    bool capturing = false;
    std::optional<std::string> captureStatus;
    bool gameFocused = false;
    // The keys after the capture values, in the order of snapshot_sections();
    // null: the key's empty form.
    std::array<SnapshotText, max_snapshot_sections> sections;

    // The text of one key by its name; null when empty or not a key.
    const SnapshotText& section(std::string_view key) const;
};

// The record's default values: what is answered when nothing better is at hand.
inline GameSnapshot empty_snapshot() { return GameSnapshot{}; }

// Compact JSON, every key in declared order.
std::string snapshot_json(const GameSnapshot& snapshot);

// The snapshot's keys after the capture values, read off the tracker table:
// the game's keys in their declared order, then any a unit adds, in the
// table's order.
std::span<const SnapshotSection* const> snapshot_sections();
// What is wrong with the keys of `units`: a key of the game that no unit
// names or two name, or more keys than a snapshot holds. Empty for a sound table.
std::vector<std::string> snapshot_section_faults(std::span<const TrackerUnit* const> units);

struct SnapshotCache {
    std::array<CachedSection, max_snapshot_sections> sections;
};

// Pure reading of the state (the render caches aside). Game-state lock held.
GameSnapshot build_snapshot(const GameState& state);

using LatestSnapshotStore = core::Poisonable<std::optional<GameSnapshot>>;

// Replaces the stored snapshot; a poisoned store keeps the old one.
void store_latest_snapshot(LatestSnapshotStore& store, GameSnapshot snapshot);
// The same with build_snapshot(state), where only the keys whose text is not
// the stored one are replaced: a key whose part of the state did not change
// is neither copied nor let go. Game-state lock held.
void refresh_latest_snapshot(LatestSnapshotStore& store, const GameState& state);
// The stored snapshot, or the empty one when none was stored or the store is poisoned.
GameSnapshot latest_snapshot(LatestSnapshotStore& store);

}  // namespace lrpm::domain
