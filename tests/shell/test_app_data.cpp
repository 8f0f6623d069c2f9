/*
 * Runs the start-up step that prepares the app-data folder and checks what is on disk afterwards.
 * Each test points the LUMENREACH_PM_APPDATA variable at a folder inside a temporary directory,
 * arranges files there, calls init_app_data and reads the result back. A counter behind the hook
 * shows whether a start got as far as the hidden-load step. Between them the tests cover a first
 * start, a repeated one, leftovers of an interrupted run, and failures that must stop the start
 * early.
 */
#include <gtest/gtest.h>

#include "temp_env.hpp"
#include "core/settings.hpp"
#include "shell/app_data.hpp"

namespace test_app_data {

namespace fs = std::filesystem;
using namespace lrpm;
using lrpm::testing::read_text_file;
using lrpm::testing::ScopedEnv;
using lrpm::testing::TempDir;
using lrpm::testing::write_text_file;

// Member order matters: the constructor calls root(), which reads dir_, so dir_ must be declared
// before env_.
class InitAppDataTest : public ::testing::Test {
protected:
    InitAppDataTest() : env_("LUMENREACH_PM_APPDATA", root().string()) {}
    // The game path detector is set for the whole process, so it is cleared here or it would
    // answer in later tests too.
    ~InitAppDataTest() override { core::set_game_path_detector(nullptr); }

    // Only a path: the folder does not exist until init_app_data or the test itself creates it.
    fs::path root() const { return dir_.path() / "root"; }
    // The hook captures this fixture and only counts, so a value of 0 proves that a failed start
    // ended before reaching it.
    shell::AppDataHooks hooks() {
        return shell::AppDataHooks{[this] { ++hidden_loads_; }};
    }

    TempDir dir_;
    ScopedEnv env_;
    int hidden_loads_ = 0;
};

TEST_F(InitAppDataTest, FirstStartCreatesFoldersAndFiles) {
    // Must be set before the start, since the detected path ends up in the first settings.json.
    core::set_game_path_detector([]() -> std::optional<std::string> { return "/games/Lumenreach"; });
    ASSERT_TRUE(shell::init_app_data(hooks()).ok());
    for (const char* folder : {"plugins", "logs", "library"}) EXPECT_TRUE(fs::is_directory(root() / folder)) << folder;
    EXPECT_EQ(read_text_file(root() / "registry.json"), "{\n  \"mods\": []\n}");
    const std::string settings = read_text_file(root() / "settings.json");
    EXPECT_NE(settings.find("\"gamePath\": \"/games/Lumenreach\""), std::string::npos) << settings;
    EXPECT_EQ(hidden_loads_, 1);
    // Neither folder is part of a fresh app-data folder, so start-up must not create them.
    EXPECT_FALSE(fs::exists(root() / "config"));
    EXPECT_FALSE(fs::exists(root() / "cache"));
}

TEST_F(InitAppDataTest, SecondStartRewritesNothing) {
    ASSERT_TRUE(shell::init_app_data(hooks()).ok());
    // Broken content on purpose: the second start has to succeed and leave the registry as it is,
    // not replace it with an empty one.
    write_text_file(root() / "registry.json", "not even json");
    // The record leaves many settings out and pads the library path with two spaces on each side.
    // Start-up uses the trimmed path for the folder, yet the file keeps its padding and its gaps.
    const std::string custom =
        R"({"gamePath":"","onboardingComplete":false,"libraryPath":"  )" + (dir_.path() / "mylib").string() + R"(  "})";
    write_text_file(root() / "settings.json", custom);
    ASSERT_TRUE(shell::init_app_data(hooks()).ok());
    EXPECT_EQ(read_text_file(root() / "registry.json"), "not even json");
    EXPECT_EQ(read_text_file(root() / "settings.json"), custom);
    EXPECT_TRUE(fs::is_directory(dir_.path() / "mylib")) << "the configured library folder, trimmed";
    EXPECT_EQ(hidden_loads_, 2);
}

TEST_F(InitAppDataTest, StartUpSettlesWhatAnInterruptedRunLeft) {
    ASSERT_TRUE(shell::init_app_data(hooks()).ok());
    // A run killed while writing the settings and the registry, and while
    // installing a plugin whose record was never written.
    write_text_file(root() / ".settings.json.tmp-4242-0", "{\"gamePath\":");
    write_text_file(root() / ".registry.json.tmp-4242-1", "{\"mods\":");
    fs::create_directories(root() / ".plugins-staging" / "hud.4242-2.new");
    write_text_file(root() / ".plugins-staging" / "hud.4242-2.new" / "index.html", "half");
    // The marker names "hud" while the registry written by the first start lists no mods, so the
    // plugin folder created next counts as an unfinished install and must go.
    write_text_file(root() / ".plugins-staging" / "hud.pending", "hud");
    fs::create_directories(root() / "plugins" / "hud");
    write_text_file(root() / "plugins" / "hud" / "index.html", "unrecorded");
    write_text_file(root() / "notes.txt", "keep");

    ASSERT_TRUE(shell::init_app_data(hooks()).ok());
    EXPECT_FALSE(fs::exists(root() / ".settings.json.tmp-4242-0"));
    EXPECT_FALSE(fs::exists(root() / ".registry.json.tmp-4242-1"));
    EXPECT_FALSE(fs::exists(root() / "plugins" / "hud"));
    // The staging folder itself has to remain, because is_empty throws for a path that does not
    // exist.
    EXPECT_TRUE(fs::is_empty(root() / ".plugins-staging"));
    EXPECT_EQ(read_text_file(root() / "notes.txt"), "keep");
}

TEST_F(InitAppDataTest, UnreadableSettingsStopsStartUpAndStaysUnchanged) {
    fs::create_directories(root());
    write_text_file(root() / "settings.json", R"({"catalogUrl":"x"})");
    auto status = shell::init_app_data(hooks());
    ASSERT_FALSE(status.ok());
    // The column is where the object ends: {"catalogUrl":"x"} is 18 characters long, and only at
    // its closing brace is the field known to be missing.
    EXPECT_EQ(status.error(), "missing field `gamePath` at line 1 column 18");
    EXPECT_EQ(read_text_file(root() / "settings.json"), R"({"catalogUrl":"x"})");
    // No registry means the settings are read before that file is created, so a bad settings file
    // stops the start with little done.
    EXPECT_FALSE(fs::exists(root() / "registry.json"));
    EXPECT_EQ(hidden_loads_, 0);
}

TEST_F(InitAppDataTest, RootFailureIsAnsweredFirst) {
    write_text_file(dir_.path() / "file", "x");
    // Replaces the fixture's value with a path beneath a regular file. Creating a folder there
    // fails with "Not a directory", which is error 20 on Linux.
    ScopedEnv below_file("LUMENREACH_PM_APPDATA", (dir_.path() / "file" / "root").string());
    auto status = shell::init_app_data(hooks());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Failed to create LUMENREACH_PM_APPDATA dir: Not a directory (os error 20)");
    EXPECT_EQ(hidden_loads_, 0);
}

TEST_F(InitAppDataTest, SubFolderFailureNamesTheFolder) {
    fs::create_directories(root());
    write_text_file(root() / "plugins", "a file where the folder goes");
    auto status = shell::init_app_data(hooks());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(),
              "Failed to create folder " + (root() / "plugins").string() + ": Not a directory (os error 20)");
    // The folders come before the settings file, so a folder that cannot be made leaves no
    // settings behind.
    EXPECT_FALSE(fs::exists(root() / "settings.json"));
}

}  // namespace test_app_data
