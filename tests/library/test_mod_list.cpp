/*
 * Checks how a folder of zip files becomes the mod list, from naming rules up to the finished JSON
 * entry. The plain tests pin the helpers that turn a file stem into an id or display name,
 * recognise a zip by extension and read timestamps. The ModList tests put zips and a registry.json
 * into the fixture's folders, then call list_mods and inspect the joined result. Files on disk
 * decide which entries exist; registry records only add install details to them.
 */
#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "core/timestamp.hpp"
#include "library/install.hpp"
#include "library/library_ops.hpp"
#include "library/rfc3339.hpp"

namespace fs = std::filesystem;
using namespace lrpm;
using namespace lrpm::testing;

// A run of bytes other than ASCII letters and digits becomes one hyphen, and hyphens at either end
// are dropped. In "Caf\xC3\xA9 HUD" the two bytes of the accented letter and the space form one
// run, giving "caf-hud". A stem with nothing usable yields an empty id, not an error.
TEST(ModNames, IdsFromStems) {
    const std::pair<const char*, const char*> cases[] = {
        {"My_Cool Plugin (beta 2)", "my-cool-plugin-beta-2"},
        {"DPS--Meter", "dps-meter"},
        {"  lead and trail  ", "lead-and-trail"},
        {"___", ""},
        {"Caf\xC3\xA9 HUD", "caf-hud"},
        {"x\xC3\xA9y", "x-y"},
        {"ABC123", "abc123"},
    };
    for (const auto& [stem, id] : cases) EXPECT_EQ(library::mod_id_from_stem(stem), id) << stem;
}

// Separator runs become one space and only the first letter of each word changes, so "camelCase"
// keeps its inner capital. Upper-casing follows Unicode and may lengthen the text: the sharp s (C3
// 9F) turns into "SS".
TEST(ModNames, DisplayNamesFromStems) {
    const std::pair<const char*, const char*> cases[] = {
        {"my_cool-plugin", "My Cool Plugin"},
        {"dps  meter-beta", "Dps Meter Beta"},
        {"___", ""},
        {"\xC3\xA9t\xC3\xA9 hud", "\xC3\x89t\xC3\xA9 Hud"},
        {"\xC3\x9F-test", "SS Test"},
        {"camelCase word", "CamelCase Word"},
    };
    for (const auto& [stem, name] : cases) EXPECT_EQ(library::display_name_from_stem(stem), name) << stem;
}

// Only the last extension counts, in either case. A bare ".zip" is refused because a leading dot
// belongs to the stem, which leaves no extension.
TEST(ModNames, ZipExtensionTest) {
    const std::pair<const char*, bool> cases[] = {
        {"a.zip", true}, {"a.Zip", true}, {"a.ZIP", true},     {"plugin.zip.bak", false},
        {".zip", false}, {"zip", false},  {"a.tar.zip", true},
    };
    for (const auto& [name, zip] : cases) EXPECT_EQ(library::is_zip_path(name), zip) << name;
}

