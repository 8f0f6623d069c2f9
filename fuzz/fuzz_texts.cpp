// Feeds untrusted text to the small readers of outside texts: timestamps,
// release versions, accelerators, base64, UTF-8 repair and trimming, the
// names taken from zip and download names, the catalog page address, the
// DLL text scan, and the config-file name check, which must keep every
// name inside the config folder.
//
// Input: [reader selector][text]. Readers that compare two texts take the
// parts before and after the first newline.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"
#include "core/hotkey_bindings.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"
#include "core/unicode_case.hpp"
#include "library/app_update.hpp"
#include "library/catalog.hpp"
#include "library/catalog_match.hpp"
#include "library/config_files.hpp"
#include "library/registry.hpp"
#include "library/rfc3339.hpp"

#include "support.hpp"

namespace {

using namespace lrpm;
using fuzz::require;
namespace fs = std::filesystem;

bool inside_text(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

std::pair<std::string_view, std::string_view> halves(std::string_view text) {
    const std::size_t cut = text.find('\n');
    if (cut == std::string_view::npos) return {text, {}};
    return {text.substr(0, cut), text.substr(cut + 1)};
}

void timestamp(std::string_view text) {
    const auto time = library::parse_rfc3339(text);
    if (!time) return;
    // The UTC form of any accepted time reads back as the same time.
    const std::string written = core::format_rfc3339_utc(*time);
    const auto again = library::parse_rfc3339(written);
    require(again.has_value());
    require(*again == *time);
    (void)core::format_log_timestamp(*time);
}

void versions(std::string_view text) {
    const auto [latest, current] = halves(text);
    const bool numbered = !library::version_parts(latest).empty() && !library::version_parts(current).empty();
    // Numbered versions are ordered; any other different text counts as newer.
    const bool newer = library::is_newer_version(latest, current);
    if (numbered) require(!(newer && library::is_newer_version(current, latest)));
    require(!library::is_newer_version(latest, latest));
}

void accelerators(std::string_view text) {
    (void)core::parse_accelerator(text);
    core::HotkeyBindings bindings;
    std::string* slots[] = {&bindings.unlockHuds, &bindings.resetHudPositions, &bindings.reloadPlugins,
                            &bindings.hideHuds, &bindings.resetEncounter};
    std::size_t at = 0;
    for (std::string* slot : slots) {
        const std::size_t cut = text.find('\n', at);
        *slot = std::string(text.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at));
        if (cut == std::string_view::npos) break;
        at = cut + 1;
    }
    (void)core::validate_hotkey_bindings(bindings);
}

void base64(std::string_view text) {
    const auto bytes = core::base64_decode(text);
    if (!bytes) return;
    // Unused low bits of the last group may be anything, so compare bytes.
    const auto again = core::base64_decode(core::base64_encode(std::span<const std::uint8_t>(*bytes)));
    require(again.has_value() && *again == *bytes);
}

void utf8(std::string_view text) {
    require(core::is_valid_utf8(core::to_valid_utf8(text)));
    require(inside_text(core::trim_unicode_whitespace(text), text));
    (void)core::to_ascii_lower(text);
    for (const std::string& piece : core::split_unicode_whitespace(text)) {
        require(!piece.empty());
        (void)core::upper_first_character(piece);
    }
    (void)core::upper_first_character(text);
}

void names(std::string_view text) {
    const std::string id = library::mod_id_from_stem(text);
    for (char c : id) require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    require(id.empty() || (id.front() != '-' && id.back() != '-' && id.find("--") == std::string::npos));
    (void)library::display_name_from_stem(text);
    require(library::plain_file_name(text).find_first_of("/\\:") == std::string::npos);
    const fs::path path{std::string(text)};
    (void)library::is_zip_path(path);
    (void)library::file_stem_text(path.filename());
}

void addresses(std::string_view text) {
    const auto [id, site] = halves(text);
    (void)core::normalize_catalog_url(text);
    auto page = library::catalog_mod_page_url(id, site);
    if (page) require(page->find("/mods/") != std::string::npos);
}

void dll_scan(std::string_view text) {
    const auto [file_name, image] = halves(text);
    const std::vector<std::string> found = library::dll_texts_of(image);
    for (const std::string& candidate : found) require(library::plugin_id_candidate(candidate));
    (void)library::cfg_matches(file_name, found, core::split_unicode_whitespace(image));
}

// The config folder of a private app-data folder, made once per process.
const fs::path& config_folder() {
    static const fs::path folder = [] {
        const fs::path root = fuzz::make_temp_folder("lrpm-fuzz-texts");
        setenv("LUMENREACH_PM_APPDATA", root.c_str(), 1);
        auto made = library::config_dir();
        require(made.ok());
        return fs::canonical(*made);
    }();
    return folder;
}

void config_name(std::string_view text) {
    const fs::path& folder = config_folder();
    auto path = library::resolve_config_file(text);
    if (!path) return;
    // A name the check lets through names a file directly in the folder.
    require(path->parent_path() == folder);
    require(path->filename() != "." && path->filename() != "..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lrpm::fuzz::run_selected(data, size,
                             {
                                 timestamp,
                                 versions,
                                 accelerators,
                                 base64,
                                 utf8,
                                 names,
                                 addresses,
                                 dll_scan,
                                 config_name,
                             });
    return 0;
}
