/*
 * Loads, repairs and saves the settings file, with the public functions taking the settings lock
 * and the *_locked helpers doing the work under it. A load reads bounded text, checks its
 * encoding, parses it, corrects the catalog address and the onboarding flag, and saves if either
 * step ran. A store first fills blank character fields from the file on disk, then writes only if
 * the text differs. The game-folder detector has a mutex of its own and is consulted when defaults
 * are built.
 */
#include "core/settings.hpp"

#include <array>
#include <mutex>

#include "core/app_data.hpp"
#include "core/fs.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace lrpm::core {
namespace {

constexpr std::string_view default_catalog = "https://catalog.lumenreach-pm.app";
// Compared after trailing slashes are stripped, so an entry here must not end in one.
constexpr std::array<std::string_view, 2> legacy_catalogs = {
    "https://lumenreach-plugins.pages.dev",
    "https://mods.lumenreach-pm.app",
};

// One lock for every load, store and read-modify-write of settings.json.
// Recursive so that a change function may itself load or store.
std::recursive_mutex& settings_lock() {
    // Allocated once and never destroyed, so code still running during program exit can lock it.
    static auto* lock = new std::recursive_mutex();
    return *lock;
}

std::mutex detector_mutex;
GamePathDetector& detector_slot() {
    static GamePathDetector detector;
    return detector;
}

// Also serves as a marker: store_locked compares an error with this text to tell an oversized file
// from other read failures.
constexpr std::string_view kTooLargeText = "settings.json is larger than 1 MiB";

// The file's text. A file over the bound is refused unread: parsing it
// would take minutes and the memory of many copies, for settings that are
// never that large.
Result<std::string> read_settings_text(const std::filesystem::path& path) {
    // Asks for one byte past the limit, so a file of exactly 1048576 bytes passes while 1048577
    // bytes read prove it too large, without reading the rest.
    auto text = read_file_prefix(path, kMaxSettingsFileBytes + 1);
    if (text && text->size() > kMaxSettingsFileBytes) return fail(std::string(kTooLargeText));
    return text;
}

Result<Settings> parse_stored(const Result<std::string>& text) {
    if (!text) return fail(text.error());
    if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
    return parse_settings(*text);
}

// The caller must hold settings_lock(), since the file is read, merged and replaced in separate
// steps.
Result<Settings> store_locked(Settings settings) {
    auto path = settings_path();
    if (!path) return fail(path.error());
    if (path->has_parent_path()) {
        if (auto made = create_dir_all(path->parent_path()); !made) return fail(made.error());
    }
    // A settings.json that is a link (settings kept with the user's other
    // files) stays one: the file it leads to is replaced, in its own folder.
    auto target = link_target(*path);
    if (!target) return fail(target.error());
    // Any failure other than the size one lets the store go on, with nothing to carry over from
    // the file.
    const Result<std::string> current = read_settings_text(*target);
    // What the user keeps there is not replaced by what could not be read.
    if (!current && current.error() == kTooLargeText) return fail(current.error());
    std::optional<Result<Settings>> stored;
    // Parses the file at most once, and not at all when both the name and the class are filled in.
    const auto stored_settings = [&]() -> const Result<Settings>& {
        if (!stored) stored.emplace(parse_stored(current));
        return *stored;
    };
    // A blank name means "unknown", not "erase": storing "" over a saved "Ann" writes "Ann" again.
    if (is_blank(settings.localCharacterName)) {
        const auto& s = stored_settings();
        if (s && !is_blank(s->localCharacterName)) settings.localCharacterName = s->localCharacterName;
    }
    // The archetype and players are restored only alongside a blank class, and only where the new
    // record has none. With a class given, an empty player list is written as empty.
    if (is_blank(settings.localClassName)) {
        const auto& s = stored_settings();
        if (s) {
            if (!is_blank(s->localClassName)) settings.localClassName = s->localClassName;
            if (!settings.localArchetypeId) settings.localArchetypeId = s->localArchetypeId;
            if (settings.knownActors.empty() && !s->knownActors.empty()) settings.knownActors = s->knownActors;
        }
    }
    const std::string text = settings_file_text(settings);
    // Written, it would stop the next start.
    if (text.size() > kMaxSettingsFileBytes) return fail("the settings would take more than 1 MiB");
    // The same bytes again: nothing to store, and the file keeps its time.
    if (current && *current == text) return settings;
    if (auto written = write_file_atomic(*target, text); !written) return fail(written.error());
    return settings;
}

// The caller must hold settings_lock(). The raw text is kept beside the parsed record because the
// onboarding check below needs it.
Result<Settings> load_locked() {
    auto path = settings_path();
    if (!path) return fail(path.error());
    // The defaults are returned without being saved, so detection runs again on each load until
    // something is stored.
    if (!path_present(*path)) return default_settings();
    const Result<std::string> raw = read_settings_text(*path);
    auto read = parse_stored(raw);
    if (!read) return read;
    Settings settings = std::move(*read);
    bool changed = false;
    std::string normalized = normalize_catalog_url(settings.catalogUrl);
    if (normalized != settings.catalogUrl) {
        settings.catalogUrl = std::move(normalized);
        changed = true;
    }
    // Files from before the first-run wizard lack the key: a user who had
    // already set a game folder has no need of the wizard.
    if (raw->find("onboardingComplete") == std::string::npos) {
        // The parsed flag is false both when the key is absent and when false was stored, hence
        // the search in the text. Without the key, a filled gamePath gives true and a blank one
        // false.
        settings.onboardingComplete = !is_blank(settings.gamePath);
        changed = true;
    }
    // A failed save is ignored: the caller still gets the corrected record, and the next load
    // makes the same corrections again.
    if (changed) (void)store_locked(settings);
    return settings;
}

}  // namespace

