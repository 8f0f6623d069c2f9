#pragma once
// The sprite store as the game state sees it. The store itself (the sprite
// folder and the skill and status catalogs) belongs to the desktop layer,
// which sits above the game state; it installs itself here at start-up.
// Until then every lookup finds nothing.
//
// Lock order: the game-state lock first, then the sprite-store lock. The
// lookups below that "take the lock" must not be called from inside
// with_sprites (the store's lock is not re-entrant).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lrpm::domain {

// One skill of the skill catalog.
struct SkillCatalogEntry {
    std::string id;
    std::string displayName;
    std::optional<std::string> spriteId;
    std::optional<std::string> className;
    std::optional<std::vector<std::string>> classNames;
    std::optional<int32_t> archetypeId;
    bool operator==(const SkillCatalogEntry&) const = default;
};

// One status effect of the status catalog.
struct StatusInfo {
    std::string id;
    std::string displayName;
    std::optional<std::string> spriteId;
    bool isDebuff = false;
    bool operator==(const StatusInfo&) const = default;
};

struct SkillSpriteInfo {
    std::string displayName;
    std::optional<std::string> spriteId;
    bool operator==(const SkillSpriteInfo&) const = default;
};

// The store while its lock is held. Pointers are valid only inside the
// with_sprites call that handed the view out.
class LockedSprites {
public:
    virtual ~LockedSprites() = default;
    // By the id lower-cased in ASCII, then by its normalized form.
    virtual const SkillCatalogEntry* lookup_skill_entry(std::string_view id) const = 0;
    virtual const StatusInfo* lookup_status_entry(std::string_view id) const = 0;
    // The key as passed when its image exists, else its normalized form when
    // that image exists, else none.
    virtual std::optional<std::string> find_sprite_key(std::string_view key) const = 0;
    // Whether an image is indexed under the key lower-cased in ASCII (no
    // normalized try).
    virtual bool has_sprite_file(std::string_view key) const = 0;
};

using SpriteVisitor = std::function<void(const LockedSprites* store)>;
// Takes the store's lock, calls the visitor with the locked store (nullptr
// when the lock is poisoned), releases the lock.
using SpriteStoreAccess = std::function<void(const SpriteVisitor& visitor)>;

// Installed once by the sprite store at start-up (tests may install their own;
// an empty access uninstalls).
void install_sprite_store(SpriteStoreAccess access);

// Moves whenever a store is installed or an installed store says its
// contents changed: what was derived from the store may be reused while it
// stays the same.
uint64_t sprite_store_generation();
// Called by a store whose contents changed after it was installed.
void note_sprite_store_changed();

// Calls the visitor with the locked store, or with nullptr when no store is
// installed or its lock is poisoned: callers treat nullptr as "nothing found".
void with_sprites(const SpriteVisitor& visitor);

// Whether a visitor called now would be handed a store (one is installed
// and its lock is not poisoned). Takes the lock when a store is installed.
bool sprite_store_present();

// These take the lock themselves.
std::optional<SkillCatalogEntry> skill_entry_by_id(std::string_view id);
bool is_known_status(std::string_view id);
// The name is the skill entry's, else the status entry's, else the id; the
// sprite key is the status entry's sprite id when its image file exists
// (lower-cased key, no normalized try), else the skill entry's when its file
// exists, else the status entry's, else the
// skill entry's, else none. With the lock poisoned: the id and no sprite.
SkillSpriteInfo resolve_skill_sprite(std::string_view id);

}  // namespace lrpm::domain
