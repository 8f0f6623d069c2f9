// Feeds untrusted text to the desktop integrations' readers of outside
// input: the skill and status catalogs shipped beside the sprite folder and
// the lookups that read them, the sprite scheme's request addresses, the
// presence texts pages send (the activity written from them must be JSON),
// and the Steam library's app manifests.
//
// Input: [reader selector][text]. The presence reader takes up to four
// texts separated by 0x01 bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "desktop/presence.hpp"
#include "desktop/game_launch.hpp"
#include "desktop/sprite_resolve.hpp"
#include "desktop/sprite_scheme.hpp"
#include "desktop/sprite_store.hpp"
#include "desktop/testing/sprite_store.hpp"

#include "support.hpp"

namespace {

using namespace lrpm;
using fuzz::require;
using fuzz::split;
namespace fs = std::filesystem;

// A store with a few sprite files and the given catalogs, indexed the way
// start-up indexes them.
desktop::SpriteStoreLock& store_with(std::vector<desktop::SkillCatalogEntry> skills,
                                     const std::vector<desktop::StatusInfo>& statuses) {
    static desktop::SpriteStoreLock lock;
    auto store = lock.lock();
    store->root = "/nonexistent-sprites";
    store->files.clear();
    for (const char* key : {"fireball", "class-warrior", "ice lance", "poisoned", "1"})
        store->files[key] = store->root / (std::string(key) + ".png");
    store->skill_by_id.clear();
    store->status_by_id.clear();
    for (const auto& skill : skills) store->skill_by_id.emplace(core::to_ascii_lower(skill.id), skill);
    for (const auto& status : statuses) store->status_by_id.emplace(core::to_ascii_lower(status.id), status);
    store->skills = std::move(skills);
    return lock;
}

void skills(std::string_view text) {
    auto entries = desktop::read_skill_catalog(text);
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const auto& entry : entries) ids.push_back(entry.id);
    desktop::ScopedSpriteStore scoped(store_with(std::move(entries), {}));
    const auto listed = desktop::sprites_list_skills();
    require(listed.size() == ids.size());
    for (const auto& id : ids) (void)desktop::resolve_sprite_url(id);
}

void statuses(std::string_view text) {
    auto entries = desktop::read_status_catalog(text);
    if (!entries) return;
    std::vector<std::string> ids;
    for (const auto& entry : *entries) ids.push_back(entry.id);
    desktop::ScopedSpriteStore scoped(store_with({}, *entries));
    for (const auto& id : ids) (void)desktop::resolve_sprite_url(id);
}

void sprite_address(std::string_view text) {
    auto key = desktop::sprite_key_from_uri(text);
    if (!key) return;
    require(!key->empty());
    require(core::trim_unicode_whitespace(*key) == *key);
    desktop::ScopedSpriteStore scoped(store_with({}, {}));
    // Only indexed files are ever read; these are not there.
    require(!desktop::serve_sprite(text).ok());
    if (auto url = desktop::resolve_sprite_url(*key)) require(url->starts_with(desktop::kSpriteBaseUrl));
    const std::string url = desktop::sprite_url(*key);
    require(url.starts_with(desktop::kSpriteBaseUrl) && url.ends_with(".png"));
}

void sprite_keys(std::string_view text) {
    for (char c : desktop::normalize_sprite_key(text)) require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    const std::string_view stripped = desktop::strip_png_endings(text);
    require(text.starts_with(stripped));
    require(!stripped.ends_with(".PNG"));
    (void)desktop::class_sprite_id(text.empty() ? std::nullopt : std::optional<int32_t>(static_cast<int8_t>(text[0])));
}

bool is_json_object(const std::string& text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    return !parsed.is_discarded() && parsed.is_object();
}

void presence(std::string_view text) {
    const auto texts = split(text, '\x01', 4);
    desktop::PresenceActivity activity;
    activity.details = core::to_valid_utf8(texts[0]);
    activity.state = core::to_valid_utf8(texts[1]);
    if (!texts[2].empty()) activity.largeImageKey = core::to_valid_utf8(texts[2]);
    activity.steamButton = texts[3].size() % 2 == 1;
    activity.startUnix = static_cast<int64_t>(texts[3].size()) - 2;
    const std::string built = desktop::build_activity_json(activity);
    require(core::is_valid_utf8(built));
    require(is_json_object(built));

    const std::string truncated = desktop::truncate_chars(activity.details, 5);
    require(activity.details.starts_with(truncated));
    require(core::is_valid_utf8(truncated));
    const std::string id = desktop::choose_application_id(std::string(texts[3]));
    require(id.size() >= 17 && id.size() <= 22);
}

// A Steam library holding the game's folder; the input is its one app manifest.
void steam_manifest(std::string_view text) {
    static const fs::path library = [] {
        fs::path dir = fuzz::make_temp_folder("lrpm-fuzz-steam") / "steamapps";
        fs::create_directories(dir / "common" / "Lumenreach");
        return dir;
    }();
    {
        std::ofstream out(library / "appmanifest_2954190.acf", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const auto id = desktop::find_steam_app_id(library / "common" / "Lumenreach");
    if (!id) return;
    require(!id->empty());
    for (char c : *id) require(c >= '0' && c <= '9');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lrpm::fuzz::run_selected(data, size,
                             {
                                 skills,
                                 statuses,
                                 sprite_address,
                                 sprite_keys,
                                 presence,
                                 steam_manifest,
                             });
    return 0;
}
