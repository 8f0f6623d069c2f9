/*
 * Checks how a plugin gets from a zip in the library folder into the plugins folder and out again.
 * The first test covers the rule that maps a zip entry to its target path. The others put zips,
 * folders, links or a handmade registry on disk through the LibraryTest fixture, call install_mod
 * or uninstall_mod, and compare results, files and registry records with what is expected. An
 * enabled plugin must be uninstalled before it can be installed again, unless a failed open was
 * recorded for it.
 */
#include <gtest/gtest.h>

#include "compress.hpp"
#include "core/clock.hpp"
#include "library/install.hpp"
#include "library_fixture.hpp"

namespace fs = std::filesystem;
using namespace lrpm;
using namespace lrpm::testing;

TEST(PluginEntryRules, WhereEachEntryGoes) {
    // A null target means the entry gets no place in the plugin. A leading "plugins" part and then
    // a part named like the plugin are dropped without regard to case, so
    // "Plugins/dps-meter/css/a.css" becomes "css/a.css". A bare "dps-meter" has nothing after it
    // and stays a file name. A ".." part refuses the entry even where the path would resolve
    // inside, as "./x/../y" does.
    const std::pair<const char*, const char*> cases[] = {
        {"manifest.json", "manifest.json"},
        {"DPS-Meter/manifest.json", "manifest.json"},
        {"plugins/manifest.json", "manifest.json"},
        {"Plugins/dps-meter/css/a.css", "css/a.css"},
        {"plugins\\dps-meter\\index.html", "index.html"},
        {"other/manifest.json", "other/manifest.json"},
        {"dps-meter", "dps-meter"},
        {"./x/../y", nullptr},
        {"a/../../etc/passwd", nullptr},
        {"/etc/passwd", nullptr},
        {"\\evil.txt", nullptr},
        {"C:/evil.txt", nullptr},
        {"c:evil.txt", nullptr},
        {"BepInEx/plugins/a.dll", nullptr},
        {"plugins", nullptr},
        {"plugins/", nullptr},
        {"folder/", nullptr},
        {"folder\\", nullptr},
    };
    for (const auto& [name, target] : cases) {
        auto rest = library::plugin_entry_target(name, "dps-meter");
        if (target) {
            ASSERT_TRUE(rest) << name;
            // generic_string gives forward slashes on every platform, so the expected strings hold
            // on Windows too.
            EXPECT_EQ(rest->generic_string(), target) << name;
        } else {
            // The message may dereference the optional, since it is built only when the
            // expectation has failed and a path is there.
            EXPECT_FALSE(rest) << name << " -> " << rest->generic_string();
        }
    }
    EXPECT_EQ(library::strip_first_component_ci("A/b/c", "a")->generic_string(), "b/c");
    // A name with nothing left after its first part yields no path, just like a name whose first
    // part differs.
    EXPECT_FALSE(library::strip_first_component_ci("a", "a"));
    EXPECT_FALSE(library::strip_first_component_ci("b/c", "a"));
}

using Install = LibraryTest;

TEST_F(Install, EveryAcceptedLayoutInstallsTheSameFiles) {
    const char* prefixes[] = {"", "DPS-METER/", "plugins/", "plugins/dps-meter/", "Plugins/DPS-Meter/"};
    for (const char* prefix : prefixes) {
        auto members = plugin_members(prefix);
        members.push_back(stored(std::string(prefix) + "js/app.js", "run()"));
        members.push_back(stored(std::string(prefix) + "js/", ""));
        // These three must be skipped without failing the install: a file of a BepInEx tree, a
        // path that climbs out and an absolute path.
        members.push_back(stored("BepInEx/config/x.cfg", "no"));
        members.push_back(stored("../escape.txt", "no"));
        members.push_back(stored("/abs.txt", "no"));
        add_zip("dps-meter.zip", members);
        auto entry = library::install_mod("dps-meter");
        ASSERT_TRUE(entry.ok()) << prefix << ": " << entry.error();
        EXPECT_TRUE(entry->installed);
        // Paths are relative to the plugins folder and sorted: js/app.js was added last but stands
        // in the middle. The folder entry "js/" leaves no record.
        EXPECT_EQ(entry->installedPaths,
                  (std::vector<std::string>{"dps-meter/index.html", "dps-meter/js/app.js", "dps-meter/manifest.json"}))
            << prefix;
        EXPECT_EQ(read_text_file(plugins() / "dps-meter" / "js" / "app.js"), "run()");
        EXPECT_FALSE(fs::exists(root() / "escape.txt"));
        EXPECT_FALSE(fs::exists(plugins() / "escape.txt"));
        EXPECT_FALSE(fs::exists(plugins() / "dps-meter" / "BepInEx"));
        auto registry = library::load_registry();
        ASSERT_TRUE(registry.ok());
        ASSERT_EQ(registry->size(), 1u);
        EXPECT_EQ((*registry)[0].installRoot, "plugins/dps-meter");
        EXPECT_EQ((*registry)[0].zipFile, "dps-meter.zip");
        // Without this the next round's install would be refused as already enabled.
        ASSERT_TRUE(library::uninstall_mod("dps-meter").ok());
    }
}

