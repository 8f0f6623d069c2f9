/*
 * Turns the zips in the library folder and the records in registry.json into one mod list, and
 * loads and saves that registry. The list is built afresh for each call: the settings name the
 * folder, the folder gives the zips, the registry tells which are installed, a lookup set from
 * outside tells which HUDs are hidden, and a catalog pass completes the entries. Ids are derived
 * from file names, so the same helpers must serve wherever a zip is matched to its record. The
 * only state held between calls is the HUD lookup and two mutexes. Code that changes the registry
 * takes its lock before loading and keeps it until after saving.
 */
#include "library/registry.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/app_data.hpp"
#include "core/fs.hpp"
#include "core/json_writer.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"
#include "library/catalog_match.hpp"
#include "library/rfc3339.hpp"
#include "core/unicode_case.hpp"

namespace lrpm::library {

namespace json = core::json;
namespace fs = std::filesystem;

namespace {

// Brings the timestamp to UTC while reading, so 12:00 at offset +02:00 is held as 10:00 UTC and a
// later save writes the UTC form. On a wrong type or unparsable text, out is left untouched and
// error says what was expected.
bool read_installed_at(const json::Value& value, std::string& out, json::Error& error) {
    if (!value.is_string()) {
        error = json::invalid_type(value, "a string");
        return false;
    }
    auto utc = parse_rfc3339(value.text);
    if (!utc) {
        error = json::invalid_value(value, "an RFC 3339 timestamp");
        return false;
    }
    out = core::format_rfc3339_utc(*utc);
    return true;
}

struct RegistryFile {
    std::vector<InstalledRecord> mods;
};

// The pointer argument only selects the overload for the type. The table is a function-local
// static, built once on first use, and its initialisation is thread-safe.
const json::Record<RegistryFile>& json_record(const RegistryFile*) {
    static const json::Record<RegistryFile> record(
        "RegistryFile", {json::field("mods", &RegistryFile::mods, json::Presence::Required)});
    return record;
}

// Guards the function object inside hud_lookup(), which one thread may replace while another
// copies it.
std::mutex hud_lookup_mutex;
// Not recursive: a thread that already holds it must not call record_open_failure, which locks it
// again.
std::mutex registry_change_mutex;
HudHiddenLookup& hud_lookup() {
    static HudHiddenLookup lookup;
    return lookup;
}

}  // namespace

// The first six fields are required, so a record lacking one of them makes the whole registry fail
// to load. openError is the one field not marked so.
const json::Record<InstalledRecord>& json_record(const InstalledRecord*) {
    static const json::Record<InstalledRecord> record(
        "InstalledRecord",
        {
            json::field("id", &InstalledRecord::id, json::Presence::Required),
            json::field("name", &InstalledRecord::name, json::Presence::Required),
            json::field("zipFile", &InstalledRecord::zipFile, json::Presence::Required),
            json::field_with<InstalledRecord, std::string>(
                "installedAt", &InstalledRecord::installedAt, json::Presence::Required, read_installed_at,
                [](const std::string& text) { return nlohmann::ordered_json(text); }),
            json::field("installedPaths", &InstalledRecord::installedPaths, json::Presence::Required),
            json::field("installRoot", &InstalledRecord::installRoot, json::Presence::Required),
            json::field("openError", &InstalledRecord::openError),
        });
    return record;
}

const json::Record<ModEntry>& json_record(const ModEntry*) {
    static const json::Record<ModEntry> record(
        "ModEntry", {
                        json::field("id", &ModEntry::id),
                        json::field("name", &ModEntry::name),
                        json::field("zipFile", &ModEntry::zipFile),
                        json::field("zipPath", &ModEntry::zipPath),
                        json::field("sizeBytes", &ModEntry::sizeBytes),
                        json::field("installed", &ModEntry::installed),
                        json::field("installedAt", &ModEntry::installedAt),
                        json::field("installedPaths", &ModEntry::installedPaths),
                        json::field("catalogId", &ModEntry::catalogId),
                        json::field("catalogName", &ModEntry::catalogName),
                        json::field("catalogVersion", &ModEntry::catalogVersion),
                        json::field("catalogUpdateAvailable", &ModEntry::catalogUpdateAvailable),
                        json::field("nexusLinked", &ModEntry::nexusLinked),
                        json::field("nexusModId", &ModEntry::nexusModId),
                        json::field("nexusUrl", &ModEntry::nexusUrl),
                        json::field("nexusName", &ModEntry::nexusName),
                        json::field("nexusVersion", &ModEntry::nexusVersion),
                        json::field("nexusUpdateAvailable", &ModEntry::nexusUpdateAvailable),
                        json::field("hudHidden", &ModEntry::hudHidden),
                        json::field("openError", &ModEntry::openError),
                    });
    return record;
}

nlohmann::ordered_json mod_entry_json(const ModEntry& entry) { return json::to_json(entry); }

nlohmann::ordered_json mod_list_json(const std::vector<ModEntry>& entries) { return json::to_json(entries); }

// Replaces any earlier lookup; an empty function brings back the state in which no HUD counts as
// hidden.
void set_hud_hidden_lookup(HudHiddenLookup lookup) {
    std::lock_guard lock(hud_lookup_mutex);
    hud_lookup() = std::move(lookup);
}

bool is_hud_hidden(const std::string& id) {
    // The lookup is copied under the lock and called after its release, so a callback that is
    // slow, takes locks of its own or sets a new lookup cannot deadlock here. A call already under
    // way may therefore still use the lookup that was just replaced.
    HudHiddenLookup lookup;
    {
        std::lock_guard lock(hud_lookup_mutex);
        lookup = hud_lookup();
    }
    return lookup ? lookup(id) : false;
}

core::Result<fs::path> library_dir() {
    auto settings = core::load_settings();
    if (!settings) return core::fail(settings.error());
    // A setting of nothing but white space trims to empty and so selects the default folder.
    const std::string_view configured = core::trim_unicode_whitespace(settings->libraryPath);
    if (!configured.empty()) return fs::path(std::string(configured));
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());
    return *root / "library";
}

