/*
 * Checks how the arguments of a page call are turned into typed values, and the exact words a page
 * gets when one is wrong. An ArgSpec pairs a key with a kind; read_arg applies the rule of that
 * kind to one key, and read_args goes through a list of specs and answers the values in the same
 * order. Errors share one opening that names the key and the command, followed by a reason. The
 * tests need no shell or command table, only specs and payloads.
 */
#include <gtest/gtest.h>

#include "shell/args.hpp"

namespace lrpm::shell {
namespace test_args {

using json = nlohmann::json;

// One value read under one kind. A failure holds only the reason, because the opening is the same
// for all the rows; the word "missing" stands for the longer text about an absent key.
struct ArgCase {
    ArgKind kind;
    const char* args_json;  // the argument object; the key is always "k"
    const char* failure;    // nullptr: read succeeds
};

TEST(ArgumentKinds, ReadByTheRuleOfTheirKind) {
    const char* p = "invalid args `k` for command `cmd`: ";
    const std::string missing = std::string(p) + "command cmd missing required key k";
    // The limits are tested on both sides: 2147483647 fits an i32 and 2147483648 does not.
    // 9223372036854775808 is one more than an i64 holds, yet the parser still keeps it as an
    // unsigned integer, so the message speaks of an integer. 2.0 is refused for an integer kind
    // although it is whole. For a required kind null is a wrong type, not an absent key, and an
    // array in place of the argument object has no keys at all.
    const ArgCase cases[] = {
        {ArgKind::Text, R"({"k":"x"})", nullptr},
        {ArgKind::Text, R"({})", "missing"},
        {ArgKind::Text, R"({"k":null})", "invalid type: null, expected a string"},
        {ArgKind::Text, R"({"k":5})", "invalid type: integer `5`, expected a string"},
        {ArgKind::OptionalText, R"({"k":null})", nullptr},
        {ArgKind::OptionalText, R"({})", nullptr},
        {ArgKind::OptionalText, R"({"k":true})", "invalid type: boolean `true`, expected a string"},
        {ArgKind::Bool, R"({"k":false})", nullptr},
        {ArgKind::Bool, R"({"k":"true"})", "invalid type: string \"true\", expected a boolean"},
        {ArgKind::Bool, R"({})", "missing"},
        {ArgKind::OptionalBool, R"({"k":null})", nullptr},
        {ArgKind::Int32, R"({"k":2147483647})", nullptr},
        {ArgKind::Int32, R"({"k":-2147483648})", nullptr},
        {ArgKind::Int32, R"({"k":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {ArgKind::Int32, R"({"k":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
        {ArgKind::Int32, R"({"k":1.5})", "invalid type: floating point `1.5`, expected i32"},
        {ArgKind::Int32, R"({"k":"7"})", "invalid type: string \"7\", expected i32"},
        {ArgKind::Int32, R"({"k":null})", "invalid type: null, expected i32"},
        {ArgKind::OptionalInt64, R"({"k":9223372036854775807})", nullptr},
        {ArgKind::OptionalInt64, R"({"k":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {ArgKind::OptionalInt64, R"({"k":2.0})", "invalid type: floating point `2.0`, expected i64"},
        {ArgKind::OptionalInt64, R"({})", nullptr},
        {ArgKind::Number, R"({"k":300})", nullptr},
        {ArgKind::Number, R"({"k":-1.25})", nullptr},
        {ArgKind::Number, R"({"k":"300"})", "invalid type: string \"300\", expected f64"},
        {ArgKind::Number, R"({"k":[1]})", "invalid type: sequence, expected f64"},
        {ArgKind::Number, R"({"k":{}})", "invalid type: map, expected f64"},
        {ArgKind::OptionalNumber, R"({"k":null})", nullptr},
        {ArgKind::Text, R"([1,2])", "missing"},
    };
    for (const auto& c : cases) {
        auto read = read_arg("cmd", ArgSpec{"k", c.kind}, json::parse(c.args_json));
        if (!c.failure) {
            // The condition in the message keeps error() from being asked of a read that
            // succeeded.
            EXPECT_TRUE(read.ok()) << c.args_json << " " << (read.ok() ? "" : read.error());
            continue;
        }
        ASSERT_FALSE(read.ok()) << c.args_json;
        // For example, null under Int32 must give "invalid args `k` for command `cmd`: invalid
        // type: null, expected i32".
        const std::string expected = std::string(c.failure) == "missing" ? missing : p + std::string(c.failure);
        EXPECT_EQ(read.error(), expected) << c.args_json;
    }
}

TEST(ArgumentKinds, IntegersAreTakenAsNumbersAndNullAsAbsent) {
    const ArgSpec specs[] = {{"width", ArgKind::Number}, {"shiftX", ArgKind::OptionalNumber}};
    // Three things in one payload: an integer for a Number, null for an optional kind, and a key
    // no spec names, which is ignored.
    auto args = read_args("resize_plugin_window", specs, json::parse(R"({"width":300,"shiftX":null,"extra":1})"));
    ASSERT_TRUE(args.ok());
    // Values are found by the position of their spec, not by key, so a body relies on this count
    // and order.
    ASSERT_EQ(args->size(), 2u);
    // std::get throws unless the variant holds exactly a double, so this also shows that 300 was
    // converted and not stored as an integer.
    EXPECT_EQ(std::get<double>((*args)[0]), 300.0);
    EXPECT_FALSE(std::get<std::optional<double>>((*args)[1]).has_value());
}

TEST(ArgumentKinds, TheFirstBadArgumentEndsTheReading) {
    // The order of the specs decides which error is told. The first payload is wrong twice, with
    // no id and a string for ignore, and only the id is reported.
    const ArgSpec specs[] = {{"id", ArgKind::Text}, {"ignore", ArgKind::Bool}};
    auto no_id = read_args("set_plugin_click_through", specs, json::parse(R"({"ignore":"yes"})"));
    EXPECT_EQ(no_id.error(),
              "invalid args `id` for command `set_plugin_click_through`: command set_plugin_click_through missing "
              "required key id");
    // With the id in place the reading gets as far as the second spec, whose fault now shows.
    auto bad_ignore = read_args("set_plugin_click_through", specs, json::parse(R"({"id":"a","ignore":"yes"})"));
    EXPECT_EQ(bad_ignore.error(),
              "invalid args `ignore` for command `set_plugin_click_through`: invalid type: string \"yes\", "
              "expected a boolean");
}

TEST(ArgumentKinds, ABytesPayloadFailsEveryKeyButIsFineWithoutArguments) {
    platform::InvokePayload bytes = std::vector<uint8_t>{1, 2, 3};
    // An optional kind accepts an absent key in a JSON payload, but raw bytes have no keys to look
    // in, so even this one fails.
    const ArgSpec specs[] = {{"path", ArgKind::OptionalText}};
    EXPECT_EQ(read_args("open_path", specs, bytes).error(),
              "invalid args `path` for command `open_path`: command open_path expected a value for key path but the "
              "IPC call used a bytes payload");
    // With no specs nothing is looked up, so the form of the payload does not matter.
    EXPECT_TRUE(read_args("quit_app", {}, bytes).ok());
}

TEST(ArgumentKinds, SettingsRecordsUseTheSettingsReader) {
    const ArgSpec specs[] = {{"settings", ArgKind::SettingsRecord}};
    auto missing = read_args("save_settings", specs, json::object());
    EXPECT_EQ(
        missing.error(),
        "invalid args `settings` for command `save_settings`: command save_settings missing required key settings");
    auto bad = read_args("save_settings", specs, json::parse(R"({"settings":{"catalogUrl":"x"}})"));
    ASSERT_FALSE(bad.ok());
    // rfind at position 0 means "begins with". The rest of the text comes from the settings reader
    // and is left open here.
    EXPECT_EQ(bad.error().rfind("invalid args `settings` for command `save_settings`: ", 0), 0u) << bad.error();
    // The game path alone makes a readable record; the one above failed for want of it.
    auto good = read_args("save_settings", specs, json::parse(R"({"settings":{"gamePath":"/g"}})"));
    ASSERT_TRUE(good.ok()) << good.error();
    EXPECT_EQ(std::get<core::Settings>((*good)[0]).gamePath, "/g");
}

}  // namespace test_args
}  // namespace lrpm::shell
