/*
 * Exercises importing, removing, replacing and moving library zips on real folders, then compares
 * the result or the exact error text with what is left in the library, the plugin folder, the
 * registry and the settings. State carries on from one call to the next within a test, so the
 * order of the steps matters. The tests of a full disk keep copies of the zips first, make the
 * operation fail through a file-size limit or a small mounted disk, and check that nothing was
 * lost. Callbacks handed to replace and remove record when a plugin is closed or forgotten.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/fs.hpp"
#include "library/library_ops.hpp"
#include "library_fixture.hpp"
#include "small_disk.hpp"

namespace fs = std::filesystem;
using namespace lrpm;
using namespace lrpm::testing;

using LibraryOps = LibraryTest;

TEST_F(LibraryOps, ImportCopiesAZipAndRefusesEverythingElse) {
    const fs::path picked = root() / "picked";
    fs::create_directories(picked);
    // The capital extension shows that ".zip" is matched without regard to case. The file keeps
    // its name, while the id is lower-cased to "cool".
    write_zip(picked / "Cool.ZIP", plugin_members());
    auto entry = library::import_mod(picked / "Cool.ZIP");
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_EQ(entry->zipFile, "Cool.ZIP");
    EXPECT_EQ(entry->id, "cool");
    EXPECT_TRUE(fs::exists(picked / "Cool.ZIP")) << "the source stays";
    // A name already taken is refused rather than overwritten.
    EXPECT_EQ(library::import_mod(picked / "Cool.ZIP").error(), "A mod named 'Cool.ZIP' is already in the library");

    write_text_file(picked / "readme", "x");
    write_text_file(picked / "notes.txt", "x");
    // With the folder gone, its absence afterwards shows that a refused import did not even create
    // it.
    fs::remove_all(library());
    EXPECT_EQ(library::import_mod(picked / "readme").error(), "Only .zip mod archives are supported");
    EXPECT_EQ(library::import_mod(picked / "notes.txt").error(), "Only .zip mod archives are supported");
    EXPECT_FALSE(fs::exists(library())) << "refused before the library is touched";
    // The folder has no .zip extension either, yet the message is about not being a file, so that
    // check comes before the one on the extension.
    EXPECT_EQ(library::import_mod(picked).error(), "Selected path is not a file");
    EXPECT_EQ(library::import_mod(picked / "missing.zip").error(), "Selected path is not a file");
}

// Each archive fails for a different reason, and the message has to tell the user which rename or
// move would help.
TEST_F(LibraryOps, ImportRefusesWhatCanNeverBeInstalledAndSaysWhy) {
    const fs::path picked = root() / "picked";
    fs::create_directories(picked);
    write_text_file(picked / "notes.zip", "just some text");
    write_zip(picked / "empty.zip", {stored("readme.txt", "no plugin here")});
    // The id comes from the zip's name with the dot turned into a dash, "mymeter-0-3", which does
    // not match the folder "mymeter/".
    write_zip(picked / "mymeter-0.3.zip", plugin_members("mymeter/"));
    // Only renaming the folder is suggested here: a zip called "My Meter.zip" would give the id
    // "my-meter", which still differs from the folder "My Meter/".
    write_zip(picked / "Meter Pack.zip", plugin_members("My Meter/"));
    write_zip(picked / "deep.zip", plugin_members("dist/build/"));
    // Without a letter or digit there is nothing to form an id from, so even files at the top of
    // the zip do not help.
    write_zip(picked / "___.zip", plugin_members());
    const std::pair<const char*, std::string> cases[] = {
        {"notes.zip", "Invalid zip: Not a zip archive"},
        {"empty.zip", "Zip is not a web plugin pack (missing manifest.json). Expected overlay HUD packs."},
        {"mymeter-0.3.zip",
         "Found manifest.json in the folder 'mymeter/', but the zip 'mymeter-0.3.zip' expects its plugin files at "
         "its top or in a folder named 'mymeter-0-3/'. Rename the zip to 'mymeter.zip' or the folder to "
         "'mymeter-0-3'."},
        {"Meter Pack.zip",
         "Found manifest.json in the folder 'My Meter/', but the zip 'Meter Pack.zip' expects its plugin files at "
         "its top or in a folder named 'meter-pack/'. Rename the folder to 'meter-pack'."},
        {"deep.zip",
         "Found manifest.json at 'dist/build/manifest.json', but the zip 'deep.zip' expects its plugin files at "
         "its top or in a folder named 'deep/'. Move them there."},
        {"___.zip", "This zip's file name has no letters or digits to name its plugin folder; rename it first."},
    };
    for (const auto& [file, error] : cases) {
        EXPECT_EQ(library::import_mod(picked / file).error(), error) << file;
        // No import has succeeded yet at this point, so the library folder can exist only if a
        // refused one created it.
        EXPECT_FALSE(fs::exists(library())) << file << ": refused before the library is touched";
    }

    // A zip named as its folder goes in; so does one with its files at the top.
    fs::rename(picked / "mymeter-0.3.zip", picked / "mymeter.zip");
    // The contents are unchanged; the new file name alone turns the expected folder from
    // "mymeter-0-3" into "mymeter".
    auto renamed = library::import_mod(picked / "mymeter.zip");
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    EXPECT_EQ(renamed->id, "mymeter");
    ASSERT_TRUE(library::install_mod("mymeter").ok());
    // The folder inside the zip is stripped on install: the manifest lands directly in
    // plugins/mymeter, not in plugins/mymeter/mymeter.
    EXPECT_TRUE(fs::is_regular_file(plugins() / "mymeter" / "manifest.json"));
}

// Covers both an installed plugin, where files and record must go along with the zip, and one that
// was only in the library.
TEST_F(LibraryOps, RemoveUninstallsFirstAndDeletesTheZip) {
    add_zip("hud.zip", plugin_members());
    add_zip("idle.zip", plugin_members());
    ASSERT_TRUE(library::install_mod("hud").ok());
    ASSERT_TRUE(library::remove_mod("hud").ok());
    EXPECT_FALSE(fs::exists(library() / "hud.zip"));
    EXPECT_FALSE(fs::exists(plugins() / "hud"));
    EXPECT_TRUE(library::load_registry()->empty());
    ASSERT_TRUE(library::remove_mod("idle").ok());
    EXPECT_FALSE(fs::exists(library() / "idle.zip"));
    // The zip was the entry, so once it is deleted a second removal no longer finds the id.
    EXPECT_EQ(library::remove_mod("idle").error(), "Mod 'idle' not found");
}

TEST_F(LibraryOps, ReplaceReinstallsAnInstalledEntry) {
    add_zip("hud.zip", plugin_members());
    ASSERT_TRUE(library::install_mod("hud").ok());
    auto members = plugin_members();
    // The first zip has no new.js, so finding it in the plugin folder proves that the new zip was
    // installed and not just copied into the library.
    members.push_back(stored("new.js", "v2"));
    const fs::path download = root() / "download.zip";
    write_zip(download, members);
    auto entry = library::replace_library_zip("hud", download);
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_TRUE(entry->installed);
    EXPECT_EQ(read_text_file(plugins() / "hud" / "new.js"), "v2");
    // The download is copied, not moved, which lets the same file be used again for idle below.
    EXPECT_TRUE(fs::exists(download));

    add_zip("idle.zip", plugin_members());
    auto idle = library::replace_library_zip("idle", download);
    ASSERT_TRUE(idle.ok()) << idle.error();
    // Replacing the zip of a plugin that is not installed must not install it.
    EXPECT_FALSE(idle->installed);
    // The extra new.js makes the download larger than the old idle.zip, so equal sizes show that
    // the file was replaced.
    EXPECT_EQ(fs::file_size(library() / "idle.zip"), fs::file_size(download));
    EXPECT_EQ(library::replace_library_zip("nope", download).error(), "Mod 'nope' not found in library");
}

// The README's way to update a plugin by hand: a new zip copied over the
// library's file reaches the plugin once it is switched off and on again.
TEST_F(LibraryOps, AZipCopiedOverTheLibrarysFileIsInstalledWhenThePluginIsSwitchedOffAndOn) {
    add_zip("hud.zip", plugin_members());
    ASSERT_TRUE(library::install_mod("hud").ok());
    auto members = plugin_members();
    members.push_back(stored("new.js", "v2"));
    // This writes straight over the file and bypasses replace_library_zip, so nothing reinstalls
    // the plugin by itself.
    write_zip(library() / "hud.zip", members);
    EXPECT_FALSE(fs::exists(plugins() / "hud" / "new.js")) << "the installed files change only at the next install";
    ASSERT_TRUE(library::uninstall_mod("hud").ok());
    auto enabled = library::install_mod("hud");
    ASSERT_TRUE(enabled.ok()) << enabled.error();
    EXPECT_EQ(read_text_file(plugins() / "hud" / "new.js"), "v2");
}

// The four zips meet four situations in the new folder: a.zip finds its name free, b.zip a
// different file, c.zip a folder, and d.zip a file with the same bytes.
TEST_F(LibraryOps, MovingTheLibrary) {
    add_zip("a.zip", plugin_members());
    const fs::path b = add_zip("b.zip", plugin_members("b/"));
    const fs::path c = add_zip("c.zip", plugin_members("c/"));
    const fs::path identical = add_zip("d.zip", {stored("manifest.json", "{}")});
    write_text_file(library() / "notes.txt", "stay");
    const fs::path moved = root() / "elsewhere";
    fs::create_directories(moved);
    write_text_file(moved / "b.zip", "already here");
    fs::create_directories(moved / "c.zip");    // a folder of that name
    fs::copy_file(identical, moved / "d.zip");  // the very same bytes
    // Sorted, because the order of list_mods() is not what is tested here.
    const auto listed = [] {
        std::vector<std::string> names;
        const auto mods = library::list_mods();
        for (const library::ModEntry& entry : mods.value()) names.push_back(entry.zipFile);
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> all = {"a.zip", "b.zip", "c.zip", "d.zip"};

    // Names taken in the new folder refuse the whole move: nothing moves,
    // nothing is stored, the library lists what it listed.
    auto refused = library::set_library_path("  " + moved.string() + " ", true);
    // d.zip is missing from the list because identical bytes are no conflict, while a folder named
    // c.zip is one. All the names taken are reported together, not just the first.
    EXPECT_EQ(refused.error(),
              "The library folder was not changed because the new folder already holds a different file of the "
              "same name: b.zip, c.zip");
    EXPECT_EQ(core::load_settings()->libraryPath, "");
    EXPECT_EQ(*library::library_dir(), library());
    EXPECT_EQ(listed(), all);
    EXPECT_EQ(folder_names(moved), (std::vector<std::string>{"b.zip", "c.zip", "d.zip"})) << "no copy of a.zip stays";
    EXPECT_EQ(read_text_file(moved / "b.zip"), "already here");
    EXPECT_EQ(folder_names(library()), (std::vector<std::string>{"a.zip", "b.zip", "c.zip", "d.zip", "notes.txt"}));

    // With the names free, every zip arrives and only then leaves.
    fs::remove(moved / "b.zip");
    // d.zip stays in the new folder, so the move now also has to accept a zip that is already
    // there.
    fs::remove(moved / "c.zip");
    auto stored_settings = library::set_library_path("  " + moved.string() + " ", true);
    ASSERT_TRUE(stored_settings.ok()) << stored_settings.error();
    EXPECT_EQ(stored_settings->libraryPath, moved.string());
    EXPECT_EQ(core::load_settings()->libraryPath, moved.string());
    EXPECT_EQ(*library::library_dir(), moved);
    EXPECT_EQ(listed(), all);
    // The comparison relies on build_zip giving the same bytes for the same members each time.
    EXPECT_EQ(read_text_file(moved / "b.zip"), build_zip(plugin_members("b/")));
    EXPECT_EQ(read_text_file(moved / "c.zip"), build_zip(plugin_members("c/")));
    EXPECT_EQ(folder_names(library()), std::vector<std::string>{"notes.txt"}) << "other files stay";
    EXPECT_FALSE(fs::exists(b));
    EXPECT_FALSE(fs::exists(c));

    // Nesting is refused in both directions, and also without the move flag: first a folder inside
    // the current library, then the root that contains it.
    EXPECT_EQ(library::set_library_path((moved / "sub").string(), false).error(),
              "The new library folder cannot be inside the current one, or the other way around.");
    EXPECT_TRUE(fs::is_directory(moved / "sub")) << "created before the test";
    EXPECT_EQ(library::set_library_path(root().string(), false).error(),
              "The new library folder cannot be inside the current one, or the other way around.");

    // The same folder under another text moves nothing and stores the text.
    const std::string other_text = (moved / "sub" / "..").string();
    auto same = library::set_library_path(other_text, true);
    ASSERT_TRUE(same.ok()) << same.error();
    // The text is stored as it was given, not in its resolved form.
    EXPECT_EQ(same->libraryPath, other_text);
    EXPECT_TRUE(fs::exists(moved / "a.zip"));

    // Blank and the default folder's full path both store the empty text.
    auto back = library::set_library_path("   ", false);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->libraryPath, "");
    // Goes back to the other folder first, so that naming the default folder by its full path is a
    // real change and not a repeat of the blank one.
    ASSERT_TRUE(library::set_library_path(moved.string(), false).ok());
    auto full = library::set_library_path(library().string(), false);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->libraryPath, "");
    EXPECT_TRUE(fs::exists(moved / "a.zip")) << "without the move flag nothing moves";
}

// Read through the link, both names show the same bytes. If that counted as "already arrived",
// deleting the library's a.zip would destroy the only real file and leave a dangling link, so a
// link counts as a conflict.
TEST_F(LibraryOps, AMoveNeverDeletesAZipThroughALinkToItself) {
    add_zip("a.zip", plugin_members());
    const fs::path moved = root() / "elsewhere";
    fs::create_directories(moved);
    fs::create_symlink(library() / "a.zip", moved / "a.zip");  // the same bytes, by a link
    EXPECT_EQ(library::set_library_path(moved.string(), true).error(),
              "The library folder was not changed because the new folder already holds a different file of the "
              "same name: a.zip");
    // symlink_status does not follow links, so this proves that the original file itself is still
    // there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(library() / "a.zip")));
    EXPECT_EQ(core::load_settings()->libraryPath, "");
}

TEST_F(LibraryOps, AMoveThatFailsMidwayLosesNothing) {
    // Two small zips fit under the limit, the big one does not: whatever
    // the listing order, the move stops with some zips copied.
    add_zip("a.zip", plugin_members("a/"));
    // Data that does not compress keeps the zip well over the 64 KiB limit; the other two stay far
    // below it.
    add_zip("big.zip", {stored("manifest.json", "{}"), stored("data.bin", incompressible_bytes(256 * 1024))});
    add_zip("c.zip", plugin_members("c/"));
    const fs::path saved = root() / "saved";
    // Without the recursive option, copying a folder takes just the files directly in it, which is
    // all the library holds. These copies are the reference for every later comparison.
    fs::copy(library(), saved);
    const fs::path moved = root() / "elsewhere";
    fs::create_directories(moved);
    // The second attempt shows that the first left nothing behind that changes the outcome, such
    // as a copy that now counts as a conflict. The limit is set up inside the loop, so it is
    // lifted before the checks that follow.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ScopedFileSizeLimit disk_full(64 * 1024);
        auto failed = library::set_library_path(moved.string(), true);
        ASSERT_FALSE(failed.ok());
        // The error names the zip that failed, which is big.zip whatever the listing order. Only
        // the start is compared, so the system's error number may follow.
        EXPECT_TRUE(
            failed.error().starts_with("Failed to copy " + (library() / "big.zip").string() + ": File too large"))
            << failed.error();
    }
    EXPECT_TRUE(folder_names(moved).empty()) << "the copies made are taken back, no temporary file";
    for (const char* name : {"a.zip", "big.zip", "c.zip"})
        EXPECT_TRUE(core::same_file_contents(library() / name, saved / name)) << name;
    EXPECT_EQ(core::load_settings()->libraryPath, "");
    EXPECT_EQ(library::list_mods()->size(), 3u) << "the library still lists every zip";

    // Retried with room on the disk, the zips arrive whole and only then go.
    ASSERT_TRUE(library::set_library_path(moved.string(), true).ok());
    for (const char* name : {"a.zip", "big.zip", "c.zip"})
        EXPECT_TRUE(core::same_file_contents(moved / name, saved / name)) << name;
    EXPECT_TRUE(folder_names(library()).empty());
}

// The limit in the test before caps each single file; here the disk as a whole runs out. The
// target is also a file system of its own, where a rename from the library cannot work and the
// bytes have to be copied.
TEST_F(LibraryOps, AMoveOntoADiskThatFillsHidesNothing) {
    const fs::path moved = root() / "small disk";
    // Room for two of the three zips: the third fails whatever the order.
    ScopedSmallDisk disk(moved, 1024 * 1024);
    // Mounting may not be permitted where the tests run, so the test is skipped there instead of
    // failing.
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk here: " << disk.refusal();
    const fs::path saved = root() / "saved";
    fs::create_directories(saved);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        // Seeds 1, 2 and 3 give a.zip, b.zip and c.zip. The seed also varies the data, so one zip
        // mistaken for another would show in the comparison.
        const std::string name = std::string(1, static_cast<char>('a' + seed - 1)) + ".zip";
        add_zip(name, {stored("manifest.json", "{}"), stored("data.bin", incompressible_bytes(400 * 1024, seed))});
        fs::copy_file(library() / name, saved / name);
    }
    // One plugin is enabled beforehand, so the last check can show that a failed move keeps it
    // installed.
    ASSERT_TRUE(library::install_mod("c").ok());

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto failed = library::set_library_path(moved.string(), true);
        ASSERT_FALSE(failed.ok());
        // Which zip no longer fits depends on the listing order, so the folder before the name and
        // the error after it are checked, but not the name.
        EXPECT_TRUE(failed.error().starts_with("Failed to copy " + library().string() + "/")) << failed.error();
        EXPECT_NE(failed.error().find(".zip: No space left on device"), std::string::npos) << failed.error();
    }
    EXPECT_TRUE(folder_names(moved).empty()) << "the copies made are taken back";
    for (const char* name : {"a.zip", "b.zip", "c.zip"})
        EXPECT_TRUE(core::same_file_contents(library() / name, saved / name)) << name;
    EXPECT_EQ(core::load_settings()->libraryPath, "");
    auto mods = library::list_mods();
    ASSERT_TRUE(mods.ok()) << mods.error();
    ASSERT_EQ(mods->size(), 3u) << "every zip is still listed, the enabled one among them";
    EXPECT_TRUE(library::find_mod(*mods, "c")->installed);
}

// The new zip has to be stored before the old install is touched; a download that does not fit
// must leave the zip, the record and the plugin files alone.
TEST_F(LibraryOps, AReplaceThatFailsKeepsTheOldZipAndItsInstall) {
    add_zip("hud.zip", plugin_members());
    ASSERT_TRUE(library::install_mod("hud").ok());
    const fs::path before = root() / "before.zip";
    fs::copy_file(library() / "hud.zip", before);
    const fs::path download = root() / "download.zip";
    // This zip is over the limit set below, while everything already in the library was written
    // without one.
    write_zip(download, {stored("manifest.json", "{}"), stored("data.bin", incompressible_bytes(256 * 1024))});
    std::vector<std::string> closed;
    {
        ScopedFileSizeLimit disk_full(64 * 1024);
        auto failed =
            library::replace_library_zip("hud", download, [&](const std::string& id) { closed.push_back(id); });
        ASSERT_FALSE(failed.ok());
        EXPECT_TRUE(failed.error().starts_with("Failed to replace library zip: File too large")) << failed.error();
    }
    EXPECT_EQ(folder_names(library()), std::vector<std::string>{"hud.zip"}) << "no temporary file";
    EXPECT_TRUE(core::same_file_contents(library() / "hud.zip", before));
    // Closing the plugin comes after the step that failed, so a failed update does not interrupt a
    // plugin in use.
    EXPECT_TRUE(closed.empty()) << "the running plugin was never touched";
    EXPECT_TRUE(library::list_mods()->front().installed);
    EXPECT_TRUE(fs::exists(plugins() / "hud" / "index.html"));
}

TEST_F(LibraryOps, AnEnabledPluginIsClosedBeforeItsFilesGo) {
    add_zip("hud.zip", plugin_members());
    add_zip("idle.zip", plugin_members());
    ASSERT_TRUE(library::install_mod("hud").ok());
    // What the plugin runtime sees when it is asked to close the plugin.
    std::vector<std::pair<std::string, bool>> closed;  // id, files still there
    // Whether index.html still exists is noted at the moment of the call. That is what proves the
    // order: a closer called after the files were deleted would record false.
    const library::PluginCloser closer = [&](const std::string& id) {
        closed.emplace_back(id, fs::exists(plugins() / id / "index.html"));
    };

    const fs::path download = root() / "download.zip";
    write_zip(download, plugin_members());
    ASSERT_TRUE(library::replace_library_zip("hud", download, closer).ok());
    // idle is not installed, so there is nothing to close and the closer must not be called.
    ASSERT_TRUE(library::replace_library_zip("idle", download, closer).ok());
    EXPECT_EQ(closed, (std::vector<std::pair<std::string, bool>>{{"hud", true}})) << "only the installed one";

    // The replacement above installed hud again, so removing it has to close it a second time. The
    // list is cleared to count only that call.
    closed.clear();
    ASSERT_TRUE(library::remove_mod("hud", closer).ok());
    ASSERT_TRUE(library::remove_mod("idle", closer).ok());
    EXPECT_EQ(closed, (std::vector<std::pair<std::string, bool>>{{"hud", true}}));
}

// Forgetting is tied to the id and not to the zip: it happens only when the last zip with that id
// has gone.
TEST_F(LibraryOps, ARemovedPluginIsForgottenOnceNoZipAndNoInstallHasItsId) {
    add_zip("hud.zip", plugin_members());
    // Both this name and "my-plugin.zip" give the id "my-plugin", so the library holds two zips
    // for one plugin.
    add_zip("My Plugin.zip", plugin_members());
    add_zip("my-plugin.zip", plugin_members());
    ASSERT_TRUE(library::install_mod("hud").ok());
    std::vector<std::string> forgotten;
    const library::PluginForgetter forget = [&](const std::string& id) {
        // Checked inside the callback, because after remove_mod returns it would be too late to
        // see which came first.
        EXPECT_FALSE(fs::exists(plugins() / id)) << "forgotten before its files went";
        forgotten.push_back(id);
    };

    const fs::path download = root() / "download.zip";
    write_zip(download, plugin_members());
    ASSERT_TRUE(library::replace_library_zip("hud", download).ok()) << "an update keeps everything";
    // The empty closer is passed to reach the third argument; removing an installed plugin has to
    // work without one.
    ASSERT_TRUE(library::remove_mod("hud", {}, forget).ok());
    EXPECT_EQ(forgotten, std::vector<std::string>{"hud"});

    // Two zips of one id: the first goes, the second is still that plugin.
    forgotten.clear();
    // The id matches both zips, but one call removes only one of them, and here that is "My
    // Plugin.zip".
    ASSERT_TRUE(library::remove_mod("my-plugin", {}, forget).ok());
    EXPECT_FALSE(fs::exists(library() / "My Plugin.zip"));
    EXPECT_TRUE(forgotten.empty());
    // Now the last zip of the id goes, and only this call reports it as forgotten.
    ASSERT_TRUE(library::remove_mod("my-plugin", {}, forget).ok());
    EXPECT_EQ(forgotten, std::vector<std::string>{"my-plugin"});

    forgotten.clear();
    // The third removal finds no zip and fails, and a failed removal must not make the caller drop
    // what it keeps for the id.
    EXPECT_FALSE(library::remove_mod("my-plugin", {}, forget).ok());
    EXPECT_TRUE(forgotten.empty()) << "nothing removed, nothing forgotten";
}

// Existing paths are compared after resolving, so x and x/../x are the same folder.
TEST(SamePath, CanonicalWhenPossible) {
    TempDir dir;
    fs::create_directories(dir.path() / "x");
    EXPECT_TRUE(library::same_path(dir.path() / "x", dir.path() / "x" / ".." / "x"));
    EXPECT_FALSE(library::same_path(dir.path() / "x", dir.path()));
    // Paths that do not exist cannot be resolved fully, but the comparison still gives an answer:
    // equal text is the same path, and a difference in case alone makes it another.
    EXPECT_TRUE(library::same_path("/no/such/a", "/no/such/a"));
    EXPECT_FALSE(library::same_path("/no/such/a", "/no/such/A"));
}
