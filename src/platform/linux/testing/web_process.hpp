#pragma once
// Test hook: which web process runs a window's page, so that a test can end
// it from outside. Only tests include this; the definition sits in
// gtk_windows.cpp beside the window's state.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/shell.hpp"

namespace lrpm::platform::gtk {

// The id the page's web process reported when its page was created; none
// while it has reported none (or has ended), and for a window that does not
// exist. Any thread.
std::optional<uint32_t> web_process_id_for_testing(Shell& shell, std::string_view label);

}  // namespace lrpm::platform::gtk
