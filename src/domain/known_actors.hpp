#pragma once
// The actor registry's exchange with settings.json: the stored local
// character and remembered players seed the game state at start-up, and the
// known-actor list built from the registry goes into the snapshot and back
// into the file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "core/settings.hpp"

namespace lrpm::domain {

struct ActorRegistry;
struct GameState;
struct GameStateHub;

// Seeds the local identity and character from the stored name, class and
// archetype. A blank name, "you" or "local player" (any case) seeds nothing;
// a poisoned game-state lock neither.
void seed_local_character(GameStateHub& hub, const std::string& name, const std::optional<std::string>& class_name,
                          std::optional<int32_t> archetype_id);
void seed_local_character(const std::string& name, const std::optional<std::string>& class_name,
                          std::optional<int32_t> archetype_id);

// Remembers the stored players' classes by name.
void load_known_actors(GameStateHub& hub, const std::vector<core::CachedActor>& actors);
void load_known_actors(const std::vector<core::CachedActor>& actors);
void known_actors_from_settings(ActorRegistry& registry, const std::vector<core::CachedActor>& actors);

// At most 64 records, sorted by lower-cased name. The list stays valid until
// the registry is next written.
inline constexpr std::size_t known_actors_limit = 64;
const std::vector<core::CachedActor>& known_actors_list(const ActorRegistry& registry);

// The snapshot's `knownActors` key: its revision and its compact text.
uint64_t known_actors_revision(const GameState& state);
std::string known_actors_snapshot_text(const GameState& state);

// One remembered player as the snapshot shows it.
inline constexpr auto cached_actor_fields = std::tuple{
    core::json::member("actorId", &core::CachedActor::actorId),
    core::json::member("name", &core::CachedActor::name),
    core::json::member("className", &core::CachedActor::className),
    core::json::member("archetypeId", &core::CachedActor::archetypeId),
};
nlohmann::ordered_json cached_actor_json(const core::CachedActor& actor);
// The `knownActors` value, in list order.
nlohmann::ordered_json known_actors_json(const std::vector<core::CachedActor>& actors);

}  // namespace lrpm::domain
