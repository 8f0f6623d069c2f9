#pragma once
// Changing what the library folder holds or where it is: import, remove,
// replace a zip, move the library. Installed files and registry.json never
// move: records name zips by file name and id.
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "core/settings.hpp"
#include "library/registry.hpp"

namespace lrpm::library {

// Copies the picked zip (path as passed, not trimmed) into the library.
core::Result<ModEntry> import_mod(const std::filesystem::path& picked);

// Uninstalls the mod when installed, then deletes its zip.
core::Status remove_mod(const std::string& id);

// Overwrites the entry's zip with `downloaded` (which stays where it is)
// and reinstalls it when it was installed.
core::Result<ModEntry> replace_library_zip(const std::string& id, const std::filesystem::path& downloaded);

// Points the library at `path` (blank: the default folder), moving the zips
// there first when `move_files` is set; answers the stored settings.
core::Result<core::Settings> set_library_path(const std::string& path, bool move_files);

// Whether two paths name the same folder: canonical paths when both can be
// canonicalised, else the paths as given; compared component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace lrpm::library
