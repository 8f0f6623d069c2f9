/*
 * Passes URLs and paths through one shared check before they reach the desktop's default handler.
 * open_external_url adds a scheme filter in front of that path.
 */
#include "shell/opener.hpp"

#include "core/text.hpp"

namespace lrpm::shell {
namespace {

core::Status open_target(platform::Desktop& desktop, std::string_view target) {
    if (target.starts_with("-")) return core::fail(std::string(kRefusedTargetText));
    return desktop.open_with_default_handler(target);
}

}  // namespace

core::Status open_url(platform::Desktop& desktop, std::string_view url) { return open_target(desktop, url); }
core::Status open_url(std::string_view url) { return open_url(platform::desktop(), url); }
core::Status open_path(platform::Desktop& desktop, std::string_view path) { return open_target(desktop, path); }

core::Status open_external_url(platform::Desktop& desktop, std::string_view url) {
    const auto trimmed = core::trim_unicode_whitespace(url);
    if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://"))
        return core::fail("Only http(s) links can be opened.");
    return open_url(desktop, trimmed);
}

}  // namespace lrpm::shell
