/*
 * Checks how the game folder is detected, how a running game is recognised, and which program
 * launch_game starts for a given folder and its Steam manifests. A headless desktop supplies the
 * environment and the process list and records what is spawned, while the files are real ones in a
 * temporary folder. A typical test builds a library with install() and manifest(), hands the game
 * path to launch_game through settings_with(), then looks at spawned() or at the error. Steam
 * itself can be found in three places: a manifest's LauncherPath, PATH, or a Steam folder under
 * HOME.
 */
#include <gtest/gtest.h>

#include "desktop/build_values.hpp"
#include "desktop/game_launch.hpp"
#include "desktop_fixture.hpp"
#include "platform/headless/desktop.hpp"
#include "platform/testing/desktop.hpp"

namespace lrpm::desktop {
namespace test_game_launch {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// HOME points into the temporary folder and PATH at a folder that does not exist, so a Steam
// installed on the test machine cannot change the results. A test that needs a client creates one.
// `scoped_` refers to `desktop_`, so it has to be declared after it in order to be destroyed
// first.
class GameLaunchTest : public ::testing::Test {
protected:
    GameLaunchTest() : scoped_(desktop_) {
        (void)desktop_.set_env("HOME", temp_.path().string());
        (void)desktop_.set_env("PATH", (temp_.path() / "no-steam-here").string());
    }

    fs::path library(std::string_view steamapps = "steamapps") const { return temp_.path() / "lib" / steamapps; }
    // Creates the game at <library>/common/<folder> and returns that folder, the value a stored
    // game path would have.
    fs::path install(std::string_view folder = "Lumenreach", std::string_view steamapps = "steamapps") const {
        fs::path game = library(steamapps) / "common" / folder;
        write_file(game / "Lumenreach.exe", "MZ");
        return game;
    }
    void manifest(std::string_view name, std::string_view text, std::string_view steamapps = "steamapps") const {
        write_file(library(steamapps) / name, text);
    }
    // launch_game takes a function that loads the settings, not the settings themselves. The path
    // is held in the closure, so the result does not depend on the caller's string.
    std::function<core::Result<core::Settings>()> settings_with(std::string game_path) const {
        return [game_path = std::move(game_path)] {
            core::Settings settings;
            settings.gamePath = game_path;
            return core::Result<core::Settings>(settings);
        };
    }

    TempDir temp_;
    platform::headless::HeadlessDesktop desktop_;
    platform::ScopedDesktop scoped_;
};

TEST_F(GameLaunchTest, DetectsTheFirstCandidateHoldingTheExecutable) {
    const auto candidates = game_folder_candidates();
    // An assert, since the lines below index both entries.
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], temp_.path() / ".steam/steam/steamapps/common/Lumenreach");
    EXPECT_EQ(candidates[1], temp_.path() / ".local/share/Steam/steamapps/common/Lumenreach");
    EXPECT_EQ(detect_game_path(), std::nullopt);

    fs::create_directories(candidates[0] / "Lumenreach.exe");  // a folder does not count
    EXPECT_EQ(detect_game_path(), std::nullopt);
    // Only the second candidate holds a real file now, so detection must go on past the first
    // although its path exists.
    write_file(candidates[1] / "Lumenreach.exe", "MZ");
    EXPECT_EQ(detect_game_path(), candidates[1].string());

    // Without HOME there is no base to build on, and the list is empty rather than made of
    // relative paths.
    desktop_.unset_env("HOME");
    EXPECT_TRUE(game_folder_candidates().empty());
}

TEST_F(GameLaunchTest, RunningCheckComparesWholeNamesIgnoringAsciiCase) {
    struct Case {
        const char* name;
        bool running;
    };
    // A longer name, a prefixed one and one without the extension all fail, so neither a substring
    // nor a stem is enough. The game is second in the process list, behind "bash".
    for (const auto& c : {Case{"LUMENREACH.EXE", true}, Case{"lumenreach.exe", true}, Case{"Lumenreach.exe.bak", false},
                          Case{"xLumenreach.exe", false}, Case{"Lumenreach", false}}) {
        desktop_.set_processes({{1, "bash"}, {2, c.name}});
        EXPECT_EQ(is_game_running(), c.running) << c.name;
    }
    desktop_.set_processes({{2, "Lumenreach.exe"}});
    // The list set above still names the game, but a process list that cannot be read counts as
    // not running.
    desktop_.set_processes_failure("cannot read /proc");
    EXPECT_FALSE(is_game_running());
}