TEST_F(Install, RecordKeepsTheInstallTime) {
    // 1735787045042 ms after the Unix epoch is 2025-01-02 03:04:05.042 UTC. The clock is declared
    // before the scoped object that is given it, and so is destroyed after it.
    core::ManualClock clock(core::UtcTime(std::chrono::milliseconds(1'735'787'045'042)));
    core::ScopedClock scoped(clock);
    add_zip("hud.zip", plugin_members());
    auto entry = library::install_mod("hud");
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_EQ(entry->installedAt, "2025-01-02T03:04:05.042Z");
}

TEST_F(Install, RefusalsLeaveNothingBehind) {
    add_zip("hud.zip", {stored("readme.txt", "no plugin here")});
    EXPECT_EQ(library::install_mod("hud").error(),
              "Zip is not a web plugin pack (missing manifest.json). Expected overlay HUD packs.");
    EXPECT_FALSE(fs::exists(plugins() / "hud"));
    EXPECT_TRUE(library::load_registry()->empty());
    // The same zip name now holds a complete plugin, but in a folder that is neither "plugins" nor
    // named like the id, which gets a message of its own.
    add_zip("hud.zip", plugin_members("other-folder/"));
    EXPECT_TRUE(library::install_mod("hud").error().starts_with("Found manifest.json in the folder 'other-folder/'"));
    EXPECT_FALSE(fs::exists(plugins() / "hud"));
    EXPECT_TRUE(library::load_registry()->empty());

    EXPECT_EQ(library::install_mod("nope").error(), "Plugin 'nope' not found in library");

    add_zip("___.zip", plugin_members());
    // An empty id joined to the plugins path would name the plugins folder itself, so it must be
    // refused.
    EXPECT_FALSE(library::install_mod("").ok());
    // Both states pass: the folder is still a folder, or it was not created yet.
    EXPECT_TRUE(fs::is_directory(plugins()) || !fs::exists(plugins()));

    write_text_file(library() / "broken.zip", "not a zip");
    const auto broken = library::install_mod("broken");
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().starts_with("Invalid zip: ")) << broken.error();

    add_zip("good.zip", plugin_members());
    ASSERT_TRUE(library::install_mod("good").ok());
    EXPECT_EQ(library::install_mod("good").error(), "Plugin is already enabled. Disable it first to reinstall.");
}

TEST_F(Install, AZipWhoseFolderIsNotNamedLikeItSaysWhatToRename) {
    // A zip dropped into the library folder by hand, past the import's check.
    add_zip("mymeter-0.3.zip", plugin_members("mymeter/"));
    // The dot becomes a dash in the id, so mymeter-0.3.zip has the id mymeter-0-3. The advice
    // offers two ways out: the zip takes the folder's name, or the folder takes the id, not the
    // zip's stem.
    EXPECT_EQ(library::install_mod("mymeter-0-3").error(),
              "Found manifest.json in the folder 'mymeter/', but the zip 'mymeter-0.3.zip' expects its plugin files "
              "at its top or in a folder named 'mymeter-0-3/'. Rename the zip to 'mymeter.zip' or the folder to "
              "'mymeter-0-3'.");
    EXPECT_FALSE(fs::exists(plugins() / "mymeter-0-3"));
    add_zip("nested.zip", plugin_members("plugins/other/"));
    // The message shows the whole path "plugins/other/", but the suggested zip name comes from its
    // last part alone.
    EXPECT_EQ(library::install_mod("nested").error(),
              "Found manifest.json in the folder 'plugins/other/', but the zip 'nested.zip' expects its plugin files "
              "at its top or in a folder named 'nested/'. Rename the zip to 'other.zip' or the folder to 'nested'.");
}

