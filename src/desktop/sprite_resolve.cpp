/*
 * Finds the image address for a sprite key, skill id, status id or class number by testing
 * spellings against the sprite store's file index. Class numbers are first turned into a ranked
 * list of names, and the chosen one then takes the same path through resolve_sprite_url as other
 * text. That function takes the store lock itself, so sprites_resolve_class releases its own lock
 * before calling it. The JSON functions write absent values as null, so the set of keys stays the
 * same for every entry.
 */
#include "desktop/sprite_resolve.hpp"

#include "core/text.hpp"
#include "decode/class_names.hpp"

namespace lrpm::desktop {
namespace {

using ordered_json = nlohmann::ordered_json;

// Turns "Two Words" into "two-words"; compact_form makes "twowords" of the same name.
std::string kebab_form(std::string_view name) {
    std::string out;
    for (char c : name) out.push_back(c == ' ' ? '-' : c);
    return core::to_ascii_lower(out);
}

std::string compact_form(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c != ' ') out.push_back(c);
    }
    return core::to_ascii_lower(out);
}

// An unknown class gives an empty string, which add_candidate later drops.
std::string compact_of_class(int32_t archetype_id) {
    const auto name = decode::class_name_for_archetype(archetype_id);
    return name ? compact_form(*name) : std::string();
}

// The fixed extra candidates of each class, before the derived ones.
std::vector<std::string> extra_class_ids(int32_t id, const std::string& kebab, const std::string& compact) {
    const std::string class_kebab = "class-" + kebab;
    if (id >= 0 && id <= 6) return {class_kebab};
    if (id == 10 || id == 12) return {class_kebab + "-2", class_kebab};
    if (id == 11) return {compact, class_kebab, "class-" + compact};
    if ((id >= 13 && id <= 24) || id == 26 || id == 31) return {kebab, class_kebab};
    // Classes 25, 27 and 28 lead with the compact name of class 20, 16 and 11, so that class's
    // image wins whenever its file exists.
    if (id == 25) return {compact_of_class(20), class_kebab};
    if (id == 27) return {compact_of_class(16), class_kebab};
    if (id == 28) return {compact_of_class(11), class_kebab, compact};
    if (id == 29 || id == 30) return {class_kebab, kebab};
    return {};  // -1, the starting class
}

// The list is ranked, so a repeat is dropped and the earlier position kept. Case is ignored
// because files are looked up in lower case.
void add_candidate(std::vector<std::string>& list, std::string candidate) {
    if (candidate.empty()) return;
    for (const std::string& existing : list) {
        if (core::equals_ignore_ascii_case(existing, candidate)) return;
    }
    list.push_back(std::move(candidate));
}

ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

// Only blanks are escaped: "fire ball" ends in fire%20ball.png. Other characters go into the
// address as they are.
std::string sprite_url(std::string_view key) {
    std::string url(kSpriteBaseUrl);
    for (char c : key) {
        if (c == ' ') {
            url += "%20";
        } else {
            url.push_back(c);
        }
    }
    url += ".png";
    return url;
}

// The order of the two loops shows in mixed endings: "a.PNG.png" becomes "a", but "a.png.PNG"
// becomes "a.png".
std::string_view strip_png_endings(std::string_view text) {
    while (text.ends_with(".png")) text.remove_suffix(4);
    while (text.ends_with(".PNG")) text.remove_suffix(4);
    return text;
}

