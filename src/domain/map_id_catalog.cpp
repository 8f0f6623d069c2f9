/*
 * Turns numeric map ids into display names, starting from a compiled-in table that a JSON file can
 * correct or extend. Loading copies the built-in names, lays the parsed file entries over them,
 * writes the union back to the same file, and only then takes the lock to move the finished map
 * in, so no file work happens under it. Lookups take the same lock and return a copied name or a
 * numbered placeholder. Until a load has run the catalog is empty and lookups give placeholders.
 */
#include "domain/map_id_catalog.hpp"

#include <limits>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/fs.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "decode/field_decoder.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

// Sample names for one game build (the same names as the map-label table
// of the decoder); replace them with the real build's map names.
constexpr std::array<std::pair<int32_t, std::string_view>, 56> builtin_names = {{
    {1, "Lumen City"},          {2, "Old Town"},         {3, "North Gate"},          {4, "North Gate Lv2"},
    {5, "South Gate"},          {6, "East Gate"},        {7, "West Gate"},           {8, "Frost Cave"},
    {9, "Frost Cave Lv2"},      {10, "Ember Mines"},     {11, "Ember Mines Lv2"},    {12, "Whispering Woods"},
    {13, "Verdant Plains"},     {14, "Sunken Ruins"},    {15, "Tidewater Port"},     {16, "Ashen Wastes"},
    {17, "Crystal Lake"},       {18, "Moonlit Grove"},   {19, "Stormcrest Peak"},    {20, "Duskhollow"},
    {21, "Ironhold Keep"},      {22, "Saltmarsh"},       {23, "Gloomfen Swamp"},     {24, "Amber Dunes"},
    {25, "Starfall Crater"},    {26, "Windward Cliffs"}, {27, "Thornwall Fortress"}, {28, "Silverbrook"},
    {29, "Hollow Catacombs"},   {30, "Catacombs Lv2"},   {31, "Sky Garden"},         {32, "Temple of Dawn"},
    {33, "Obsidian Spire"},     {34, "Shattered Isles"}, {35, "Mistveil Forest"},    {36, "Redstone Canyon"},
    {37, "Glacier Pass"},       {38, "Lantern Market"},  {39, "Guild Hall"},         {40, "Arena of Trials"},
    {41, "Tower of Ascension"}, {42, "Sunspire Chapel"}, {43, "Coral Reef"},         {44, "Cinder Peak"},
    {45, "Riverside Camp"},     {46, "Dragon's Rest"},   {47, "Twilight Abbey"},     {48, "Frostveil Tundra"},
    {49, "Deepwood Hollow"},    {50, "Emerald Terrace"}, {51, "Bramble Path"},       {52, "Clockwork Factory"},
    {53, "Phantom Ship"},       {54, "Moonwell Shrine"}, {55, "Gale Fortress"},      {56, "Rift of Echoes"},
}};

// An optional single sign, then one or more ASCII digits, within 32 bits.
std::optional<int32_t> parse_map_id_key(std::string_view key) {
    // The sign is stripped here and applied after the digits, so "+7" and "-7" parse while "+-7"
    // fails at its second sign.
    bool negative = false;
    if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
        negative = key.front() == '-';
        key.remove_prefix(1);
    }
    // An empty key or a lone sign has no digits and is refused rather than read as 0.
    if (key.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Stopping once the value passes 2^31 keeps the 64-bit arithmetic from overflowing however
        // long the key is. 2147483648 itself must get through, because with a minus sign it is the
        // lowest 32-bit value; without one the range check below refuses it.
        if (value > int64_t{1} << 31) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(value);
}

// The caller must hold the catalog's lock, since `names` refers to the guarded map; the result is
// a copy that outlives the lock.
std::string name_or_placeholder(const MapIdNames& names, int32_t map_id) {
    const auto found = names.find(map_id);
    if (found != names.end()) return found->second;
    return "Map #" + std::to_string(map_id);
}

}  // namespace

MapIdCatalogLock& map_id_catalog() {
    static MapIdCatalogLock catalog;
    return catalog;
}

const std::array<std::pair<int32_t, std::string_view>, 56>& builtin_map_names() { return builtin_names; }

