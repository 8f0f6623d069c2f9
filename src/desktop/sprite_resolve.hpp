#pragma once
// Turning the identifiers of the game-state feed into sprite addresses and
// names: sprite keys and skill ids, class (archetype) numbers, and the skill
// catalog as pages list it. Everything reads the sprite store; nothing
// changes it, so an answer never changes for the life of the process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/sprite_store.hpp"

namespace lrpm::desktop {

inline constexpr std::string_view kSpriteBaseUrl = "http://qzsprites.localhost/";

// The base, the key with each blank written as %20, then ".png". No lock.
std::string sprite_url(std::string_view key);

// The text trimmed and its trailing ".png" / ".PNG" endings removed, then
// found as a file key, a normalized file key, a skill's status sprite or a
// status sprite. Takes the lock.
std::optional<std::string> resolve_sprite_url(std::string_view text);

// Candidate sprite ids of a class, most specific first. No lock.
std::vector<std::string> class_sprite_id(std::optional<int32_t> archetype_id);

// The address of the first candidate with a file, else what
// resolve_sprite_url makes of the first candidate. Takes the lock.
std::optional<std::string> sprites_resolve_class(int32_t archetype_id);

// The skill catalog in file order, each entry with all six keys. Empty when
// the store's lock is poisoned.
nlohmann::ordered_json sprites_list_skills();

nlohmann::ordered_json skill_entry_json(const SkillCatalogEntry& entry);
nlohmann::ordered_json skill_sprite_info_json(const SkillSpriteInfo& info);

// Removes every trailing ".png", then every trailing ".PNG".
std::string_view strip_png_endings(std::string_view text);

}  // namespace lrpm::desktop