// The offset is subtracted to reach UTC, so 23:30 at -04:00 becomes 03:30 on the next day.
// Fractions print with 3, 6 or 9 digits, whichever is the shortest that loses nothing: .5 becomes
// .500. A zone is required and its offset needs the colon. The upper bound is a whole second:
// 23:47:15.999999999 still parses, 23:47:16 does not.
TEST(Rfc3339, OffsetsAreConvertedToUtc) {
    const std::pair<const char*, const char*> cases[] = {
        {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
        {"2025-01-02T05:04:05+02:00", "2025-01-02T03:04:05Z"},
        {"2025-01-01T23:30:00.5-04:00", "2025-01-02T03:30:00.500Z"},
        {"2025-01-02t03:04:05.000001z", "2025-01-02T03:04:05.000001Z"},
        {"2025-01-02T03:04:05.123456789Z", "2025-01-02T03:04:05.123456789Z"},
        {"1700-01-01T00:30:00+01:00", "1699-12-31T23:30:00Z"},
        {"2262-04-11T23:47:15.999999999Z", "2262-04-11T23:47:15.999999999Z"},
    };
    for (const auto& [in, out] : cases) {
        auto parsed = library::parse_rfc3339(in);
        ASSERT_TRUE(parsed) << in;
        EXPECT_EQ(core::format_rfc3339_utc(*parsed), out) << in;
    }
    // The last three lie outside the clock's years.
    for (const char* bad :
         {"2025-02-30T00:00:00Z", "2025-01-02T03:04:05", "2025-01-02", "d", "2025-01-02T03:04:05+0200",
          "9999-12-31T23:59:59Z", "0000-01-01T00:00:00+01:00", "2262-04-11T23:47:16Z"})
        EXPECT_FALSE(library::parse_rfc3339(bad)) << bad;
}

using ModList = LibraryTest;

TEST_F(ModList, CreatesTheFolderAndSortsByFileNameBytes) {
    // Start without the folder, so the first listing has to create it and still report success
    // with no entries.
    fs::remove_all(library());
    auto empty = library::list_mods();
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(fs::is_directory(library()));

    add_zip("a.zip", plugin_members());
    add_zip("B.zip", plugin_members());
    add_zip("my-plugin.zip", plugin_members());
    add_zip("My Plugin.zip", plugin_members());
    // The contents are a valid plugin zip here and in ".zip", so only the file name can keep these
    // two out of the list. The zip in "sub" is left out because the listing does not descend into
    // folders.
    add_zip("notes.txt.bak", plugin_members());
    add_zip(".zip", plugin_members());
    add_zip("___.zip", plugin_members());
    fs::create_directories(library() / "sub");
    add_zip("sub/inner.zip", plugin_members());

    auto mods = library::list_mods();
    ASSERT_TRUE(mods.ok()) << mods.error();
    std::vector<std::string> files, ids, names;
    for (const auto& m : *mods) {
        files.push_back(m.zipFile);
        ids.push_back(m.id);
        names.push_back(m.name);
    }
    // Byte order puts capitals first, then the underscore, then small letters: B (42), M (4D), _
    // (5F), a (61), m (6D), in hex. A locale-aware sort would mix the cases.
    EXPECT_EQ(files, (std::vector<std::string>{"B.zip", "My Plugin.zip", "___.zip", "a.zip", "my-plugin.zip"}));
    // Ids need not be unique or even non-empty: both plugin files give "my-plugin", and "___.zip"
    // stays listed with an empty id.
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "my-plugin", "", "a", "my-plugin"}));
    EXPECT_EQ(names, (std::vector<std::string>{"B", "My Plugin", "", "A", "My Plugin"}));
    // Operations by id act on the first of two entries with the same id.
    EXPECT_EQ(library::find_mod(*mods, "my-plugin")->zipFile, "My Plugin.zip");
    const auto& first = mods->front();
    EXPECT_EQ(first.zipPath, (library() / "B.zip").string());
    EXPECT_EQ(first.sizeBytes, fs::file_size(library() / "B.zip"));
    EXPECT_FALSE(first.installed);
    EXPECT_FALSE(first.installedAt);
    EXPECT_TRUE(first.installedPaths.empty());
}

// "Renamed HUD.zip" finds its record through the derived id although the record names
// old-name.zip, while "other.zip" finds its record through zipFile although the ids differ. A
// matched record supplies the display name. The "gone" record has no file in the library and so
// produces no entry.
TEST_F(ModList, JoinsRegistryRecordsByIdOrZipFile) {
    add_zip("Renamed HUD.zip", plugin_members());
    add_zip("other.zip", plugin_members());
    add_zip("fresh.zip", plugin_members());
    ASSERT_TRUE(library::save_registry(
                    {
                        {"renamed-hud",
                         "Renamed",
                         "old-name.zip",
                         "2025-01-02T03:04:05Z",
                         {"renamed-hud/manifest.json"},
                         "plugins/renamed-hud"},
                        {"some-id", "Other Name", "other.zip", "2025-01-02T05:04:05+02:00", {}, "plugins/some-id"},
                        {"gone", "Gone", "gone.zip", "2025-01-02T03:04:05Z", {}, "plugins/gone"},
                    })
                    .ok());
    auto mods = library::list_mods();
    ASSERT_TRUE(mods.ok()) << mods.error();
    // Stops the test here on a wrong count, because the fixed indexes below would otherwise read
    // past the end. Byte order places them as Renamed, fresh, other.
    ASSERT_EQ(mods->size(), 3u);
    const auto& renamed = (*mods)[0];
    EXPECT_EQ(renamed.id, "renamed-hud");
    EXPECT_TRUE(renamed.installed);
    EXPECT_EQ(renamed.name, "Renamed");
    EXPECT_EQ(renamed.installedPaths, std::vector<std::string>{"renamed-hud/manifest.json"});
    const auto& fresh = (*mods)[1];
    EXPECT_FALSE(fresh.installed);
    const auto& other = (*mods)[2];
    EXPECT_EQ(other.id, "other") << "the id is always derived from the file name";
    EXPECT_TRUE(other.installed);
    EXPECT_EQ(other.name, "Other Name");
    EXPECT_EQ(other.installedAt, "2025-01-02T03:04:05Z");
}

