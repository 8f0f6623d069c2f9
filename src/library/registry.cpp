#include "library/registry.hpp"

#include "core/app_data.hpp"
#include "core/fs.hpp"
#include "core/json_writer.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace lrpm::library {

namespace json = core::json;

const json::Record<InstalledRecord>& json_record(const InstalledRecord*) {
    static const json::Record<InstalledRecord> record("InstalledRecord", {
        json::field("id", &InstalledRecord::id, json::Presence::Required),
        json::field("name", &InstalledRecord::name, json::Presence::Required),
        json::field("zipFile", &InstalledRecord::zipFile, json::Presence::Required),
        json::field("installedAt", &InstalledRecord::installedAt, json::Presence::Required),
        json::field("installedPaths", &InstalledRecord::installedPaths, json::Presence::Required),
        json::field("installRoot", &InstalledRecord::installRoot, json::Presence::Required),
    });
    return record;
}

core::Result<std::filesystem::path> library_dir() {
    auto settings = core::load_settings();
    if (!settings) return core::fail(settings.error());
    const std::string_view configured = core::trim_unicode_whitespace(settings->libraryPath);
    if (!configured.empty()) return std::filesystem::path(std::string(configured));
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());
    return *root / "library";
}

core::Result<std::filesystem::path> registry_path() {
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());
    return *root / "registry.json";
}

std::string registry_file_text(const std::vector<InstalledRecord>& records) {
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    file["mods"] = json::to_json(records);
    return json::dump_pretty(file);
}

core::Status save_registry(const std::vector<InstalledRecord>& records) {
    auto path = registry_path();
    if (!path) return core::fail(path.error());
    return core::write_file_atomic(*path, registry_file_text(records));
}

}  // namespace lrpm::library
