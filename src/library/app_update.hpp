#pragma once
// The application's own update: the newest release from the catalog
// service, whether it is newer than this build, and fetching its builds.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace lrpm::library {

struct AppUpdateInfo {
    std::string currentVersion;
    std::optional<std::string> latestVersion;
    bool updateAvailable = false;
    std::optional<std::string> changelog;
    std::optional<std::string> installerUrl;
    std::optional<std::string> installerFilename;
    std::optional<std::string> portableUrl;
    // What the release publishes of its builds to check a download (not
    // written): digest and declared size.
    std::optional<std::string> installer_sha256;
    std::uint64_t installer_size = 0;
    std::optional<std::string> portable_sha256;
    std::uint64_t portable_size = 0;
};
nlohmann::ordered_json app_update_info_json(const AppUpdateInfo& info);

// The leading run of digits and dots, split at dots; empty or too large
// pieces dropped: "1.2.0-beta" gives 1, 2, 0.
std::vector<std::uint64_t> version_parts(std::string_view version);

// Whether the release `latest` is newer than `current`.
bool is_newer_version(std::string_view latest, std::string_view current);

// is_newer_version on the numbers of a release's version as people write
// it: white space around it and one leading "v" or "V" are skipped, so
// "v2.0.0" is compared as 2.0.0 and " 1.0.0" as 1.0.0.
bool is_newer_release(std::string_view latest, std::string_view current);

// GET <base>/api/app; fails only when the base address cannot be had.
core::Result<AppUpdateInfo> fetch_app_release();

// Starts a program file directly (no shell, no arguments); the system's
// error text when it cannot be started.
using ProgramStarter = std::function<core::Status(const std::filesystem::path& program)>;

// Downloads the installer and starts it, or else downloads the portable
// build, each checked against its published SHA-256 and size; the saved
// file's path. A release that is not newer than this build is refused.
core::Result<std::filesystem::path> install_app_update(const ProgramStarter& start_program);

}  // namespace lrpm::library
