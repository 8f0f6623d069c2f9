/*
 * Asks the catalog service for the published release, compares it with this build and, when told
 * to install, downloads a build and starts it or hands back its path. fetch_app_release turns the
 * service's answer into an AppUpdateInfo, which app_update_info_json writes out and
 * install_app_update acts on. An install asks the service afresh instead of relying on an earlier
 * check, and no state is kept here between calls. Within one install the order matters: version
 * guard, download, checksum, and only then the start.
 */
#include "library/app_update.hpp"

#include <charconv>
#include <system_error>

#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "library/catalog.hpp"
#include "library/catalog_match.hpp"

namespace lrpm::library {

namespace fs = std::filesystem;

namespace {

// The answer when no release is known: latestVersion stays unset and updateAvailable false, so a
// failed request reads as "no update" and not as an error. fetch_app_release also starts from it
// before it fills in a release.
AppUpdateInfo current_only() {
    AppUpdateInfo info;
    info.currentVersion = std::string(kAppVersion);
    return info;
}

}  // namespace

// ordered_json keeps the keys in the order they are set here. A missing text is written as null,
// so the seven keys are present in every answer.
nlohmann::ordered_json app_update_info_json(const AppUpdateInfo& info) {
    const auto optional_text = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["currentVersion"] = info.currentVersion;
    out["latestVersion"] = optional_text(info.latestVersion);
    out["updateAvailable"] = info.updateAvailable;
    out["changelog"] = optional_text(info.changelog);
    out["installerUrl"] = optional_text(info.installerUrl);
    out["installerFilename"] = optional_text(info.installerFilename);
    out["portableUrl"] = optional_text(info.portableUrl);
    return out;
}

std::vector<std::uint64_t> version_parts(std::string_view version) {
    std::size_t length = 0;
    while (length < version.size() && ((version[length] >= '0' && version[length] <= '9') || version[length] == '.'))
        ++length;
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    const std::string_view run = version.substr(0, length);
    // The condition still holds after a trailing dot, where start equals the size and the last
    // piece is empty. Dropped pieces leave no gap: "1..2" gives 1, 2.
    while (start <= run.size()) {
        const std::size_t dot = run.find('.', start);
        const std::string_view piece =
            run.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // from_chars reports a number that does not fit 64 bits as an error, and the end check
        // demands that the whole piece was read.
        if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size()) parts.push_back(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The first differing number from the left decides: "1.10" is newer than "1.9" because 10 > 9,
// although it sorts lower as text.
bool is_newer_version(std::string_view latest, std::string_view current) {
    const auto a = version_parts(latest);
    const auto b = version_parts(current);
    if (!a.empty() && !b.empty()) {
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            // The shorter version is filled up with zeros, so "2.0" and "2.0.0" are equal and
            // neither is newer.
            const std::uint64_t x = i < a.size() ? a[i] : 0;
            const std::uint64_t y = i < b.size() ? b[i] : 0;
            if (x != y) return x > y;
        }
        return false;
    }
    // Reached when at least one side has no leading number; a non-empty text that differs then
    // counts as newer.
    return !latest.empty() && latest != current;
}

bool is_newer_release(std::string_view latest, std::string_view current) {
    std::string_view numbers = core::trim_unicode_whitespace(latest);
    // version_parts stops at the first character that is neither digit nor dot, so a "v" left in
    // front would yield no numbers at all.
    if (!numbers.empty() && (numbers.front() == 'v' || numbers.front() == 'V')) numbers.remove_prefix(1);
    return is_newer_version(numbers, current);
}

core::Result<AppUpdateInfo> fetch_app_release() {
    auto base = catalog_base_url();
    if (!base) return core::fail(base.error());
    // Both prefixes are empty because the failure text is dropped: an unreachable service yields
    // the plain current version.
    auto body = get_service_json(*base + "/api/app", "", "");
    if (!body) return current_only();
    auto release = core::json::read_text<std::optional<AppRelease>>(*body);
    // Covers an answer that cannot be read as a release as well as one that holds none.
    if (!release || !*release) return current_only();
    const AppRelease& app = **release;
    AppUpdateInfo info = current_only();
    info.latestVersion = app.version;
    info.updateAvailable = is_newer_version(app.version, kAppVersion);
    if (!app.changelog.empty()) info.changelog = app.changelog;
    if (app.installer) {
        info.installerUrl = app.installer->downloadUrl;
        info.installerFilename = app.installer->filename;
        info.installer_sha256 = app.installer->sha256;
        info.installer_size = app.installer->sizeBytes;
    }
    // No file name is taken over, since install_app_update saves the portable build under a fixed
    // name.
    if (app.portable) {
        info.portableUrl = app.portable->downloadUrl;
        info.portable_sha256 = app.portable->sha256;
        info.portable_size = app.portable->sizeBytes;
    }
    return info;
}

core::Result<fs::path> install_app_update(const ProgramStarter& start_program) {
    auto release = fetch_app_release();
    if (!release) return core::fail(release.error());
    // Only a newer release is fetched: an older or equal one (an old
    // catalog answer replayed, say) would downgrade this build. The guard
    // compares the version's numbers however the release writes them.
    if (release->latestVersion && !is_newer_release(*release->latestVersion, kAppVersion) &&
        (release->installerUrl || release->portableUrl))
        return core::fail("Version " + *release->latestVersion + " is not newer than this build (" +
                          std::string(kAppVersion) + "); nothing was installed.");
    // The installer comes first. When its download, check or start fails, that failure is returned
    // and the portable build is not tried.
    if (release->installerUrl) {
        auto saved = download_to_cache(*release->installerUrl,
                                       release->installerFilename.value_or("LumenreachModManager-setup.exe"),
                                       download_limit(release->installer_size, kMaxAppDownloadBytes));
        if (!saved) return core::fail(saved.error());
        // A release without a checksum passes "" here, which cannot equal a 64-digit digest, so it
        // is refused. On a mismatch verify_download has already tried to remove the file.
        if (!verify_download(*saved, release->installer_sha256.value_or("")))
            return core::fail(
                "The downloaded installer does not match the published SHA-256 checksum; it was not started.");
        // Downloads are saved without execute permission; the checked file
        // needs it to be started directly.
        std::error_code ignored;
        fs::permissions(*saved, fs::perms::owner_exec, fs::perm_options::add, ignored);
        if (auto started = start_program(*saved); !started)
            return core::fail("Failed to start installer: " + started.error());
        return *saved;
    }
    if (release->portableUrl) {
        auto saved = download_to_cache(*release->portableUrl, "LumenreachModManager-portable.zip",
                                       download_limit(release->portable_size, kMaxAppDownloadBytes));
        if (!saved) return core::fail(saved.error());
        if (!verify_download(*saved, release->portable_sha256.value_or("")))
            return core::fail(
                "The downloaded portable build does not match the published SHA-256 checksum; it was not kept.");
        return *saved;
    }
    // Also the result when no release could be read, because neither address is set then.
    return core::fail("No installer or portable build is published yet.");
}

}  // namespace lrpm::library
