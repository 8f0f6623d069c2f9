#pragma once
// The remembered players of settings.json, as the game state lists them.
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"

namespace lrpm::domain {

struct ActorRegistry;

// At most 64 records, sorted by lower-cased name. Empty until the actor
// registry tracks players.
std::vector<core::CachedActor> known_actors_list(const ActorRegistry& registry);


// One remembered player: `actorId`, `name`, `className`, `archetypeId`.
nlohmann::ordered_json cached_actor_json(const core::CachedActor& actor);
// The `knownActors` value, in list order.
nlohmann::ordered_json known_actors_json(const std::vector<core::CachedActor>& actors);

}  // namespace lrpm::domain
