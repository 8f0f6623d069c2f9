#pragma once
// The per-user app-data folder and the folders inside it that the log needs.
//
// Root: LUMENREACH_PM_APPDATA when set, else "LumenreachPluginManager" in the
// user's configuration folder: APPDATA when set, else $XDG_CONFIG_HOME, else
// ~/.config. Computed again on every call (never cached), so a change of the
// environment takes effect at the next call.
#include <filesystem>

#include "core/result.hpp"

namespace lrpm::core {

inline constexpr const char* app_folder_name = "LumenreachPluginManager";

// The root; created with all missing parents on every call. Failure texts:
// "Failed to create LUMENREACH_PM_APPDATA dir: <e>", "Failed to create app
// data dir: <e>", "APPDATA is not set".
Result<std::filesystem::path> app_data_dir();

// The root joined with "logs"; not created here.
Result<std::filesystem::path> logs_dir();

// The root joined with "webdata": the web views' web data (local storage,
// IndexedDB, cookies, caches), a folder per window kind; not created here.
Result<std::filesystem::path> web_data_dir();

// "LumenreachPluginManager" in the user's configuration folder, whatever
// LUMENREACH_PM_APPDATA says (the map-id catalog lives there); not created.
// Fails with "APPDATA is not set" when no configuration folder is known.
Result<std::filesystem::path> user_app_data_dir();

}  // namespace lrpm::core
