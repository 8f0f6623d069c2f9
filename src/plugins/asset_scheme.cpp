#include "plugins/asset_scheme.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "core/app_data.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/thread_name.hpp"
#include "core/url.hpp"
#include "plugins/plugin_map.hpp"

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

}  // namespace

std::string mime_type_for_path(const std::filesystem::path& path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
    }};
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!core::is_valid_utf8(extension)) return "application/octet-stream";
    const std::string lower = core::to_ascii_lower(extension);
    for (const auto& [ext, type] : types)
        if (ext == lower) return std::string(type);
    return "application/octet-stream";
}

namespace {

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

    auto contents = core::read_file(resolved_asset);
    if (!contents) return core::fail(contents.error());

    platform::UriResponse response;
    response.status = 200;
    response.content_type = mime_type_for_path(resolved_asset);
    response.headers.push_back({"Access-Control-Allow-Origin", "*"});
    response.body = std::move(contents).value();
    return response;
}

}  // namespace

core::Result<platform::UriResponse> serve_plugin_asset(std::string_view url_text) {
    auto address = asset_address_of(url_text);
    if (!address) return core::fail(address.error());
    return serve_address(*address);
}

core::Result<platform::UriResponse> serve_plugin_asset_to_window(std::string_view url_text,
                                                                 std::string_view window_label) {
    auto address = asset_address_of(url_text);
    if (!address) return core::fail(address.error());
    // Another plugin's files, and any file asked for by a window no plugin
    // owns, are answered as missing: no page learns what lies outside its
    // own plugin's folder, not even whether it exists.
    const auto owner = plugin_folder_of_window(window_label);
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

void respond_plugin_asset(const std::string& url, const std::string& window_label,
                          const platform::UriResponderPtr& responder) {
    auto served = serve_plugin_asset_to_window(url, window_label);
    responder->respond(served ? std::move(served).value() : not_found(served.error()));
}

void handle_plugin_protocol_request(platform::Shell&, platform::UriRequest request,
                                    platform::UriResponderPtr responder) {
    const std::string url = std::move(request.url);
    const std::string window_label = std::move(request.window_label);
    try {
        std::thread([url, window_label, responder = std::move(responder)] {
            core::name_this_thread("plugin-asset");
            respond_plugin_asset(url, window_label, responder);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: answer here rather than leave the page waiting.
        respond_plugin_asset(url, window_label, responder);
    }
}

}  // namespace lrpm::plugins
