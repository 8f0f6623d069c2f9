#pragma once
// Test hooks of the hotkey caches. Only tests and fuzz targets include this;
// the definitions sit in plugins/hotkeys.cpp beside the caches they reach.
#include <vector>

#include "plugins/hotkeys.hpp"

namespace lrpm::plugins {

// The plugin hotkey cache as it stands.
std::vector<PluginHotkey> plugin_hotkeys_for_tests();
// Empties the caches (the host bindings, their refusals and the plugin hotkeys).
void reset_hotkey_caches_for_tests();

}  // namespace lrpm::plugins
