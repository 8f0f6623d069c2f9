/*
 * Talks to the catalog service over HTTP and saves downloads to disk. Each service request takes
 * its base address from catalog_base_url and its body from get_service_json; the record tables
 * then map the JSON onto the structs. fetch_catalog stores a good answer in a process-wide cache
 * and keeps the outage state, which fetch_catalog_when_due consults before it asks again. The
 * cache and the outage state have separate locks, which are taken one after the other and not
 * nested. download_to_cache streams a body to a file and uses neither of them.
 */
#include "library/catalog.hpp"
#include "library/testing/catalog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/app_data.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/poisonable.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "library/http_client.hpp"

namespace lrpm::library {

namespace json = core::json;
namespace fs = std::filesystem;
using json::Presence;

namespace {

// Bounds the catalog and the release answers alike, since both go through get_service_json, which
// holds the whole body in memory.
constexpr std::size_t kMaxCatalogBody = 10 * 1024 * 1024;

// A function-local static is built on first use, so it does not depend on the order in which
// globals are initialised. The inner optional is empty until a first fetch succeeds.
core::Poisonable<std::optional<CatalogFile>>& catalog_cache() {
    static core::Poisonable<std::optional<CatalogFile>> cache;
    return cache;
}

std::string user_agent_header() { return "User-Agent: " + std::string(kUserAgent); }

// An outage of the catalog service: from a failed fetch to the next good
// one. It is logged once, and the fetches that only annotate the library
// wait out a growing delay instead of asking again at every refresh.
struct CatalogOutage {
    std::string base;  // the address that failed; another address is tried at once
    // On the monotonic clock, so setting the system time neither shortens nor prolongs the wait.
    core::MonoTime next_try{};
    // The wait chosen after the latest failure; the next failure doubles it.
    std::chrono::seconds delay{0};
};
constexpr std::chrono::seconds kFirstRetryDelay{30};
// The waits after successive failures are 30, 60, 120, 240, 480 and then 600 seconds, as 960 is
// cut to this limit.
constexpr std::chrono::seconds kLongestRetryDelay{600};

std::mutex& outage_mutex() {
    static std::mutex mutex;
    return mutex;
}
// Hands out the bare state without locking: callers hold outage_mutex() for as long as they use
// the reference.
std::optional<CatalogOutage>& outage() {
    static std::optional<CatalogOutage> state;
    return state;
}

// Records a failed fetch; true when it starts an outage (and is logged).
bool note_failure(const std::string& base) {
    // Held over the comparison and the change together, so that two fetches failing at once cannot
    // both start the same outage and log it twice.
    std::lock_guard lock(outage_mutex());
    auto& current = outage();
    // A failure at another address replaces the old outage, so its delay starts again at 30 s.
    const bool starts = !current || current->base != base;
    if (starts) current = CatalogOutage{base, {}, kFirstRetryDelay};
    else current->delay = std::min(current->delay * 2, kLongestRetryDelay);
    current->next_try = core::clock().monotonic_now() + current->delay;
    return starts;
}

// Ends the outage whatever address it was recorded for; the next failure is logged again and waits
// the first delay.
void note_success() {
    std::lock_guard lock(outage_mutex());
    outage().reset();
}

// False without an outage, for another address, and from the moment next_try is reached. It
// changes nothing, so asking does not prolong the delay.
bool waiting_out_outage(const std::string& base) {
    std::lock_guard lock(outage_mutex());
    const auto& current = outage();
    return current && current->base == base && core::clock().monotonic_now() < current->next_try;
}

}  // namespace

// The unnamed pointer only selects the overload by type and is not read. The table is built once,
// on the first call, and the returned reference stays valid until the program ends. The other
// json_record functions work the same way.
const json::Record<CatalogArtifact>& json_record(const CatalogArtifact*) {
    static const json::Record<CatalogArtifact> record(
        "CatalogArtifact", {
                               json::field("filename", &CatalogArtifact::filename, Presence::Required),
                               json::field("sha256", &CatalogArtifact::sha256, Presence::Required),
                               json::field("sizeBytes", &CatalogArtifact::sizeBytes, Presence::Required),
                               json::field("downloadUrl", &CatalogArtifact::downloadUrl, Presence::Required),
                           });
    return record;
}

// Only the version is marked as required. The two builds are optional, so a release can be
// announced with one of them or with neither.
const json::Record<AppRelease>& json_record(const AppRelease*) {
    static const json::Record<AppRelease> record("AppRelease",
                                                 {
                                                     json::field("version", &AppRelease::version, Presence::Required),
                                                     json::field("changelog", &AppRelease::changelog),
                                                     json::field("publishedAt", &AppRelease::publishedAt),
                                                     json::field("installer", &AppRelease::installer),
                                                     json::field("portable", &AppRelease::portable),
                                                 });
    return record;
}

// This table serves reading and writing: renaming or reordering a field also changes what
// catalog_mods_json puts out.
const json::Record<CatalogMod>& json_record(const CatalogMod*) {
    static const json::Record<CatalogMod> record(
        "CatalogMod", {
                          json::field("id", &CatalogMod::id, Presence::Required),
                          json::field("name", &CatalogMod::name, Presence::Required),
                          json::field("latestVersion", &CatalogMod::latestVersion, Presence::Required),
                          json::field("changelog", &CatalogMod::changelog),
                          json::field("filename", &CatalogMod::filename, Presence::Required),
                          json::field("sha256", &CatalogMod::sha256, Presence::Required),
                          json::field("sizeBytes", &CatalogMod::sizeBytes, Presence::Required),
                          json::field("downloadUrl", &CatalogMod::downloadUrl, Presence::Required),
                          json::field("publishedAt", &CatalogMod::publishedAt),
                      });
    return record;
}

const json::Record<CatalogFile>& json_record(const CatalogFile*) {
    static const json::Record<CatalogFile> record("CatalogFile", {
                                                                     json::field("mods", &CatalogFile::mods),
                                                                     json::field("app", &CatalogFile::app),
                                                                 });
    return record;
}

core::Result<std::string> catalog_base_url() {
    auto settings = core::load_settings();
    if (!settings) return core::fail(settings.error());
    // Callers append "/api/...", so a trailing slash kept here would double it. A setting of only
    // white space or slashes ends up empty and is refused.
    std::string base(core::trim_unicode_whitespace(settings->catalogUrl));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return core::fail("Catalog URL is not configured.");
    return base;
}

core::Result<std::string> get_service_json(const std::string& url, std::string_view request_prefix,
                                           std::string_view read_prefix) {
    std::string body;
    // Called with one piece of the body after another, so it appends; the pieces need not end at
    // character boundaries, and UTF-8 is repaired only once the body is complete.
    const BodySink sink = [&body](std::span<const std::uint8_t> bytes) -> core::Status {
        body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    };
    HttpRequest request{
        url, {user_agent_header(), "Accept: application/json"}, std::chrono::seconds(8), kMaxCatalogBody};
    if (auto failure = http_get(request, sink)) {
        // Only a failure in the Request stage gets the first prefix; the others, a body over the
        // limit included, count as read failures.
        if (failure->stage == HttpStage::Request) return core::fail(std::string(request_prefix) + failure->text);
        return core::fail(std::string(read_prefix) + failure->text);
    }
    return core::to_valid_utf8(body);
}

core::Result<CatalogFile> fetch_catalog() {
    auto base = catalog_base_url();
    // A missing or unreadable address is returned before the outage record is touched: it is
    // neither logged here nor delays later fetches.
    if (!base) return core::fail(base.error());
    // The lambda gathers the request, body and JSON failures into one result, so that they are
    // recorded and logged in a single place below.
    auto result = [&]() -> core::Result<CatalogFile> {
        auto body =
            get_service_json(*base + "/api/catalog", "Catalog request failed: ", "Catalog response read failed: ");
        if (!body) return core::fail(body.error());
        auto catalog = json::read_text<CatalogFile>(*body);
        if (!catalog) return core::fail("Invalid catalog JSON: " + catalog.error());
        return catalog;
    }();
    // The cached catalog is left as it was, so cached_catalog() still answers with the last good
    // one during an outage.
    if (!result) {
        if (note_failure(*base)) core::log_warn("catalog fetch failed: " + result.error());
        return result;
    }
    note_success();
    {
        auto guard = catalog_cache().lock();
        // A poisoned cache is skipped, but the caller still gets the fetched catalog.
        if (!guard.poisoned()) *guard = *result;
    }
    return result;
}

core::Result<CatalogFile> fetch_catalog_when_due() {
    auto base = catalog_base_url();
    if (!base) return core::fail(base.error());
    // This refusal does not go through note_failure, so refreshes during the wait do not lengthen
    // it.
    if (waiting_out_outage(*base))
        return core::fail("Catalog request failed: the catalog service is unreachable; it is asked again later");
    return fetch_catalog();
}

std::optional<CatalogFile> cached_catalog() {
    auto guard = catalog_cache().lock();
    if (guard.poisoned()) return std::nullopt;
    return *guard;
}

// Resets both pieces of process-wide state, so that one test's catalog or outage does not reach
// the next.
void clear_catalog_cache_for_tests() {
    {
        auto guard = catalog_cache().lock();
        guard->reset();
    }
    note_success();
}

// The three separators are cut on every platform: "a/b\c:d.zip" gives "d.zip". A text that ends in
// a separator gives an empty name.
std::string plain_file_name(std::string_view text) {
    const std::size_t cut = text.find_last_of("/\\:");
    return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

// With a cap of 1024 MiB, a declared 5 MiB gives 5 MiB, a declared 2048 MiB gives 1024 MiB, and 0
// gives 1024 MiB.
std::uint64_t download_limit(std::uint64_t declared_size, std::uint64_t cap) {
    return declared_size == 0 ? cap : std::min(declared_size, cap);
}

core::Result<fs::path> download_to_cache(const std::string& url, const std::string& name, std::uint64_t max_bytes) {
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());
    const fs::path folder = *root / "cache";
    if (auto made = core::create_dir_all(folder); !made) return core::fail(made.error());
    const auto since_epoch = core::clock().utc_now().time_since_epoch();
    // A clock set before 1970 would give a negative number; it is raised to 0.
    const long long seconds =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    std::string file_name = plain_file_name(name);
    // A name that reduces to "." or ".." would name the folder itself.
    if (file_name == "." || file_name == "..") file_name = "download";
    // The seconds in front keep downloads of the same name, made at different times, apart.
    const fs::path target = folder / (std::to_string(seconds) + "-" + file_name);

    // Stays -1 until the file has been opened. The value is kept after the close, where it still
    // tells that this call opened the file and may remove it.
    int fd = -1;
    std::optional<std::string> create_error;
    std::optional<std::string> write_error;
    // Opens on the first bytes, so a request that fails before any body arrives creates no file.
    // Later calls return at once.
    const auto open_target = [&]() -> bool {
        if (fd >= 0) return true;
        // O_NOFOLLOW refuses a symbolic link at the target's name, and O_CLOEXEC keeps the
        // descriptor out of programs started meanwhile. Mode 0600 grants no execute permission,
        // which install_app_update adds after its check.
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) create_error = core::os_error_text(errno);
        return fd >= 0;
    };
    const BodySink sink = [&](std::span<const std::uint8_t> bytes) -> core::Status {
        if (!open_target()) return core::fail(*create_error);
        // write may take fewer bytes than offered, so the rest is offered again; an interrupted
        // call is simply repeated.
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                write_error = core::os_error_text(errno);
                return core::fail(*write_error);
            }
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return {};
    };
    HttpRequest request{url, {user_agent_header(), "Accept:"}, std::chrono::seconds(30), max_bytes};
    auto failure = http_get(request, sink);
    // Starts as success, and the checks below replace it. A create error goes first because it
    // also makes http_get fail and would otherwise be reported with a less exact text.
    core::Result<fs::path> result = target;
    // The last case is not the first one again: open_target records why it
    // failed in create_error.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (create_error) result = core::fail(*create_error);
    else if (failure && (failure->stage == HttpStage::Request || failure->stage == HttpStage::TooLarge))
        result = core::fail("Download failed: " + failure->text);
    else if (failure) result = core::fail("Failed to save download: " + failure->text);
    else if (!open_target()) result = core::fail(*create_error);  // an empty body still makes a file
    // The close runs after failures too, and its own error counts only when nothing failed before:
    // some file systems report a failed write only at this point.
    if (fd >= 0 && ::close(fd) != 0 && result.ok())
        result = core::fail("Failed to save download: " + core::os_error_text(errno));
    // What is left of a failed download is of no use and would only fill
    // the disk: a download that fails keeps nothing.
    if (!result.ok() && fd >= 0) ::unlink(target.c_str());
    return result;
}

nlohmann::ordered_json catalog_mods_json(const std::vector<CatalogMod>& mods) { return json::to_json(mods); }

}  // namespace lrpm::library
