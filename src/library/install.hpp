#pragma once
// Installing a library zip into plugins/<id>/ and uninstalling it again.
// install_mod and uninstall_mod themselves are declared in registry.hpp.
//
// Neither a crash nor a full disk may leave half a plugin: an install is
// extracted into a staging folder beside plugins/ and renamed into place,
// a folder leaves plugins/ by one rename before it is deleted, and a marker
// in the staging folder says, while a change is under way, that
// plugins/<id> counts only when registry.json records it. Start-up
// (finish_interrupted_changes) settles what a crash left.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace lrpm::library {

class ZipArchive;

// The rest of `path` when its first component is a normal name equal to
// `name` (ASCII case-insensitive) and at least one component follows.
std::optional<std::filesystem::path> strip_first_component_ci(const std::filesystem::path& path, std::string_view name);

// Where a zip entry goes inside plugins/<id>/, or none when the entry is
// skipped (folders, "..", rooted or drive paths, bepinex, bare "plugins").
std::optional<std::filesystem::path> plugin_entry_target(std::string_view entry_name, std::string_view id);

// Whether the zip, installed under `id`, puts a manifest.json at the top of
// its plugin folder. Otherwise the failure says so; when a manifest.json is
// elsewhere in the zip, it says where and what to rename (`zip_name` is the
// zip's file name). A damaged entry header fails with the reader's text.
core::Status check_plugin_pack(const ZipArchive& archive, std::string_view id, std::string_view zip_name);

// The refusal of a zip whose file name gives an empty id.
std::string empty_id_text();

// The folder beside the plugins folder where installs are extracted and
// removed folders are deleted (not created here).
core::Result<std::filesystem::path> plugin_staging_dir();

// An update of an installed plugin is under way: from its uninstall until
// its install has recorded the plugin again, a marker in the staging folder
// tells start-up to install it from the zip the library then holds.
core::Status mark_update(const std::string& id);
void unmark_update(const std::string& id);

// Start-up, before any command runs: finishes or undoes the plugin
// installs, uninstalls and library moves that a crash interrupted, installs
// again a plugin whose update was interrupted, empties the staging folder
// and deletes the temporary files of interrupted atomic writes in the
// app-data, library and config folders. Failures are ignored.
void finish_interrupted_changes();

// An error's own message, without prefix.
std::string error_text(const std::error_code& error);

}  // namespace lrpm::library
