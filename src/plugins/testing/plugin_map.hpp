#pragma once
// Test hook of the running-plugin map. Only tests include this; the
// definition sits in plugins/plugin_map.cpp beside the map.
#include "plugins/plugin_map.hpp"

namespace lrpm::plugins {

// Empties the map.
void clear_plugin_map_for_testing();

}  // namespace lrpm::plugins
