#pragma once
// The map-id catalog: map names by the numbers the game sends. A table of
// 56 names compiled in, merged with `map-id-catalog.json`, which the user may
// edit to correct or add names. The file lives in "LumenreachPluginManager"
// inside the user's configuration folder (APPDATA when set, else
// $XDG_CONFIG_HOME, else ~/.config), whatever LUMENREACH_PM_APPDATA says.
//
// The catalog has a lock of its own, always taken after the game-state lock
// (lookups come from the decoder and the world tracker while it is held).
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/poisonable.hpp"

namespace lrpm::domain {

inline constexpr std::string_view map_id_catalog_file_name = "map-id-catalog.json";

using MapIdNames = std::map<int32_t, std::string>;

struct MapIdCatalog {
    MapIdNames names;
};
using MapIdCatalogLock = core::Poisonable<MapIdCatalog>;

// The process-wide catalog, created empty on first use.
MapIdCatalogLock& map_id_catalog();

// The compiled-in names of the ids 1 to 56.
const std::array<std::pair<int32_t, std::string_view>, 56>& builtin_map_names();

// The names of a `map-id-catalog.json` text ({"entries": {"<id>": "<name>"}}),
// in reading order, keys and names checked; none when the text is not of
// that shape (not UTF-8, not JSON, "entries" missing or twice, a value that
// is not a text). A later entry for the same id counts.
std::optional<MapIdNames> parse_map_id_catalog_file(std::string_view text);

// The file form: {"entries": {...}} pretty-printed with a two-space indent,
// ids ascending, no newline at the end.
std::string map_id_catalog_file_text(const MapIdNames& names);

// The file's place, or none when no configuration folder is known.
std::optional<std::filesystem::path> map_id_catalog_path();

// Builds the names from the built-in table and the file at `file` (none: no
// file), writes the merged names back, replaces the catalog's names and logs
// INFO "Map id catalog ready (<n> entries)". A file that is present but
// cannot be read or is not a catalog is used for nothing and left untouched,
// so a typo never costs the user their own entries.
void load_map_id_catalog(MapIdCatalogLock& catalog, const std::optional<std::filesystem::path>& file);
// The process-wide catalog from its usual place; also hands the lookup to
// the decoder, which names map ids as it decodes them.
void load_map_id_catalog();

// The id's name, else "Map #<id>" (also with a poisoned lock).
std::string map_name_by_id(MapIdCatalogLock& catalog, int32_t map_id);
std::string map_name_by_id(int32_t map_id);

}  // namespace lrpm::domain
