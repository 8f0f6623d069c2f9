#include "plugins/manifest.hpp"

#include "core/fs.hpp"
#include "core/text.hpp"

namespace lrpm::plugins {
namespace {

// A page address reads these spellings of a path component as "..", so each
// would climb out of the plugin's folder there, although no such folder name
// does on disk.
bool is_double_dot(std::string_view component) {
    const std::string lower = core::to_ascii_lower(component);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// `main` judged by its text alone: the folder itself is not looked at.
bool is_relative_path_inside_folder(std::string_view path) {
    if (path.starts_with('/')) return false;
    // A backslash is a separator, and "C:" a drive, wherever the page
    // address or another system reads them so.
    if (path.find('\\') != std::string_view::npos) return false;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (is_double_dot(path.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string default_plugin_entry() { return "index.html"; }

const core::json::Record<PluginManifest>& json_record(const PluginManifest*) {
    using core::json::field;
    using core::json::Presence;
    static const core::json::Record<PluginManifest> record(
        "PluginManifest", {
                              field("id", &PluginManifest::id, Presence::Required),
                              field("name", &PluginManifest::name, Presence::Required),
                              field("version", &PluginManifest::version, Presence::Required),
                              field("main", &PluginManifest::main),
                              field("description", &PluginManifest::description),
                              field("catalogId", &PluginManifest::catalogId),
                              field("permissions", &PluginManifest::permissions),
                          });
    return record;
}

core::Result<PluginManifest> read_plugin_manifest(const std::filesystem::path& dir) {
    const auto missing = [&](const std::string& error) {
        return core::fail("Missing manifest.json in " + dir.string() + ": " + error);
    };
    auto text = core::read_file(dir / "manifest.json");
    if (!text) return missing(text.error());
    if (!core::is_valid_utf8(*text)) return missing("stream did not contain valid UTF-8");
    auto manifest = core::json::read_text<PluginManifest>(*text);
    if (!manifest) return core::fail("Invalid manifest.json: " + manifest.error());
    if (!is_relative_path_inside_folder(manifest->main))
        return core::fail("Invalid manifest.json: `main` must be a relative path inside the plugin folder, not \"" +
                          manifest->main + "\"");
    return manifest;
}

}  // namespace lrpm::plugins