std::optional<MapIdNames> parse_map_id_catalog_file(std::string_view text) {
    if (!core::is_valid_utf8(text)) return std::nullopt;
    auto root = core::json::parse(text);
    if (!root.ok() || !root->is_object()) return std::nullopt;
    const core::json::Value* entries = nullptr;
    for (const core::json::Member& member : root->members) {
        // Other top-level members are skipped, but the loop goes on after a match so that a second
        // "entries" refuses the file instead of one of the two being picked.
        if (member.key != "entries"sv) continue;
        if (entries) return std::nullopt;
        entries = &member.value;
    }
    if (!entries || !entries->is_object()) return std::nullopt;
    // All values are checked before one is stored: a single non-text value refuses the whole file,
    // whereas a bad key or a blank name below drops just that entry.
    for (const core::json::Member& entry : entries->members) {
        if (!entry.value.is_string()) return std::nullopt;
    }

    MapIdNames names;
    for (const core::json::Member& entry : entries->members) {
        const std::optional<int32_t> map_id = parse_map_id_key(entry.key);
        if (!map_id) continue;
        const std::string_view name = core::trim_unicode_whitespace(entry.value.text);
        if (name.empty()) continue;
        // Assignment lets a later entry win even when the keys are spelled differently: "7" and
        // "+07" both give id 7.
        names[*map_id] = std::string(name);
    }
    return names;
}

std::string map_id_catalog_file_text(const MapIdNames& names) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::object();
    // The ordered object keeps the map's numeric order, so 2 comes before 10; sorting the keys as
    // text would put "10" first.
    for (const auto& [map_id, name] : names) entries[std::to_string(map_id)] = name;
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    file["entries"] = std::move(entries);
    return core::json::dump_pretty(file);
}

std::optional<std::filesystem::path> map_id_catalog_path() {
    auto folder = core::user_app_data_dir();
    if (!folder.ok()) return std::nullopt;
    return *folder / map_id_catalog_file_name;
}

void load_map_id_catalog(MapIdCatalogLock& catalog, const std::optional<std::filesystem::path>& file) {
    MapIdNames names;
    for (const auto& [map_id, name] : builtin_names) names.emplace(map_id, std::string(name));

    if (file) {
        std::error_code error;
        // A failed existence test counts as present, so the file must be read and parsed before it
        // may be overwritten.
        const bool present = std::filesystem::exists(*file, error) || error;
        // A missing file is usable from the start, which is how a first run creates it from the
        // built-in names.
        bool usable = !present;
        if (present) {
            auto text = core::read_file(*file);
            auto merged = text.ok() ? parse_map_id_catalog_file(*text) : std::nullopt;
            if (merged) {
                // An entry for id 1 replaces the built-in name, one for id 57 is added, and ids
                // the file leaves out keep their built-in names.
                for (auto& [map_id, name] : *merged) names[map_id] = std::move(name);
                usable = true;
            }
        }
        // A write failure (no folder, say) is ignored: the names still serve.
        if (usable) (void)core::write_file_atomic(*file, map_id_catalog_file_text(names));
    }

    const std::size_t count = names.size();
    {
        auto guard = catalog.lock();
        // With a poisoned lock the earlier names stay and the ready line is not logged, although
        // the file may already have been rewritten.
        if (guard.poisoned()) return;
        guard->names = std::move(names);
    }
    core::log_info("Map id catalog ready (" + std::to_string(count) + " entries)");
}

void load_map_id_catalog() {
    // The names are in place before the decoder gets its lookup. The lambda captures nothing and
    // asks the process-wide catalog on each call, so a later reload takes effect without
    // installing it again.
    load_map_id_catalog(map_id_catalog(), map_id_catalog_path());
    decode::set_map_name_lookup([](int32_t map_id) { return map_name_by_id(map_id); });
}

std::string map_name_by_id(MapIdCatalogLock& catalog, int32_t map_id) {
    auto guard = catalog.lock();
    if (guard.poisoned()) return "Map #" + std::to_string(map_id);
    return name_or_placeholder(guard->names, map_id);
}

std::string map_name_by_id(int32_t map_id) { return map_name_by_id(map_id_catalog(), map_id); }

}  // namespace lrpm::domain
