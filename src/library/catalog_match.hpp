#pragma once
// Ties library entries to the remote catalog: which entry is which catalog
// plugin, whether a newer build is offered, the update count, installing
// and updating from the catalog, and the catalog's mod pages.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "library/library_ops.hpp"
#include "library/registry.hpp"

namespace lrpm::library {

// Fills the catalog fields of every entry that matches a catalog mod (from
// the cached catalog, or a fresh fetch while nothing is cached). Never fails.
void annotate_with_catalog(std::vector<ModEntry>& entries);

// The file's SHA-256 as 64 lowercase hex digits.
core::Result<std::string> sha256_file(const std::filesystem::path& path);

// Whether a downloaded file's SHA-256 is the published one (hex, either
// letter case). A file that differs or cannot be hashed is deleted: it can
// serve nothing and would only fill the cache.
bool verify_download(const std::filesystem::path& download, std::string_view published_sha256);

struct ModUpdateCheck {
    std::uint32_t checked = 0;
    std::uint32_t updates = 0;
    std::string message;
};
nlohmann::ordered_json mod_update_check_json(const ModUpdateCheck& check);

// Fetches the catalog afresh, lists the library and counts the updates.
core::Result<ModUpdateCheck> check_catalog_updates();

// Downloads the catalog mod (id compared without ASCII case), checks its
// digest and puts it into the library (replacing the matching entry's zip;
// an installed entry's plugin is closed first).
core::Result<ModEntry> install_catalog_mod(const std::string& catalog_id, const PluginCloser& close_plugin = {});

// The library entry's catalog build, through install_catalog_mod.
core::Result<ModEntry> update_catalog_mod(const std::string& id, const PluginCloser& close_plugin = {});

// "{site}/mods/{id}" for an id trimmed and lower-cased; "Invalid catalog
// id." when it is empty or holds anything but a-z, 0-9 and "-".
core::Result<std::string> catalog_mod_page_url(std::string_view id, std::string_view site);

// The catalog web site (the build's default catalog address).
std::string catalog_site_url();

}  // namespace lrpm::library
