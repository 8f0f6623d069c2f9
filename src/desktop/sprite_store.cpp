/*
 * Builds and searches an in-memory index of the sprite files and of the skill and status catalogs.
 * Filling picks a folder, indexes its images and loads the first usable catalog of each kind, all
 * under one store lock. Keys are kept in lower case, and many lookups fall back to a form holding
 * just letters and digits. The lookup functions expect a store the caller has already locked, and
 * the pointers they return must not be used after that lock is released. The domain layer reaches
 * the same data through a visitor that runs inside the lock.
 */
#include "desktop/sprite_store.hpp"
#include "desktop/testing/sprite_store.hpp"

#include <atomic>
#include <cstdint>
#include <system_error>

#include "core/fs.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace lrpm::desktop {
namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// Null means the process-wide store is in use. ScopedSpriteStore swaps another one in for its
// lifetime.
std::atomic<SpriteStoreLock*> replacement_store{nullptr};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The error_code form makes a missing or unreadable path count as no directory instead of
// throwing.
bool is_existing_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The UTF-8 text of a file; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path) {
    if (!core::is_existing_file(path)) return std::nullopt;
    auto bytes = core::read_file(path);
    if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(bytes).value();
}

// ---- Strict records --------------------------------------------------------

const json::Record<SkillCatalogEntry>& skill_entry_record() {
    // Built on first use and shared afterwards. Only id and displayName must be present; the other
    // fields may be left out of an entry.
    static const json::Record<SkillCatalogEntry> record(
        "SkillCatalogEntry", {
                                 json::field("id", &SkillCatalogEntry::id, json::Presence::Required),
                                 json::field("displayName", &SkillCatalogEntry::displayName, json::Presence::Required),
                                 json::field("spriteId", &SkillCatalogEntry::spriteId),
                                 json::field("className", &SkillCatalogEntry::className),
                                 json::field("classNames", &SkillCatalogEntry::classNames),
                                 json::field("archetypeId", &SkillCatalogEntry::archetypeId),
                             });
    return record;
}

const json::Record<StatusInfo>& status_record() {
    static const json::Record<StatusInfo> record(
        "StatusInfo", {
                          json::field("id", &StatusInfo::id, json::Presence::Required),
                          json::field("displayName", &StatusInfo::displayName, json::Presence::Required),
                          json::field("spriteId", &StatusInfo::spriteId),
                          json::field("isDebuff", &StatusInfo::isDebuff),
                      });
    return record;
}

template <class T>
bool read_strict_list(const json::Value& value, const json::Record<T>& record, std::vector<T>& out) {
    if (!value.is_array()) return false;
    // Entries gather in a local list, so a bad one fails the whole read and leaves the caller's
    // list untouched.
    std::vector<T> items;
    items.reserve(value.items.size());
    json::Error error;
    for (const json::Value& item : value.items) {
        T entry{};
        if (!record.read(item, entry, error)) return false;
        items.push_back(std::move(entry));
    }
    out = std::move(items);
    return true;
}

// The wrapper object {skills, items}: other keys ignored, a repeated key fails.
std::optional<std::vector<SkillCatalogEntry>> read_strict_wrap(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    std::vector<SkillCatalogEntry> skills, items;
    bool seen_skills = false, seen_items = false;
    for (const json::Member& member : value.members) {
        // Picks the flag for this key, or null for a key that is skipped. The flag is also what
        // reveals a repeated key.
        bool* seen = member.key == "skills" ? &seen_skills : member.key == "items" ? &seen_items : nullptr;
        if (!seen) continue;
        if (*seen) return std::nullopt;
        *seen = true;
        if (!read_strict_list(member.value, skill_entry_record(), member.key == "skills" ? skills : items))
            return std::nullopt;
    }
    // Items count only when skills is missing or empty, though a malformed list under either key
    // has already failed the read. An object with neither key gives an empty list, not a failure.
    return skills.empty() ? std::move(items) : std::move(skills);
}

// ---- Lenient reading ---------------------------------------------------------

// The value of the first of `keys` present in the object, or nullptr.
const json::Value* first_present(const json::Value& object, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (const json::Value* found = object.find(key)) return found;
    }
    return nullptr;
}

// The first key present decides, even with the wrong type: {"displayName": 5, "name": "X"} gives
// no text, and lenient_entry then uses the id as the display name.
std::optional<std::string> lenient_text(const json::Value& object, std::initializer_list<std::string_view> keys) {
    const json::Value* value = first_present(object, keys);
    if (value && value->is_string()) return value->text;
    return std::nullopt;
}