TEST_F(GameLaunchTest, FailuresComeInTheirOrder) {
    desktop_.set_processes({{7, "Lumenreach.exe"}});
    // Stays false only if the check for a running game comes before the settings are loaded.
    bool loaded = false;
    const auto status = launch_game([&] {
        loaded = true;
        return core::Result<core::Settings>(core::fail("unused"));
    });
    EXPECT_EQ(status.error(), "Lumenreach is already running.");
    EXPECT_FALSE(loaded);

    desktop_.set_processes({});
    EXPECT_EQ(launch_game([] { return core::Result<core::Settings>(core::fail("bad settings")); }).error(),
              "bad settings");
    // A path made only of blanks counts as not set.
    EXPECT_EQ(launch_game(settings_with(" \t ")).error(), "Set the Lumenreach game path in Settings first");

    const std::string padded = " " + install().string() + " ";  // used as stored, blanks included
    // The game does exist at the unpadded path, so this error shows that the blanks are not
    // trimmed.
    EXPECT_EQ(launch_game(settings_with(padded)).error(),
              "Lumenreach.exe not found at '" + padded + "'. Check your game path.");
    EXPECT_TRUE(desktop_.spawned().empty());
}

TEST_F(GameLaunchTest, AppIdComesFromTheMatchingManifest) {
    const fs::path game = install("Lumenreach", "SteamApps");
    // Belongs to another folder, so its id must not be taken even though this file may be read
    // first.
    manifest("appmanifest_1.acf", "\"AppState\"\n{\n\t\"appid\"\t\t\"111\"\n\t\"installdir\"\t\t\"Other\"\n}\n",
             "SteamApps");
    // Windows line endings, and a folder name that differs from the real one in case only. The
    // first appid is not a number and is passed over; the doubled quotes around the second are
    // stripped, which leaves 222.
    manifest("appmanifest_2.acf",
             "\"AppState\"\r\n{\r\n\t\"appid\"\t\t\"22x\"\r\n\t\"appid\"\t\t\"\"222\"\"\r\n"
             "\t\"installdir\"\t\t\"lumenreach\"\r\n}\r\n",
             "SteamApps");
    // Names the right folder, but a file without the .acf ending is not a manifest.
    manifest("appmanifest_3.txt", "\"appid\" \"333\" \"installdir\" \"Lumenreach\"", "SteamApps");
    EXPECT_EQ(find_steam_app_id(game), "222");
}

TEST_F(GameLaunchTest, AppIdManifestMatchesByLineWhenNotTabSeparated) {
    const fs::path game = install();
    // Spaces instead of tabs between key and value, and a key in mixed case.
    manifest("appmanifest_9.acf", "\"appid\"  \"999\"\n\"InstallDir\"   \"Lumenreach\"\n");
    EXPECT_EQ(find_steam_app_id(game), "999");
}

TEST_F(GameLaunchTest, NoAppIdOutsideASteamLibrary) {
    const fs::path game = temp_.path() / "games" / "x" / "Lumenreach";
    write_file(game / "Lumenreach.exe", "MZ");
    // Lies two levels above the game folder, just where a library keeps its manifests, but the
    // folders in between are not called steamapps and common.
    write_file(game.parent_path().parent_path() / "appmanifest_1.acf",
               "\"appid\"\t\t\"1\"\n\"installdir\"\t\t\"Lumenreach\"");
    EXPECT_EQ(find_steam_app_id(game), std::nullopt);
    EXPECT_EQ(find_steam_app_id("/"), std::nullopt);
}

TEST_F(GameLaunchTest, LaunchesThroughTheManifestsLauncher) {
    const fs::path game = install();
    const fs::path steam = temp_.path() / ".local/share/Steam" / "steam.sh";
    write_file(steam, "#!");
    // PATH holds no client, so the program expected below can come only from LauncherPath.
    manifest("appmanifest_5.acf", "\"appid\"\t\t\"555\"\n\"installdir\"\t\t\"Lumenreach\"\n\"LauncherPath\"\t\t\"" +
                                      steam.string() + "\"\n");
    ASSERT_TRUE(launch_game(settings_with(game.string())));
    const auto spawned = desktop_.spawned();
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].program, steam.string());
    EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"-applaunch", "555"}));

    desktop_.set_spawn_failure("Permission denied (os error 13)");
    EXPECT_EQ(launch_game(settings_with(game.string())).error(),
              "Failed to launch via Steam: Permission denied (os error 13)");
}

TEST_F(GameLaunchTest, AFolderStoredWithATrailingSlashFindsItsSteamLibrary) {
    const fs::path game = install();
    const fs::path steam = temp_.path() / ".steam/steam" / "steam";
    write_file(steam, "#!");
    manifest("appmanifest_5.acf", "\"appid\"\t\t\"555\"\n\"installdir\"\t\t\"Lumenreach\"\n\"LauncherPath\"\t\t\"" +
                                      steam.string() + "\"\n");
    // In std::filesystem a path that ends in a slash has an empty last part, and its parent is the
    // same folder without the slash. Climbing from the stored text as it stands would end one
    // level too low and miss the library.
    EXPECT_EQ(find_steam_app_id(game.string() + "//"), "555");
    ASSERT_TRUE(launch_game(settings_with(game.string() + "/")));
    const auto spawned = desktop_.spawned();
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].program, steam.string());
    EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"-applaunch", "555"}));
}

