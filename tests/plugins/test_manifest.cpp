/*
 * Writes manifest.json texts into a temporary folder and checks what read_plugin_manifest makes of
 * them: the parsed fields or the exact wording of the error. Every test but part of the last goes
 * through the fixture's read(), which replaces the file on each call, so one test can run many
 * texts in turn. Both the object form and the array form are covered, and both are held to the
 * same rule for `main`.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "temp_env.hpp"
#include "plugins/manifest.hpp"

namespace lrpm::plugins {
namespace {

class ManifestTest : public ::testing::Test {
protected:
    // Takes the file's text but reads by folder, because the reader looks for manifest.json itself
    // and names the folder in its errors.
    core::Result<PluginManifest> read(const std::string& text) {
        lrpm::testing::write_text_file(dir_.path() / "manifest.json", text);
        return read_plugin_manifest(dir_.path());
    }
    lrpm::testing::TempDir dir_;
};

TEST_F(ManifestTest, RequiredKeysOnlyTakeTheDefaults) {
    // `author` is no field checked here, yet the read must succeed, so an extra key is not an
    // error.
    auto manifest = read(R"({"id":"com.example.hud","name":"HUD","version":"1.0.0","author":"me"})");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->id, "com.example.hud");
    EXPECT_EQ(manifest->main, "index.html");
    EXPECT_EQ(manifest->description, "");
    EXPECT_FALSE(manifest->catalogId.has_value());
    EXPECT_TRUE(manifest->permissions.empty());
}

TEST_F(ManifestTest, ArrayFormFillsTrailingDefaults) {
    // Null differs from absent: a null fourth element fails, while the three-element array below
    // gets index.html for `main`.
    auto manifest = read(R"(["a","A","2",null])");
    EXPECT_FALSE(manifest) << "main may not be null";
    manifest = read(R"(["a","A","2","pages/hud.html","d","cat-1",["x"]])");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->main, "pages/hud.html");
    EXPECT_EQ(manifest->catalogId, "cat-1");
    EXPECT_EQ(manifest->permissions, std::vector<std::string>{"x"});
    manifest = read(R"(["a","A","2"])");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->main, "index.html");
}

TEST_F(ManifestTest, BadManifestsFailWithTheReadersText) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A null `name` fails, but in the fourth row the null `catalogId` passes and the reader stops
    // at the string given for `permissions`.
    const Case cases[] = {
        {R"({"id":"a","name":null,"version":"1"})", "Invalid manifest.json: invalid type: null, expected a string"},
        {R"({"id":"a","name":"A"})", "Invalid manifest.json: missing field `version`"},
        {R"({"id":"a","id":"b","name":"A","version":"1"})", "Invalid manifest.json: duplicate field `id`"},
        {R"({"id":"a","name":"A","version":"1","catalogId":null,"permissions":"x"})",
         "Invalid manifest.json: invalid type: string"},
        {R"(["a","A"])", "Invalid manifest.json: invalid length 2"},
    };
    for (const auto& c : cases) {
        auto manifest = read(c.text);
        ASSERT_FALSE(manifest) << c.text;
        // rfind with position 0 matches only at the start, so this is a prefix test; the position
        // that follows is checked below without fixing its column.
        EXPECT_EQ(manifest.error().rfind(c.message, 0), 0u) << manifest.error();
        EXPECT_NE(manifest.error().find(" at line 1 column "), std::string::npos) << manifest.error();
    }
}

TEST_F(ManifestTest, MainMustStayInsideThePluginFolder) {
    struct Case {
        const char* main;
        bool accepted;
    };
    // Two dots are refused only as a whole path segment, plain or percent-encoded, so "..hud" and
    // "..." pass. "pages/.." is refused although it would end in the plugin folder itself. Any
    // backslash or drive prefix is refused even without dots.
    const Case cases[] = {
        {"index.html", true},
        {"pages/hud.html", true},
        {"./pages/./hud.html", true},
        {"pages/..hud/x..html", true},
        {"a.b/...", true},
        {"../beta/index.html", false},
        {"pages/../../beta/index.html", false},
        {"pages/..", false},
        {"..", false},
        {"%2e%2e/beta/index.html", false},
        {".%2E/beta/index.html", false},
        {"pages/%2E./x.html", false},
        {"/etc/passwd", false},
        {"//server/share/index.html", false},
        {"..\\beta\\index.html", false},
        {"pages\\hud.html", false},
        {"C:/plugins/beta/index.html", false},
        {"c:index.html", false},
    };
    for (const auto& c : cases) {
        auto manifest = read(nlohmann::json{{"id", "a"}, {"name", "A"}, {"version", "1"}, {"main", c.main}}.dump());
        EXPECT_EQ(manifest.ok(), c.accepted) << c.main;
        // EXPECT lets the loop go on after a wrong result, so error() is read only when there is
        // one.
        if (!c.accepted && !manifest.ok()) {
            EXPECT_EQ(manifest.error(), std::string("Invalid manifest.json: `main` must be a relative path inside the "
                                                    "plugin folder, not \"") +
                                            c.main + "\"");
        }
    }
    // The array form is held to the same rule.
    EXPECT_FALSE(read(R"(["a","A","2","../beta/index.html"])"));
}

TEST_F(ManifestTest, MissingOrNonUtf8FileNamesTheFolder) {
    auto missing = read_plugin_manifest(dir_.path() / "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Missing manifest.json in " + (dir_.path() / "nowhere").string() +
                                   ": No such file or directory (os error 2)");
    // The byte 0xFF cannot occur in UTF-8, so this fails as an unreadable file and not as bad
    // JSON.
    auto bad = read("{\"id\":\"\xff\"}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("Missing manifest.json in " + dir_.path().string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace lrpm::plugins
