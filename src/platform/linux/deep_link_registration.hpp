#pragma once
// Registering the deep-link schemes for the current user: a desktop entry
// whose MimeType lists x-scheme-handler/<scheme>, made the default handler
// with xdg-mime. Tests set LRPM_NO_DESKTOP_REGISTRATION=1 to leave the
// user's desktop alone.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/desktop.hpp"

namespace lrpm::platform::gtk {

inline constexpr const char* kNoDesktopRegistrationVariable = "LRPM_NO_DESKTOP_REGISTRATION";
inline constexpr const char* kDesktopEntryName = "lumenreach-plugin-manager-handler.desktop";

// The entry's text; fails for a program path that no Exec line can hold.
core::Result<std::string> desktop_entry_text(const std::string& app_name, const std::filesystem::path& program,
                                             const std::vector<std::string>& schemes);

// Writes the entry under $XDG_DATA_HOME/applications (or
// ~/.local/share/applications) and asks xdg-mime to make it the default
// handler of each scheme (started, not waited for).
core::Status register_deep_link_schemes(Desktop& desktop, const std::string& app_name,
                                        const std::vector<std::string>& schemes);

}  // namespace lrpm::platform::gtk