TEST_F(GameLaunchTest, SteamOnPathIsTheFallbackClient) {
    const fs::path game = install();
    const fs::path bin = temp_.path() / "bin";
    write_file(bin / "steam", "#!");
    (void)desktop_.set_env("PATH", (temp_.path() / "empty").string() + "::" + bin.string());
    // PATH now holds a missing folder, an empty entry and then bin, so the search has to get past
    // the first two.
    ASSERT_TRUE(launch_game(settings_with(game.string())));
    const auto spawned = desktop_.spawned();
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].program, (bin / "steam").string());
    // There is no manifest in this library, so the built-in app id is used.
    EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"-applaunch", std::string(default_steam_app_id)}));
}

TEST_F(GameLaunchTest, OnlyTheSteamClientInASteamRootIsStartedFromAManifest) {
    const fs::path game = install();
    const fs::path root = temp_.path() / ".local/share/Steam";
    write_file(root / "steam.sh", "#!");
    write_file(root / "ubuntu12_32" / "steam", "#!");  // the client's own binary, deeper in the root
    write_file(temp_.path() / "outside" / "steam", "#!");
    write_file(root / "tool", "#!");
    fs::create_symlink("/bin/rm", root / "steam");  // named like the client, leads out of the root
    fs::create_directories(temp_.path() / ".steam");
    fs::create_directory_symlink(root, temp_.path() / ".steam/steam");  // the usual link between the roots
    // Being inside a Steam root is not enough, as `tool` shows, and neither is the name, as
    // `outside/steam` shows. The path is judged by where it really leads: the `steam` link ends at
    // /bin/rm, and the path with `..` climbs from the root to the temporary folder and down into
    // `outside`. The last case is accepted because the linked folder leads back into the root.
    const struct {
        fs::path launcher;
        bool accepted;
    } cases[] = {
        {"/bin/rm", false},
        {temp_.path() / "outside" / "steam", false},
        {root / "tool", false},
        {root / "steam", false},
        {root / ".." / "Steam" / ".." / ".." / ".." / "outside" / "steam", false},
        {root / "ubuntu12_32" / "steam", true},
        {temp_.path() / ".steam/steam/steam.sh", true},
    };
    for (const auto& c : cases) {
        fs::remove(library() / "appmanifest_5.acf");
        manifest("appmanifest_5.acf", "\"appid\"\t\t\"555\"\n\"installdir\"\t\t\"Lumenreach\"\n\"LauncherPath\"\t\t\"" +
                                          c.launcher.string() + "\"\n");
        // The record of spawned programs grows over the rounds, so each round compares with the
        // count before it.
        const auto before = desktop_.spawned().size();
        ASSERT_TRUE(launch_game(settings_with(game.string()))) << c.launcher;
        const auto spawned = desktop_.spawned();
        ASSERT_EQ(spawned.size(), before + 1) << c.launcher;
        // An accepted launcher is started by the path written in the manifest, not by the one its
        // links resolve to. A refused one does not make the launch fail, because Steam is
        // installed in the root and can take the link.
        if (c.accepted) EXPECT_EQ(spawned.back().program, c.launcher.string());
        else EXPECT_EQ(spawned.back().program, "xdg-open") << c.launcher << ": falls back to the Steam link";
    }
}

TEST_F(GameLaunchTest, WithoutSteamThePlayButtonSaysSoAndOpensNothing) {
    const fs::path game = install();
    // The game and its app id are both found, so the missing client is the only reason for the
    // error.
    manifest("appmanifest_5.acf", "\"appid\"\t\t\"555\"\n\"installdir\"\t\t\"Lumenreach\"\n");
    EXPECT_FALSE(steam_client_installed());
    EXPECT_EQ(launch_game(settings_with(game.string())).error(), std::string(kNoSteamClient));
    EXPECT_TRUE(desktop_.spawned().empty()) << "no browser is opened on the steam:// link";
}

TEST_F(GameLaunchTest, WithoutAClientTheSteamLinkGoesToTheDefaultHandler) {
    const fs::path game = install();
    // This file alone makes the difference from the test before: Steam counts as installed, so the
    // link is opened instead of an error returned.
    write_file(temp_.path() / ".local/share/Steam" / "steam.sh", "#!");  // Steam is installed, not on PATH
    // The launcher is a Windows path, which leads to no client in a Steam root, so it is passed
    // over while the app id from the same manifest is still used.
    manifest("appmanifest_5.acf",
             "\"appid\"\t\t\"555\"\n\"installdir\"\t\t\"Lumenreach\"\n\"LauncherPath\"\t\t\"C:\\Steam\\steam.exe\"\n");
    ASSERT_TRUE(launch_game(settings_with(game.string())));
    const auto spawned = desktop_.spawned();
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].program, "xdg-open");
    EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"steam://rungameid/555"}));

    // The message has to carry both the link and the system's reason.
    desktop_.set_spawn_failure("No such file or directory (os error 2)");
    EXPECT_EQ(launch_game(settings_with(game.string())).error(),
              "Failed to open Steam URI (steam://rungameid/555): No such file or directory (os error 2)");
}

}  // namespace test_game_launch
}  // namespace lrpm::desktop
