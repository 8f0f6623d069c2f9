#pragma once
// Map labels as the game sends them (scene names, camel-case ids, names in
// any letter case) turned into the game's canonical map names. The tables are
// game content compiled in from data/map-names.json; everything here is pure
// and never throws.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode/wire.hpp"

namespace lrpm::decode {

struct MapNameTables {
    std::vector<std::string> canonical;                        // fixed order: first match wins
    std::vector<std::pair<std::string, std::string>> aliases;  // (alias label, canonical name)
};

// Loaded once on first use; empty tables when the compiled-in file is unusable.
const MapNameTables& map_name_tables();
// Reads a table file: {"canonical": [names], "aliases": [[alias, canonical]]}.
// Rows of the wrong shape and aliases of unknown names are dropped.
MapNameTables parse_map_name_tables(std::string_view json_text);

// ASCII letters and digits only, letters lower-cased.
std::string map_key(std::string_view text);

std::optional<std::string> canonical_map_name(std::string_view text);
std::string humanise_map_label(std::string_view text);
std::optional<std::string> canonical_map_by_key(std::string_view text);
std::optional<std::string> map_alias_lookup(std::string_view text);
bool is_plausible_map_label(std::string_view text);
std::optional<std::string> map_label_display_name(std::string_view label);
std::optional<std::string> map_label_or_raw(std::optional<std::string> resolved, std::string_view label);
// The first length-prefixed text of 3..64 bytes that names a canonical map.
std::optional<std::string> scan_map_label(Bytes bytes);

}  // namespace lrpm::decode