// Only a missing, empty or non-text id rejects an element. Other fields of the wrong type are
// treated as absent.
std::optional<SkillCatalogEntry> lenient_entry(const json::Value& element) {
    if (!element.is_object()) return std::nullopt;
    SkillCatalogEntry entry;
    const json::Value* id = first_present(element, {"id", "Id"});
    if (!id || !id->is_string() || id->text.empty()) return std::nullopt;
    entry.id = id->text;
    entry.displayName = lenient_text(element, {"displayName", "name", "DisplayName"}).value_or(entry.id);
    entry.spriteId = lenient_text(element, {"spriteId", "SpriteId"});
    entry.className = lenient_text(element, {"className", "ClassName"});
    if (const json::Value* names = first_present(element, {"classNames", "ClassNames"}); names && names->is_array()) {
        std::vector<std::string> texts;
        for (const json::Value& name : names->items) {
            if (name.is_string()) texts.push_back(name.text);
        }
        // Names that are not text were skipped. If none is left the field stays unset, so readers
        // see no list rather than an empty one.
        if (!texts.empty()) entry.classNames = std::move(texts);
    }
    if (const json::Value* archetype = first_present(element, {"archetypeId", "ArchetypeId"})) {
        // Any 64-bit integer; its low 32 bits are the archetype.
        if (archetype->kind == json::Kind::Unsigned && archetype->unsigned_number <= static_cast<uint64_t>(INT64_MAX)) {
            // 4294967297 is 2^32 + 1, so its low 32 bits give 1. Numbers above INT64_MAX leave the
            // field unset.
            entry.archetypeId = static_cast<int32_t>(static_cast<uint32_t>(archetype->unsigned_number));
        } else if (archetype->kind == json::Kind::Negative) {
            // Going through uint32_t keeps the low bits of a negative number: -1 becomes
            // 0xFFFFFFFF and then -1 again.
            entry.archetypeId = static_cast<int32_t>(static_cast<uint32_t>(archetype->negative_number));
        }
    }
    return entry;
}

// Skips bad elements one by one, where the strict reader gives up on the whole list. Anything but
// an array yields nothing.
std::vector<SkillCatalogEntry> read_lenient(const json::Value& value) {
    std::vector<SkillCatalogEntry> out;
    if (!value.is_array()) return out;
    for (const json::Value& element : value.items) {
        if (auto entry = lenient_entry(element)) out.push_back(std::move(*entry));
    }
    return out;
}

// ---- Filling the store ---------------------------------------------------------

template <class T>
void fill_id_map(std::unordered_map<std::string, T>& map, const std::vector<T>& records) {
    map.clear();
    for (const T& record : records) {
        std::string lowered = core::to_ascii_lower(record.id);
        std::string normalized = normalize_sprite_key(record.id);
        // An exact id always takes its slot: a later record with the same id replaces the earlier
        // one, and may also replace another record's normalized alias.
        map.insert_or_assign(lowered, record);
        // The alias only fills a free slot. "Fire_Ball" is stored under "fire_ball" and also under
        // "fireball", unless a record already sits there.
        if (!normalized.empty() && normalized != lowered) map.try_emplace(std::move(normalized), record);
    }
}

// Searches in the two forms fill_id_map stores, the exact one first. The result points into the
// map, so it is valid only until the map is refilled.
template <class T>
const T* lookup_by_id(const std::unordered_map<std::string, T>& map, std::string_view id) {
    const std::string lowered = core::to_ascii_lower(id);
    if (auto it = map.find(lowered); it != map.end()) return &it->second;
    const std::string normalized = normalize_sprite_key(id);
    // An id without ASCII letters or digits normalizes to nothing, and no alias is stored for
    // that.
    if (normalized.empty() || normalized == lowered) return nullptr;
    if (auto it = map.find(normalized); it != map.end()) return &it->second;
    return nullptr;
}

bool is_png_name(const std::string& name) {
    // Without this check, size() - 4 would wrap around for a short name and substr would throw.
    if (name.size() < 4) return false;
    return core::to_ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".png";
}

