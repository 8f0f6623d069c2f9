/*
 * Labels found in game data are turned into the map names of a fixed table. The tables are parsed
 * from JSON first; a label is then looked up by its text, by a reduced key or through an alias,
 * and display code falls back to a readable form of the label. The last test runs the same lookup
 * over raw bytes.
 */
#include <gtest/gtest.h>

#include <set>

#include "decode/map_labels.hpp"
#include "datagram_builder.hpp"

namespace lrpm::decode {
namespace test_map_labels {

using test_support::WireWriter;

TEST(MapNameTables, SampleTablesHaveTheFixedShape) {
    const MapNameTables& tables = map_name_tables();
    // Adding or removing a name or alias in the tables means changing these counts too.
    EXPECT_EQ(tables.canonical.size(), 57u);
    EXPECT_EQ(tables.aliases.size(), 26u);
    const std::set<std::string> names(tables.canonical.begin(), tables.canonical.end());
    // An alias must lead to a listed name, since the lookup hands out the canonical text.
    for (const auto& [alias, canonical] : tables.aliases) EXPECT_TRUE(names.count(canonical)) << alias;
}

TEST(MapNameTables, ParserDropsRowsOfTheWrongShape) {
    const auto tables = parse_map_name_tables(R"({
        "canonical": ["Old Town", 5, "Frost Cave"],
        "aliases": [["OT", "Old Town"], ["X", "Nowhere"], ["Y"], "Z", ["FC", "Frost Cave"]]
    })");
    EXPECT_EQ(tables.canonical, (std::vector<std::string>{"Old Town", "Frost Cave"}));
    // "X" goes because "Nowhere" is not a canonical name, ["Y"] and "Z" because they are not
    // pairs. The order of the rest is kept, so "FC" moves up to index 1.
    ASSERT_EQ(tables.aliases.size(), 2u);
    EXPECT_EQ(tables.aliases[1].first, "FC");
    // Broken JSON or a root that is not an object gives empty tables, not an exception.
    EXPECT_TRUE(parse_map_name_tables("{not json").canonical.empty());
    EXPECT_TRUE(parse_map_name_tables("[]").canonical.empty());
}

struct CanonicalCase {
    const char* label;
    std::optional<std::string> canonical;
};

TEST(CanonicalMapName, ResolvesLabelsToTheTablesOwnText) {
    const CanonicalCase cases[] = {
        {"  OLD TOWN  ", "Old Town"},
        {"north_gate_lv2", "North Gate Lv2"},  // humanised
        {"frostCave", "Frost Cave"},
        {"Dragons Rest", "Dragon's Rest"},  // by map key
        {"dragon-s-rest", "Dragon's Rest"},
        {"LC", "Lumen City"},                // two-character alias key
        {"Dungeon01_2F", "Frost Cave Lv2"},  // alias
        {"42", std::nullopt},
        {"0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
        {"X", std::nullopt},
        {"Old\x01Town", std::nullopt},
        {"Old Town\x7F", std::nullopt},
        {"Nowhere Special", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_map_name(c.label), c.canonical) << c.label;
    EXPECT_FALSE(canonical_map_name(std::string(65, 'a')));
}

TEST(CanonicalMapName, KeyLookupsNeedThreeCharactersButAliasesDoNot) {
    // The key "ot" has two characters, too few for this lookup, while the alias key "lc" below is
    // just as short and still resolves.
    EXPECT_FALSE(canonical_map_by_key("O-T"));
    EXPECT_EQ(canonical_map_by_key("old...town"), "Old Town");
    EXPECT_EQ(map_alias_lookup("l.c"), "Lumen City");
    EXPECT_FALSE(map_alias_lookup("zz"));
    // A key keeps ASCII letters, lower-cased, and digits; blanks, signs and the bytes of the
    // accented letter drop out.
    EXPECT_EQ(map_key("Dragon's Rest-\xC3\xA9_2"), "dragonsrest2");
}

TEST(HumaniseMapLabel, SplitsSeparatorsAndCamelCase) {
    EXPECT_EQ(humanise_map_label("north_gate_lv2"), "North Gate Lv2");
    EXPECT_EQ(humanise_map_label("frostCave"), "Frost Cave");
    EXPECT_EQ(humanise_map_label(" Old town "), "Old town");  // blank, no underscore: unchanged
    // The underscore splits the label into "old town" and "square", and only the first letter of
    // each piece is raised.
    EXPECT_EQ(humanise_map_label("old town_square"), "Old town Square");
    // Empty pieces between separators leave no extra blanks.
    EXPECT_EQ(humanise_map_label("__a--b.."), "A B");
    EXPECT_EQ(humanise_map_label("\xC3\xA9"
                                 "Cole"),
              "\xC3\x89 Cole");                               // non-ASCII letter case
    // One letter becomes two here, so the result can have more letters than the label.
    EXPECT_EQ(humanise_map_label("\xC3\x9Fig_x"), "SSig X");  // full upper-case mapping
    EXPECT_EQ(humanise_map_label("ABC"), "ABC");
}

TEST(MapLabelPlausibility, NeedsSeparatorOrMixedCase) {
    EXPECT_FALSE(is_plausible_map_label("abc"));
    EXPECT_TRUE(is_plausible_map_label("a_c"));
    EXPECT_TRUE(is_plausible_map_label("aBc"));
    EXPECT_FALSE(is_plausible_map_label("ABC"));
    EXPECT_TRUE(is_plausible_map_label("a b"));
    EXPECT_FALSE(is_plausible_map_label("ab"));
    // The blank alone would be enough, but a non-ASCII letter rules the label out, as the comma
    // does in the next case.
    EXPECT_FALSE(is_plausible_map_label("ab\xC3\xA9 c"));
    EXPECT_FALSE(is_plausible_map_label("a,b c"));
}

TEST(MapLabelDisplay, CanonicalThenHumanisedThenNothing) {
    EXPECT_EQ(map_label_display_name("frostCave"), "Frost Cave");
    EXPECT_EQ(map_label_display_name(" mysticHollowZone "), "Mystic Hollow Zone");
    EXPECT_FALSE(map_label_display_name("???"));
    EXPECT_EQ(map_label_or_raw("Frost Cave", "whatever"), "Frost Cave");
    // The fallback returns the raw label unchanged, without splitting it into words, and only if
    // it is plausible.
    EXPECT_EQ(map_label_or_raw(std::nullopt, "OddPlace"), "OddPlace");
    EXPECT_FALSE(map_label_or_raw(std::nullopt, "abc"));
}

TEST(ScanMapLabel, FindsTheFirstResolvingText) {
    const auto bytes = WireWriter()
                           .bytes({0xFF, 0x00})
                           .packed_string("Nowhere Special")  // resolves to nothing: scan goes on after its prefix
                           .packed_string("frost cave")
                           .packed_string("Old Town")
                           .take();
    EXPECT_EQ(scan_map_label(bytes), "Frost Cave");

    const auto invalid_then_valid =
        WireWriter().varint(4).bytes({0xC3, 0x28, 'a', 'b'}).packed_string("old_town").take();
    // The first text has a fitting length, but 0x28 cannot follow 0xC3 in UTF-8. The scan moves on
    // instead of giving up.
    EXPECT_EQ(scan_map_label(invalid_then_valid), "Old Town");

    // "LC" does resolve as an alias when looked up directly, so it is the length that keeps it out
    // here.
    EXPECT_FALSE(scan_map_label(WireWriter().varint(2).ascii("LC").take()));  // lengths below 3 are not tried
    EXPECT_FALSE(scan_map_label({}));
    // A length of 60 over 8 bytes runs past the end and is skipped.
    EXPECT_FALSE(scan_map_label(WireWriter().varint(60).ascii("Old Town").take()));
}

}  // namespace test_map_labels
}  // namespace lrpm::decode
