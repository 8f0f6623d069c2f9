#pragma once
// Changing what the library folder holds or where it is: import, remove,
// replace a zip, move the library. Installed files and registry.json never
// move: records name zips by file name and id.
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "core/settings.hpp"
#include "library/registry.hpp"

namespace lrpm::library {

// Copies the picked zip (path as passed, not trimmed) into the library.
core::Result<ModEntry> import_mod(const std::filesystem::path& picked);

// Closes a running plugin's windows (the plugin runtime's disable) before
// its files go; empty where no runtime runs.
using PluginCloser = std::function<void(const std::string& id)>;

// Deletes what the plugin runtime keeps for a plugin beside its installed
// files (web data, window places, hidden state); empty where no runtime runs.
using PluginForgetter = std::function<void(const std::string& id)>;

// Uninstalls the mod when installed (closing the plugin first), then
// deletes its zip; when no zip of the library and no install has the id any
// more, the runtime forgets the plugin.
core::Status remove_mod(const std::string& id, const PluginCloser& close_plugin = {},
                        const PluginForgetter& forget_plugin = {});

// Overwrites the entry's zip with `downloaded` (which stays where it is)
// and reinstalls it when it was installed (closing the plugin first). The
// old zip stays whole until the new one is completely copied.
core::Result<ModEntry> replace_library_zip(const std::string& id, const std::filesystem::path& downloaded,
                                           const PluginCloser& close_plugin = {});

// Points the library at `path` (blank: the default folder), moving the zips
// there first when `move_files` is set; answers the stored settings. Every
// zip is copied before the setting changes, and the old zips are deleted
// only after it changed. A move that cannot finish (a copy fails, or the new
// folder holds another file under a zip's name) removes the copies it made
// and fails with the zips' names, the zips and the setting as they were.
core::Result<core::Settings> set_library_path(const std::string& path, bool move_files);

// Start-up: a library move that the process did not live to end is
// finished when the setting already names the new folder (the old zips whose
// bytes are there go) and undone otherwise (its copies go); the temporary
// files of an unfinished copy go from both folders.
void finish_interrupted_library_move();

// Whether two paths name the same folder: canonical paths when both can be
// canonicalised, else the paths as given; compared component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace lrpm::library
