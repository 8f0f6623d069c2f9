// What a page may post to the bridge, read by the same reader every shell
// uses: bounded in length and nesting before anything of it is parsed, the
// window's rights asked before its arguments are read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/headless/shell.hpp"
#include "platform/page_messages.hpp"

namespace lrpm::platform::headless {
namespace {

using nlohmann::json;

const PageCaller kMain{"main", std::string(kAppPageOrigin)};
const PageCaller kPlugin{"plugin-hud", "qzplugin://localhost"};

struct Received {
    std::string command;
    InvokePayload args;
};

// A shell whose main page has the generous bound and whose plugin pages may
// not call "manager_only"; every command it lets through is recorded and
// answered with null.
class PageMessagesTest : public ::testing::Test {
protected:
    PageMessagesTest() {
        AppHandlers handlers;
        handlers.message_bounds = [](const PageCaller& caller) {
            return caller.window_label == "main" ? kAppPageMessageBounds : kPluginPageMessageBounds;
        };
        handlers.invoke_policy = [](const PageCaller& caller, std::string_view command) -> core::Status {
            if (command == "manager_only" && caller.window_label != "main")
                return core::fail("Command " + std::string(command) + " not allowed by ACL");
            return {};
        };
        handlers.invoke = [this](Shell&, InvokeRequest request) {
            received.push_back({request.command, request.args});
            request.reply->ok(nullptr);
        };
        shell.set_handlers(std::move(handlers));
    }

    // The text the page script would post, with the window's own token;
    // `rest` is the message's members after kind and name.
    std::string message(const PageCaller& caller, std::string_view kind, std::string_view name,
                        std::string_view rest = R"("args":{})") {
        return R"({"token":")" + shell.page_token(caller.window_label) + R"(","id":1,"kind":")" + std::string(kind) +
               R"(","name":")" + std::string(name) + "\"," + std::string(rest) + "}";
    }
    json post(const PageCaller& caller, std::string text) {
        return json::parse(shell.post_page_message(caller, std::move(text)));
    }