void index_pngs(SpriteStore& store) {
    std::error_code ec;
    fs::directory_iterator it(store.root, ec);
    // A folder that cannot be opened leaves the index empty, which is not treated as a failure.
    if (ec) return;
    // Stepping with an error code keeps the walk from throwing. Images indexed before an error
    // stay in the index.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (!core::is_valid_utf8(name) || !is_png_name(name)) continue;
        // Leaves out directories whose name happens to end in .png.
        if (!core::is_existing_file(path)) continue;
        // The key is lowered but the path keeps the real spelling, which a case-sensitive file
        // system needs. "Fire.png" and "fire.PNG" share one key, and the one visited last wins.
        store.files.insert_or_assign(core::to_ascii_lower(path.filename().stem().string()), store.root / name);
    }
}

// Catalogs sit beside the sprite folder, not in it: for root /res/sprites the first candidate is
// /res/skill-catalog.json. The resource directory is the second choice.
std::vector<fs::path> catalog_candidates(const fs::path& root, const std::optional<fs::path>& resource_dir,
                                         std::string_view file_name) {
    std::vector<fs::path> out;
    const fs::path parent = root.has_parent_path() ? root.parent_path() : fs::path();
    // A root with no parent has its catalogs in the current directory.
    out.push_back(parent.empty() ? fs::path(file_name) : parent / file_name);
    if (resource_dir) out.push_back(*resource_dir / file_name);
    return out;
}

// Offers a locked store through the domain layer's interface. It keeps only a reference, so it
// must not outlive the lock it was made under.
class LockedStoreView final : public domain::LockedSprites {
public:
    explicit LockedStoreView(const SpriteStore& store) : store_(store) {}
    const SkillCatalogEntry* lookup_skill_entry(std::string_view id) const override {
        // The namespace is needed: an unqualified call would find the member function of the same
        // name, which takes no store.
        return desktop::lookup_skill_entry(store_, id);
    }
    const StatusInfo* lookup_status_entry(std::string_view id) const override {
        return desktop::lookup_status_entry(store_, id);
    }
    std::optional<std::string> find_sprite_key(std::string_view key) const override {
        return desktop::find_sprite_key(store_, key);
    }
    bool has_sprite_file(std::string_view key) const override { return desktop::has_sprite_file(store_, key); }

private:
    const SpriteStore& store_;
};

}  // namespace

// The store is looked up again on each call, so callers should not keep the reference across a
// ScopedSpriteStore. The acquire load pairs with the release in the swap, making the replacement's
// setup visible to this thread.
SpriteStoreLock& sprite_store() {
    static SpriteStoreLock process_store;
    SpriteStoreLock* replacement = replacement_store.load(std::memory_order_acquire);
    return replacement ? *replacement : process_store;
}

// Remembers the store that was active before, so nested scopes undo each other when they end in
// reverse order. The replacement is not owned and must outlive the scope.
ScopedSpriteStore::ScopedSpriteStore(SpriteStoreLock& replacement)
    : previous_(replacement_store.exchange(&replacement, std::memory_order_acq_rel)) {
    domain::note_sprite_store_changed();
}

ScopedSpriteStore::~ScopedSpriteStore() {
    replacement_store.store(previous_, std::memory_order_release);
    // Announced only after the old store is back, so anything derived again from now on reads the
    // right one.
    domain::note_sprite_store_changed();
}

// "Fire-Ball 2" becomes "fireball2". Bytes outside ASCII are dropped, so text made only of those
// gives an empty string.
std::string normalize_sprite_key(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!is_ascii_alnum(c)) continue;
        out.push_back(core::to_ascii_lower(c));
    }
    return out;
}

// A direct hit returns the caller's own spelling, while the fallback returns the normalized key,
// the form under which the file was found.
std::optional<std::string> find_sprite_key(const SpriteStore& store, std::string_view key) {
    const std::string lowered = core::to_ascii_lower(key);
    if (store.files.contains(lowered)) return std::string(key);
    std::string normalized = normalize_sprite_key(key);
    if (normalized != lowered && store.files.contains(normalized)) return normalized;
    return std::nullopt;
}

// Ignores case but does not try the normalized form, so it is stricter than find_sprite_key.
bool has_sprite_file(const SpriteStore& store, std::string_view key) {
    return store.files.contains(core::to_ascii_lower(key));
}

const SkillCatalogEntry* lookup_skill_entry(const SpriteStore& store, std::string_view id) {
    return lookup_by_id(store.skill_by_id, id);
}

const StatusInfo* lookup_status_entry(const SpriteStore& store, std::string_view id) {
    return lookup_by_id(store.status_by_id, id);
}

