#pragma once
// Bringing settings.json up to date with the detected local character and
// the known actors, at most once every two seconds. A change that falls
// inside the two seconds stays pending and is written when they are over (at
// the next datagram or idle tick), so the last identity seen always reaches
// the file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/poisonable.hpp"
#include "domain/known_actors.hpp"

namespace lrpm::domain {

struct GameState;

// What the persist step compares with settings.json, copied from the actor
// registry while the game-state lock is held.
struct PersistCopy {
    std::optional<std::string> localName;
    std::optional<std::string> localClass;
    std::optional<int32_t> localArchetypeId;
    bool classConfirmed = false;
    std::vector<core::CachedActor> knownActors;
};

struct PersistThrottleState {
    std::optional<core::MonoTime> lastAttempt;
    std::optional<PersistCopy> pending;
};
using PersistThrottle = core::Poisonable<PersistThrottleState>;

PersistCopy take_persist_copy(const GameState& state);

// True when the first `count` records of both lists are equal field by field.
bool cached_actors_eq(const std::vector<core::CachedActor>& a, const std::vector<core::CachedActor>& b,
                      std::size_t count);

// Writes the copy's values into the settings record; true when any differed.
bool merge_persist_copy(core::Settings& settings, const PersistCopy& copy);

// Runs after the game-state lock is released. `fresh` is the copy of a
// changed datagram, or none; a pending copy is written once the two seconds
// since the last attempt are over. A poisoned throttle skips everything.
void persist_step(PersistThrottle& throttle, std::optional<PersistCopy> fresh);

}  // namespace lrpm::domain
