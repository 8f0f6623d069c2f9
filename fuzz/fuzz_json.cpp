// Feeds untrusted text to the strict JSON reader and to every record read
// from a file or a service answer: settings.json, registry.json, a plugin's
// manifest.json, map-id-catalog.json, the catalog and app-release answers
// and the hotkey bindings. Whatever reads, must write back as text that
// reads again to the same record.
//
// Input: [reader selector][JSON text].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/hotkey_bindings.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/settings.hpp"
#include "domain/map_id_catalog.hpp"
#include "library/catalog.hpp"
#include "library/registry.hpp"
#include "plugins/manifest.hpp"

#include "support.hpp"

namespace {

using namespace lrpm;
using fuzz::require;
namespace json = core::json;

// Read, write, read again: the second reading writes the same text.
template <class T>
void round_trip(std::string_view text) {
    auto first = json::read_text<T>(text);
    if (!first) {
        (void)first.error().size();
        return;
    }
    const std::string written = json::write_compact(*first);
    auto second = json::read_text<T>(written);
    require(second.ok());
    require(json::write_compact(*second) == written);
}

void tree(std::string_view text) {
    json::Value value;
    json::Error error;
    if (!json::parse(text, value, error)) {
        (void)error.text();
        return;
    }
    (void)json::describe(value);
    const std::string ordered = json::dump_compact(json::to_ordered_json(value));
    const std::string sorted = json::dump_compact(json::to_nlohmann(value));
    // What the reader accepted, written out, must read again.
    json::Value again;
    require(json::parse(ordered, again, error));
    require(json::dump_compact(json::to_ordered_json(again)) == ordered);
    json::Value converted;
    require(json::from_nlohmann(json::to_nlohmann(value), converted, error));
    require(json::dump_compact(json::to_nlohmann(converted)) == sorted);
}

void settings(std::string_view text) {
    auto first = core::parse_settings(text);
    if (!first) return;
    (void)core::validate_hotkey_bindings(first->hotkeys);
    (void)core::normalize_catalog_url(first->catalogUrl);
    auto second = core::parse_settings(core::settings_file_text(*first));
    require(second.ok());
    require(*second == *first);
}

void registry(std::string_view text) {
    auto first = library::parse_registry(text);
    if (!first) return;
    const std::string written = library::registry_file_text(*first);
    auto second = library::parse_registry(written);
    require(second.ok());
    require(library::registry_file_text(*second) == written);
}

void map_ids(std::string_view text) {
    auto first = domain::parse_map_id_catalog_file(text);
    if (!first) return;
    auto second = domain::parse_map_id_catalog_file(domain::map_id_catalog_file_text(*first));
    require(second.has_value());
    require(*second == *first);
}

void hotkeys(std::string_view text) {
    auto bindings = json::read_text<core::HotkeyBindings>(text);
    if (!bindings) return;
    (void)core::validate_hotkey_bindings(*bindings);
    round_trip<core::HotkeyBindings>(text);
}

void catalog(std::string_view text) {
    round_trip<library::CatalogFile>(text);
    auto file = json::read_text<library::CatalogFile>(text);
    if (file) (void)json::dump_compact(library::catalog_mods_json(file->mods));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lrpm::fuzz::run_selected(data, size,
                             {
                                 tree,
                                 settings,
                                 registry,
                                 catalog,
                                 &round_trip<std::optional<library::AppRelease>>,
                                 &round_trip<plugins::PluginManifest>,
                                 map_ids,
                                 hotkeys,
                             });
    return 0;
}
