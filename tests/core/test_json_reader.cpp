/*
 * Checks the JSON reader and writer down to exact texts: error messages with line and column,
 * number kinds, record mapping and output form. Two small structs are tied to JSON keys by
 * json_record overloads, and two helpers turn a result into one string that tables of cases can
 * compare. The JsonParse tests look at the parsed value tree, while the JsonRecord tests go on to
 * filled structs, from text or from nlohmann values, and back out again. The last test sends
 * randomly altered text through the parser and passes what still parses on to conversion and
 * record reading.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace test_json_reader {

namespace json = lrpm::core::json;

// Nested element of Sample. It has one required and one optional member, so a single type covers
// both the missing-field error and the silent empty case.
struct Inner {
    std::string label;
    std::optional<int> weight;
};

// The member initialisers are the expected results for absent keys: a text without "count" must
// leave 7 here, and one without "flag" must leave true. They differ from the zero values of their
// types where that helps to tell a kept default from a cleared member.
struct Sample {
    std::string name;
    bool flag = true;
    std::int32_t count = 7;
    // An eight-bit member shows the narrow range check (256 and -1 are refused) and that it is
    // written as a number, not as a character.
    std::uint8_t small = 0;
    std::optional<std::int32_t> maybe;
    std::vector<Inner> inners;
    double ratio = 0.5;
};

// The pointer parameter only selects the overload for a type; its value is not used. The record is
// a function-local static, so it is built on the first call and the returned reference stays valid
// for later calls.
const json::Record<Inner>& json_record(const Inner*) {
    static const json::Record<Inner> record("Inner", {
                                                         json::field("label", &Inner::label, json::Presence::Required),
                                                         json::field("weight", &Inner::weight),
                                                     });
    return record;
}

// The order of these fields is part of what the tests expect. It gives the key order of written
// text, and the number of entries appears in the message "struct Sample with 7 elements", so
// adding a field means changing those expected strings as well.
const json::Record<Sample>& json_record(const Sample*) {
    static const json::Record<Sample> record("Sample", {
                                                           json::field("name", &Sample::name, json::Presence::Required),
                                                           json::field("flag", &Sample::flag),
                                                           json::field("count", &Sample::count),
                                                           json::field("small", &Sample::small),
                                                           json::field("maybe", &Sample::maybe),
                                                           json::field("inners", &Sample::inners),
                                                           json::field("ratio", &Sample::ratio),
                                                       });
    return record;
}

// Gives "<ok>" for text that parses, so a case that wrongly succeeds shows up as a plain string
// mismatch and error() is read only on a failed result.
std::string parse_error(std::string_view text) {
    auto parsed = json::parse(text);
    return parsed.ok() ? std::string("<ok>") : parsed.error();
}

// Same scheme as parse_error, but one step further: the text must also fit Sample, so type, range
// and missing-field errors come out here.
std::string sample_error(std::string_view text) {
    auto read = json::read_text<Sample>(text);
    return read.ok() ? std::string("<ok>") : read.error();
}

// The column names the byte where reading stopped. For input that ends early it is the last byte
// present, so empty text gives column 0 and three blanks give column 3. For an unexpected
// character it is that character after any blanks: in {"a" 1} the digit is the sixth byte. Badly
// encoded UTF-8 is reported at the first byte of its sequence, so two good letters after the quote
// give column 4. A line break starts the column count again.
TEST(JsonParse, MalformedTextGivesItsMessageAndPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n\n  ]", "trailing characters at line 3 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"@", "expected value at line 1 column 1"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        {std::string("\"a\x01\""),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {std::string("\"\xC3\x28\""), "invalid unicode code point at line 1 column 2"},
        {std::string("\"\xED\xA0\x80\""), "invalid unicode code point at line 1 column 2"},      // encoded surrogate
        {std::string("\"\xC0\xAF\""), "invalid unicode code point at line 1 column 2"},          // overlong
        {std::string("\"\xF4\x90\x80\x80\""), "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
        {std::string("\"ab\xE2\x82"), "invalid unicode code point at line 1 column 4"},          // cut sequence
        {std::string("\xEF\xBB\xBF{}"), "expected value at line 1 column 1"},                    // byte-order mark
    };
    // EXPECT_EQ rather than ASSERT_EQ lets the remaining cases run after a mismatch, and the
    // streamed input tells which row failed.
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
}

// The limit counts open containers: 128 nested arrays parse, and the 129th opening bracket is
// refused at its own column.
TEST(JsonParse, NestingLimitIs128) {
    const std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(json::parse(ok).ok());
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
    // Far deeper than any stack could take recursively: still a plain error.
    std::string hostile;
    // Each round adds five bytes and one object level. The first 128 levels take 640 bytes, so the
    // brace that goes over the limit is byte 641. The text is also never closed, but the depth
    // error comes long before its end is reached.
    for (int i = 0; i < 200000; ++i) hostile += "{\"a\":";
    EXPECT_EQ(parse_error(hostile), "recursion limit exceeded at line 1 column 641");
}

// An integer without a sign is kept as Unsigned and one with a minus sign as Negative, as long as
// it fits 64 bits. Anything larger falls back to Float instead of failing. Even -0 keeps the
// Negative kind, with value 0.
TEST(JsonParse, NumbersKeepTheirKind) {
    auto v = json::parse(
        "[0, 18446744073709551615, -0, -9223372036854775808, 1.5, 18446744073709551616, "
        "-9223372036854775809, 1e-400]");
    ASSERT_TRUE(v.ok()) << v.error();
    // A reference into the tree held by v, so v has to outlive it.
    const auto& items = v->items;
    EXPECT_EQ(items[0].kind, json::Kind::Unsigned);
    EXPECT_EQ(items[1].unsigned_number, UINT64_MAX);
    EXPECT_EQ(items[2].kind, json::Kind::Negative);
    EXPECT_EQ(items[2].negative_number, 0);
    EXPECT_EQ(items[3].negative_number, INT64_MIN);
    EXPECT_EQ(items[4].kind, json::Kind::Float);
    EXPECT_EQ(items[5].kind, json::Kind::Float);  // beyond 64 bits
    // This value is two to the power of 64, which a double holds exactly, so the fallback loses
    // nothing here.
    EXPECT_DOUBLE_EQ(items[5].float_number, 18446744073709551616.0);
    EXPECT_EQ(items[6].kind, json::Kind::Float);
    EXPECT_EQ(items[7].kind, json::Kind::Float);
    // Underflow is accepted and becomes zero, unlike overflow: 1e400 is an error in the table of
    // malformed texts.
    EXPECT_EQ(items[7].float_number, 0.0);
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
    auto v = json::parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é😀"])");
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->items[0].text, "a\"\\/\b\f\n\r\t");
    EXPECT_EQ(v->items[1].text, "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(v->items[2].text, "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonParse, TruncationAtEveryByteNeverSucceedsOrCrashes) {
    const std::string full = R"({"name": "x\u00e9", "inners": [{"label": "a", "weight": -3}], "ratio": 1.5e3})";
    for (std::size_t n = 0; n < full.size(); ++n) {
        EXPECT_FALSE(json::parse(full.substr(0, n)).ok()) << n;
    }
    EXPECT_TRUE(json::parse(full).ok());
}

// One text covers several rules. The unknown key "other" is skipped with its nested content, and
// repeating it is no duplicate error, because duplicates are checked for known fields only. Null
// empties an optional. The second inner element is an array whose items are matched to the fields
// in record order, so "y" becomes label and 4 becomes weight.
TEST(JsonRecord, ReadsMembersDefaultsAndSkipsUnknownKeys) {
    auto s = json::read_text<Sample>(
        R"({"name":"n","other":{"deep":[1,2]},"other":3,"maybe":null,"inners":[{"label":"x"},["y",4]]})");
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->name, "n");
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->count, 7);
    EXPECT_FALSE(s->maybe.has_value());
    ASSERT_EQ(s->inners.size(), 2u);
    EXPECT_EQ(s->inners[0].label, "x");
    EXPECT_FALSE(s->inners[0].weight.has_value());
    EXPECT_EQ(s->inners[1].label, "y");
    // An empty optional compares unequal to 4, so this checks presence and value in one step.
    EXPECT_EQ(s->inners[1].weight, 4);
}

// Where the error points depends on its kind. A wrong type or range is reported at the last byte
// of the value: null in {"name":null} fills columns 9 to 12, giving 12. A missing field is
// reported at the closing brace, and a duplicate at the end of the repeated key. Key names are
// case-sensitive, so "Name" does not fill name. A floating-point number is refused for an integer
// field even when it is whole, as 1.0 is, and an integer too large for 64 bits counts as floating
// point.
TEST(JsonRecord, FailureTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{}", "missing field `name` at line 1 column 2"},
        {"{\"Name\":\"n\"}", "missing field `name` at line 1 column 12"},
        {"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 1 column 18"},
        {"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12"},
        {"{\"name\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {"{\"name\":\"n\",\"flag\":\"yes\"}", "invalid type: string \"yes\", expected a boolean at line 1 column 24"},
        {"{\"name\":\"n\",\"flag\":null}", "invalid type: null, expected a boolean at line 1 column 23"},
        {"{\"name\":\"n\",\"count\":2147483648}",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 30"},
        {"{\"name\":\"n\",\"count\":-2147483649}",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 31"},
        {"{\"name\":\"n\",\"count\":1.5}", "invalid type: floating point `1.5`, expected i32 at line 1 column 23"},
        {"{\"name\":\"n\",\"count\":1.0}", "invalid type: floating point `1.0`, expected i32 at line 1 column 23"},
        {"{\"name\":\"n\",\"count\":99999999999999999999}",
         "invalid type: floating point `1e+20`, expected i32 at line 1 column 40"},
        {"{\"name\":\"n\",\"small\":256}", "invalid value: integer `256`, expected u8 at line 1 column 23"},
        {"{\"name\":\"n\",\"small\":-1}", "invalid value: integer `-1`, expected u8 at line 1 column 22"},
        {"{\"name\":\"n\",\"maybe\":true}", "invalid type: boolean `true`, expected i32 at line 1 column 24"},
        {"{\"name\":\"n\",\"inners\":{}}", "invalid type: map, expected a sequence at line 1 column 23"},
        {"{\"name\":\"n\",\"inners\":[{}]}", "missing field `label` at line 1 column 24"},
        {"{\"name\":\"n\",\"inners\":[[]]}",
         "invalid length 0, expected struct Inner with 2 elements at line 1 column 24"},
        {"{\"name\":\"n\",\"inners\":[[\"a\",1,2]]}",
         "invalid length 3, expected struct Inner with 2 elements at line 1 column 31"},
        {"{\"name\":\"n\",\"inners\":[5]}", "invalid type: integer `5`, expected struct Inner at line 1 column 23"},
        {"[]", "invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
        {"\"s\"", "invalid type: string \"s\", expected struct Sample at line 1 column 3"},
        {"{\"name\":\"n\"} {}", "trailing characters at line 1 column 14"},
        {"{\"name\":\"n\",\n  \"flag\": 1\n}", "invalid type: integer `1`, expected a boolean at line 2 column 11"},
    };
    for (const Case& c : cases) EXPECT_EQ(sample_error(c.text), c.error) << "input: " << c.text;
}

// A bare number is read as a whole document here, so the column in an error equals the digit
// count: 19 for the first value past the i64 maximum, 5 for 65536.
TEST(JsonRecord, IntegerRangesPerType) {
    EXPECT_EQ(*json::read_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(*json::read_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    // The parser marks -0 as Negative, yet an unsigned target takes it because the value is zero.
    EXPECT_EQ(*json::read_text<std::uint32_t>("-0"), 0u);
    EXPECT_EQ(json::read_text<std::int64_t>("9223372036854775808").error(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(json::read_text<std::uint16_t>("65536").error(),
              "invalid value: integer `65536`, expected u16 at line 1 column 5");
    // A double accepts integer text; the reverse is refused in FailureTexts.
    EXPECT_DOUBLE_EQ(*json::read_text<double>("3"), 3.0);
    EXPECT_DOUBLE_EQ(*json::read_text<double>("-2.5e1"), -25.0);
}

// An nlohmann value carries no source position, so the same messages appear without the line and
// column ending.
TEST(JsonRecord, ReadsNlohmannValuesWithoutPositions) {
    nlohmann::json arg = {{"name", "n"}, {"count", "x"}};
    EXPECT_EQ(json::read_json<Sample>(arg).error(), "invalid type: string \"x\", expected i32");
    // The braces matter. A list made up of pairs that start with a string becomes an object, and
    // the one extra level around it makes "inners" an array holding that object.
    arg = {{"name", "n"}, {"count", -4}, {"inners", {{{"label", "l"}, {"weight", 2}}}}};
    auto s = json::read_json<Sample>(arg);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->count, -4);
    EXPECT_EQ(s->inners.at(0).weight, 2);

    nlohmann::json deep = nlohmann::json::array();
    // Wraps the empty array 300 times, giving 301 levels. The depth limit therefore holds for
    // values built in memory too, not only for parsed text.
    for (int i = 0; i < 300; ++i) deep = nlohmann::json::array({deep});
    EXPECT_EQ(json::read_json<nlohmann::json>(deep).error(), "recursion limit exceeded");
}

// The members left alone show that defaults are written out, not dropped. An empty optional is
// written as null, which the reader takes back as empty. Reading back uses the pretty form, so
// both layouts are covered.
TEST(JsonRecord, WritesInFieldOrderAndReadsBack) {
    Sample s;
    s.name = "é\"\n";
    s.maybe = -1;
    s.inners = {Inner{"a", std::nullopt}};
    const std::string compact = json::write_compact(s);
    EXPECT_EQ(compact,
              "{\"name\":\"é\\\"\\n\",\"flag\":true,\"count\":7,\"small\":0,\"maybe\":-1,"
              "\"inners\":[{\"label\":\"a\",\"weight\":null}],\"ratio\":0.5}");
    auto back = json::read_text<Sample>(json::write_pretty(s));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->name, s.name);
    EXPECT_EQ(back->maybe, -1);
}

// Key order comes from the container: ordered_json keeps insertion order, while plain
// nlohmann::json sorts by byte value, which puts "B" (0x42) before "a" (0x61). Empty arrays and
// objects stay on one line even in the pretty form.
TEST(JsonWriter, PrettyAndCompactForms) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["z"] = nlohmann::ordered_json::array();
    v["a"] = {{"k", 1}};
    v["e"] = nlohmann::ordered_json::object();
    EXPECT_EQ(json::dump_pretty(v), "{\n  \"z\": [],\n  \"a\": {\n    \"k\": 1\n  },\n  \"e\": {}\n}");
    EXPECT_EQ(json::dump_compact(v), "{\"z\":[],\"a\":{\"k\":1},\"e\":{}}");
    nlohmann::json sorted = {{"b", 1}, {"B", 2}, {"a", 3}};
    EXPECT_EQ(json::dump_compact(sorted), "{\"B\":2,\"a\":3,\"b\":1}");
}

// A float is widened to double before it is written, so 1.1f shows the digits of its nearest
// binary value instead of 1.1. NaN and the infinities have no JSON form and become null.
TEST(JsonWriter, NumbersTextsAndBadUtf8) {
    EXPECT_EQ(json::write_compact(1.1f), "1.100000023841858");
    EXPECT_EQ(json::dump_compact(nlohmann::json(json::float32_value(1.1f))), "1.100000023841858");
    EXPECT_EQ(json::write_compact(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(json::write_compact(-std::numeric_limits<float>::infinity()), "null");
    EXPECT_EQ(json::dump_compact(nlohmann::json(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(json::write_compact(std::string("\xC3\xA9\x01")), "\"\xC3\xA9\\u0001\"");
    // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
    // one. The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, written as EF BF BD,
    // while the text around it is kept.
    EXPECT_EQ(json::write_compact(std::string("a\xFF"
                                              "b")),
              "\"a\xEF\xBF\xBD"
              "b\"");
    EXPECT_EQ(json::dump_pretty(nlohmann::json{{"k", std::string("\xC0")}}), "{\n  \"k\": \"\xEF\xBF\xBD\"\n}");
}

TEST(JsonParse, MutatedInputNeverCrashes) {
    // Deterministic byte flips, insertions and cuts of a settings-like text.
    const std::string seed = R"({"gamePath":"C:/G\u00e9","knownActors":[{"actorId":-5,"name":"A","className":null}],)"
                             R"("hotkeys":{"unlockHuds":"F2"},"ratio":1.25e-3,"deep":[[[[{"x":[true,false,null]}]]]]})";
    const std::string alphabet = "{}[]\",:\\u0123456789-+.eEtrufalsn \n\x80\xC3\xFF";
    std::uint32_t state = 12345;
    // The start value is fixed and unsigned arithmetic wraps by definition, so each run produces
    // the same texts and a failure can be repeated.
    const auto next = [&] { return state = state * 1103515245u + 12345u; };
    for (int round = 0; round < 20000; ++round) {
        std::string text = seed;
        const int edits = 1 + static_cast<int>(next() % 4);
        // A cut can remove the last bytes, and the modulo below would then divide by zero; the
        // loop ends once the text is empty.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = next() % text.size();
            switch (next() % 3) {
                case 0: text[at] = alphabet[next() % alphabet.size()]; break;
                case 1: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
                // Cuts one to eight bytes. A count that runs past the end is limited by
                // std::string::erase, and the position itself is below size().
                default: text.erase(at, 1 + next() % 8); break;
            }
        }
        json::Value value;
        json::Error error;
        // Text that still parses is converted and read as a record with the results dropped: only
        // running to the end matters. Text that fails must leave a message and a line number,
        // which starts at 1.
        if (json::parse(text, value, error)) {
            (void)json::to_nlohmann(value);
            (void)json::read_value<Sample>(value);
        } else {
            EXPECT_FALSE(error.message.empty());
            EXPECT_GE(error.at.line, 1u);
        }
    }
}

}  // namespace test_json_reader
