#pragma once
// Opening a web page in the default browser and a folder in the file manager:
// the desktop's default handler ("xdg-open") started with an argument
// vector, so no part of the target is ever run as a command.
#include <string_view>

#include "core/result.hpp"
#include "platform/desktop.hpp"

namespace lrpm::shell {

inline constexpr std::string_view kRefusedTargetText = "Refusing to open a target that begins with \"-\"";

// Starts the default browser on the URL and returns without waiting. A URL
// beginning with "-" is refused (the handler would read it as an option).
core::Status open_url(platform::Desktop& desktop, std::string_view url);
core::Status open_url(std::string_view url);  // the process-wide desktop

// Starts the file manager on the path, passed as it arrives (a path
// beginning with "-" is refused, as for URLs).
core::Status open_path(platform::Desktop& desktop, std::string_view path);

// open_external_url: trimmed, then only "https://" or "http://" texts
// (lower case) are opened; others fail with "Only http(s) links can be opened.".
core::Status open_external_url(platform::Desktop& desktop, std::string_view url);

}  // namespace lrpm::shell