    HeadlessShell shell;
    std::vector<Received> received;
};

// `depth` arrays, one inside the other.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

TEST_F(PageMessagesTest, EachMessageOverItsWindowsBoundOrMalformedIsRefusedWithItsReasonAndReachesNoCommand) {
    const std::string plugin_large(kPluginPageMessageBounds.max_bytes, 'x');
    const std::string too_large = "message too large: this window's messages hold at most ";
    const std::string too_deep = "message nested too deeply: this window's messages nest at most ";
    struct Case {
        const char* what;
        PageCaller caller;
        std::string text;
        std::string error;  // the start of the refusal's text
    };
    const std::vector<Case> cases = {
        {"a plugin's long text", kPlugin, message(kPlugin, "invoke", "echo", R"("args":{"t":")" + plugin_large + "\"}"),
         too_large + "65536 bytes"},
        {"a plugin's long payload of bytes", kPlugin,
         message(kPlugin, "invoke", "echo", R"("bytes":[)" + repeated("0,", 40000) + "0]"), too_large},
        {"a plugin's deep arguments", kPlugin, message(kPlugin, "invoke", "echo", "\"args\":" + nested(32)),
         too_deep + "32 levels"},
        {"a plugin's deep event", kPlugin,
         message(kPlugin, "emit", "mine", "\"args\":{\"payload\":" + nested(31) + "}"), too_deep},
        // Two megabytes, well within the main page's length bound.
        {"the main page nested a million deep", kMain,
         message(kMain, "invoke", "echo", "\"args\":" + nested(1'000'000)), too_deep + "64 levels"},
        {"a deep text that never ends", kMain, repeated(R"({"a":)", 100'000), too_deep},
        {"a byte over 255", kPlugin, message(kPlugin, "invoke", "echo", R"("bytes":[1,256])"),
         "the page bridge takes bytes 0 to 255"},
        {"a negative byte", kPlugin, message(kPlugin, "invoke", "echo", R"("bytes":[-1])"),
         "the page bridge takes bytes 0 to 255"},
        {"a fraction for a byte", kPlugin, message(kPlugin, "invoke", "echo", R"("bytes":[1.5])"),
         "the page bridge takes bytes 0 to 255"},
        {"a text for a byte", kPlugin, message(kPlugin, "invoke", "echo", R"("bytes":["1"])"),
         "the page bridge takes bytes 0 to 255"},
        {"bytes in an array of their own", kPlugin, message(kPlugin, "invoke", "echo", R"("bytes":[[1]])"),
         "the page bridge takes bytes 0 to 255"},
        {"bytes that are no array", kPlugin, message(kPlugin, "invoke", "echo", R"("bytes":7)"),
         "the page bridge takes bytes 0 to 255"},
        {"a kind the bridge does not have", kPlugin, message(kPlugin, "teleport", "x"),
         "unknown bridge call: teleport x"},
        {"no kind at all", kPlugin, R"({"token":")" + shell.page_token("plugin-hud") + R"(","name":"echo"})",
         "unknown bridge call:  echo"},
        {"another window's token", kPlugin,
         R"({"token":")" + shell.page_token("main") + R"(","kind":"invoke","name":"echo","args":{}})",
         "the page bridge answers only the window's own top-level page"},
        {"a token given twice", kPlugin, R"({"token":"guess",)" + message(kPlugin, "invoke", "echo").substr(1),
         "the page bridge takes each key of a message once"},
        {"an array for a message", kPlugin, "[1,2]", "the page bridge takes a JSON object"},
        {"a text for a message", kPlugin, R"("invoke")", "the page bridge takes a JSON object"},
        {"a message cut short", kPlugin, message(kPlugin, "invoke", "echo").substr(0, 60),
         "the page bridge takes a JSON object"},
        {"invalid UTF-8", kPlugin, message(kPlugin, "invoke", "echo", "\"args\":{\"t\":\"\xff\"}"),
         "the page bridge takes a JSON object"},
    };
    for (const auto& c : cases) {
        const json reply = post(c.caller, c.text);
        EXPECT_EQ(reply["ok"], false) << c.what;
        EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error, 0), 0u) << c.what << ": " << reply.dump();
    }
    EXPECT_TRUE(received.empty()) << received.front().command;
}

TEST_F(PageMessagesTest, RightsAreAskedBeforeTheArgumentsAreReadAndWhatIsAllowedArrivesWhole) {
    // The same unreadable payload: refused for its rights to the plugin, for
    // itself to the main page.
    const std::string unreadable = R"("bytes":[999])";
    EXPECT_EQ(post(kPlugin, message(kPlugin, "invoke", "manager_only", unreadable)),
              (json{{"ok", false}, {"error", "Command manager_only not allowed by ACL"}}));
    EXPECT_EQ(post(kMain, message(kMain, "invoke", "manager_only", unreadable))["error"],
              "the page bridge takes bytes 0 to 255");
    EXPECT_TRUE(received.empty());

    // The main page's largest message: a plugin's config file saved from the
    // editor, here four megabytes with what JSON must escape in it.
    std::string contents;
    while (contents.size() < (4u << 20)) contents += "[Section \"é\"]\n\tKey = C:\\Games\\😀\r\n";
    ASSERT_TRUE(shell.call(kMain, "write_config_file", json{{"name", "big.cfg"}, {"contents", contents}}));
    // The same text is far over a plugin's bound.
    auto refused = shell.call(kPlugin, "write_config_file", json{{"name", "big.cfg"}, {"contents", contents}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("message too large", 0), 0u) << refused.error();
    // Bytes at both ends of their range, and arguments of every kind of value.
    ASSERT_TRUE(shell.call(kPlugin, "echo", std::vector<std::uint8_t>{0, 255, 7}));
    const json args = {{"n", -1.5},
                       {"u", 18446744073709551615u},
                       {"i", -9},
                       {"s", "a\"\\\n"},
                       {"b", true},
                       {"z", nullptr},
                       {"list", {1, {2, {3}}, json::object()}},
                       {"o", {{"k", {{"k", "v"}}}}}};
    ASSERT_TRUE(shell.call(kPlugin, "echo", args));
    // As deep as a plugin page's message may be: the message's object and 31 arrays.
    EXPECT_EQ(post(kPlugin, message(kPlugin, "invoke", "echo", "\"args\":" + nested(31)))["ok"], true);
    // No "args" reads as an empty object.
    EXPECT_EQ(post(kPlugin, R"({"token":")" + shell.page_token("plugin-hud") + R"(","kind":"invoke","name":"bare"})"),
              (json{{"ok", true}, {"value", nullptr}}));

    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(std::get<json>(received[0].args)["contents"], contents);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(received[1].args), (std::vector<std::uint8_t>{0, 255, 7}));
    EXPECT_EQ(std::get<json>(received[2].args), args);
    EXPECT_EQ(std::get<json>(received[4].args), json::object());
}

