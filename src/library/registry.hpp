#pragma once
// The library folder of plugin zips, registry.json (which zips are
// installed) and the mod list that joins the two.
//
// Nothing is cached: settings.json, registry.json and the library folder are
// read again on every call. No lock of its own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/result.hpp"

namespace lrpm::library {

// One installed zip, keys in written order.
struct InstalledRecord {
    std::string id;
    std::string name;
    std::string zipFile;
    std::string installedAt;  // RFC 3339 text in UTC ("...Z"); any offset is accepted on read
    std::vector<std::string> installedPaths;
    std::string installRoot;
    // Why the plugin runtime could not open the plugin the last time it
    // tried; absent while nothing failed. Written only when present, so a
    // registry without failures keeps its six keys per record.
    std::optional<std::string> openError = std::nullopt;
};

const core::json::Record<InstalledRecord>& json_record(const InstalledRecord*);

// One library zip as the pages and the plugin runtime see it, members in
// written order. Only ever written, never read back.
struct ModEntry {
    std::string id;
    std::string name;
    std::string zipFile;
    std::string zipPath;  // display text of the zip's path
    std::uint64_t sizeBytes = 0;
    bool installed = false;
    std::optional<std::string> installedAt;
    std::vector<std::string> installedPaths;
    std::optional<std::string> catalogId;
    std::optional<std::string> catalogName;
    std::optional<std::string> catalogVersion;
    bool catalogUpdateAvailable = false;
    bool nexusLinked = false;
    std::optional<std::uint64_t> nexusModId;
    std::optional<std::string> nexusUrl;
    std::optional<std::string> nexusName;
    std::optional<std::string> nexusVersion;
    bool nexusUpdateAvailable = false;
    bool hudHidden = false;
    // The installed record's openError: an installed plugin that failed to
    // open and is not running (start-up leaves it closed until it is
    // installed again).
    std::optional<std::string> openError;

    // The zip's path as the file system knows it (not written). Empty for an
    // entry whose zip is no longer in the library.
    std::filesystem::path zip_file_path;
    // The id of the matching registry record (not written; empty without one).
    std::string record_id;
};

const core::json::Record<ModEntry>& json_record(const ModEntry*);
// The entry as a JSON object, keys in written order.
nlohmann::ordered_json mod_entry_json(const ModEntry& entry);
nlohmann::ordered_json mod_list_json(const std::vector<ModEntry>& entries);

// The hidden-HUD set lives with the plugin runtime, which sits above this
// library: it installs its lookup here. Until then no HUD counts as hidden.
using HudHiddenLookup = std::function<bool(const std::string& id)>;
void set_hud_hidden_lookup(HudHiddenLookup lookup);
bool is_hud_hidden(const std::string& id);

// The libraryPath setting trimmed, when not empty (used as written), else
// "library" in the app-data folder. Not created here. Settings and app-data
// failures pass through unchanged.
core::Result<std::filesystem::path> library_dir();

// The "plugins" folder in the app-data folder (not created here).
core::Result<std::filesystem::path> plugins_dir();

// registry.json in the app-data folder.
core::Result<std::filesystem::path> registry_path();

// The records in file order; a missing file is an empty registry.
core::Result<std::vector<InstalledRecord>> load_registry();

// Reads a registry file's text (strict: `mods` once, six keys per record).
core::Result<std::vector<InstalledRecord>> parse_registry(std::string_view text);

// The registry file text: {"mods": [...]} pretty-printed with two-space
// indentation, no trailing newline.
std::string registry_file_text(const std::vector<InstalledRecord>& records);

// Replaces registry.json atomically with `records` as its mods list.
core::Status save_registry(const std::vector<InstalledRecord>& records);

// Held across each read-modify-write of registry.json: commands change it on
// their thread while the plugin runtime notes failed opens on the main thread.
std::unique_lock<std::mutex> lock_registry_changes();

// Notes on the record of `id` that its plugin failed to open with `error`.
// Nothing happens when no record has the id.
core::Status record_open_failure(const std::string& id, const std::string& error);

// a-z and 0-9 with single "-" between runs: "My_Cool Plugin (beta 2)" gives
// "my-cool-plugin-beta-2"; empty when the stem has no ASCII letter or digit.
std::string mod_id_from_stem(std::string_view stem);

// "-" and "_" become blanks, words split at white space, each word's first
// character upper-cased: "my_cool-plugin" gives "My Cool Plugin".
std::string display_name_from_stem(std::string_view stem);

// Whether the file name's extension (after the last dot) is "zip" in any
// ASCII case. ".zip" alone has no extension.
bool is_zip_path(const std::filesystem::path& path);

// The file name without its last extension, as text; the whole file name
// when that stem is not valid text.
std::string file_stem_text(const std::filesystem::path& file_name);

// Every zip of the library folder (created when missing) joined with its
// registry record, sorted by file name bytes, then annotated from the
// catalog (which never fails).
core::Result<std::vector<ModEntry>> list_mods();

// The first entry with exactly this id, or none.
std::optional<ModEntry> find_mod(const std::vector<ModEntry>& entries, std::string_view id);

// Extracts the library zip with this id into plugins/<id>/ and records it;
// answers the refreshed entry.
core::Result<ModEntry> install_mod(const std::string& id);

// Deletes the installed files of this id and drops its record; answers the
// refreshed entry (or one built from the dropped record when the zip left
// the library).
core::Result<ModEntry> uninstall_mod(const std::string& id);

}  // namespace lrpm::library
