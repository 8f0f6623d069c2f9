/*
 * Carries remembered players and the local character from stored settings into the game state, and
 * builds the known-actor list from the registry. The entry points that take a hub hold its state
 * lock and give up when it is poisoned; those that take a registry or state directly do no
 * locking. Loading files each player in classByName, its order and storedActors under one
 * lower-cased key, and the list builder later joins these with the names seen this session. The
 * finished list sits in the registry's memo and is rebuilt by revision, so the snapshot text reads
 * the same copy as other callers.
 */
#include "domain/known_actors.hpp"

#include <map>
#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "decode/identity.hpp"
#include "domain/actor_registry.hpp"
#include "domain/game_state.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

bool plausible(std::string_view text) { return decode::is_plausible_player_name(text); }

// Names a stored character may carry that stand for nobody in particular.
bool is_placeholder_name(std::string_view name) {
    return core::equals_ignore_ascii_case(name, "you") || core::equals_ignore_ascii_case(name, "local player");
}

// The caller must hold the state lock. Name and class are handled apart: an implausible name is
// dropped, yet a class or archetype given with it can still fill a character that already exists.
void seed_locked(GameState& state, std::string_view name, const std::optional<std::string>& class_name,
                 std::optional<int32_t> archetype_id) {
    ActorRegistry& registry = state.registry;
    if (plausible(name)) {
        registry_set_local_identity(registry, false, 0, name, true);
        const std::optional<LocalCharacter>& current = state.localCharacter.get();
        if (!current) {
            LocalCharacter fresh = local_character_default();
            fresh.displayName = std::string(name);
            state.localCharacter.edit() = std::move(fresh);
        } else {
            // Only a missing, empty or placeholder name gives way, so a name the character already
            // shows wins over the stored one.
            const std::optional<std::string>& shown = current->displayName;
            if (!shown || shown->empty() || *shown == "You"sv || *shown == "Local Player"sv) {
                state.localCharacter.edit()->displayName = std::string(name);
            }
        }
    }
    if (!class_name && !archetype_id) return;
    // An archetype without a class name does not reach the registry here; it can only fill the
    // character below.
    if (class_name && !core::is_blank(*class_name)) {
        registry_set_local_class(registry, core::trim_unicode_whitespace(*class_name), archetype_id.has_value(),
                                 archetype_id.value_or(0), false);
    }
    // There may still be no character: an implausible name creates none above.
    if (!state.localCharacter.get()) return;
    LocalCharacter& character = *state.localCharacter.edit();
    // Stored values fill gaps only. With className "Mage" and no archetypeId, a seed of "Knight"
    // and 7 keeps "Mage" and sets 7.
    if (!character.className) character.className = class_name;
    if (!character.archetypeId) character.archetypeId = archetype_id;
    character.classConfirmed = false;
    // Once the character has an actor id, the registry gets id and name together; the call further
    // up passes false and 0 because it has only a name.
    if (character.actorId) {
        const std::optional<std::string_view> display =
            character.displayName ? std::optional<std::string_view>(*character.displayName) : std::nullopt;
        registry_set_local_identity(registry, true, *character.actorId, display, false);
    }
}

}  // namespace

void seed_local_character(GameStateHub& hub, const std::string& name, const std::optional<std::string>& class_name,
                          std::optional<int32_t> archetype_id) {
    // Trimming comes first, so that " YOU " is recognised as a placeholder and a real name is
    // stored without its outer white space.
    const std::string_view trimmed = core::trim_unicode_whitespace(name);
    if (trimmed.empty() || is_placeholder_name(trimmed)) return;
    auto guard = hub.state.lock();
    if (guard.poisoned()) return;
    seed_locked(*guard, trimmed, class_name, archetype_id);
}

void seed_local_character(const std::string& name, const std::optional<std::string>& class_name,
                          std::optional<int32_t> archetype_id) {
    seed_local_character(game_state_hub(), name, class_name, archetype_id);
}

void load_known_actors(GameStateHub& hub, const std::vector<core::CachedActor>& actors) {
    auto guard = hub.state.lock();
    if (guard.poisoned()) return;
    known_actors_from_settings(guard->registry, actors);
}

void load_known_actors(const std::vector<core::CachedActor>& actors) { load_known_actors(game_state_hub(), actors); }

// Adds to what the registry holds without clearing it. When two entries differ only in ASCII case,
// they share a key and the later one's class replaces the earlier one's.
void known_actors_from_settings(ActorRegistry& registry, const std::vector<core::CachedActor>& actors) {
    for (const core::CachedActor& actor : actors) {
        const std::string_view name = core::trim_unicode_whitespace(actor.name);
        if (!plausible(name)) continue;
        // Either value is enough. An entry with neither is remembered unconfirmed, and the first
        // loop of build_known_actors passes over it.
        const bool confirmed = actor.className.has_value() || actor.archetypeId.has_value();
        std::string key = core::to_ascii_lower(name);
        registry.classByName[key] = ActorClass{actor.className, actor.archetypeId, std::nullopt, confirmed};
        registry.classByNameOrder.touch(key);
        registry.storedActors.assign(key, actor);
    }
    // The callback erases from classByName alone. A storedActors entry left behind is not listed
    // by itself, because the builder looks stored players up through classByName.
    keep_newest(registry.classByNameOrder, class_by_name_limit,
                [&](const std::string& oldest) { registry.classByName.erase(oldest); });
}

