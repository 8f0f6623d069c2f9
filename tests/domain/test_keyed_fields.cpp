// The trackers' keyed field reads answer what the record_get_* reads answer
// for the same key texts, for every kind of value a field may hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "decode/record.hpp"
#include "domain/keyed_fields.hpp"

namespace lrpm::domain {
namespace {

// Reads the same field through a prepared key and through its plain text and requires equal
// answers, taking record_get_* as the measure. values() supplies one field value for each kind and
// edge, which the first test reads through one key and the second through a pair of keys tried in
// turn. The last test covers the _field literal, which hands out one lasting key per text.
const std::vector<nlohmann::json>& values() {
    // The edges come in pairs: 9223372036854775807 held as unsigned still fits an int64_t and one
    // more does not, and the text 3000000000 fits an int64_t but not an int32_t, whose limit is
    // 2147483647. The other texts try a sign, an exponent, trailing letters and no characters at
    // all.
    static const std::vector<nlohmann::json> all = {
        nlohmann::json(7),
        nlohmann::json(-7),
        nlohmann::json(std::numeric_limits<int64_t>::min()),
        nlohmann::json(uint64_t{42}),
        nlohmann::json(static_cast<uint64_t>(std::numeric_limits<int64_t>::max())),
        nlohmann::json(static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1),
        nlohmann::json(3.0),
        nlohmann::json(-2.5),
        nlohmann::json("12"),
        nlohmann::json("+12"),
        nlohmann::json("-7"),
        nlohmann::json("3000000000"),
        nlohmann::json("2.5e3"),
        nlohmann::json("1x"),
        nlohmann::json(""),
        nlohmann::json(true),
        nlohmann::json(nullptr),
        nlohmann::json::array({1}),
        nlohmann::json::object({{"a", 1}}),
    };
    return all;
}

TEST(KeyedFields, OneKeyReadsLikeItsText) {
    static const decode::FieldKey key{"dmg.Value"};
    for (const nlohmann::json& value : values()) {
        SCOPED_TRACE(value.dump());
        decode::DecodedMessage message;
        // A neighbour with the same prefix makes sure the key picks its own field and not just one
        // that looks alike.
        message.fields["dmg.Team"] = 0;
        message.fields["dmg.Value"] = value;
        EXPECT_EQ(keyed_int(message, key), decode::record_get_int(message, {"dmg.Value"}));
        EXPECT_EQ(keyed_int32(message, key), decode::record_get_int32(message, {"dmg.Value"}));
        const std::optional<double> f64 = keyed_f64(message, key);
        const std::optional<double> expected = decode::record_get_f64(message, {"dmg.Value"});
        // The test stops here if just one side has a value, so both optionals can be read below.
        ASSERT_EQ(f64.has_value(), expected.has_value());
        if (f64) {
            EXPECT_EQ(*f64, *expected);
        }
        EXPECT_EQ(keyed_str(message, key), decode::record_get_str(message, "dmg.Value"));
    }
}

// A first key that is absent or does not qualify passes the read on to the next.
TEST(KeyedFields, KeysAreTriedInOrder) {
    static const decode::FieldKey first{"currentHealth"}, second{"sync.currentHealth"};
    // This object marks the case where the second field is not written at all, which differs from
    // a field that holds null.
    const nlohmann::json absent = nlohmann::json::object({{"absent", true}});
    for (const nlohmann::json& a : values()) {
        // The 19 first values meet 4 second ones, which gives 76 pairs.
        for (const nlohmann::json& b : {nlohmann::json(5), nlohmann::json("6"), nlohmann::json(nullptr), absent}) {
            SCOPED_TRACE(a.dump() + " then " + b.dump());
            decode::DecodedMessage message;
            message.fields["currentHealth"] = a;
            if (b != absent) message.fields["sync.currentHealth"] = b;
            EXPECT_EQ(keyed_int32(message, {first, second}),
                      decode::record_get_int32(message, {"currentHealth", "sync.currentHealth"}));
            EXPECT_EQ(keyed_str(message, {first, second}),
                      decode::record_get_str(message, {"currentHealth", "sync.currentHealth"}));
            const std::optional<double> f64 = keyed_f64(message, {first, second});
            const std::optional<double> expected =
                decode::record_get_f64(message, {"currentHealth", "sync.currentHealth"});
            ASSERT_EQ(f64.has_value(), expected.has_value());
            if (f64) {
                EXPECT_EQ(*f64, *expected);
            }
        }
    }
    decode::DecodedMessage empty;
    // The end iterator stands for a field that was not found, and must read as no value.
    EXPECT_FALSE(field_f64(empty, empty.fields.end()));
    EXPECT_FALSE(keyed_f64(empty, {first, second}));
    EXPECT_FALSE(keyed_str(empty, first));
}

// A key named in the code is made once, and finds the field the decoder
// wrote under its text, in a short record and in a long one alike.
TEST(KeyedFields, ANamedKeyIsMadeOnceAndFindsTheFieldWrittenUnderItsText) {
    // Two uses of the literal must give the same object, hence the comparison of addresses. A key
    // made at run time is another object, but equal by its text.
    const decode::FieldKey& value = "dmg.Value"_field;
    EXPECT_EQ(&value, &"dmg.Value"_field);
    EXPECT_NE(&value, &"dmg.Team"_field);
    EXPECT_EQ(value, decode::FieldKey("dmg.Value"));
    // The record holds 1, 4 or 41 fields in the end, and the one looked for is added last.
    for (const int others : {0, 3, 40}) {
        SCOPED_TRACE(others);
        decode::DecodedMessage message;
        for (int i = 0; i < others; ++i) message.fields["field" + std::to_string(i)] = i;
        // Joining the text at run time gives the field a name with its own storage, so the lookup
        // cannot succeed by sharing the literal's address.
        message.fields[std::string("dmg.") + "Value"] = 12;
        EXPECT_EQ(keyed_int(message, "dmg.Value"_field), 12);
        EXPECT_TRUE(message.fields.contains("dmg.Value"_field));
        EXPECT_FALSE(message.fields.contains("dmg.Team"_field));
        // The first key has no field here, so the second one answers.
        EXPECT_EQ(keyed_int32(message, {"dmg.Team"_field, "dmg.Value"_field}), 12);
    }
}

}  // namespace
}  // namespace lrpm::domain
