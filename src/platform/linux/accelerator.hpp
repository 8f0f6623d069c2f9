#pragma once
// Accelerator texts as the settings write them ("Ctrl+H", "F2",
// "CmdOrCtrl+Shift+Space") turned into the toolkit's form ("<Ctrl>h").
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace lrpm::platform::gtk {

core::Result<std::string> to_gtk_accelerator(std::string_view accelerator);

}  // namespace lrpm::platform::gtk