TEST_F(Install, AFailedOpenIsRecordedUntilTheNextInstall) {
    add_zip("hud.zip", plugin_members());
    add_zip("other.zip", plugin_members());
    ASSERT_TRUE(library::install_mod("hud").ok());
    ASSERT_TRUE(library::install_mod("other").ok());
    EXPECT_EQ(read_text_file(root() / "registry.json").find("openError"), std::string::npos)
        << "a registry without failures keeps its six keys";

    // The text holds no character that JSON would escape, so the search in the registry file
    // further down can use it unchanged.
    const std::string failure = "Invalid manifest.json: expected value at line 1 column 1";
    ASSERT_TRUE(library::record_open_failure("hud", failure).ok());
    ASSERT_TRUE(library::record_open_failure("nope", failure).ok()) << "no record: nothing to note";
    auto mods = library::list_mods();
    ASSERT_TRUE(mods.ok());
    // Still two: the failure for the unknown id was accepted without creating a record.
    ASSERT_EQ(mods->size(), 2u);
    // A failed open is only noted; the plugin still counts as installed.
    EXPECT_TRUE((*mods)[0].installed);
    EXPECT_EQ((*mods)[0].openError, failure);
    EXPECT_EQ((*mods)[1].openError, std::nullopt);
    EXPECT_EQ(library::mod_entry_json((*mods)[0])["openError"], failure);
    // Here the key is present with a null value, unlike in the registry file, which omits it.
    EXPECT_TRUE(library::mod_entry_json((*mods)[1])["openError"].is_null());
    const std::string text = read_text_file(root() / "registry.json");
    // Line break and indentation are part of the search, so it fixes the file's layout and the
    // place of openError right after installRoot.
    EXPECT_NE(text.find("\"installRoot\": \"plugins/hud\",\n      \"openError\": \"" + failure + "\""),
              std::string::npos)
        << text;

    // Enabling it again installs it anew: the same files, one record, no failure.
    auto again = library::install_mod("hud");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->openError, std::nullopt);
    EXPECT_EQ(again->installedPaths, (std::vector<std::string>{"hud/index.html", "hud/manifest.json"}));
    EXPECT_TRUE(fs::is_regular_file(plugins() / "hud" / "index.html"));
    auto registry = library::load_registry();
    ASSERT_TRUE(registry.ok());
    // A count of 2 would mean that the reinstall appended a record instead of replacing the old
    // one.
    EXPECT_EQ(std::count_if(registry->begin(), registry->end(), [](const auto& r) { return r.id == "hud"; }), 1);
    // The reinstall cleared the failure, and with it the permission to install over an enabled
    // plugin.
    EXPECT_EQ(library::install_mod("hud").error(), "Plugin is already enabled. Disable it first to reinstall.");
}

TEST_F(Install, ReinstallClearsAStaleFolder) {
    add_zip("hud.zip", plugin_members());
    // The folder exists on disk but has no registry record, so the install is not refused as
    // already enabled and has to clear the leftovers itself.
    fs::create_directories(plugins() / "hud" / "old");
    write_text_file(plugins() / "hud" / "old" / "stale.js", "x");
    ASSERT_TRUE(library::install_mod("hud").ok());
    EXPECT_FALSE(fs::exists(plugins() / "hud" / "old"));
}

TEST_F(Install, UninstallRemovesTheFolderAndTheRecord) {
    add_zip("hud.zip", plugin_members());
    add_zip("keep.zip", plugin_members());
    ASSERT_TRUE(library::install_mod("hud").ok());
    ASSERT_TRUE(library::install_mod("keep").ok());
    // This file is in no record, so its removal shows that the whole folder goes and not just the
    // recorded paths.
    write_text_file(plugins() / "hud" / "unrecorded.txt", "x");
    auto entry = library::uninstall_mod("hud");
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_FALSE(entry->installed);
    EXPECT_FALSE(fs::exists(plugins() / "hud"));
    EXPECT_TRUE(fs::exists(plugins() / "keep" / "manifest.json"));
    // The zip stays in the library; uninstalling only undoes the install.
    EXPECT_TRUE(fs::exists(library() / "hud.zip"));
    ASSERT_EQ(library::load_registry()->size(), 1u);
    EXPECT_EQ(library::uninstall_mod("hud").error(), "Plugin 'hud' is not installed");
}

TEST_F(Install, UninstallOfAZipThatLeftTheLibrary) {
    add_zip("hud.zip", plugin_members());
    ASSERT_TRUE(library::install_mod("hud").ok());
    fs::remove(library() / "hud.zip");
    // The hidden flag of the returned entry comes from this callback, so it has to be in place
    // before the uninstall. With the zip gone, the id and zip name still come back, while the path
    // is empty and the size 0.
    library::set_hud_hidden_lookup([](const std::string& id) { return id == "hud"; });
    auto entry = library::uninstall_mod("hud");
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_EQ(entry->id, "hud");
    EXPECT_EQ(entry->zipFile, "hud.zip");
    EXPECT_EQ(entry->zipPath, "");
    EXPECT_EQ(entry->sizeBytes, 0u);
    EXPECT_FALSE(entry->installed);
    EXPECT_TRUE(entry->hudHidden);
}