std::optional<std::string> resolve_sprite_url(std::string_view text) {
    const std::string key(strip_png_endings(core::trim_unicode_whitespace(text)));
    if (key.empty()) return std::nullopt;

    auto store = sprite_store().lock();
    if (store.poisoned()) return std::nullopt;
    const std::string lowered = core::to_ascii_lower(key);
    // A direct hit keeps the caller's spelling in the address, which works because serve_sprite
    // lowers the key again before its lookup.
    if (store->files.contains(lowered)) return sprite_url(key);
    const std::string normalized = normalize_sprite_key(key);
    // Reached by keys that differ in punctuation: "Fire_Ball" is retried as "fireball".
    if (normalized != lowered && store->files.contains(normalized)) return sprite_url(normalized);

    // A skill drawn with this sprite whose status effect has an image of its own.
    for (const SkillCatalogEntry& skill : store->skills) {
        if (!skill.spriteId || !core::equals_ignore_ascii_case(*skill.spriteId, key)) continue;
        const auto status = store->status_by_id.find(core::to_ascii_lower(skill.id));
        if (status != store->status_by_id.end() && status->second.spriteId &&
            has_sprite_file(*store, *status->second.spriteId))
            return sprite_url(*status->second.spriteId);
        break;  // only the first such skill counts
    }

    // As a last step the text is read as a status id, which counts only if that status names a
    // sprite with a file.
    if (const StatusInfo* status = lookup_status_entry(*store, key)) {
        if (status->spriteId && has_sprite_file(*store, *status->spriteId)) return sprite_url(*status->spriteId);
    }
    return std::nullopt;
}

// Ids outside -1 to 31, and 7 to 9, give an empty list. If class 3 were named "Two Words", the
// list would be class-two-words, class-twowords, twowords-2, class-two-words-2, twowords,
// two-words; the repeated class-two-words is dropped.
std::vector<std::string> class_sprite_id(std::optional<int32_t> archetype_id) {
    if (!archetype_id) return {};
    const int32_t id = *archetype_id;
    if (id < -1 || id > 31 || (id >= 7 && id <= 9)) return {};
    const auto name = decode::class_name_for_archetype(id);
    if (!name || name->empty()) return {};
    const std::string kebab = kebab_form(*name);
    const std::string compact = compact_form(*name);

    std::vector<std::string> list;
    for (std::string& extra : extra_class_ids(id, kebab, compact)) add_candidate(list, std::move(extra));
    add_candidate(list, "class-" + kebab);
    add_candidate(list, "class-" + compact);
    add_candidate(list, compact + "-2");
    add_candidate(list, "class-" + kebab + "-2");
    add_candidate(list, compact);
    add_candidate(list, kebab);
    return list;
}

std::optional<std::string> sprites_resolve_class(int32_t archetype_id) {
    const std::vector<std::string> candidates = class_sprite_id(archetype_id);
    std::optional<std::string> with_file;
    {
        auto store = sprite_store().lock();
        if (store.poisoned()) return std::nullopt;
        for (const std::string& candidate : candidates) {
            if (has_sprite_file(*store, candidate)) {
                with_file = candidate;
                break;
            }
        }
    }
    if (with_file) return resolve_sprite_url(*with_file);
    if (candidates.empty()) return std::nullopt;
    // No candidate has a file under its own name, so the first gets the looser search by
    // normalized key and status. An unknown class has no candidates and gives none.
    return resolve_sprite_url(candidates.front());
}

ordered_json skill_entry_json(const SkillCatalogEntry& entry) {
    ordered_json out = ordered_json::object();
    out["id"] = entry.id;
    out["displayName"] = entry.displayName;
    out["spriteId"] = optional_text(entry.spriteId);
    out["className"] = optional_text(entry.className);
    out["classNames"] = entry.classNames ? ordered_json(*entry.classNames) : ordered_json(nullptr);
    out["archetypeId"] = entry.archetypeId ? ordered_json(*entry.archetypeId) : ordered_json(nullptr);
    return out;
}

ordered_json skill_sprite_info_json(const SkillSpriteInfo& info) {
    ordered_json out = ordered_json::object();
    out["displayName"] = info.displayName;
    out["spriteId"] = optional_text(info.spriteId);
    return out;
}

// The entries are turned into JSON while the lock is held, so the list returned no longer depends
// on the store.
ordered_json sprites_list_skills() {
    ordered_json list = ordered_json::array();
    auto store = sprite_store().lock();
    if (store.poisoned()) return list;
    for (const SkillCatalogEntry& entry : store->skills) list.push_back(skill_entry_json(entry));
    return list;
}

}  // namespace lrpm::desktop
