#include "plugins/asset_scheme.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "core/app_data.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/worker_pool.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"

namespace lrpm::plugins {
namespace {

struct AssetAddress {
    std::string folder_id;
    std::string asset_path;
};

// Leading slashes go; the rest is cut at its first '/'. No '/' at all means
// the folder's index page; a slash right after the folder id leaves an empty
// asset path (the folder itself).
AssetAddress split_asset_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return {std::string(path), "index.html"};
    return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// Whether the address may be served at all: a folder id, and no ".." in
// either part (the test is on the two characters anywhere).
bool is_valid_address(const AssetAddress& address) {
    return !address.folder_id.empty() && address.folder_id.find("..") == std::string::npos &&
           address.asset_path.find("..") == std::string::npos;
}

platform::UriResponse not_found(std::string text) {
    platform::UriResponse response;
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body = std::move(text);
    return response;
}

// The address a request URL names, or the failure text of a URL that does
// not parse or of an address the scheme refuses.
core::Result<AssetAddress> asset_address_of(std::string_view url_text) {
    auto url = core::parse_url(url_text);
    if (!url) return core::fail(url.error());
    // The path exactly as the URL carries it: percent-escapes are not decoded.
    AssetAddress address = split_asset_path(url->path);
    if (!is_valid_address(address)) return core::fail("Invalid plugin asset path");
    return address;
}

core::Result<platform::UriResponse> serve_address(const AssetAddress& address) {
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());

    const std::filesystem::path plugin_folder = *root / "plugins" / address.folder_id;
    std::error_code error;
    const auto resolved_folder = std::filesystem::canonical(plugin_folder, error);
    if (error) return core::fail("Plugin not found: " + core::os_error_text(error));

    const auto resolved_asset = std::filesystem::canonical(plugin_folder / address.asset_path, error);
    if (error) return core::fail("Asset not found: " + core::os_error_text(error));

    if (!core::path_inside(resolved_asset, resolved_folder)) return core::fail("Path escapes plugin folder");

    // The shell streams this file, and only this one, as the page reads it.
    auto file = core::check_readable_file(resolved_asset);
    if (!file) return core::fail(file.error());

    platform::UriResponse response;
    response.status = 200;
    response.content_type = platform::mime_type_for_path(resolved_asset);
    response.headers.push_back({"Access-Control-Allow-Origin", "*"});
    response.file = std::move(file).value();
    return response;
}

}  // namespace

core::Result<platform::UriResponse> serve_plugin_asset(std::string_view url_text) {
    auto address = asset_address_of(url_text);
    if (!address) return core::fail(address.error());
    return serve_address(*address);
}

core::Result<platform::UriResponse> serve_plugin_asset_to_window(Runtime& runtime, std::string_view url_text,
                                                                 std::string_view window_label) {
    auto address = asset_address_of(url_text);
    if (!address) return core::fail(address.error());
    // Another plugin's files, and any file asked for by a window no plugin
    // owns, are answered as missing: no page learns what lies outside its
    // own plugin's folder, not even whether it exists.
    const auto owner = plugin_folder_of_window(runtime, window_label);
    if (!owner || *owner != address->folder_id) return core::fail("Asset not found: " + core::os_error_text(ENOENT));
    return serve_address(*address);
}

std::optional<std::string> plugin_folder_of_page(std::string_view url_text) {
    auto url = core::parse_url(url_text);
    if (!url || url->scheme != kPluginSchemeName || url->host != "localhost") return std::nullopt;
    AssetAddress address = split_asset_path(url->path);
    if (!is_valid_address(address)) return std::nullopt;
    return std::move(address.folder_id);
}

void respond_plugin_asset(Runtime& runtime, const std::string& url, const std::string& window_label,
                          const platform::UriResponderPtr& responder) {
    auto served = serve_plugin_asset_to_window(runtime, url, window_label);
    responder->respond(served ? std::move(served).value() : not_found(served.error()));
}

void handle_plugin_protocol_request(Runtime& runtime, platform::UriRequest request,
                                    platform::UriResponderPtr responder) {
    // The request runs on the runtime's own workers, which end before the
    // rest of the runtime does.
    platform::serve_on_pool(runtime.asset_workers, std::move(responder),
                            [&runtime, url = std::move(request.url), window_label = std::move(request.window_label)](
                                const platform::UriResponderPtr& responder) {
                                respond_plugin_asset(runtime, url, window_label, responder);
                            });
}

}  // namespace lrpm::plugins
