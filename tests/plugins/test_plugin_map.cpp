/*
 * Checks how names and window labels lead to a running plugin, using records alone: running()
 * builds one, add() puts it in runtime_'s map, and no window is opened. The map's key is the
 * folder id, which is unique there; a manifest id is only a claim that several entries may make.
 * Labels are built from folder ids and can look alike or even be equal, so many entries here are
 * chosen to clash. Lookups have to settle such cases from the records and not by taking a label
 * apart.
 */
#include <gtest/gtest.h>

#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"

namespace lrpm::plugins {
namespace {

// Derives the HUD and settings labels from the folder, as the lookups expect, but takes the
// manifest id and the part labels as given, so tests can build clashing records.
LoadedPlugin running(const std::string& folder, std::string id, std::vector<std::string> parts = {}) {
    LoadedPlugin plugin;
    plugin.id = std::move(id);
    plugin.name = "Name";
    plugin.version = "1.0";
    plugin.path = "/plugins/" + folder;
    plugin.windowLabel = hud_window_label(folder);
    plugin.configWindowLabel = config_window_label(folder);
    plugin.partWindowLabels = std::move(parts);
    return plugin;
}

class PluginMapTest : public ::testing::Test {
protected:
    // Replaces an entry that has the same key. The key should be the folder passed to running(),
    // or the labels in the record will not fit it.
    void add(const std::string& folder, LoadedPlugin plugin) { (*plugin_map(runtime_))[folder] = std::move(plugin); }
    Runtime runtime_;
};

// Different names can share a slug, since "my.hud" and "my-hud" both give "my-hud". A label
// therefore cannot be turned back into a folder id.
TEST(PluginLabels, SlugKeepsAsciiAlnumAndCaseAndMarksEveryOtherCharacter) {
    const std::pair<const char*, const char*> cases[] = {
        {"My.Plugin \xc3\xa9", "My-Plugin--"},  // dot, blank, one two-byte letter
        {"abc_DEF-1", "abc-DEF-1"},
        {"", ""},
        {"a\xf0\x9f\x98\x80z", "a-z"},  // one four-byte character
        {"a\xff\xfez", "a--z"},         // invalid bytes count one each
    };
    for (const auto& [text, slug] : cases) EXPECT_EQ(plugin_label_slug(text), slug) << text;
    EXPECT_EQ(hud_window_label(""), "plugin-");
    EXPECT_EQ(config_window_label("my.hud"), "plugin-my-hud-cfg");
    EXPECT_EQ(plugin_window_label("my.hud", "hp"), "plugin-my-hud-p-hp");
    // Unlike the labels, the layout key keeps the folder id unchanged, dot included.
    EXPECT_EQ(part_layout_key("my.hud", "hp"), "my.hud::part:hp");
}

// A label says what its window is only through the record that holds it.
TEST_F(PluginMapTest, AWindowIsWhatTheRecordThatHoldsItsLabelSays) {
    // These folder names are traps: "plugin-meter-cfg" reads like the settings window of "meter",
    // and "plugin-x-p-y" like part "y" of "x". Both are HUDs.
    add("meter-cfg", running("meter-cfg", "com.example.meter"));
    add("x", running("x", "com.example.x", {"plugin-x-p-hp"}));
    add("x-p-y", running("x-p-y", "com.example.xpy"));
    using S = PluginSurface;
    const std::pair<const char*, std::optional<PluginWindowIdentity>> cases[] = {
        {"plugin-meter-cfg", PluginWindowIdentity{"meter-cfg", S::Hud, {}}},
        {"plugin-meter-cfg-cfg", PluginWindowIdentity{"meter-cfg", S::Settings, {}}},
        {"plugin-x-p-hp", PluginWindowIdentity{"x", S::Part, "hp"}},
        {"plugin-x-p-y", PluginWindowIdentity{"x-p-y", S::Hud, {}}},
        {"plugin-x-p-y-cfg", PluginWindowIdentity{"x-p-y", S::Settings, {}}},
        {"plugin-x-cfg", PluginWindowIdentity{"x", S::Settings, {}}},
        {"plugin-meter", std::nullopt},
        {"plugin-x-p-mp", std::nullopt},  // a part that is not open
        {"main", std::nullopt},
    };
    for (const auto& [label, identity] : cases) EXPECT_EQ(plugin_window_identity(runtime_, label), identity) << label;
    EXPECT_EQ(layout_key_for_label(runtime_, "plugin-x-p-y"), "x-p-y");
    EXPECT_EQ(layout_key_for_label(runtime_, "plugin-meter-cfg"), "meter-cfg");

    // Asked on behalf of "x", the label belongs to another folder; asked on behalf of its owner,
    // it does not count as taken.
    EXPECT_EQ(label_held_by_other(runtime_, "plugin-x-p-y", "x"), "x-p-y");
    EXPECT_FALSE(label_held_by_other(runtime_, "plugin-x-p-y", "x-p-y")) << "its own";
    // The HUD label of a folder "x-cfg" would be the settings label that "x" already holds, even
    // though "x-cfg" is not running yet.
    EXPECT_EQ(label_held_by_other(runtime_, "plugin-x-cfg", "x-cfg"), "x");
    EXPECT_FALSE(label_held_by_other(runtime_, "plugin-x-p-mp", "x-p-mp"));

    // Records that share a label (which enabling refuses) name neither window.
    add("x-cfg", running("x-cfg", "com.example.xcfg"));
    EXPECT_FALSE(plugin_window_identity(runtime_, "plugin-x-cfg"));
    // Counts windows per record: 2 for meter-cfg, 3 for x with its part, 2 for x-p-y and 2 for
    // x-cfg make 9. The shared label counts twice.
    EXPECT_EQ(plugin_windows(runtime_).size(), 9u);
}

TEST_F(PluginMapTest, APluginWindowsIdsResolveToItsOwnFolderId) {
    add("beta", running("beta", "com.example.beta", {"plugin-beta-p-hp"}));
    add("zed", running("zed", "com.example.beta"));  // claims beta's manifest id
    add("aaa", running("aaa", "beta"));              // claims beta's folder id as its manifest id
    struct Case {
        const char* window;
        const char* id;
        std::optional<std::string> acts_on;
    };
    // The window picks the plugin, and the id must then name that same plugin by folder id,
    // manifest id or label. So the manifest id shared by beta and zed leads each of them to
    // itself. A folder id outranks a claim: aaa's manifest id is "beta", yet "beta" gives it
    // nothing. Window labels are compared as they stand, so "plugin_beta" fails although its slug
    // would match.
    const Case cases[] = {
        {"plugin-beta", "beta", "beta"},
        {"plugin-beta", "com.example.beta", "beta"},
        {"plugin-beta-p-hp", "plugin-beta", "beta"},
        {"plugin-beta-cfg", "beta", "beta"},
        {"plugin-zed", "com.example.beta", "zed"},  // its own claim reaches only itself
        {"plugin-zed", "zed", "zed"},
        {"plugin-zed", "beta", std::nullopt},  // a folder id names its folder
        {"plugin-aaa", "beta", std::nullopt},
        {"plugin-aaa", "aaa", "aaa"},
        {"plugin-beta", "zed", std::nullopt},
        {"plugin-beta", "Beta", std::nullopt},
        {"plugin-beta", "", std::nullopt},
        {"plugin-beta-p-mp", "beta", std::nullopt},  // no such window in beta's record
        {"plugin_beta", "beta", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(own_plugin_folder_id(runtime_, c.window, c.id), c.acts_on) << c.window << " " << c.id;
}

TEST_F(PluginMapTest, FindRunningPluginByKeyManifestIdLabelOrSlug) {
    add("my-hud", running("my-hud", "com.example.hud"));
    // The last name matches by slug only: its dot becomes a dash. Slugs keep case, which is why
    // "MY-HUD" below finds nothing.
    for (const char* name : {"my-hud", "com.example.hud", "plugin-my-hud", "my.hud"}) {
        auto found = find_running_plugin(runtime_, name);
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(found->folder_id, "my-hud");
        EXPECT_EQ(found->plugin.id, "com.example.hud");
    }
    EXPECT_FALSE(find_running_plugin(runtime_, "MY-HUD"));
    EXPECT_FALSE(find_running_plugin(runtime_, "other"));
}

TEST_F(PluginMapTest, KeyMatchWinsOverAnotherEntrysManifestId) {
    // "b" is the manifest id of this entry and the key of the next one. A search that took the
    // first match of either kind could return "a".
    add("a", running("a", "b"));
    add("b", running("b", "zzz"));
    auto found = find_running_plugin(runtime_, "b");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->folder_id, "b");
}

TEST_F(PluginMapTest, LabelsAndLayoutKeys) {
    add("my-hud", running("my-hud", "com.example.hud", {"plugin-my-hud-p-hp", "plugin-my-hud-p-mp"}));
    EXPECT_EQ(plugin_window_labels(runtime_), (std::vector<std::string>{"plugin-my-hud", "plugin-my-hud-cfg",
                                                                        "plugin-my-hud-p-hp", "plugin-my-hud-p-mp"}));
    EXPECT_EQ(layout_key_for_label(runtime_, "plugin-my-hud"), "my-hud");
    EXPECT_EQ(layout_key_for_label(runtime_, "plugin-my-hud-p-hp"), "my-hud::part:hp");
    // The settings window is in the record but has no layout key, so a caller cannot file a place
    // for it.
    EXPECT_FALSE(layout_key_for_label(runtime_, "plugin-my-hud-cfg"));
    EXPECT_FALSE(layout_key_for_label(runtime_, "plugin-my-hud-p-cast")) << "only labels listed in the entry";
    EXPECT_FALSE(layout_key_for_label(runtime_, "main"));
}

TEST_F(PluginMapTest, ListLoadedPluginsKeepsFieldOrder) {
    // With nothing running the result is an empty array and not null.
    EXPECT_EQ(list_loaded_plugins(runtime_).dump(), "[]");
    add("my-hud", running("my-hud", "com.example.hud", {"plugin-my-hud-p-hp"}));
    // Compares text because parsed objects would be equal in any order. A plain nlohmann::json
    // object sorts its keys and would put configWindowLabel first.
    EXPECT_EQ(list_loaded_plugins(runtime_).dump(),
              R"([{"id":"com.example.hud","name":"Name","version":"1.0","path":"/plugins/my-hud",)"
              R"("windowLabel":"plugin-my-hud","configWindowLabel":"plugin-my-hud-cfg",)"
              R"("partWindowLabels":["plugin-my-hud-p-hp"]}])");
}

}  // namespace
}  // namespace lrpm::plugins
