#pragma once
// The local player's identity as the actor registry knows it. The registry's
// learning from messages (names, owners, players, class knowledge) lives
// with its tracker; the game-state core reads only these fields.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace lrpm::domain {

struct ActorRegistry {
    std::optional<std::string> localName;
    std::optional<std::string> localClass;
    std::optional<int32_t> localActorId;
    std::optional<int32_t> localArchetypeId;
    std::optional<int32_t> localLevel;
    bool classConfirmed = false;
    std::set<int32_t> localObjectIds;
};

// Whether the local player is identified: its actor id or at least one of
// its objects is known.
inline bool local_player_identified(const ActorRegistry& registry) {
    return registry.localActorId.has_value() || !registry.localObjectIds.empty();
}

}  // namespace lrpm::domain
