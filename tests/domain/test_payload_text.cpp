// Values read from a payload's text: keys found at their first occurrence,
// quoted values with both backslash readings, numbers after a key.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/payload_text.hpp"

namespace lrpm::domain {
namespace test_payload_text {

// Copies the characters one to one, so control bytes and invalid sequences reach the code under
// test unchanged.
std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(PayloadText, InvalidUtf8BecomesReplacementCharacter) {
    // 0xFF cannot occur in valid UTF-8, so the text cannot be taken over as it stands.
    const std::vector<uint8_t> payload = {'"', 'N', 'a', 'm', 'e', '"', ':', '"', 0xFF, 'x', '"'};
    const std::string text = payload_text(payload);
    // EF BF BD is U+FFFD in UTF-8; one bad byte turns into one such character, and the text around
    // it survives.
    EXPECT_EQ(text, "\"Name\":\"\xEF\xBF\xBDx\"");
    EXPECT_EQ(quoted_value_after_key(text, "Name"), std::optional<std::string>("\xEF\xBF\xBDx"));
}

// One text read in both backslash modes. No value means that nothing was found, which is different
// from a value that is found and empty.
struct QuotedCase {
    const char* label;
    const char* text;
    const char* key;
    std::optional<std::string> literal;
    std::optional<std::string> escaped;
};

TEST(PayloadText, QuotedValueAfterKey) {
    // The modes part only where a backslash occurs. For a\"b the literal reading stops at the
    // first quote and gives a\, while the escape reading goes on and gives a"b. The search does
    // not move on to a second "Name" when the first has no quoted value.
    const QuotedCase cases[] = {
        {"plain", R"(xx"Name":"Bob")", "Name", "Bob", "Bob"},
        {"blanks and unicode space skipped", "\"Name\": \t\xE3\x80\x80\"Bob\"", "Name", "Bob", "Bob"},
        {"first occurrence only", R"("Name":1,"Name":"Bob")", "Name", std::nullopt, std::nullopt},
        {"key must be quoted exactly", R"("GuildName":"Guild")", "Name", std::nullopt, std::nullopt},
        {"colon must follow the quote", R"("Name" : "Bob")", "Name", std::nullopt, std::nullopt},
        {"number is no text", R"("Name": 12)", "Name", std::nullopt, std::nullopt},
        {"unterminated", R"("Name":"Bob)", "Name", std::nullopt, std::nullopt},
        {"nothing after colon", R"("Name":   )", "Name", std::nullopt, std::nullopt},
        {"empty value", R"("Name":"")", "Name", "", ""},
        {"escaped quote", R"("Name":"a\"b")", "Name", "a\\", "a\"b"},
        {"escaped backslash", R"("Name":"a\\b")", "Name", "a\\\\b", "a\\b"},
        {"backslash at end", R"("Name":"a\)", "Name", std::nullopt, std::nullopt},
        {"absent key", R"({"Other":"x"})", "Name", std::nullopt, std::nullopt},
    };
    for (const QuotedCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(quoted_value_after_key(c.text, c.key, Backslash::literal), c.literal);
        EXPECT_EQ(quoted_value_after_key(c.text, c.key, Backslash::escape), c.escaped);
    }
}

TEST(PayloadText, IntAfterKey) {
    struct Case {
        const char* text;
        std::optional<int32_t> value;
    };
    // Everything up to the first digit or minus is skipped, then the whole run of such characters
    // has to be one int32. So 1-2 and --3 fail as a whole and do not yield a part, and 2147483648,
    // one past the maximum, gives no value and does not wrap.
    const Case cases[] = {
        {R"("Count":12,)", 12},
        {R"("Count": -7})", -7},
        {R"("Count":null,"Max":20)", 20},  // the skip runs into the next key
        {R"("Count":"x")", std::nullopt},
        {R"("Count":2147483647)", 2147483647},
        {R"("Count":-2147483648)", INT32_MIN},
        {R"("Count":2147483648)", std::nullopt},
        {R"("Count":1-2)", std::nullopt},
        {R"("Count":-)", std::nullopt},
        {R"("Count":--3)", std::nullopt},
        {R"("Other":5)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(int_after_key(c.text, "Count"), c.value);
    }
}

TEST(PayloadText, FirstQuotedRun) {
    // A backslash has no special meaning here, so the run ends at the quote after it and keeps the
    // backslash.
    EXPECT_EQ(first_quoted_run(R"(ab"hello \"world")"), std::optional<std::string>("hello \\"));
    EXPECT_EQ(first_quoted_run(R"(""x)"), std::optional<std::string>(""));
    // One quote opens a run that never closes, so there is no value; two adjacent quotes, as
    // above, give an empty one.
    EXPECT_EQ(first_quoted_run(R"(only "one)"), std::nullopt);
    EXPECT_EQ(first_quoted_run(""), std::nullopt);
    EXPECT_EQ(first_quoted_run(payload_text(bytes_of("\x01\x02\"hi\""))), std::optional<std::string>("hi"));
}

}  // namespace test_payload_text
}  // namespace lrpm::domain
