/*
 * Turns map labels into canonical map names by trying ever looser comparisons against tables built
 * from an embedded JSON asset. canonical_map_name is the centre: it refuses ids and numbers, then
 * compares the text, its readable form, their reduced keys and finally the aliases. The display
 * and raw fallbacks serve labels the tables do not know, and the byte scan feeds candidate texts
 * to the same lookup. The tables and their keys are built once and only read afterwards.
 */
#include "decode/map_labels.hpp"

#include <nlohmann/json.hpp>

#include "core/assets.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "decode/char_classes.hpp"
#include "decode/identity.hpp"

namespace lrpm::decode {

namespace {

constexpr std::string_view kMapNamesAsset = "data/map-names.json";

// The key lists run parallel to the tables: canonical_keys[i] belongs to canonical[i] and
// alias_keys[i] to aliases[i]. Lookups find an index in one and read the other.
struct KeyedTables {
    MapNameTables tables;
    std::vector<std::string> canonical_keys;
    std::vector<std::string> alias_keys;
};

const KeyedTables& keyed_tables() {
    // A function-local static, so the first caller builds it and concurrent first calls wait for
    // that one build. The warning below is therefore logged at most once.
    static const KeyedTables keyed = [] {
        KeyedTables k;
        if (const auto text = assets::find(kMapNamesAsset)) {
            k.tables = parse_map_name_tables(*text);
        }
        if (k.tables.canonical.empty()) core::log_warn("map-name table missing or unreadable; map labels stay raw");
        for (const auto& name : k.tables.canonical) k.canonical_keys.push_back(map_key(name));
        for (const auto& alias : k.tables.aliases) k.alias_keys.push_back(map_key(alias.first));
        return k;
    }();
    return keyed;
}

bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }

bool is_label_upper(char32_t c) { return is_ascii_upper(c) || (c >= 0xC0 && is_uppercase(c)); }
bool is_label_lower(char32_t c) { return is_ascii_lower(c) || (c >= 0xAA && is_lowercase(c)); }

std::optional<std::string> first_equal_ignoring_case(const std::vector<std::string>& names, std::string_view t) {
    for (const auto& name : names) {
        if (core::equals_ignore_ascii_case(name, t)) return name;
    }
    return std::nullopt;
}

}  // namespace

MapNameTables parse_map_name_tables(std::string_view json_text) {
    MapNameTables tables;
    // With exceptions off, broken JSON gives a discarded value, which is not an object, so the
    // next check returns empty tables.
    const auto root = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return tables;
    const auto canonical = root.find("canonical");
    if (canonical != root.end() && canonical->is_array()) {
        for (const auto& name : *canonical) {
            if (name.is_string()) tables.canonical.push_back(name.get_ref<const std::string&>());
        }
    }
    const auto aliases = root.find("aliases");
    // Aliases are read after the canonical names because each target is checked against that list.
    // Without canonical names no alias survives.
    if (aliases != root.end() && aliases->is_array()) {
        for (const auto& pair : *aliases) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
            const auto& target = pair[1].get_ref<const std::string&>();
            bool known = false;
            // Compared exactly, letter case included, so a lookup through an alias always returns
            // a name from the canonical list.
            for (const auto& name : tables.canonical) known = known || name == target;
            if (known) tables.aliases.emplace_back(pair[0].get_ref<const std::string&>(), target);
        }
    }
    return tables;
}

const MapNameTables& map_name_tables() { return keyed_tables().tables; }

// Makes spellings comparable by dropping separators and case: "Old_Town-2" and "old town 2" both
// become "oldtown2". Bytes of non-ASCII characters are dropped too.
std::string map_key(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') {
            key.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            key.push_back(c);
        }
    }
    return key;
}

std::string humanise_map_label(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    // A label with a space and no underscore counts as readable already and keeps its letter case:
    // "old town" is not capitalised.
    if (t.find(' ') != std::string_view::npos && t.find('_') == std::string_view::npos) return std::string(t);

    std::string out;
    out.reserve(t.size() + 8);
    bool starts_word = true;  // the first character of t is upper-cased too
    char32_t previous = 0;
    bool has_previous = false;
    for (const char32_t c : CodePoints(t)) {
        if (c == '-' || c == '.' || c == '_') {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
            starts_word = true;
        } else {
            // Splits camel case only where a capital follows a small letter. "darkForest_01"
            // becomes "Dark Forest 01", while "ABCTown" and "Town2" stay whole. After a separator
            // `previous` is not a letter, so no second space is added.
            if (has_previous && is_label_upper(c) && is_label_lower(previous) && !out.empty()) out.push_back(' ');
            if (starts_word) {
                append_uppercase(out, c);
                starts_word = false;
            } else {
                append_utf8(out, c);
            }
        }
        previous = c;
        has_previous = true;
    }
    return std::string(core::trim_unicode_whitespace(out));
}