namespace {

// Fills the map from the classes known by name, then from the session's id-to-name maps, and last
// cuts it to the limit. A later step overwrites an earlier entry with the same key, so a record
// with an actor id replaces one without.
std::vector<core::CachedActor> build_known_actors(const ActorRegistry& registry) {
    // Keyed by lower-cased name, so the map's order is the list's order.
    // Actor ids belong to this session: a stored player comes back without
    // one (its id was another session's) until this session sees it, and
    // gives way to the session's players when the list is full.
    struct Listed {
        core::CachedActor actor;
        bool fromSession = false;
    };
    std::map<std::string, Listed> listed;
    for (const auto& [key, remembered] : registry.classByName) {
        if (!remembered.confirmed || !plausible(key)) continue;
        const auto stored = registry.storedActors.find(key);
        // Not from the file, so the lower-cased key is the only spelling at hand here; the visits
        // below may replace it with the name as seen.
        if (stored == registry.storedActors.end()) {
            listed[key] =
                Listed{core::CachedActor{std::nullopt, key, remembered.className, remembered.archetypeId}, true};
            continue;
        }
        // The name as the file held it; what this session learned of the
        // class comes before what was stored.
        const core::CachedActor& kept = stored->second;
        // Loading copies both values from the stored actor, so an untouched entry compares equal
        // and stays a stored one. A difference in either makes it count as the session's.
        const bool learned = remembered.className != kept.className || remembered.archetypeId != kept.archetypeId;
        listed[key] = Listed{core::CachedActor{std::nullopt, std::string(core::trim_unicode_whitespace(kept.name)),
                                               remembered.className ? remembered.className : kept.className,
                                               remembered.archetypeId ? remembered.archetypeId : kept.archetypeId},
                             learned};
    }
    const auto visit = [&](const std::map<int32_t, std::string>& names) {
        for (const auto& [actor_id, name] : names) {
            if (!plausible(name)) continue;
            const ActorClass info = actor_class_info(registry, actor_id);
            std::string key = core::to_ascii_lower(name);
            const auto remembered = registry.classByName.find(key);
            const ActorClass* by_name = remembered == registry.classByName.end() ? nullptr : &remembered->second;
            // A confirmed class under the id or under the name is enough. Class and archetype are
            // then each taken from the id first and from the name second.
            if (!info.confirmed && !(by_name && by_name->confirmed)) continue;
            listed[std::move(key)] = Listed{
                core::CachedActor{
                    actor_id, name, info.className ? info.className : (by_name ? by_name->className : std::nullopt),
                    info.archetypeId ? info.archetypeId : (by_name ? by_name->archetypeId : std::nullopt)},
                true};
        }
    };
    // Each map is walked by ascending id and later writes win: if ids 5 and 9 both carry "Ana" and
    // both qualify, 9 is listed.
    visit(registry.names);
    visit(registry.rememberedNames);

    // Session players are counted first and stored ones share what is left. With 60 session and 10
    // stored entries the room is 4, so the first 4 stored names in key order are listed and 6 are
    // left out. With 70 session entries the room is 0 and the loop stops at 64.
    std::size_t session = 0;
    for (const auto& [key, entry] : listed) session += entry.fromSession ? 1 : 0;
    std::size_t stored_room = session >= known_actors_limit ? 0 : known_actors_limit - session;
    std::vector<core::CachedActor> out;
    out.reserve(std::min(listed.size(), known_actors_limit));
    for (auto& [key, entry] : listed) {
        if (out.size() == known_actors_limit) break;
        if (!entry.fromSession) {
            if (stored_room == 0) continue;
            --stored_room;
        }
        out.push_back(std::move(entry.actor));
    }
    return out;
}

}  // namespace

const std::vector<core::CachedActor>& known_actors_list(const ActorRegistry& registry) {
    // Built again only when something it is made of changed: the snapshot
    // and the settings compare ask for it after every datagram.
    ActorRegistry::Memo& memo = registry.memo;
    const uint64_t revision = registry.revision_read_by<known_actors_reader>();
    // The memo is written although the registry is const, so concurrent callers must exclude each
    // other. Assigning a new list also invalidates pointers and iterators into the old one.
    if (memo.knownActorsRevision != revision) {
        memo.knownActors = build_known_actors(registry);
        memo.knownActorsRevision = revision;
    }
    return memo.knownActors;
}

// Uses the same reader as the memo, so a changed number and a rebuilt list go together.
uint64_t known_actors_revision(const GameState& state) {
    return state.registry.revision_read_by<known_actors_reader>();
}

std::string known_actors_snapshot_text(const GameState& state) {
    std::string out;
    core::json::append_records<cached_actor_fields, core::json::KeyOrder::Declared>(out,
                                                                                    known_actors_list(state.registry));
    return out;
}

// ordered_json keeps keys in insertion order, where a plain nlohmann::json object would sort them.
nlohmann::ordered_json cached_actor_json(const core::CachedActor& actor) {
    return core::json::fields_json<nlohmann::ordered_json, cached_actor_fields>(actor);
}

nlohmann::ordered_json known_actors_json(const std::vector<core::CachedActor>& actors) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& actor : actors) out.push_back(cached_actor_json(actor));
    return out;
}

}  // namespace lrpm::domain
