#pragma once
// Test hook of the offset drag. Only tests include this; the definition
// sits in plugins/resize_drag_scale.cpp beside the session it reads.
#include <optional>
#include <string>

#include "plugins/resize_drag_scale.hpp"

namespace lrpm::plugins {

// The window label of the offset drag in progress, if any.
std::optional<std::string> drag_session_label_for_tests();

}  // namespace lrpm::plugins
