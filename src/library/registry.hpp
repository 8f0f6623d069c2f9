#pragma once
// The library folder and registry.json: which library zips are installed.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/result.hpp"

namespace lrpm::library {

// One installed zip, keys in written order.
struct InstalledRecord {
    std::string id;
    std::string name;
    std::string zipFile;
    std::string installedAt;  // RFC 3339 text in UTC
    std::vector<std::string> installedPaths;
    std::string installRoot;
};

const core::json::Record<InstalledRecord>& json_record(const InstalledRecord*);

// The libraryPath setting trimmed, when not empty (used as written), else
// "library" in the app-data folder. Not created here. Settings and app-data
// failures pass through unchanged.
core::Result<std::filesystem::path> library_dir();

// registry.json in the app-data folder.
core::Result<std::filesystem::path> registry_path();

// The registry file text: {"mods": [...]} pretty-printed with two-space
// indentation, no trailing newline.
std::string registry_file_text(const std::vector<InstalledRecord>& records);

// Replaces registry.json atomically with `records` as its mods list.
core::Status save_registry(const std::vector<InstalledRecord>& records);

}  // namespace lrpm::library