std::string default_catalog_url() { return std::string(default_catalog); }

// The pointer parameter only selects the overload and is never read.
const json::Record<CachedActor>& json_record(const CachedActor*) {
    static const json::Record<CachedActor> record("CachedActor",
                                                  {
                                                      json::field("actorId", &CachedActor::actorId),
                                                      json::field("name", &CachedActor::name, json::Presence::Required),
                                                      json::field("className", &CachedActor::className),
                                                      json::field("archetypeId", &CachedActor::archetypeId),
                                                  });
    return record;
}

const json::Record<Settings>& json_record(const Settings*) {
    static const json::Record<Settings> record(
        "Settings", {
                        json::field("gamePath", &Settings::gamePath, json::Presence::Required),
                        json::field("catalogUrl", &Settings::catalogUrl),
                        json::field("libraryPath", &Settings::libraryPath),
                        json::field("onboardingComplete", &Settings::onboardingComplete),
                        json::field("acknowledgedAnnouncementId", &Settings::acknowledgedAnnouncementId),
                        json::field("preferredCaptureDevice", &Settings::preferredCaptureDevice),
                        json::field("localCharacterName", &Settings::localCharacterName),
                        json::field("localClassName", &Settings::localClassName),
                        json::field("localArchetypeId", &Settings::localArchetypeId),
                        json::field("knownActors", &Settings::knownActors),
                        json::field("hotkeys", &Settings::hotkeys),
                        json::field("closeToTaskbar", &Settings::closeToTaskbar),
                    });
    return record;
}

void set_game_path_detector(GamePathDetector detector) {
    std::lock_guard lock(detector_mutex);
    detector_slot() = std::move(detector);
}

Settings default_settings() {
    GamePathDetector detector;
    {
        // Copied out under the mutex and called after it is released, so a slow detector blocks
        // nobody and one that installs another detector cannot deadlock.
        std::lock_guard lock(detector_mutex);
        detector = detector_slot();
    }
    Settings settings;
    // Calling an empty std::function would throw, so this check covers the time before a detector
    // is installed.
    if (detector) {
        if (auto found = detector()) settings.gamePath = std::move(*found);
    }
    return settings;
}

Result<std::filesystem::path> settings_path() {
    auto root = app_data_dir();
    if (!root) return fail(root.error());
    return *root / "settings.json";
}

Result<Settings> parse_settings(std::string_view text) { return json::read_text<Settings>(text); }

std::string settings_file_text(const Settings& settings) { return json::write_pretty(settings); }

namespace {

// Blanks and slashes only, in any mix ("  / /"): no address at all.
bool only_blanks_and_slashes(std::string_view value) {
    // Each pass must shorten the text or return, so the loop ends. "  / /" becomes "/ ", then
    // nothing, giving true; "/a" loses nothing and gives false.
    for (;;) {
        std::string_view rest = trim_unicode_whitespace(value);
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        if (rest.empty()) return true;
        if (rest.size() == value.size()) return false;
        value = rest;
    }
}

}  // namespace

std::string normalize_catalog_url(std::string_view stored) {
    std::string_view value = trim_unicode_whitespace(stored);
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    // One trim and one strip turn "/ /" into "/ ", which a plain test for emptiness would miss.
    if (only_blanks_and_slashes(value)) return default_catalog_url();
    for (std::string_view legacy : legacy_catalogs) {
        if (equals_ignore_ascii_case(value, legacy)) return default_catalog_url();
    }
    return std::string(value);
}

Result<Settings> load_settings() {
    std::lock_guard lock(settings_lock());
    return load_locked();
}

Result<Settings> store_settings(Settings settings) {
    std::lock_guard lock(settings_lock());
    return store_locked(std::move(settings));
}

// `change` runs with the lock held, so it should be quick. If it stores settings itself and then
// answers true, the record edited here is written over that store. An exception from it releases
// the lock and skips the final store.
Result<Settings> update_settings(const std::function<bool(Settings&)>& change) {
    std::lock_guard lock(settings_lock());
    auto loaded = load_locked();
    if (!loaded) return loaded;
    Settings settings = std::move(*loaded);
    if (!change(settings)) return settings;
    // The blank-field rules of store_locked apply here too, so a change that blanks the character
    // name does not clear the stored one.
    return store_locked(std::move(settings));
}

// Goes through a full load, so each call reads the file and may save corrections to it.
bool close_to_taskbar_enabled() {
    auto settings = load_settings();
    return settings ? settings->closeToTaskbar : true;
}

}  // namespace lrpm::core
