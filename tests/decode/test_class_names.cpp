/*
 * Checks the lookup from archetype id to class name, and a parser that builds such a table from
 * JSON, around one rule: id n sits in slot n + 1, and ids 7 to 9 have no name.
 */
#include <gtest/gtest.h>

#include <climits>

#include "decode/class_names.hpp"

namespace lrpm::decode {
namespace test_class_names {

TEST(ClassNames, ThirtyThreeSlotsIndexedByIdPlusOne) {
    EXPECT_TRUE(class_name_for_archetype(-1));  // the starting class
    EXPECT_EQ(class_name_for_archetype(-1), class_name_table()[0]);
    EXPECT_EQ(class_name_for_archetype(31), class_name_table()[32]);
    for (int32_t id : {7, 8, 9, 32, -2, INT32_MAX, INT32_MIN}) EXPECT_FALSE(class_name_for_archetype(id)) << id;
}

TEST(ClassNames, SampleTableHasThirtyNamesTwoOfThemTwoWords) {
    int named = 0;
    for (int32_t id = -1; id <= 31; ++id) {
        const auto name = class_name_for_archetype(id);
        if (!name) continue;
        ++named;
        const bool two_words = name->find(' ') != std::string::npos;
        EXPECT_EQ(two_words, id == 11 || id == 28) << id << " " << *name;
    }
    EXPECT_EQ(named, 30);
}

TEST(ClassNames, ParserKeepsClasslessSlotsEmpty) {
    const auto table = parse_class_name_table(
        R"(["Novice", "Warrior", 3, null, "A", "B", "C", "D", "Seven", "Eight", "Nine", "Ten"])");
    // Slots 8 to 10 belong to ids 7 to 9, so the names given there are dropped, like the number in
    // slot 2; a slot past the input stays empty.
    EXPECT_EQ(table[0], "Novice");
    EXPECT_FALSE(table[2]);
    EXPECT_FALSE(table[8]);
    EXPECT_FALSE(table[9]);
    EXPECT_FALSE(table[10]);
    EXPECT_EQ(table[11], "Ten");
    EXPECT_FALSE(table[12]);
    // Input that is no array, or is cut off, leaves the slot empty instead of throwing.
    EXPECT_FALSE(parse_class_name_table("{}")[0]);
    EXPECT_FALSE(parse_class_name_table("[\"x\"")[0]);
}

}  // namespace test_class_names
}  // namespace lrpm::decode
