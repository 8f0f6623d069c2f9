#pragma once
// Start-up preparation of the app-data folder.
#include <functional>

#include "core/result.hpp"

namespace lrpm::shell {

// What the preparation calls in the layers it does not own.
struct AppDataHooks {
    // The plugin runtime's load of the hidden-HUD list; never fails.
    std::function<void()> load_hidden_huds;
};

// Creates the app-data folder with its library folder, "plugins" and
// "logs"; writes the default settings.json and an empty registry.json when
// they are missing (an existing file is never rewritten); settles the
// plugin installs and uninstalls an earlier run left unfinished and deletes
// its leftover temporary files; then loads the hidden-HUD list. The first failure is answered and nothing after it
// runs.
core::Status init_app_data(const AppDataHooks& hooks);

}  // namespace lrpm::shell