// The first existing folder wins, with the resource directory ahead of the executable's folder and
// the current directory last. If none exists the answer is a relative "sprites", which may be
// missing too and then simply indexes nothing.
fs::path choose_sprite_root(const SpriteFolderSources& sources) {
    std::vector<fs::path> candidates;
    if (sources.resource_dir) {
        candidates.push_back(*sources.resource_dir / "sprites");
        candidates.push_back(*sources.resource_dir / "resources" / "sprites");
    }
    if (sources.executable && sources.executable->has_parent_path()) {
        const fs::path folder = sources.executable->parent_path();
        candidates.push_back(folder / "resources" / "sprites");
        candidates.push_back(folder / "sprites");
    }
    candidates.push_back(fs::path("resources") / "sprites");
    for (const fs::path& candidate : candidates) {
        if (is_existing_dir(candidate)) return candidate;
    }
    return fs::path("sprites");
}

std::vector<SkillCatalogEntry> read_skill_catalog(std::string_view text) {
    json::Value root;
    json::Error error;
    // Unparseable text has no lenient reading either.
    if (!json::parse(text, root, error)) return {};
    std::vector<SkillCatalogEntry> strict;
    // A non-empty array of valid entries is taken as it is. The wrapper object is tried only when
    // this read fails.
    if (read_strict_list(root, skill_entry_record(), strict)) {
        if (!strict.empty()) return strict;
    } else if (auto wrapped = read_strict_wrap(root); wrapped && !wrapped->empty()) {
        return std::move(*wrapped);
    }
    // Reached mainly by an array with some malformed entry, of which the usable elements are kept.
    // An object ends up here with an empty list.
    return read_lenient(root);
}

// Statuses have no lenient reading: one malformed entry rejects the whole catalog, and
// init_sprite_store_from then moves on to the next candidate.
std::optional<std::vector<StatusInfo>> read_status_catalog(std::string_view text) {
    json::Value root;
    json::Error error;
    if (!json::parse(text, root, error)) return std::nullopt;
    std::vector<StatusInfo> statuses;
    if (!read_strict_list(root, status_record(), statuses)) return std::nullopt;
    return statuses;
}

void init_sprite_store_from(const SpriteFolderSources& sources) {
    const fs::path root = choose_sprite_root(sources);
    const auto skill_candidates = catalog_candidates(root, sources.resource_dir, "skill-catalog.json");
    const auto status_candidates = catalog_candidates(root, sources.resource_dir, "status-catalog.json");

    // Held until the end of the function, so readers see the old contents or the new ones but not
    // a half-filled store.
    auto store = sprite_store().lock();
    if (store.poisoned()) return;
    store->root = root;
    // Only the file index is emptied up front. Skills and statuses from an earlier fill stay until
    // a usable catalog replaces them.
    store->files.clear();
    index_pngs(*store);
    core::log_info("sprites indexed " + std::to_string(store->files.size()) + " pngs from " + root.string());

    for (const fs::path& candidate : skill_candidates) {
        const auto text = read_utf8_file(candidate);
        if (!text) continue;
        auto skills = read_skill_catalog(*text);
        // An empty result counts as unusable, so a broken catalog beside the sprites does not hide
        // a good one in the resource directory.
        if (skills.empty()) continue;
        store->skills = std::move(skills);
        // The map holds copies of the records, so it does not depend on the addresses of the
        // entries in skills.
        fill_id_map(store->skill_by_id, store->skills);
        break;
    }
    for (const fs::path& candidate : status_candidates) {
        const auto text = read_utf8_file(candidate);
        if (!text) continue;
        auto statuses = read_status_catalog(*text);
        if (!statuses || statuses->empty()) continue;
        // Statuses are kept only in the map, unlike skills, which also stay as a list in file
        // order for sprites_list_skills.
        fill_id_map(store->status_by_id, *statuses);
        break;
    }
    // What the game state derived from the old contents is stale now.
    domain::note_sprite_store_changed();
}

// The visitor runs while the lock is held and gets null when the lock is poisoned. The view ends
// with the call, so a visitor must copy what it wants to keep.
void install_sprite_store_access() {
    domain::install_sprite_store([](const domain::SpriteVisitor& visitor) {
        auto store = sprite_store().lock();
        if (store.poisoned()) {
            visitor(nullptr);
            return;
        }
        const LockedStoreView view(*store);
        visitor(&view);
    });
}

void init_sprite_store(platform::Shell& shell) {
    // The store is filled before the domain layer is given access, so its first visit through this
    // path finds the loaded data.
    init_sprite_store_from(SpriteFolderSources{shell.resource_dir(), shell.desktop().executable_path()});
    install_sprite_store_access();
}

}  // namespace lrpm::desktop