TEST_F(ModList, EntryJsonKeysAndHiddenHuds) {
    add_zip("hud.zip", plugin_members());
    library::set_hud_hidden_lookup([](const std::string& id) { return id == "hud"; });
    auto mods = library::list_mods();
    ASSERT_TRUE(mods.ok());
    const auto json = library::mod_entry_json(mods->front());
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // The comparison covers key order as well as presence, so adding, removing or moving a key in
    // mod_entry_json has to be matched here.
    EXPECT_EQ(
        keys,
        (std::vector<std::string>{
            "id",          "name",           "zipFile",   "zipPath",     "sizeBytes",      "installed",
            "installedAt", "installedPaths", "catalogId", "catalogName", "catalogVersion", "catalogUpdateAvailable",
            "nexusLinked", "nexusModId",     "nexusUrl",  "nexusName",   "nexusVersion",   "nexusUpdateAvailable",
            "hudHidden",   "openError"}));
    EXPECT_TRUE(json["hudHidden"].get<bool>());
    // A value that is not known is written as null; its key is still present.
    EXPECT_TRUE(json["installedAt"].is_null());
    EXPECT_TRUE(json["catalogId"].is_null());
}

// A damaged registry must fail the whole listing, since carrying on would show installed mods as
// not installed.
TEST_F(ModList, UnreadableRegistryFailsTheListNamingTheFile) {
    add_zip("hud.zip", plugin_members());
    const std::string file = (root() / "registry.json").string();
    const std::pair<const char*, std::string> cases[] = {
        {R"({"mods":[{"id":"a","name":"b","zipFile":"c","installedAt":"2025-01-02T03:04:05Z","installedPaths":[]}]})",
         "missing field `installRoot`"},
        {R"({"mods":[],"mods":[]})", "duplicate field `mods`"},
        {R"({})", "missing field `mods`"},
        {"{\n  \"mods\" []\n}", "expected `:` at line 2 column 10"},
        {"{\"mods\":[\"\xFF\"]}", "stream did not contain valid UTF-8"},
        {R"({"mods":[)", ""},
    };
    for (const auto& [text, reason] : cases) {
        write_text_file(root() / "registry.json", text);
        auto mods = library::list_mods();
        ASSERT_FALSE(mods.ok()) << text;
        EXPECT_TRUE(mods.error().starts_with("Failed to read " + file + ": " + reason)) << mods.error();
    }
    // An absent registry is a normal state, unlike an unreadable one.
    fs::remove(root() / "registry.json");
    EXPECT_TRUE(library::list_mods().ok());
}

// A file where a folder belongs: the text says which path, not only
// "Not a directory".
TEST_F(ModList, AFileWhereTheLibraryOrPluginsFolderBelongsIsNamed) {
    add_zip("hud.zip", plugin_members());
    fs::remove_all(plugins());
    write_text_file(plugins(), "not a folder");
    EXPECT_EQ(library::install_mod("hud").error(),
              "Failed to create folder " + plugins().string() + ": Not a directory (os error 20)");

    fs::remove_all(library());
    write_text_file(library(), "not a folder");
    const std::string library_text =
        "Failed to create folder " + library().string() + ": Not a directory (os error 20)";
    EXPECT_EQ(library::list_mods().error(), library_text);
    // The source is a good zip outside the library, so only creating the library folder can make
    // the import fail.
    const fs::path picked = root() / "downloads" / "radar.zip";
    fs::create_directories(picked.parent_path());
    write_zip(picked, plugin_members());
    EXPECT_EQ(library::import_mod(picked.string()).error(), library_text);
}
