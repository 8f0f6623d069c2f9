#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"

namespace test_json_fields {

namespace json = lrpm::core::json;

// Declared out of byte order, with every kind of value a field list writes.
struct Sample {
    std::string name;
    int32_t count = 0;
    uint32_t hits = 0;
    int64_t big = 0;
    double rate = 0;
    bool on = false;
    std::optional<std::string> label;
    std::optional<int32_t> level;
    std::optional<double> heading;
};

inline constexpr auto sample_fields = std::tuple{
    json::member("name", &Sample::name),
    json::member("count", &Sample::count),
    json::member("hits", &Sample::hits),
    json::member("big", &Sample::big),
    json::member("rate", &Sample::rate),
    json::computed("state", [](const Sample& s) { return std::string_view(s.on ? "on" : "off"); }),
    json::member("on", &Sample::on),
    json::member("label", &Sample::label),
    json::member("level", &Sample::level),
    json::member("heading", &Sample::heading),
};

std::string dumped(const auto& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Both key orders and both value forms give what the library writes for the
// same value: keys, escapes, broken UTF-8, extreme and non-finite numbers,
// absent optionals.
TEST(JsonFields, TextsInBothKeyOrdersAreTheLibrarysDumps) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::vector<Sample> samples = {
        {},
        {"Aria \"the\" \\ \n\x01", -1, 1, -2, 1.1f, true, "Fire\tball", 60, -0.0},
        {"\xC0\xFF broken \xE2\x82", std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max(),
         std::numeric_limits<int64_t>::min(), std::nan(""), false, std::string(), std::numeric_limits<int32_t>::max(),
         inf},
        {std::string(300, 'x'), 0, 0, std::numeric_limits<int64_t>::max(), 1e21, true, std::nullopt, std::nullopt,
         -inf},
    };
    for (const Sample& sample : samples) {
        std::string sorted = "[";
        json::append_fields<sample_fields, json::KeyOrder::Bytes>(sorted, sample);
        std::string declared;
        json::append_fields<sample_fields, json::KeyOrder::Declared>(declared, sample);
        const auto tree = json::fields_json<nlohmann::json, sample_fields>(sample);
        const auto ordered = json::fields_json<nlohmann::ordered_json, sample_fields>(sample);
        EXPECT_EQ(sorted, "[" + dumped(tree)) << sample.name;
        EXPECT_EQ(declared, dumped(ordered)) << sample.name;
        EXPECT_EQ(ordered.begin().key(), "name");
        EXPECT_EQ(std::prev(ordered.end()).key(), "heading");
    }
}

// A record holding records, one alone and a list of them, and lists of
// values; declared out of byte order so that the nested keys must follow the
// outer order too.
struct Group {
    std::string title;
    Sample lead;
    std::vector<Sample> members;
    std::vector<std::string> tags;
    std::vector<double> marks;
};

inline constexpr auto group_fields = std::tuple{
    json::member("title", &Group::title),
    json::list<sample_fields>("members", &Group::members),
    json::nested<sample_fields>("lead", &Group::lead),
    json::member("tags", &Group::tags),
    json::member("marks", &Group::marks),
};

// Nested records and lists come out as the library writes the same value, in
// either key order, and the value holds null where the text does (a NaN
// number in the tree would compare unequal to itself).
TEST(JsonFields, NestedRecordsAndListsFollowTheOuterKeyOrder) {
    Sample odd{"odd \xFF", -7, 3, 9, std::nan(""), true, "x", std::nullopt, std::numeric_limits<double>::infinity()};
    const std::vector<Group> groups = {
        {},
        {"one", odd, {odd}, {"a\"b", "\xE2\x82"}, {1.5, std::nan(""), -0.0}},
        {"many \"q\"", Sample{}, {Sample{}, odd, Sample{"z", 1, 2, 3, 0.5, false, std::nullopt, 4, 1.25}}, {""}, {}},
    };
    for (const Group& group : groups) {
        std::string sorted;
        json::append_fields<group_fields, json::KeyOrder::Bytes>(sorted, group);
        std::string declared;
        json::append_fields<group_fields, json::KeyOrder::Declared>(declared, group);
        const auto tree = json::fields_json<nlohmann::json, group_fields>(group);
        const auto ordered = json::fields_json<nlohmann::ordered_json, group_fields>(group);
        EXPECT_EQ(sorted, dumped(tree)) << group.title;
        EXPECT_EQ(declared, dumped(ordered)) << group.title;
        EXPECT_EQ(ordered["lead"].begin().key(), "name");
        EXPECT_EQ(tree["members"].size(), group.members.size());
    }
    const auto tree = json::fields_json<nlohmann::json, group_fields>(groups[1]);
    EXPECT_TRUE(tree["lead"]["rate"].is_null());
    EXPECT_TRUE(tree["members"][0]["heading"].is_null());
    EXPECT_TRUE(tree["marks"][1].is_null());
    EXPECT_EQ(tree, (json::fields_json<nlohmann::json, group_fields>(groups[1])));
    std::string declared;
    json::append_fields<group_fields, json::KeyOrder::Declared>(declared, groups[1]);
    EXPECT_TRUE(declared.starts_with("{\"title\":\"one\",\"members\":[{\"name\":")) << declared;
}

// The order each form walks the fields in, by their positions in the list.
TEST(JsonFields, KeyOrdersWalkTheListAsDeclaredOrByKeyBytes) {
    constexpr auto declared = json::field_order<sample_fields, json::KeyOrder::Declared>();
    constexpr auto bytes = json::field_order<sample_fields, json::KeyOrder::Bytes>();
    EXPECT_EQ((std::vector<std::size_t>(declared.begin(), declared.end())),
              (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // big, count, heading, hits, label, level, name, on, rate, state
    EXPECT_EQ((std::vector<std::size_t>(bytes.begin(), bytes.end())),
              (std::vector<std::size_t>{3, 1, 9, 2, 7, 8, 0, 6, 4, 5}));
    static_assert(json::field_index<sample_fields>("rate") == 4);
}

}  // namespace test_json_fields
