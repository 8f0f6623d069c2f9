/*
 * Pins where the registry and library live on disk and the exact JSON text the registry is stored
 * as. The path tests point LUMENREACH_PM_APPDATA at a temporary folder before the first library
 * call, because registry_path, library_dir and save_registry all resolve from that variable.
 * Results are compared as whole strings, so spacing, key order and error positions are part of
 * what is fixed here.
 */
#include <gtest/gtest.h>

#include "temp_env.hpp"
#include "core/json_reader.hpp"
#include "library/registry.hpp"

namespace fs = std::filesystem;
using namespace lrpm;
using lrpm::testing::read_text_file;
using lrpm::testing::ScopedEnv;
using lrpm::testing::TempDir;
using lrpm::testing::write_text_file;

TEST(Registry, PathsAndEmptyRegistry) {
    TempDir dir;
    ScopedEnv env("LUMENREACH_PM_APPDATA", dir.path().string());
    EXPECT_EQ(*library::registry_path(), dir.path() / "registry.json");
    EXPECT_EQ(*library::library_dir(), dir.path() / "library");
    EXPECT_FALSE(fs::exists(dir.path() / "library")) << "library_dir does not create the folder";
    ASSERT_TRUE(library::save_registry({}).ok());
    // An empty list stays on one line as [], and the file ends without a newline.
    EXPECT_EQ(read_text_file(dir.path() / "registry.json"), "{\n  \"mods\": []\n}");
}

TEST(Registry, RecordsAreWrittenInKeyOrder) {
    // The fields are filled by position and nearly all are strings, so two swapped values would
    // still compile; the expected text below shows which value lands under which key.
    library::InstalledRecord r{"dps-meter",
                               "DPS Meter",
                               "dps-meter.zip",
                               "2025-01-02T03:04:05Z",
                               {"dps-meter/index.html", "dps-meter/manifest.json"},
                               "plugins/dps-meter"};
    EXPECT_EQ(library::registry_file_text({r}),
              "{\n  \"mods\": [\n    {\n      \"id\": \"dps-meter\",\n      \"name\": \"DPS Meter\",\n"
              "      \"zipFile\": \"dps-meter.zip\",\n      \"installedAt\": \"2025-01-02T03:04:05Z\",\n"
              "      \"installedPaths\": [\n        \"dps-meter/index.html\",\n        \"dps-meter/manifest.json\"\n"
              "      ],\n      \"installRoot\": \"plugins/dps-meter\"\n    }\n  ]\n}");
    // A missing field is known only once the object closes, so the error points at the final
    // brace, column 92.
    EXPECT_EQ(core::json::read_text<library::InstalledRecord>(
                  R"({"id":"a","name":"b","zipFile":"c","installedAt":"2025-01-02T03:04:05Z","installedPaths":[]})")
                  .error(),
              "missing field `installRoot` at line 1 column 92");
}

// Spaces around the configured path are trimmed while the one inside "my lib" stays. The second
// write takes effect on the next call, so the setting is read afresh each time. A value of the
// wrong type is an error, with no fallback to the default folder; column 57 is the 7 itself.
TEST(Registry, LibraryDirFollowsTheSetting) {
    TempDir dir;
    ScopedEnv env("LUMENREACH_PM_APPDATA", dir.path().string());
    write_text_file(dir.path() / "settings.json",
                    R"({"gamePath":"","onboardingComplete":false,"libraryPath":" /srv/my lib "})");
    EXPECT_EQ(*library::library_dir(), fs::path("/srv/my lib"));
    write_text_file(dir.path() / "settings.json", R"({"gamePath":"","onboardingComplete":false,"libraryPath":7})");
    EXPECT_EQ(library::library_dir().error(), "invalid type: integer `7`, expected a string at line 1 column 57");
}

TEST(Registry, AppDataFailurePassesThrough) {
    TempDir dir;
    write_text_file(dir.path() / "file", "x");
    // The parent of this path is a regular file, so the folder cannot be created.
    ScopedEnv env("LUMENREACH_PM_APPDATA", (dir.path() / "file" / "x").string());
    EXPECT_EQ(library::registry_path().error(),
              "Failed to create LUMENREACH_PM_APPDATA dir: Not a directory (os error 20)");
    EXPECT_EQ(library::save_registry({}).error(),
              "Failed to create LUMENREACH_PM_APPDATA dir: Not a directory (os error 20)");
}
