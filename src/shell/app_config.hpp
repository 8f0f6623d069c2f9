#pragma once
// The compiled-in application configuration: product, the one configured
// window, the deep-link scheme and the window icon.
#include <string_view>

#include "platform/app.hpp"

namespace lrpm::shell {

inline constexpr std::string_view kProductName = "Lumenreach Plugin Manager";
inline constexpr std::string_view kProductVersion = "1.1.9";
inline constexpr std::string_view kBundleIdentifier = "app.lumenreach.pluginmanager";
inline constexpr std::string_view kDeepLinkScheme = "lumenreach";

platform::WindowOptions main_window_options();
// The compiled-in default window icon (also the tray icon), as PNG.
platform::Icon default_window_icon();
platform::AppConfig app_config();

}  // namespace lrpm::shell
