// Field keys kept once per process: one key per text, the same byte order as
// the texts, member texts as the library writes them, and keys past the
// process's limit that carry their own text and behave the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/field_writer.hpp"
#include "decode/record.hpp"

namespace lrpm::decode {
namespace test_field_key {

using json = nlohmann::json;
using namespace std::literals;

// Texts whose order the eight-byte heads alone cannot settle: prefixes,
// NUL bytes, bytes above 0x7f, texts of exactly eight bytes and around.
const std::vector<std::string> odd_keys = {
    "",
    "a",
    "a\0"s,
    "a\0b"s,
    "ab",
    "abcdefgh",
    "abcdefgh\0"s,
    "abcdefghi",
    "abcdefgg\xff",
    "abcdefgh\xff",
    "\xff",
    "\x7f",
    "dmg.Value",
    "dmg.ValueX",
    "dmg.Valud",
    "dmg.Hit",
    "dmg.Hits",
    "_killInfo.KillTime",
    "_killInfo.Killer",
    "items[10]",
    "items[9]",
};

// Two keys made from one text by different constructors must share one kept text, which the equal
// data pointers show. This holds below the process's limit; past it each key carries its own copy.
TEST(FieldKey, OneKeyPerTextComparedAsItsText) {
    for (const std::string& text : odd_keys) {
        const FieldKey a(text);
        // The explicit size keeps the bytes after a NUL, so "a\0b" stays three bytes long instead
        // of ending at "a".
        FieldKey b(std::string_view(text.data(), text.size()));
        EXPECT_EQ(a, b);
        EXPECT_EQ(a.data(), b.data()) << "the same text kept twice: " << text;
        EXPECT_EQ(a.str(), text);
        EXPECT_EQ(a, text);
        FieldKey moved(std::move(b));
        EXPECT_EQ(moved, a);
        for (const std::string& other : odd_keys) {
            EXPECT_EQ(a == FieldKey(other), text == other) << text << " / " << other;
            // std::string compares bytes as unsigned values and so gives the expected order:
            // "\x7f" sorts before "\xff", and "items[10]" before "items[9]" since '1' is below
            // '9'. "dmg.Valud" and "dmg.Value" share their first eight bytes, so the ninth must
            // decide.
            EXPECT_EQ(a < FieldKey(other), text < other) << text << " / " << other;
        }
    }
}

// Three maps take the same keys by plain insert, by writer and by hint, and each must end in the
// order std::sort gives the texts.
TEST(FieldKey, AFieldMapIteratesInTheTextsByteOrderWhateverTheInsertionOrder) {
    std::vector<std::string> sorted = odd_keys;
    std::sort(sorted.begin(), sorted.end());
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> order = odd_keys;
        std::shuffle(order.begin(), order.end(), random);
        FieldMap by_insert, by_writer, by_hint;
        for (const std::string& key : order) {
            by_insert.insert_or_assign(key, json(key.size()));
            // The hint is a random place from begin() to end(). Adding 1 to the size makes end()
            // reachable and avoids a modulo by zero on the empty map. A wrong hint must not
            // disturb the order.
            by_hint.insert_or_assign(by_hint.begin() + static_cast<std::ptrdiff_t>(random() % (by_hint.size() + 1)),
                                     key, json(key.size()));
            // A new writer for each put carries no position over, so each key has to find its
            // place from nothing.
            SortedFieldWriter(by_writer).put(FieldKey(key), json(key.size()));
        }
        for (const FieldMap* fields : {&by_insert, &by_writer, &by_hint}) {
            std::vector<std::string> seen;
            for (const auto& [key, value] : *fields) seen.push_back(key.str());
            EXPECT_EQ(seen, sorted);
            for (const std::string& key : odd_keys) {
                EXPECT_TRUE(fields->contains(key)) << key;
                EXPECT_NE(fields->find(FieldKey(key)), fields->end()) << key;
            }
            // These absent keys share eight leading bytes with held ones: "dmg.Valuf" has the
            // "dmg.Valu" of "dmg.Value". A lookup that compared heads alone would wrongly find
            // them.
            EXPECT_FALSE(fields->contains("dmg.Valuf"));
            EXPECT_EQ(fields->find(FieldKey("abcdefgh\x01"s)), fields->end());
        }
    }
}

TEST(FieldKey, TheMemberTextIsTheLibrarysTextOfTheKey) {
    const std::vector<std::string> texts = {
        "plain",       "with \"quotes\"", "back\\slash", "tab\tnew\nline", "\x01\x1f", "del\x7f",
        "caf\xc3\xa9",  // UTF-8
        "bad\xc3",      // cut UTF-8
        "bad\xff\xfe",  // never UTF-8
        "nul\0in"s,
    };
    for (const std::string& text : texts) {
        // The replace handler is needed because the default one throws on bytes that are not
        // UTF-8. The false argument leaves valid non-ASCII text unescaped, and the added colon
        // makes the result a ready member start, such as "plain": with its quotes.
        const std::string expected = json(text).dump(-1, ' ', false, json::error_handler_t::replace) + ":";
        EXPECT_EQ(FieldKey(text).member(), expected) << text;
    }
}

// Run apart: it fills this process's table of keys.
TEST(FieldKeyDeathTest, KeysPastTheLimitCarryTheirOwnTextAndBehaveTheSame) {
    // The threadsafe style starts the test program again for the child, so the filled table stays
    // out of this process and the other tests keep their shared keys.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child, where a failed expectation would not count for the parent, so
    // results gather in ok and leave as the exit code. Differing data pointers show that the late
    // keys are not shared, while comparison, lookup, copying and order must stay as before:
    // kept.early, late.a, late.key.
    EXPECT_EXIT(
        {
            const FieldKey early("kept.early");
            for (std::size_t i = 0; i < FieldKey::kept_key_limit; ++i) FieldKey("filler." + std::to_string(i));
            const FieldKey late("late.key");
            const FieldKey again("late.key");
            bool ok = late == again && late.data() != again.data() && late == "late.key"sv &&
                      late.member() == "\"late.key\":" && !(late == FieldKey("late.other"));
            {
                FieldKey copy(late);
                FieldKey assigned;
                assigned = copy;
                ok = ok && copy == late && assigned == late && copy.data() != late.data();
                FieldKey moved(std::move(copy));
                ok = ok && moved == late;
            }
            FieldMap fields;
            fields.insert_or_assign(late, json(1));
            fields.insert_or_assign(early, json(2));
            fields.insert_or_assign(FieldKey("late.a"), json(3));
            ok = ok && fields.contains("late.key") && fields.find(again) != fields.end() &&
                 fields.find(FieldKey("kept.early")) != fields.end() && fields.begin()->first == "kept.early"sv &&
                 std::next(fields.begin())->first == "late.a"sv;
            FieldMap copied = fields;
            fields.clear();
            ok = ok && copied.size() == 3 && copied.contains("late.a");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace test_field_key
}  // namespace lrpm::decode