std::optional<std::string> canonical_map_by_key(std::string_view text) {
    const std::string key = map_key(text);
    // Very short keys say too little. Text without ASCII letters or digits gives an empty key and
    // also stops here.
    if (key.size() < 3) return std::nullopt;
    const KeyedTables& keyed = keyed_tables();
    for (std::size_t i = 0; i < keyed.canonical_keys.size(); ++i) {
        if (keyed.canonical_keys[i] == key) return keyed.tables.canonical[i];
    }
    return std::nullopt;
}

// There is no minimum key length here, unlike in canonical_map_by_key, so a two-letter alias can
// match.
std::optional<std::string> map_alias_lookup(std::string_view text) {
    const std::string key = map_key(text);
    const KeyedTables& keyed = keyed_tables();
    for (std::size_t i = 0; i < keyed.alias_keys.size(); ++i) {
        if (keyed.alias_keys[i] == key) return keyed.tables.aliases[i].second;
    }
    return std::nullopt;
}

std::optional<std::string> canonical_map_name(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    // The limits count bytes of the trimmed text, not characters.
    if (t.size() < 2 || t.size() > 64 || has_control_char(t)) return std::nullopt;
    if (is_guid_shape(t)) return std::nullopt;
    bool all_digits = true;
    for (char c : t) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) return std::nullopt;

    const auto& canonical = keyed_tables().tables.canonical;
    // Strictest comparison first, and aliases last, so a label that matches a canonical name is
    // never redirected by an alias with the same key.
    if (auto found = first_equal_ignoring_case(canonical, t)) return found;
    const std::string h = humanise_map_label(t);
    if (auto found = first_equal_ignoring_case(canonical, h)) return found;
    if (auto found = canonical_map_by_key(t)) return found;
    if (auto found = canonical_map_by_key(h)) return found;
    if (auto found = map_alias_lookup(t)) return found;
    return map_alias_lookup(h);
}

bool is_plausible_map_label(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (t.size() < 3 || t.size() > 64) return false;
    bool upper = false;
    bool lower = false;
    for (char c : t) {
        const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && c != ' ' && c != '\'' && c != '-' && c != '.' && c != '_') return false;
        upper = upper || (c >= 'A' && c <= 'Z');
        lower = lower || (c >= 'a' && c <= 'z');
    }
    // A space or underscore is enough to look like a label, so "old_town" passes. A single word
    // needs both cases: "Forest" passes, "forest", "FOREST" and "12345" do not.
    if (t.find(' ') != std::string_view::npos || t.find('_') != std::string_view::npos) return true;
    return upper && lower;
}

// For a label the tables do not know, the plausibility check runs on the readable form, so
// "forest" passes here as "Forest" although the raw word would be refused.
std::optional<std::string> map_label_display_name(std::string_view label) {
    if (auto canonical = canonical_map_name(label)) return canonical;
    std::string h = humanise_map_label(core::trim_unicode_whitespace(label));
    if (is_plausible_map_label(h)) return h;
    return std::nullopt;
}

std::optional<std::string> map_label_or_raw(std::optional<std::string> resolved, std::string_view label) {
    if (resolved) return resolved;
    // The check trims, but the label is returned as given, with any surrounding whitespace.
    if (is_plausible_map_label(label)) return std::string(label);
    return std::nullopt;
}

std::optional<std::string> scan_map_label(Bytes bytes) {
    if (bytes.size() < 3) return std::nullopt;
    std::size_t i = 0;
    while (i + 2 < bytes.size()) {
        const auto length = read_varint_i32(bytes, i);
        if (!length || length->value < 3 || length->value > 64 ||
            static_cast<std::size_t>(length->value) > bytes.size() - length->next) {
            ++i;
            continue;
        }
        const Bytes text = bytes.subspan(length->next, static_cast<std::size_t>(length->value));
        // Invalid UTF-8 becomes an empty label, which canonical_map_name refuses for its size, so
        // the scan simply goes on.
        const std::string_view label = is_valid_utf8(text) ? as_chars(text) : std::string_view{};
        if (auto name = canonical_map_name(label)) return name;
        // Steps over the length prefix only, not the text, so a name nested inside a longer text
        // is still found. A length of 64 is zigzag 128 and takes two bytes, so the scan then moves
        // by two.
        i = length->next;
    }
    return std::nullopt;
}

}  // namespace lrpm::decode