core::Result<fs::path> plugins_dir() {
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());
    return *root / "plugins";
}

core::Result<fs::path> registry_path() {
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());
    return *root / "registry.json";
}

core::Result<std::vector<InstalledRecord>> parse_registry(std::string_view text) {
    auto file = json::read_text<RegistryFile>(text);
    if (!file) return core::fail(file.error());
    return std::move(file->mods);
}

core::Result<std::vector<InstalledRecord>> load_registry() {
    auto path = registry_path();
    if (!path) return core::fail(path.error());
    std::error_code error;
    (void)fs::status(*path, error);
    if (error || !fs::exists(*path, error)) return std::vector<InstalledRecord>{};
    // A reader's message alone ("expected `:` at line 2 column 10") does not
    // say which file to repair.
    const auto unreadable = [&](const std::string& reason) {
        return core::fail("Failed to read " + core::to_valid_utf8(path->string()) + ": " + reason);
    };
    // From here on a failure is reported instead of read as an empty registry: a caller that
    // changes and saves what it loaded would otherwise overwrite the file without its old records.
    auto text = core::read_file(*path);
    if (!text) return unreadable(text.error());
    if (!core::is_valid_utf8(*text)) return unreadable("stream did not contain valid UTF-8");
    auto records = parse_registry(*text);
    if (!records) return unreadable(records.error());
    return records;
}

std::string registry_file_text(const std::vector<InstalledRecord>& records) {
    nlohmann::ordered_json mods = json::to_json(records);
    // An absent openError becomes null in the JSON, and the key is dropped again here. Should the
    // key be missing, operator[] adds it as null, so the erase leaves the record without it either
    // way.
    for (auto& record : mods)
        if (record["openError"].is_null()) record.erase("openError");
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    file["mods"] = std::move(mods);
    return json::dump_pretty(file);
}

// Takes no lock itself. Two callers that both load, change and save without lock_registry_changes
// would lose the change of whichever saved first.
core::Status save_registry(const std::vector<InstalledRecord>& records) {
    auto path = registry_path();
    if (!path) return core::fail(path.error());
    return core::write_file_atomic(*path, registry_file_text(records));
}

// The caller owns the lock through the returned object; discarding the result releases it at once.
std::unique_lock<std::mutex> lock_registry_changes() { return std::unique_lock(registry_change_mutex); }

core::Status record_open_failure(const std::string& id, const std::string& error) {
    // Locked before the load, so that no other change made under the lock can fall between reading
    // the records and saving them.
    auto lock = lock_registry_changes();
    auto registry = load_registry();
    if (!registry) return core::fail(registry.error());
    auto record =
        std::find_if(registry->begin(), registry->end(), [&](const InstalledRecord& r) { return r.id == id; });
    // A plugin failing again with the same text costs no write; a different text replaces the old
    // one.
    if (record == registry->end() || record->openError == error) return {};
    record->openError = error;
    return save_registry(*registry);
}

// Different names can give the same id: "My Mod" and "my_mod" both become "my-mod".
std::string mod_id_from_stem(std::string_view stem) {
    std::string id;
    bool pending_separator = false;
    for (const char c : stem) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (letter || digit) {
            // A separator is only remembered until the next letter or digit, and dropped while the
            // id is empty, so no "-" stands at either end. "__A--b!" gives "a", then "-b", and the
            // "!" leaves nothing: "a-b".
            if (pending_separator && !id.empty()) id.push_back('-');
            pending_separator = false;
            id.push_back(core::to_ascii_lower(c));
        } else {
            // Every byte of a multi-byte character is a separator too: the
            // run still yields one "-".
            pending_separator = true;
        }
    }
    return id;
}

