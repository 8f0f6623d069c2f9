#pragma once
// manifest.json at the root of an installed plugin folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/result.hpp"

namespace lrpm::plugins {

// The default entry page of a plugin: "index.html".
std::string default_plugin_entry();

// The manifest's record, keys in file order. Keys other than these are
// ignored; the same record written as an array of 3 to 7 values in this
// order is read as well.
struct PluginManifest {
    std::string id;
    std::string name;
    std::string version;
    std::string main = default_plugin_entry();  // entry page relative to the folder, '/' separated
    std::string description;
    std::optional<std::string> catalogId;
    std::vector<std::string> permissions;
};

const core::json::Record<PluginManifest>& json_record(const PluginManifest*);

// Reads `dir`/manifest.json again from disk. Failure texts:
// "Missing manifest.json in <dir>: <e>" (missing, unreadable, not UTF-8),
// "Invalid manifest.json: <reader's message with line and column>" and, for
// a `main` that is not a '/'-separated relative path inside the folder (a
// leading '/', a backslash, a drive prefix, or a ".." component in any
// spelling a page address decodes to ".."),
// "Invalid manifest.json: `main` must be a relative path inside the plugin folder, not "<main>"".
core::Result<PluginManifest> read_plugin_manifest(const std::filesystem::path& dir);

}  // namespace lrpm::plugins
