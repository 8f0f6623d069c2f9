#pragma once
// Plugin configuration files: the flat "config" folder of .cfg files, read
// and written with name checks that keep every access inside it, and the
// guess of which .cfg files belong to one library mod.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/result.hpp"

namespace lrpm::library {

struct ConfigFileEntry {
    std::string name;
    std::uint64_t sizeBytes = 0;
};
const core::json::Record<ConfigFileEntry>& json_record(const ConfigFileEntry*);
nlohmann::ordered_json config_files_json(const std::vector<ConfigFileEntry>& files);

// "config" in the app-data folder, created when missing.
core::Result<std::filesystem::path> config_dir();

// The path of a .cfg file inside the config folder (see the name rules).
core::Result<std::filesystem::path> resolve_config_file(std::string_view name);

core::Result<std::string> read_config_file(const std::string& name);
core::Status write_config_file(const std::string& name, std::string_view contents);

// Regular *.cfg files (any ASCII case), sorted by lower-cased name.
core::Result<std::vector<ConfigFileEntry>> list_config_files();

// The .cfg files that seem to belong to the library mod `id`.
core::Result<std::vector<ConfigFileEntry>> list_mod_config_files(const std::string& id);

// A text found in a DLL that looks like a dotted plugin identifier.
bool plugin_id_candidate(std::string_view text);

// Whether the .cfg file belongs to a mod with these DLL texts and names.
bool cfg_matches(std::string_view file_name, const std::vector<std::string>& dll_texts,
                 const std::vector<std::string>& name_candidates);

// Identifier-like texts of one DLL image: ASCII runs and UTF-16LE runs.
std::vector<std::string> dll_texts_of(std::string_view image);

}  // namespace lrpm::library