TEST_F(PageMessagesTest, AWindowsOverBoundMessagesAreLoggedOnceAndAnsweredEveryTime) {
    const std::string deep = "\"args\":" + nested(50);
    PageCaller other{"plugin-other", "qzplugin://localhost"};
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post(kPlugin, message(kPlugin, "invoke", "echo", deep))["ok"], false);
    EXPECT_EQ(post(other, message(other, "invoke", "echo", deep))["ok"], false);
    // A window's page still gets its answers after its refusals.
    EXPECT_EQ(post(kPlugin, message(kPlugin, "invoke", "echo"))["ok"], true);
    const std::string log = ::testing::internal::GetCapturedStderr();

    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[WARN] page bridge: refused a message from window plugin-hud (message nested too deeply"), 1u)
        << log;
    EXPECT_EQ(count("[WARN] page bridge: refused a message from window plugin-other"), 1u) << log;
    EXPECT_EQ(count("[WARN]"), 2u) << log;
}

TEST_F(PageMessagesTest, APagesOtherFacilitiesGoThroughTheSameReader) {
    // Listening, emitting and the version, and a rule that refuses an emit.
    AppHandlers handlers = shell.handlers();
    handlers.page_policy = [](const PageCaller&, PageFacility facility, std::string_view event) -> core::Status {
        if (facility == PageFacility::Emit && event == "qz://api")
            return core::fail("Emitting qz://api not allowed by ACL");
        return {};
    };
    shell.set_handlers(std::move(handlers));
    EXPECT_EQ(post(kPlugin, message(kPlugin, "listen", "qz://api")), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(post(kPlugin, message(kPlugin, "emit", "mine", R"("args":{"payload":{"hp":[1,2]}})"))["ok"], true);
    EXPECT_EQ(post(kPlugin, message(kPlugin, "emit", "qz://api", R"("args":{"payload":1})"))["error"],
              "Emitting qz://api not allowed by ACL");
    EXPECT_EQ(post(kPlugin, message(kPlugin, "app", "getVersion"))["value"], "1.1.9");
    const auto events = shell.recorded_events().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "mine");
    EXPECT_EQ(events[0].payload_json, R"({"hp":[1,2]})");
}

TEST(PageBridgeScript, CarriesItsWindowsTokenAndLabelAsLiterals) {
    const std::string script = page_bridge_script("plugin-a'b\\c", "0123abcd");
    EXPECT_NE(script.find("window.__LRPM__"), std::string::npos);
    EXPECT_EQ(script.substr(script.rfind("})(")), "})('0123abcd', 'plugin-a\\'b\\\\c');\n");
    EXPECT_EQ(new_page_token().size(), 32u);
    EXPECT_NE(new_page_token(), new_page_token());
}

}  // namespace
}  // namespace lrpm::platform::headless
