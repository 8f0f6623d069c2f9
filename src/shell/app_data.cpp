/*
 * Prepares the app-data folder in a fixed order: folders, then missing files, then the recovery of
 * interrupted changes, then the hidden-HUD hook. The order matters because the files are written
 * into folders made earlier, and because recovery has to come before the hook and everything that
 * starts later.
 */
#include "shell/app_data.hpp"

#include <filesystem>

#include "core/app_data.hpp"
#include "core/fs.hpp"
#include "core/settings.hpp"
#include "library/install.hpp"
#include "library/registry.hpp"

namespace lrpm::shell {

core::Status init_app_data(const AppDataHooks& hooks) {
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());
    if (auto made = core::create_dir_all(*root); !made) return made;

    auto library = library::library_dir();
    if (!library) return core::fail(library.error());
    if (auto made = library::create_folder(*library); !made) return made;

    if (auto made = library::create_folder(*root / "plugins"); !made) return made;

    auto logs = core::logs_dir();
    if (!logs) return core::fail(logs.error());
    if (auto made = library::create_folder(*logs); !made) return made;

    auto settings_file = core::settings_path();
    if (!settings_file) return core::fail(settings_file.error());
    // Absence alone leads to a write; the contents of an existing file are not judged here.
    if (!core::path_present(*settings_file)) {
        if (auto stored = core::store_settings(core::default_settings()); !stored) return core::fail(stored.error());
    }

    auto registry_file = library::registry_path();
    if (!registry_file) return core::fail(registry_file.error());
    if (!core::path_present(*registry_file)) {
        if (auto saved = library::save_registry({}); !saved) return saved;
    }

    // What an earlier run left half done, before anything reads or serves it.
    library::finish_interrupted_changes();

    // Calling an empty std::function throws, so a hook left unset is skipped.
    if (hooks.load_hidden_huds) hooks.load_hidden_huds();
    return {};
}

}  // namespace lrpm::shell
