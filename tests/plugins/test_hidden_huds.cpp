/*
 * Checks the set of hidden HUD ids from its JSON file through to the plugin windows on screen. The
 * first tests load and rewrite the file directly through the runtime. The later ones go through
 * set_plugin_hud_hidden, which resolves the plugin's name, stores its id, tells the pages and then
 * hides or shows the windows. Window changes depend on the running plugin's recorded labels and on
 * the runtime-wide overlays_hidden flag.
 */
#include "test_enable_fixture.hpp"

namespace lrpm::plugins::testing {
namespace {

using HiddenHuds = RuntimeTest;

TEST_F(HiddenHuds, FileContentsLoadAsTheSetOrAsNothing) {
    // Duplicates collapse and spaces inside an id survive loading. One entry that is not a string,
    // text after the array, or bytes that are not UTF-8 make the whole file count as empty.
    const std::pair<const char*, HiddenHudSet> cases[] = {
        {R"(["b", "a", "a"])", {"a", "b"}},
        {R"([" spaced "])", {" spaced "}},
        {"{}", {}},
        {R"(["a", 1])", {}},
        {R"(["a"] x)", {}},
        {"\xff", {}},
    };
    for (const auto& [text, expected] : cases) {
        lrpm::testing::write_text_file(app_data() / kHiddenHudsFileName, text);
        *hidden_huds(runtime_) = {"stale"};
        // Loading replaces the set in memory, so the stale id must vanish even when the file is
        // unusable.
        load_hidden_huds(runtime_);
        EXPECT_EQ(*hidden_huds(runtime_), expected) << text;
    }
    // A missing file is not an error: it loads as the empty set.
    std::filesystem::remove(app_data() / kHiddenHudsFileName);
    load_hidden_huds(runtime_);
    EXPECT_TRUE(hidden_huds(runtime_)->empty());
}

TEST_F(HiddenHuds, ChangesRewriteTheWholeFileInByteOrder) {
    set_hud_hidden(runtime_, "b", true);
    set_hud_hidden(runtime_, "a", true);
    // "b" was added first, so the order in the file comes from sorting and not from insertion.
    EXPECT_EQ(lrpm::testing::read_text_file(app_data() / kHiddenHudsFileName), "[\n  \"a\",\n  \"b\"\n]");
    set_hud_hidden(runtime_, "a", false);
    set_hud_hidden(runtime_, "b", false);
    EXPECT_EQ(lrpm::testing::read_text_file(app_data() / kHiddenHudsFileName), "[]");
    // An id of blanks alone is ignored and never enters the set.
    set_hud_hidden(runtime_, "  ", true);
    EXPECT_TRUE(hidden_huds(runtime_)->empty());
}

TEST_F(HiddenHuds, CommandForAPluginThatIsNotRunningStoresTheTrimmedId) {
    auto answer = set_plugin_hud_hidden(runtime_, shell_, "  my-hud \t", true);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer);
    EXPECT_TRUE(is_hud_hidden(runtime_, "my-hud"));
    EXPECT_EQ(lrpm::testing::read_text_file(app_data() / kHiddenHudsFileName), "[\n  \"my-hud\"\n]");
    EXPECT_EQ(payloads("qz://plugin-hud-hidden"), (std::vector<nlohmann::json>{{{"id", "my-hud"}, {"hidden", true}}}));

    // Hiding again writes the same file and tells the pages again.
    ASSERT_TRUE(set_plugin_hud_hidden(runtime_, shell_, "my-hud", true));
    EXPECT_EQ(payloads("qz://plugin-hud-hidden").size(), 2u);

    auto blank = set_plugin_hud_hidden(runtime_, shell_, "   ", true);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "Missing plugin id");
}

TEST_F(HiddenHuds, HidingARunningPluginClosesItsSettingsAndShowingBringsBackOverlaysOnly) {
    install("my-hud", "com.example.hud");
    ASSERT_TRUE(enable("my-hud"));
    // The command works from recorded state: the part window counts through its label in
    // partWindowLabels, and the settings window through set_config_open.
    open_window("plugin-my-hud-p-hp");
    open_window("plugin-my-hud-cfg");
    (*plugin_map(runtime_))["my-hud"].partWindowLabels.push_back("plugin-my-hud-p-hp");
    set_config_open(runtime_, "plugin-my-hud-cfg", true);

    ASSERT_TRUE(set_plugin_hud_hidden(runtime_, shell_, "com.example.hud", true));
    EXPECT_TRUE(is_hud_hidden(runtime_, "my-hud")) << "stored under the folder id";
    EXPECT_FALSE(is_config_open(runtime_, "plugin-my-hud-cfg"));
    EXPECT_FALSE(window("plugin-my-hud")->state().visible);
    EXPECT_FALSE(window("plugin-my-hud-p-hp")->state().visible);
    shell_.headless_main().run_pending();
    EXPECT_FALSE(window("plugin-my-hud-cfg")) << "destroyed through the main thread's queue";

    ASSERT_TRUE(set_plugin_hud_hidden(runtime_, shell_, "my-hud", false));
    EXPECT_TRUE(window("plugin-my-hud")->state().visible);
    EXPECT_TRUE(window("plugin-my-hud-p-hp")->state().visible);
}

TEST_F(HiddenHuds, ShowingWhileOverlaysAreHiddenKeepsTheWindowsHidden) {
    install("my-hud", "com.example.hud");
    ASSERT_TRUE(enable("my-hud"));
    ASSERT_TRUE(set_plugin_hud_hidden(runtime_, shell_, "my-hud", true));
    // The runtime-wide flag wins over the plugin's own state, so clearing the plugin's hidden mark
    // must not make its window visible.
    runtime_.overlays_hidden.store(true);
    ASSERT_TRUE(set_plugin_hud_hidden(runtime_, shell_, "my-hud", false));
    EXPECT_FALSE(window("plugin-my-hud")->state().visible);
}

}  // namespace
}  // namespace lrpm::plugins::testing