TEST_F(Install, UninstallLeavesTheFoldersOfOthersAndNeverThePluginsFolder) {
    // A record whose folder is gone but whose paths reach into a shared
    // nested folder: emptied folders go, up to but not including plugins.
    fs::create_directories(plugins() / "shared" / "deep" / "er");
    write_text_file(plugins() / "shared" / "deep" / "er" / "a.txt", "a");
    write_text_file(plugins() / "shared" / "b.txt", "b");
    // The fields are id, name, zip file, install time, installed paths and install root. The
    // second path climbs out of the plugins folder, so uninstalling must not delete what it points
    // to.
    ASSERT_TRUE(library::save_registry({{"gone",
                                         "Gone",
                                         "gone.zip",
                                         "2025-01-02T03:04:05Z",
                                         {"shared/deep/er/a.txt", "../outside.txt"},
                                         "plugins/gone"}})
                    .ok());
    write_text_file(root() / "outside.txt", "keep");
    ASSERT_TRUE(library::uninstall_mod("gone").ok());
    // Removing a.txt empties "er" and then "deep", so both go. "shared" still holds b.txt, which
    // ends the climb there.
    EXPECT_FALSE(fs::exists(plugins() / "shared" / "deep"));
    EXPECT_TRUE(fs::exists(plugins() / "shared" / "b.txt"));
    EXPECT_TRUE(fs::exists(root() / "outside.txt"));
    EXPECT_TRUE(fs::is_directory(plugins()));
}

TEST_F(Install, UninstallNeverFollowsALinkOutOfThePluginsFolder) {
    // Someone else's folder, reached through links that an installed
    // plugin's record or folder could hold.
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere / "sub");
    for (const char* name : {"index.html", "manifest.json", "sub/x.js", "linked.txt"})
        write_text_file(elsewhere / name, "theirs");
    fs::create_directories(plugins() / "other");
    fs::create_symlink(elsewhere / "linked.txt", plugins() / "other" / "link.txt");

    // The plugin folder "hud" is a link in all three rounds; only the recorded paths differ. Each
    // of them leads to a file in "elsewhere" through a link at a different place in the path.
    const struct {
        const char* what;
        std::vector<std::string> recorded;
    } cases[] = {
        {"the plugin folder is a link", {"hud/index.html", "hud/manifest.json", "hud/sub/x.js"}},
        {"a recorded file is a link", {"other/link.txt"}},
        {"a recorded folder is a link", {"shortcut/sub/x.js"}},
    };
    // This link is made once and serves the third case, where "shortcut/sub/x.js" is really a file
    // in "elsewhere".
    fs::create_symlink(elsewhere, plugins() / "shortcut");
    for (const auto& c : cases) {
        // On a link this removes the link and not its target. A missing path is no error, so the
        // first round gets through as well.
        fs::remove(plugins() / "hud");
        fs::create_directory_symlink(elsewhere, plugins() / "hud");
        ASSERT_TRUE(
            library::save_registry({{"hud", "Hud", "hud.zip", "2025-01-02T03:04:05Z", c.recorded, "plugins/hud"}})
                .ok());
        ASSERT_TRUE(library::uninstall_mod("hud").ok()) << c.what;
        // All four files are read back in each round, so damage through a link that the round does
        // not record would show too.
        for (const char* name : {"index.html", "manifest.json", "sub/x.js", "linked.txt"})
            EXPECT_EQ(read_text_file(elsewhere / name), "theirs") << c.what << ": " << name;
        // symlink_status looks at the link itself, whereas exists on the bare path would follow it
        // and report on "elsewhere".
        EXPECT_FALSE(fs::exists(fs::symlink_status(plugins() / "hud"))) << c.what << ": the link itself goes";
    }
    // The second case recorded this link, yet the uninstall leaves it in place.
    EXPECT_TRUE(fs::is_symlink(plugins() / "other" / "link.txt"));
}

TEST_F(Install, ZipsThatClaimTooMuchAreRefusedNamingTheLimit) {
    // 8 MiB of zeros in about 8 KiB: far beyond what a plugin file expands.
    auto members = plugin_members();
    // The other members form a complete plugin, so this entry alone causes the refusal.
    ZipMember bomb;
    bomb.name = "bomb.bin";
    bomb.data = std::string(8u << 20, '\0');
    // Method 8 is deflate in the ZIP format, which holds the raw stream without a zlib header.
    bomb.method = 8;
    bomb.compressed = raw_deflate(bomb.data);
    members.push_back(bomb);
    add_zip("hud.zip", members);
    const auto refused = library::install_mod("hud");
    ASSERT_FALSE(refused.ok());
    // 8,388,608 bytes out of about 8 KiB is a ratio near 1000, far above the limit of 200. The
    // exact figures depend on the compressor, so only the fixed parts of the message are compared.
    EXPECT_TRUE(refused.error().starts_with("Invalid zip: entry 'bomb.bin' expands ")) << refused.error();
    EXPECT_NE(refused.error().find("more than the limit of 200 times its compressed size"), std::string::npos)
        << refused.error();
    EXPECT_FALSE(fs::exists(plugins() / "hud" / "bomb.bin"));
    EXPECT_TRUE(library::load_registry()->empty());
}