// Runs of separators collapse, since the words are joined again with one blank: "a__b" gives "A
// B". A stem of separators alone gives an empty name.
std::string display_name_from_stem(std::string_view stem) {
    std::string spaced(stem);
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    std::string name;
    for (const std::string& word : core::split_unicode_whitespace(spaced)) {
        if (!name.empty()) name.push_back(' ');
        name += core::upper_first_character(word);
    }
    return name;
}

bool is_zip_path(const fs::path& path) {
    const fs::path extension = path.filename().extension();
    if (extension.empty()) return false;  // also ".zip" alone: a stem without extension
    // The extension includes its dot, so "pack.ZIP" leaves "ZIP" and matches, while "pack." leaves
    // an empty text and does not. Only the name is examined; a folder can pass too.
    const std::string text = extension.string().substr(1);
    return core::is_valid_utf8(text) && core::equals_ignore_ascii_case(text, "zip");
}

std::string file_stem_text(const fs::path& file_name) {
    std::string stem = file_name.filename().stem().string();
    if (core::is_valid_utf8(stem)) return stem;
    // The extension is part of this text, so an id made from it includes it: an invalid byte
    // followed by "mod.zip" gives "mod-zip".
    return core::to_valid_utf8(file_name.filename().string());
}

core::Status create_folder(const fs::path& folder) {
    if (auto made = core::create_dir_all(folder); !made)
        return core::fail("Failed to create folder " + core::to_valid_utf8(folder.string()) + ": " + made.error());
    return {};
}

core::Result<std::vector<ModEntry>> list_mods() {
    auto folder = library_dir();
    if (!folder) return core::fail(folder.error());
    // Created before it is read, so a library that does not exist yet lists as empty.
    if (auto made = create_folder(*folder); !made) return core::fail(made.error());
    auto registry = load_registry();
    if (!registry) return core::fail(registry.error());

    struct Zip {
        std::string file_name;  // raw bytes, for the sort
        fs::path path;
        std::uint64_t size = 0;
    };
    std::vector<Zip> zips;
    std::error_code error;
    fs::directory_iterator it(*folder, error);
    if (error)
        return core::fail("Failed to read folder " + core::to_valid_utf8(folder->string()) + ": " +
                          core::os_error_text(error));
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const fs::directory_entry& item = *it;
        if (!is_zip_path(item.path())) continue;
        // Separate from the error of the folder walk, because a failure here drops one entry and
        // not the listing. A link named .zip whose target is gone drops out this way too.
        std::error_code size_error;
        const std::uintmax_t size = item.file_size(size_error);
        // A directory named *.zip has no size: it is not readable as a zip
        // entry of the listing either way, so it is skipped.
        if (size_error) continue;
        zips.push_back(Zip{item.path().filename().string(), item.path(), static_cast<std::uint64_t>(size)});
    }
    // Directory order is unspecified, so the sort keeps the list steady. It also decides which zip
    // find_mod returns when two share an id: "My Mod.zip" comes before "My_Mod.zip", as a blank is
    // the smaller byte.
    std::stable_sort(zips.begin(), zips.end(), [](const Zip& a, const Zip& b) { return a.file_name < b.file_name; });

    std::vector<ModEntry> entries;
    entries.reserve(zips.size());
    for (const Zip& zip : zips) {
        ModEntry entry;
        entry.zipFile = core::to_valid_utf8(zip.file_name);
        entry.zipPath = core::to_valid_utf8(zip.path.string());
        entry.zip_file_path = zip.path;
        entry.sizeBytes = zip.size;
        const std::string stem = file_stem_text(zip.path);
        // Empty for a name without ASCII letters or digits; the zip is still listed.
        entry.id = mod_id_from_stem(stem);
        const InstalledRecord* match = nullptr;
        // The first record in file order that fits by id or by zip name wins; an id match is not
        // preferred over a name match. One record can serve several zips, so two zips with the
        // same id both show as installed.
        for (const InstalledRecord& record : *registry) {
            if (record.id == entry.id || record.zipFile == entry.zipFile) {
                match = &record;
                break;
            }
        }
        if (match) {
            entry.name = match->name;
            // Means that a record exists; the installed files are not looked for on disk.
            entry.installed = true;
            entry.installedAt = match->installedAt;
            entry.installedPaths = match->installedPaths;
            entry.openError = match->openError;
            // Can differ from entry.id when the record matched by zip name only.
            entry.record_id = match->id;
        } else {
            entry.name = display_name_from_stem(stem);
        }
        entry.hudHidden = is_hud_hidden(entry.id);
        entries.push_back(std::move(entry));
    }
    annotate_with_catalog(entries);
    return entries;
}

// Returns a copy, so the result outlives the list. The comparison is exact: "My-Mod" does not find
// "my-mod".
std::optional<ModEntry> find_mod(const std::vector<ModEntry>& entries, std::string_view id) {
    for (const ModEntry& entry : entries)
        if (entry.id == id) return entry;
    return std::nullopt;
}

}  // namespace lrpm::library
