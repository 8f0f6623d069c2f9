#pragma once
// The qzplugin scheme: serves "qzplugin://localhost/<folderId>/<path>" from
// the installed plugin folder plugins/<folderId> in the app-data folder. Every
// answer stays inside the named plugin's folder, and a request is served
// only to a window of the plugin that owns that folder (the plugin map says
// which); every other request is answered as a missing file.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/shell.hpp"
#include "platform/uri_scheme.hpp"

namespace lrpm::plugins {

class Runtime;

inline constexpr std::string_view kPluginSchemeName = "qzplugin";

// The scheme's workers, and how many requests may wait for one. The work
// of a request is short (the checks and opening the file; the shell streams
// the bytes), so a few workers keep up with a page that asks for hundreds
// of files at once; a request beyond the queue is answered 503 at once.
inline constexpr std::size_t kAssetWorkers = 4;
inline constexpr std::size_t kAssetQueueLimit = 512;

// The scheme handler: returns at once; the request is answered on one of
// the scheme's workers (see serve_on_pool).
void handle_plugin_protocol_request(Runtime& runtime, platform::UriRequest request,
                                    platform::UriResponderPtr responder);

// Serves `url` to the window labelled `window_label` and answers the
// responder: 200 with the file, or 404 with the failure text.
void respond_plugin_asset(Runtime& runtime, const std::string& url, const std::string& window_label,
                          const platform::UriResponderPtr& responder);

// What a request from the window labelled `window_label` is answered: the
// file, when the address lies in the folder of the running plugin that owns
// the window; "Asset not found: " + the system's text for a missing file
// when it names any other folder or no plugin owns the window; the texts
// of serve_plugin_asset otherwise.
core::Result<platform::UriResponse> serve_plugin_asset_to_window(Runtime& runtime, std::string_view url,
                                                                 std::string_view window_label);

// The success answer (status 200, Content-Type, Access-Control-Allow-Origin *),
// or the failure text. Serves whichever folder the address names.
core::Result<platform::UriResponse> serve_plugin_asset(std::string_view url);

// The plugin folder a page address of the scheme lies in
// ("qzplugin://localhost/<folderId>/..."), cut as the scheme cuts it; none
// for any other address and for one the scheme would refuse.
std::optional<std::string> plugin_folder_of_page(std::string_view url);

}  // namespace lrpm::plugins
