#pragma once
// The qzplugin scheme: serves "qzplugin://localhost/<folderId>/<path>" from
// the installed plugin folder plugins/<folderId> in the app-data folder. Every
// answer stays inside the named plugin's folder; the plugin map is not
// consulted, so an installed plugin that is not running is served as well.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/shell.hpp"
#include "platform/uri_scheme.hpp"

namespace lrpm::plugins {

inline constexpr std::string_view kPluginSchemeName = "qzplugin";

// The scheme handler: returns at once; each request is answered on a thread of its own.
void handle_plugin_protocol_request(platform::Shell& shell, platform::UriRequest request,
                                    platform::UriResponderPtr responder);

// Serves `url` and answers the responder: 200 with the file, or 404 with the failure text.
void respond_plugin_asset(const std::string& url, const platform::UriResponderPtr& responder);

// The success answer (status 200, Content-Type, Access-Control-Allow-Origin *),
// or the failure text.
core::Result<platform::UriResponse> serve_plugin_asset(std::string_view url);

// The Content-Type of a file by its extension (ASCII case ignored);
// "application/octet-stream" for any other or none.
std::string mime_type_for_path(const std::filesystem::path& path);

}  // namespace lrpm::plugins
