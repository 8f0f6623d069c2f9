#pragma once
// The catalog service client: its records, the base address, the catalog
// request with the process-wide cache of the last good answer, and
// downloads into the app-data "cache" folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/result.hpp"

namespace lrpm::library {

inline constexpr std::string_view kUserAgent = "Lumenreach-Plugin-Manager/1.1.8";
inline constexpr std::string_view kAppVersion = "1.1.9";

struct CatalogArtifact {
    std::string filename;
    std::string sha256;
    std::uint64_t sizeBytes = 0;
    std::string downloadUrl;
};

struct AppRelease {
    std::string version;
    std::string changelog;
    std::optional<std::string> publishedAt;
    std::optional<CatalogArtifact> installer;
    std::optional<CatalogArtifact> portable;
};

struct CatalogMod {
    std::string id;
    std::string name;
    std::string latestVersion;
    std::string changelog;
    std::string filename;
    std::string sha256;
    std::uint64_t sizeBytes = 0;
    std::string downloadUrl;
    std::string publishedAt;
};

struct CatalogFile {
    std::vector<CatalogMod> mods;
    std::optional<AppRelease> app;
};

const core::json::Record<CatalogArtifact>& json_record(const CatalogArtifact*);
const core::json::Record<AppRelease>& json_record(const AppRelease*);
const core::json::Record<CatalogMod>& json_record(const CatalogMod*);
const core::json::Record<CatalogFile>& json_record(const CatalogFile*);

// The catalogUrl setting trimmed, trailing "/" removed; "Catalog URL is not
// configured." when nothing is left.
core::Result<std::string> catalog_base_url();

// GET <base>/api/catalog; a success replaces the cached catalog. Failures of
// the request, the body or the JSON are logged as WARN, once per outage (the
// first failure after a success, or for another address).
core::Result<CatalogFile> fetch_catalog();

// fetch_catalog for the library listing's annotation: during an outage it
// asks the service again only after a delay that doubles from 30 s to
// 10 min, and fails meanwhile without a request.
core::Result<CatalogFile> fetch_catalog_when_due();

// A copy of the cached catalog; none while nothing is cached or when the
// cache's lock is poisoned.
std::optional<CatalogFile> cached_catalog();

// The most bytes one download may have, whatever the catalog declares:
// plugin zips are small web pages, the application's builds larger.
inline constexpr std::uint64_t kMaxPluginDownloadBytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxAppDownloadBytes = 1024ull * 1024 * 1024;

// The bound of one download: the size the catalog declares, never above
// `cap`. A declared 0 counts as not declared (no zip or build is empty).
std::uint64_t download_limit(std::uint64_t declared_size, std::uint64_t cap);

// Downloads into cache/<unix seconds>-<plain name>; the saved file's path.
// Reading stops past `max_bytes` ("Download failed: response body is
// larger than {n} bytes"). A download that fails leaves no file behind.
core::Result<std::filesystem::path> download_to_cache(const std::string& url, const std::string& name,
                                                      std::uint64_t max_bytes);

// The text after the last '/', '\' or ':'.
std::string plain_file_name(std::string_view text);

// The mods as list_catalog_mods answers them: nine keys in table order.
nlohmann::ordered_json catalog_mods_json(const std::vector<CatalogMod>& mods);

// The body of a catalog-service JSON request (at most 10 MiB, read as UTF-8
// with invalid bytes replaced). `request_prefix` and `read_prefix` start
// the two kinds of failure texts.
core::Result<std::string> get_service_json(const std::string& url, std::string_view request_prefix,
                                           std::string_view read_prefix);

}  // namespace lrpm::library
