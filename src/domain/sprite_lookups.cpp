/*
 * Holds the one installed access function to the sprite store and answers the game state's catalog
 * questions through it. A lookup takes its own reference to that function under a brief lock, then
 * calls it with a visitor that runs while the store is locked, so results are copied out instead
 * of returned as pointers. Installing a store or reporting changed contents moves a generation
 * counter, which tells holders of derived answers that these may be stale.
 */
#include "domain/sprite_lookups.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace lrpm::domain {

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<const SpriteStoreAccess> access;
    // Whether `access` holds a store, read without the lock: without one,
    // the answer is known and the lock, the copy and the call are skipped.
    std::atomic<bool> present{false};
};

Installed& installed() {
    static Installed value;
    return value;
}

std::atomic<uint64_t> store_generation{1};

// The shared pointer keeps the access alive for a caller even if another thread replaces it
// meanwhile, and the slot's mutex is already released when the store is called.
std::shared_ptr<const SpriteStoreAccess> current_access() {
    Installed& slot = installed();
    if (!slot.present.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(slot.mutex);
    return slot.access;
}

}  // namespace

void install_sprite_store(SpriteStoreAccess access) {
    Installed& slot = installed();
    // An empty function becomes a null pointer, so later checks need to test only the pointer.
    auto next = access ? std::make_shared<const SpriteStoreAccess>(std::move(access)) : nullptr;
    {
        std::lock_guard lock(slot.mutex);
        slot.present.store(next != nullptr, std::memory_order_release);
        slot.access = std::move(next);
    }
    // Moved after the swap: a reader that sees the new number also finds the new store, and can't
    // keep an old answer under it.
    note_sprite_store_changed();
}

uint64_t sprite_store_generation() { return store_generation.load(std::memory_order_acquire); }

void note_sprite_store_changed() { store_generation.fetch_add(1, std::memory_order_acq_rel); }

void with_sprites(const SpriteVisitor& visitor) {
    const auto access = current_access();
    if (!access) {
        visitor(nullptr);
        return;
    }
    (*access)(visitor);
}

bool sprite_store_present() {
    // Asked after nearly every message: without a store, nothing is copied.
    if (!installed().present.load(std::memory_order_acquire)) return false;
    // Checked again, since the store may have been uninstalled after the flag was read.
    const auto access = current_access();
    if (!access) return false;
    bool present = false;
    (*access)([&](const LockedSprites* store) { present = store != nullptr; });
    return present;
}

std::optional<SkillCatalogEntry> skill_entry_by_id(std::string_view id) {
    std::optional<SkillCatalogEntry> found;
    with_sprites([&](const LockedSprites* store) {
        if (!store) return;
        if (const SkillCatalogEntry* entry = store->lookup_skill_entry(id)) found = *entry;
    });
    return found;
}

bool is_known_status(std::string_view id) {
    bool known = false;
    with_sprites([&](const LockedSprites* store) { known = store && store->lookup_status_entry(id) != nullptr; });
    return known;
}

SkillSpriteInfo resolve_skill_sprite(std::string_view id) {
    SkillSpriteInfo info{std::string(id), std::nullopt};
    with_sprites([&](const LockedSprites* store) {
        if (!store) return;
        const SkillCatalogEntry* skill = store->lookup_skill_entry(id);
        const StatusInfo* status = store->lookup_status_entry(id);
        if (skill) {
            info.displayName = skill->displayName;
        } else if (status) {
            info.displayName = status->displayName;
        }
        const std::optional<std::string> status_sprite = status ? status->spriteId : std::nullopt;
        const std::optional<std::string> skill_sprite = skill ? skill->spriteId : std::nullopt;
        const auto has_image = [&](const std::optional<std::string>& key) {
            return key && store->has_sprite_file(*key);
        };
        // A sprite with an image before one without; of two alike, the status's.
        const bool status_first = has_image(status_sprite) || (!has_image(skill_sprite) && status_sprite.has_value());
        // With status sprite "a" lacking an image and skill sprite "b" having one, "b" is taken;
        // if neither has one, "a" is.
        info.spriteId = status_first ? status_sprite : skill_sprite;
    });
    return info;
}

}  // namespace lrpm::domain
