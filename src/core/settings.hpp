#pragma once
// settings.json: the user's settings as one Settings record.
//
// Nothing is cached: every load reads the file again and every store
// rewrites it whole, unless it would write the bytes the file already
// holds. Stores replace the file atomically (temporary file and rename; a
// settings.json that is a symbolic link keeps it, and the file it leads to
// is replaced), and every load, store and read-modify-write takes one
// process-wide settings lock, so a store on one thread cannot revert the
// change another thread just stored, and a crash never leaves a torn file.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/hotkey_bindings.hpp"
#include "core/json_reader.hpp"
#include "core/result.hpp"

namespace lrpm::core {

// The maker's catalog service: scheme and host, no path, no trailing slash.
std::string default_catalog_url();

// One remembered player.
struct CachedActor {
    std::optional<std::int32_t> actorId;
    std::string name;
    std::optional<std::string> className;
    std::optional<std::int32_t> archetypeId;

    bool operator==(const CachedActor&) const = default;
};

// Members in file order; the initialisers are the values of absent keys.
struct Settings {
    std::string gamePath;  // required in the file
    std::string catalogUrl = default_catalog_url();
    std::string libraryPath;
    bool onboardingComplete = false;
    std::string acknowledgedAnnouncementId;
    std::string preferredCaptureDevice;
    std::string localCharacterName;
    std::string localClassName;
    std::optional<std::int32_t> localArchetypeId;
    std::vector<CachedActor> knownActors;
    HotkeyBindings hotkeys = default_hotkey_bindings();
    bool closeToTaskbar = true;

    bool operator==(const Settings&) const = default;
};

const json::Record<CachedActor>& json_record(const CachedActor*);
const json::Record<Settings>& json_record(const Settings*);

// The game-folder detection that default_settings runs (it lives with the
// desktop integrations, which are built above this library). Until one is
// installed, no folder is found.
using GamePathDetector = std::function<std::optional<std::string>()>;
void set_game_path_detector(GamePathDetector detector);

// The defaults, with a fresh game-folder detection on every call.
Settings default_settings();

// The largest settings.json that is read or written (the file holds twelve
// keys and at most a few dozen players). A larger one fails every load with
// "settings.json is larger than 1 MiB" and is never replaced by a store.
inline constexpr std::size_t kMaxSettingsFileBytes = 1u << 20;

// settings.json in the app-data folder (its error text passes through).
Result<std::filesystem::path> settings_path();

// Reads a settings record from text (the file form): serde-style texts with
// line and column; only white space may follow the record.
Result<Settings> parse_settings(std::string_view text);
// The file form: pretty JSON, two-space indentation, all twelve keys, no
// trailing newline.
std::string settings_file_text(const Settings& settings);

// Reads, normalises catalogUrl, infers onboardingComplete, and re-saves when
// that changed something. A missing file gives default_settings().
Result<Settings> load_settings();

// Keeps the stored local character (and, with a blank class, the stored
// archetype and players) and writes the record; answers it as written.
Result<Settings> store_settings(Settings settings);

// Read-modify-write under the settings lock: loads, lets `change` edit the
// record, and stores it when `change` answers true. Answers the record as
// stored (or as loaded when nothing was stored). Load failures pass through.
Result<Settings> update_settings(const std::function<bool(Settings&)>& change);

// Whether closing the main window hides it; true when the settings cannot
// be loaded.
bool close_to_taskbar_enabled();

// The normalisation of a stored catalogUrl: trimmed, trailing "/" removed,
// empty or legacy addresses replaced by the default.
std::string normalize_catalog_url(std::string_view stored);

}  // namespace lrpm::core
