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
#include <string>
#include <vector>

#include "core/poisonable.hpp"
#include "core/shared_text.hpp"

namespace lrpm::domain {

struct GameState;

using SectionText = core::SharedText;
using SnapshotText = core::SharedTextPtr;

inline SnapshotText single_piece(std::string text) { return core::shared_text(std::move(text)); }

struct GameSnapshot {
    bool capturing = false;
    std::optional<std::string> captureStatus;
    bool gameFocused = false;
    // Null: the key's empty form.
    SnapshotText encounter;
    SnapshotText leaderboard;
    SnapshotText character;
    SnapshotText party;
    SnapshotText world;
    SnapshotText cooldowns;
    SnapshotText rewards;
    SnapshotText market;
    SnapshotText chat;
    SnapshotText guild;
    SnapshotText trade;
    SnapshotText knownActors;
};

// The record's default values: what is answered when nothing better is at hand.
inline GameSnapshot empty_snapshot() { return GameSnapshot{}; }

// Compact JSON, all fifteen keys in declared order.
std::string snapshot_json(const GameSnapshot& snapshot);

// One rendered key, kept between snapshots.
struct CachedSection {
    uint64_t revision = 0;
    SnapshotText text;
};
inline constexpr std::size_t snapshot_section_count = 12;
struct SnapshotCache {
    std::array<CachedSection, snapshot_section_count> sections;
    // The encounter's key as last built, and the duration it shows.
    CachedSection encounterNow;
    uint64_t encounterNowMs = 0;
};

// Pure reading of the state (the render cache aside). Game-state lock held.
GameSnapshot build_snapshot(const GameState& state);

using LatestSnapshotStore = core::Poisonable<std::optional<GameSnapshot>>;

// Replaces the stored snapshot; a poisoned store keeps the old one.
void store_latest_snapshot(LatestSnapshotStore& store, GameSnapshot snapshot);
// The stored snapshot, or the empty one when none was stored or the store is poisoned.
GameSnapshot latest_snapshot(LatestSnapshotStore& store);

}  // namespace lrpm::domain
