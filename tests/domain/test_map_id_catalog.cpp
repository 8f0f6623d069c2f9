// The map-id catalog: built-in names, the user's file merged over them and
// written back, and lookups, in a private folder per test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/fs.hpp"
#include "decode/field_decoder.hpp"
#include "domain/map_id_catalog.hpp"

namespace lrpm::domain {
namespace test_map_id_catalog {

namespace fs = std::filesystem;

// Gives every test its own folder tree, its own file path and a freshly built catalog, so no test
// sees names loaded by another. SetUp creates the folder but not the file, so a test that calls
// load() without write() starts from the missing-file case.
class MapIdCatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps two test runs on one machine apart, and the test name keeps the
        // tests of one run apart.
        root_ = fs::temp_directory_path() / ("lrpm-map-catalog-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left; remove_all accepts a
        // path that does not exist.
        fs::remove_all(root_);
        folder_ = root_ / "config" / "LumenreachPluginManager";
        fs::create_directories(folder_);
        file_ = folder_ / "map-id-catalog.json";
    }
    void TearDown() override { fs::remove_all(root_); }

    // The assertion returns from this helper only, so the calling test goes on after a failed
    // write, already marked as failed.
    void write(std::string_view text) { ASSERT_TRUE(core::write_file_atomic(file_, text).ok()); }
    // A failed read becomes a marker text, so it shows up as a mismatch in the comparison and the
    // empty result is not dereferenced.
    std::string read() {
        auto text = core::read_file(file_);
        return text.ok() ? *text : std::string("<missing>");
    }
    // Loads into a private catalog and answers the INFO line it logged.
    std::string load() {
        ::testing::internal::CaptureStderr();
        load_map_id_catalog(catalog, file_);
        return ::testing::internal::GetCapturedStderr();
    }

    fs::path root_, folder_, file_;
    MapIdCatalogLock catalog;
};

TEST(MapIdBuiltins, FiftySixIdsOneToFiftySixWithShortNames) {
    std::set<int32_t> ids;
    for (const auto& [map_id, name] : builtin_map_names()) {
        ids.insert(map_id);
        EXPECT_GE(name.size(), 4u) << name;
        EXPECT_LE(name.size(), 20u) << name;
    }
    // The set drops repeated ids, so 56 distinct integers with 1 as the lowest and 56 as the
    // highest leave no gap between them.
    EXPECT_EQ(ids.size(), 56u);
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), 56);
}

TEST_F(MapIdCatalogTest, BeforeLoadingEveryIdIsAPlaceholder) {
    // Nothing has been loaded here, so even built-in id 1 has no name yet; the placeholder prints
    // the signed id as it is.
    EXPECT_EQ(map_name_by_id(catalog, 1), "Map #1");
    EXPECT_EQ(map_name_by_id(catalog, -12), "Map #-12");
}

TEST_F(MapIdCatalogTest, MissingFileIsCreatedWithTheBuiltInNames) {
    const std::string logged = load();
    EXPECT_NE(logged.find("[INFO] Map id catalog ready (56 entries)"), std::string::npos) << logged;
    const std::string text = read();
    // rfind with position 0 can match only at the start, which makes this a prefix test. Entry "2"
    // directly after "1" also pins numeric order, since sorting the keys as text would put "10"
    // there.
    EXPECT_EQ(text.rfind("{\n  \"entries\": {\n    \"1\": \"Lumen City\",\n    \"2\": \"Old Town\",", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("\"56\": \"Rift of Echoes\"\n  }\n}")) << text;
    EXPECT_EQ(map_name_by_id(catalog, 1), "Lumen City");
    EXPECT_EQ(map_name_by_id(catalog, 999), "Map #999");
}

TEST_F(MapIdCatalogTest, UserEntriesMergeAndAreWrittenBackTrimmed) {
    // "+7" and "007" both mean id 7 and trim to the same name. The keys " 8", "9.0", "0x9" and
    // 2147483648, one past the int32 maximum, are dropped, as is the blank name for 12. Of the two
    // entries for 900 the later one wins.
    write(R"({"version": 3, "entries": {"+7": "  Harbor of Mist ", "007": "Harbor of Mist", "-3": "Under Vault",
              " 8": "x", "9.0": "y", "0x9": "z", "2147483648": "big", "12": "   ", "900": "New Land",
              "900": "Newer Land"}})");
    const std::string logged = load();
    // 56 built-ins plus the new ids -3 and 900 make 58; id 7 only renames an entry that exists.
    EXPECT_NE(logged.find("(58 entries)"), std::string::npos) << logged;
    EXPECT_EQ(map_name_by_id(catalog, 7), "Harbor of Mist");
    EXPECT_EQ(map_name_by_id(catalog, -3), "Under Vault");
    // The index is the id minus one, which relies on the built-in table being in id order.
    EXPECT_EQ(map_name_by_id(catalog, 12), std::string(builtin_map_names()[11].second));
    EXPECT_EQ(map_name_by_id(catalog, 900), "Newer Land");
    EXPECT_EQ(map_name_by_id(catalog, 8), std::string(builtin_map_names()[7].second));

    const std::string text = read();
    EXPECT_NE(text.find("\"-3\": \"Under Vault\""), std::string::npos);
    // The key comes back in its plain form, whichever spelling the user's file had.
    EXPECT_NE(text.find("\"7\": \"Harbor of Mist\""), std::string::npos);
    EXPECT_EQ(text.find("big"), std::string::npos);
    // Only the entries are written back; other top-level members such as "version" are lost.
    EXPECT_EQ(text.find("version"), std::string::npos);
    // The written text has to be readable by the same parser, or the next start would refuse the
    // catalog's own file.
    auto reread = parse_map_id_catalog_file(text);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->size(), 58u);
}

