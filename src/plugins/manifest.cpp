#include "plugins/manifest.hpp"

#include "core/fs.hpp"
#include "core/text.hpp"

namespace lrpm::plugins {

std::string default_plugin_entry() { return "index.html"; }

const core::json::Record<PluginManifest>& json_record(const PluginManifest*) {
    using core::json::field;
    using core::json::Presence;
    static const core::json::Record<PluginManifest> record("PluginManifest", {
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
    return manifest;
}

}  // namespace lrpm::plugins
