#pragma once
// Accelerator texts as the settings write them ("Ctrl+H", "F2",
// "CmdOrCtrl+Shift+Space") turned into the toolkit's form ("<Ctrl>h"). The
// text is parsed by the one accelerator grammar of core; this side only maps
// the parsed shortcut to X keysyms and modifier names.
#include <string>
#include <string_view>

#include "core/hotkey_bindings.hpp"
#include "core/result.hpp"

namespace lrpm::platform::gtk {

// The X keysym name of a key ("KP_Add", "XF86AudioPlay", "Page_Up").
std::string_view x_keysym_name(core::KeyCode key);

std::string to_gtk_accelerator(const core::Shortcut& shortcut);
// Fails with the grammar's own error text when the accelerator does not parse.
core::Result<std::string> to_gtk_accelerator(std::string_view accelerator);

}  // namespace lrpm::platform::gtk