// A file the catalog cannot use may still hold the user's own entries: it
// is left as it was, and the built-in names serve for this run.
class UnusableCatalogFile : public MapIdCatalogTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnusableCatalogFile, IsLeftUntouchedAndTheBuiltInsServe) {
    write(GetParam());
    const std::string logged = load();
    EXPECT_NE(logged.find("(56 entries)"), std::string::npos) << logged;
    EXPECT_EQ(read(), GetParam());
    EXPECT_EQ(map_name_by_id(catalog, 7), std::string(builtin_map_names()[6].second));
    // In the texts that also hold a "900" entry, this shows that nothing is taken from a refused
    // file, not even its well-formed part.
    EXPECT_EQ(map_name_by_id(catalog, 900), "Map #900");
}

// All but the last text hold a "7" entry, so a partial merge would show up as "Mine" for id 7. The
// last one is a file that exists but is empty, which is not treated like a missing file: it is not
// filled in.
INSTANTIATE_TEST_SUITE_P(Texts, UnusableCatalogFile,
                         ::testing::Values(R"({"entries": {"7": "Mine", "900": "Mine too",})",  // not JSON
                                           R"({"entries": {"7": "Mine", "900": 5}})",           // a number value
                                           R"({"entries": {"7": "Mine"}, "entries": {}})",      // entries twice
                                           R"({"names": {"7": "Mine"}})",                       // no entries
                                           R"(["7", "Mine"])",                                  // not an object
                                           std::string("{\"entries\": {\"7\": \"M\xff\"}}"),    // not UTF-8
                                           std::string("")));

TEST_F(MapIdCatalogTest, FolderThatDoesNotExistIsNotCreated) {
    // Only the file may be created, not its folder; the load still has to succeed from the
    // built-in names.
    fs::remove_all(folder_);
    load();
    EXPECT_FALSE(fs::exists(folder_));
    EXPECT_EQ(map_name_by_id(catalog, 2), "Old Town");
}

TEST_F(MapIdCatalogTest, NoPlaceMeansBuiltInsOnly) {
    ::testing::internal::CaptureStderr();
    load_map_id_catalog(catalog, std::nullopt);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("(56 entries)"), std::string::npos);
    EXPECT_EQ(map_name_by_id(catalog, 56), std::string(builtin_map_names()[55].second));
}

TEST_F(MapIdCatalogTest, PoisonedLockKeepsTheNamesAndAnswersPlaceholders) {
    // The first load has to come before the poisoning, so that there are names to keep.
    load();
    catalog.mark_poisoned();
    write(R"({"entries": {"1": "Renamed"}})");
    ::testing::internal::CaptureStderr();
    load_map_id_catalog(catalog, file_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Map id catalog ready"), std::string::npos);
    EXPECT_EQ(map_name_by_id(catalog, 1), "Map #1");
    // Going through the lock directly shows that the second load neither cleared the names nor put
    // "Renamed" in their place.
    EXPECT_EQ(catalog.lock()->names.at(1), "Lumen City");
}

// The process-wide catalog lives in the user's configuration folder, not in
// the app-data override, and the decoder names map ids through it.
TEST_F(MapIdCatalogTest, ProcessWideLoadReadsAppDataAndFeedsTheDecoder) {
    ::setenv("APPDATA", (root_ / "config").c_str(), 1);
    ::setenv("LUMENREACH_PM_APPDATA", (root_ / "override").c_str(), 1);
    write(R"({"entries": {"3": "Gatehouse"}})");
    EXPECT_EQ(map_id_catalog_path(), file_);

    ::testing::internal::CaptureStderr();
    // This fills the catalog shared by the whole process, which outlives the fixture. The lookups
    // below run after the variables are unset, so they answer from memory.
    load_map_id_catalog();
    ::testing::internal::GetCapturedStderr();
    ::unsetenv("APPDATA");
    ::unsetenv("LUMENREACH_PM_APPDATA");

    EXPECT_EQ(map_name_by_id(3), "Gatehouse");
    EXPECT_EQ(decode::map_name_for_id(3), "Gatehouse");
    EXPECT_EQ(decode::map_name_for_id(4000), "Map #4000");
    EXPECT_FALSE(fs::exists(root_ / "override"));
    // The user's file held only id 3, so finding "56" proves that the merged catalog was written
    // back.
    EXPECT_NE(read().find("\"56\""), std::string::npos);
}

}  // namespace test_map_id_catalog
}  // namespace lrpm::domain
