/*
 * Byte sequences built by WireWriter go into the readers that recover a player's name, GUID and
 * archetype id, and the results are compared with fixed values. The simple rules come first: which
 * text can be a name, how it scores and which of two names is chosen. The readers that scan raw
 * bytes for names are tested next, then the seven-row identity block. Texts on the wire carry a
 * varint length in front, so some tests rest on which byte can pass for a length. Refused input
 * gives an empty optional.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "decode/identity.hpp"
#include "datagram_builder.hpp"

namespace lrpm::decode {
namespace test_identity {

using test_support::WireWriter;

// No '0' in it: a '0' byte inside a GUID reads as a length of 24, and the 24
// bytes after it would be a name-like candidate of their own.
constexpr std::string_view kGuid = "1f8fad5b-d9cb-469f-a165-7a867728951e";

struct NameCase {
    const char* text;
    bool plausible;
};

// Length is judged after trimming and runs from 2 to 24 characters: the CJK case passes with two
// characters in six bytes. Reserved words such as "unKnown" fail in mixed case too, unlike the
// case-sensitive prefixes. A name wholly in Cyrillic passes, but one Cyrillic letter among ASCII
// letters fails.
TEST(PlayerNamePlausibility, FollowsTheNameRules) {
    const NameCase cases[] = {
        {"  Aria  ", true},  // judged trimmed
        {"\tAria\n", true},
        {"A", false},                          // one character
        {"Abcdefghijklmnopqrstuvwx", true},    // 24 characters
        {"Abcdefghijklmnopqrstuvwxy", false},  // 25 characters
        {"Actor 1234", false},
        {"Object 77", false},
        {"actor 1234", true},  // the prefixes are case-sensitive
        {"object 77", true},
        {"LOCAL PLAYER", false},
        {"You", false},
        {"unKnown", false},
        {"MONSTER", false},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
        {"R2-D2", true},
        {"__", false},  // no letter
        {"123", false},
        {"Aria!", false},
        {"Zo\xC3\xAB", true},                        // U+00EB
        {"Ivan\xD0\xB0", false},                     // Latin with one Cyrillic letter
        {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", true},  // all Cyrillic
        {"\xE5\xA4\xA7\xE5\x92\x8C", true},          // all CJK
        {"O'Neil", true},
        {"Mary-Jane", true},
        {"Dr. Who", true},
        {"Ar\xC2\xB7ia", true},       // middle dot
        {"Ar\tia", false},            // tab inside
        {"Ar\xEF\xBF\xBDia", false},  // U+FFFD
        {"Ar\xEE\x80\x80ia", false},  // private use
        {"Ar\xC2\x85ia", false},      // C1 control
        {"Ar\xC2\xAAia", false},      // U+00AA counts as non-Latin next to ASCII
        {"Ari\xC3\xA9", true},        // accented Latin e
        {"Ar\xFFia", false},          // invalid UTF-8
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT lets the remaining names run after a mismatch.
        EXPECT_EQ(is_plausible_player_name(c.text), c.plausible) << "name: " << c.text;
    }
}

// This check looks at the letters alone and does not ask whether ASCII letters stand beside them.
// It is therefore true for a text that is a good name in a single script, and cannot serve as a
// refusal by itself.
TEST(PlayerNamePlausibility, NonLatinLetterTest) {
    EXPECT_FALSE(has_non_latin_letter("Ari\xC3\xA9"));
    EXPECT_TRUE(has_non_latin_letter("Ivan\xD0\xB0"));
    EXPECT_TRUE(has_non_latin_letter("\xC2\xBA"));  // U+00BA
    EXPECT_FALSE(has_non_latin_letter("Plain 42"));
    EXPECT_FALSE(has_non_latin_letter("\xE1\xB8\x80"));  // U+1E00, Latin Extended Additional
}

TEST(PlayerNameScore, WeighsCharacters) {
    EXPECT_EQ(score_name_text(""), -50);
    EXPECT_EQ(score_name_text("123"), -50);
    // The expected sums fit 3 for an ASCII letter, 1 for a digit or blank, -1 for other signs and
    // 2 for a Cyrillic letter: "ab1" is 3 + 3 + 1 = 7 and "ab!" is 3 + 3 - 1 = 5. Text without a
    // letter gets a flat -50, and U+FFFD forces -100 in spite of the two good letters.
    EXPECT_EQ(score_name_text("ab1"), 7);
    EXPECT_EQ(score_name_text("ab!"), 5);
    EXPECT_EQ(score_name_text("a.b"), 5);  // the full stop weighs -1 here
    EXPECT_EQ(score_name_text("ab\xEF\xBF\xBD"), -100);
    EXPECT_EQ(score_name_text(" ab"), 7);  // not trimmed: the blank counts 1
    EXPECT_EQ(score_name_text("\xD0\x98\xD0\xB2"), 4);
}

// The flag lets the second name win when both are plausible and really differ. A difference in
// case alone keeps the first spelling. An implausible name gives way to the other one whatever the
// flag says, and the winner is returned trimmed.
TEST(PlayerNameChoice, PrefersAsTold) {
    EXPECT_EQ(choose_player_name("Aria", "ARIA", true), "Aria");
    EXPECT_EQ(choose_player_name("Aria", "ARIA", false), "Aria");
    EXPECT_EQ(choose_player_name("Aria", "Bren", true), "Bren");
    EXPECT_EQ(choose_player_name("Aria", "Bren", false), "Aria");
    EXPECT_EQ(choose_player_name("you", "Bren", false), "Bren");
    EXPECT_EQ(choose_player_name(" Aria ", std::nullopt, false), "Aria");
    EXPECT_EQ(choose_player_name(std::nullopt, "Actor 5", true), std::nullopt);
}

std::vector<uint8_t> name_pair_bytes(std::string_view name, int64_t level) {
    return WireWriter().packed_string(name).varint(level).take();
}

TEST(NameLevelPair, ReadsLengthNameAndArchetype) {
    const auto ok = name_pair_bytes(" Aria ", 1000);
    const auto pair = read_name_level_pair(ok, 0);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->name, "Aria");
    EXPECT_EQ(pair->archetype_id, 1000);

    // The level must lie in 0 to 1000, so 1001 and -1 fall just outside on either side.
    EXPECT_FALSE(read_name_level_pair(name_pair_bytes("Aria", 1001), 0));
    EXPECT_FALSE(read_name_level_pair(name_pair_bytes("Aria", -1), 0));
    EXPECT_FALSE(read_name_level_pair(name_pair_bytes("you", 3), 0));
    EXPECT_FALSE(read_name_level_pair(WireWriter().varint(0).varint(3).take(), 0));
    EXPECT_FALSE(read_name_level_pair(WireWriter().varint(129).ascii(std::string(129, 'a')).varint(3).take(), 0));
    EXPECT_FALSE(read_name_level_pair(WireWriter().varint(4).ascii("Ari").take(), 0));  // runs past the end
    EXPECT_FALSE(read_name_level_pair(WireWriter().packed_string("Aria").take(), 0));   // no level
    // An offset equal to the size is allowed as an argument and yields no pair.
    EXPECT_FALSE(read_name_level_pair(ok, ok.size()));
}

TEST(NameLevelPair, ScanNeedsExactlyOneDistinctPair) {
    const auto once = WireWriter().u8(9).u8(5).packed_string("Aria").varint(3).u8(0).take();
    EXPECT_EQ(scan_name_level_entries(once), (NamePair{"Aria", 3}));

    const auto twice = WireWriter().u8(5).packed_string("Aria").varint(3).u8(5).packed_string("Aria").varint(3).take();
    EXPECT_EQ(scan_name_level_entries(twice), (NamePair{"Aria", 3}));

    // Pairs are compared by name and level together. The same pair found twice still counts as
    // one, but Aria with 3 and Aria with 4 are two candidates, and the scan gives no answer rather
    // than picking one.
    const auto two = WireWriter().u8(5).packed_string("Aria").varint(3).u8(5).packed_string("Aria").varint(4).take();
    EXPECT_FALSE(scan_name_level_entries(two));

    EXPECT_FALSE(scan_name_level_entries({}));
}

TEST(GuidStrings, NameAfterTheFirstGuidWins) {
    const auto name_guid_name = WireWriter().packed_string("Aria").packed_string(kGuid).packed_string("Bren").take();
    EXPECT_EQ(find_guid_strings(name_guid_name), "Bren");

    // With no name behind the GUID, the search falls back to the one in front of it. The GUID
    // itself is not taken as a name.
    const auto name_guid = WireWriter().packed_string("Aria").packed_string(kGuid).take();
    EXPECT_EQ(find_guid_strings(name_guid), "Aria");

    // Without a GUID the first plausible text wins; "you" is passed over as a reserved word.
    const auto names = WireWriter().packed_string("you").packed_string("Cato").packed_string("Dara").take();
    EXPECT_EQ(find_guid_strings(names), "Cato");

    // Returned as read, not trimmed.
    EXPECT_EQ(find_guid_strings(WireWriter().packed_string(" Cato ").u8(0).take()), " Cato ");
    EXPECT_FALSE(find_guid_strings(WireWriter().packed_string("12").packed_string(kGuid).take()));

    // A '0' early in a GUID reads as a length of 24 over GUID characters: such
    // fragments of the id are not names.
    constexpr std::string_view zero_guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(
        find_guid_strings(WireWriter().packed_string("Aria").packed_string(zero_guid).packed_string("Bren").take()),
        "Bren");
    EXPECT_EQ(find_guid_strings(WireWriter().packed_string(zero_guid).take()), std::nullopt);

    // Elsewhere every offset is tried, so texts inside other texts are candidates.
    const auto nested = WireWriter().packed_string(std::string("\x08") + "Cato").take();
    // The outer text fails because it holds a control byte. At the next offset that byte, 0x08,
    // reads as a length of 4 and frames "Cato".
    EXPECT_EQ(find_guid_strings(nested), "Cato");
}

// Rows 1 to 7 of the identity block.
std::vector<uint8_t> identity_rows(std::string_view uid, std::string_view second_id, std::string_view name) {
    // Row 4 is a bare varint and the other six rows are texts with a length. The second id in row
    // 5 may be empty or a GUID, and the name comes last, so a parser must get through the whole
    // block before it has a result.
    return WireWriter()
        .packed_string("account")
        .packed_string(uid)
        .packed_string("realm")
        .varint(12345)
        .packed_string(second_id)
        .packed_string("guild")
        .packed_string(name)
        .take();
}

TEST(CharacterIdentity, ReadsWithAndWithoutLeadingVarint) {
    const auto rows = identity_rows(kGuid, "", " Aria ");
    const auto without = parse_character_identity(rows);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->name, "Aria");
    EXPECT_EQ(without->uid, kGuid);
    EXPECT_FALSE(without->extra);

    // A text also begins with a varint, its length, so the first byte cannot tell whether a
    // leading value is present. The rows behind it decide, and the result is the same either way.
    const auto with = parse_character_identity(WireWriter().varint(-77).bytes(rows).take());
    ASSERT_TRUE(with);
    EXPECT_EQ(*with, *without);

    EXPECT_TRUE(parse_character_identity(identity_rows(kGuid, kGuid, "Aria")));
}

TEST(CharacterIdentity, RefusesBrokenRows) {
    std::string bad_guid(kGuid);
    // Length and dashes stay right; only the hex digit rule is broken.
    bad_guid[0] = 'g';
    EXPECT_FALSE(parse_character_identity(identity_rows(bad_guid, "", "Aria")));
    EXPECT_FALSE(parse_character_identity(identity_rows(kGuid, "not-a-guid", "Aria")));
    EXPECT_FALSE(parse_character_identity(identity_rows(kGuid, "", "Ar\x01ia")));
    EXPECT_FALSE(parse_character_identity(identity_rows(kGuid, "", "Unknown")));
    EXPECT_FALSE(parse_character_identity(identity_rows(kGuid, "", std::string(65, 'a'))));
    EXPECT_FALSE(parse_character_identity({}));

    auto truncated = identity_rows(kGuid, "", "Aria");
    // The last row still announces four bytes but has three left.
    truncated.pop_back();
    EXPECT_FALSE(parse_character_identity(truncated));
}

TEST(CharacterIdentity, EveryTextRowIsABoundedText) {
    // Rows 1, 3 and 6 are only checked, never kept; each must still hold.
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    // Some literals are split after a hex escape because the 'a' of "alm" is itself a hex digit
    // and would be read as part of the escape.
    const Case cases[] = {
        {"80 bytes", std::string(80, 'r'), true},
        {"81 bytes", std::string(81, 'r'), false},
        {"a control character",
         "re\x1F"
         "alm",
         false},
        {"DEL", "realm\x7F", false},
        {"invalid UTF-8",
         "re\xC3"
         "alm",
         false},
        {"valid UTF-8",
         "r\xC3\xA9"
         "alm",
         true},
    };
    for (const Case& c : cases) {
        // One row at a time carries the text under test while the others stay valid, so a refusal
        // points at that row's own check.
        for (int row : {1, 3, 6}) {
            SCOPED_TRACE(std::string(c.what) + " in row " + std::to_string(row));
            WireWriter w;
            // The explicit string_view makes both arms views. They refer to c.text or to a
            // literal, and no temporary string is built.
            w.packed_string(row == 1 ? std::string_view(c.text) : "account").packed_string(kGuid);
            w.packed_string(row == 3 ? std::string_view(c.text) : "realm").varint(12345);
            w.packed_string("").packed_string(row == 6 ? std::string_view(c.text) : "guild");
            w.packed_string("Aria");
            const auto identity = parse_character_identity(w.take());
            EXPECT_EQ(identity.has_value(), c.accepted);
            if (identity) {
                EXPECT_EQ(identity->name, "Aria");
            }
        }
    }
}

// Row 2 is the GUID, behind a row 1 of any allowed length, with or without a
// leading varint of any width.
TEST(CharacterIdentity, SecondRowIsTheGuid) {
    struct Case {
        const char* what;
        std::string uid;
        std::size_t first_row_length;
        bool accepted;
    };
    const std::string guid(kGuid);
    std::string moved_dash = guid;
    // Turns "1f8fad5b-d9cb" into "1f8fad5bd-9cb": still 36 bytes with four dashes, so only a check
    // of the dash positions can refuse it.
    std::swap(moved_dash[8], moved_dash[9]);
    std::string upper = guid;
    // The cast to unsigned char is needed because toupper is undefined for negative char values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {"a GUID", guid, 7, true},
        {"after an empty row 1", guid, 0, true},
        {"after a row 1 of 80 bytes", guid, 80, true},
        {"upper-case digits", upper, 7, true},
        {"35 bytes", guid.substr(0, 35), 7, false},
        {"37 bytes", guid + "0", 7, false},
        {"a dash moved", moved_dash, 7, false},
        {"no dashes", std::string(36, 'a'), 7, false},
    };
    for (const Case& c : cases) {
        // Here -1 stands for no leading varint. A leading 0 is the hard case: it also reads as the
        // length of an empty row 1, and the real row 1 then sits where the GUID should be. The
        // parser must drop that reading and try the other.
        for (const int64_t leading : {int64_t{-1}, int64_t{0}, int64_t{1000000}}) {
            SCOPED_TRACE(std::string(c.what) + ", leading " + std::to_string(leading));
            WireWriter w;
            if (leading != -1) w.varint(leading);
            w.packed_string(std::string(c.first_row_length, 'r'))
                .packed_string(c.uid)
                .packed_string("realm")
                .varint(12345);
            w.packed_string("").packed_string("guild").packed_string("Aria");
            const auto identity = parse_character_identity(w.take());
            ASSERT_EQ(identity.has_value(), c.accepted);
            if (identity) {
                // The uid comes back as received, so upper-case digits are not folded.
                EXPECT_EQ(identity->uid, c.uid);
            }
        }
    }
    // Cut anywhere inside row 2, the block is refused without a read past its end.
    const auto whole = identity_rows(kGuid, "", "Aria");
    // "account" takes 1 + 7 bytes and the GUID 1 + 36, so the largest size tried, 45, ends right
    // behind row 2 and still lacks row 3.
    for (std::size_t size = 0; size < 1 + 8 + 1 + 36; ++size) {
        EXPECT_FALSE(parse_character_identity(Bytes(whole.data(), size))) << size;
    }
}

TEST(CharacterIdentity, BoundedTextRules) {
    const auto bytes =
        WireWriter().packed_string("abc").null_string().packed_string("a\x7F").packed_string("ok").take();
    // The four texts start at offsets 0, 4, 5 and 8: "abc" takes 4 bytes with its length, the null
    // string 1 and "a\x7F" 3. A successful read moves pos behind the text; a refused one leaves it
    // alone, so the test steps over refused texts by hand.
    std::size_t pos = 0;
    EXPECT_EQ(read_bounded_text(bytes, pos, 3), "abc");
    EXPECT_EQ(pos, 4u);
    EXPECT_FALSE(read_bounded_text(bytes, pos, 80));  // -1 is refused
    EXPECT_EQ(pos, 4u);
    pos = 5;
    EXPECT_FALSE(read_bounded_text(bytes, pos, 80));  // DEL
    EXPECT_EQ(pos, 5u);
    pos = 8;
    // The maximum is inclusive: "ok" fails with 1 and passes with 2.
    EXPECT_FALSE(read_bounded_text(bytes, pos, 1));  // longer than the maximum
    EXPECT_EQ(read_bounded_text(bytes, pos, 2), "ok");
}

}  // namespace test_identity
}  // namespace lrpm::decode
