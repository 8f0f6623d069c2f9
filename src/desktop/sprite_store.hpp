#pragma once
// The sprite store: where the skill, class and status icons live (the PNG
// files of one sprite folder, indexed under lower-cased keys) and what the
// game's skills and status effects are called (the skill and status
// catalogs beside that folder). Built once at start-up, then only read.
//
// Lock order: the game-state lock, then this store's lock, then the log lock.
// The store's lock is not re-entrant: the lookups that take it must not be
// called while it is held.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/poisonable.hpp"
#include "domain/sprite_lookups.hpp"
#include "platform/shell.hpp"

namespace lrpm::desktop {

using domain::SkillCatalogEntry;
using domain::SkillSpriteInfo;
using domain::StatusInfo;

struct SpriteStore {
    std::filesystem::path root;             // empty until initialised
    std::vector<SkillCatalogEntry> skills;  // file order, duplicates kept
    // Sprite key (the file stem lower-cased in ASCII) -> the PNG's path.
    std::unordered_map<std::string, std::filesystem::path> files;
    std::unordered_map<std::string, SkillCatalogEntry> skill_by_id;
    std::unordered_map<std::string, StatusInfo> status_by_id;
};

using SpriteStoreLock = core::Poisonable<SpriteStore>;

// The process-wide store (created empty on first use).
SpriteStoreLock& sprite_store();

// Keeps the ASCII letters and digits, lower-cased; drops everything else.
std::string normalize_sprite_key(std::string_view text);

// With the lock held. The key as passed when its lower-cased form names a
// file, else its normalized form when that differs and names a file.
std::optional<std::string> find_sprite_key(const SpriteStore& store, std::string_view key);
// Whether the lower-cased key names a file (no normalized try).
bool has_sprite_file(const SpriteStore& store, std::string_view key);
// By the lower-cased id, then by the normalized id (when non-empty and
// different). Borrowed from the locked store.
const SkillCatalogEntry* lookup_skill_entry(const SpriteStore& store, std::string_view id);
const StatusInfo* lookup_status_entry(const SpriteStore& store, std::string_view id);

// Where the sprite folder may be found.
struct SpriteFolderSources {
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> executable;  // the running program's path
};

// The first candidate folder that exists, else the relative folder "sprites".
std::filesystem::path choose_sprite_root(const SpriteFolderSources& sources);

// The skill catalog's entries: a strict array, else a strict {skills, items}
// wrapper, else (or when that gave nothing) the lenient array reading. Empty
// when the text yields no entry.
std::vector<SkillCatalogEntry> read_skill_catalog(std::string_view text);
// The status catalog: a strict array only; none when any entry is bad.
std::optional<std::vector<StatusInfo>> read_status_catalog(std::string_view text);

// Indexes the sprite folder and loads both catalogs into sprite_store(), then
// installs the store for the game state. Never fails.
void init_sprite_store(platform::Shell& shell);
void init_sprite_store_from(const SpriteFolderSources& sources);

// Makes the game state's sprite lookups read sprite_store().
void install_sprite_store_access();

}  // namespace lrpm::desktop
