#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "library/library_ops.hpp"
#include "library_fixture.hpp"

namespace fs = std::filesystem;
using namespace lrpm;
using namespace lrpm::testing;

using LibraryOps = LibraryTest;

TEST_F(LibraryOps, ImportCopiesAZipAndRefusesEverythingElse) {
    const fs::path picked = root() / "picked";
    fs::create_directories(picked);
    write_zip(picked / "Cool.ZIP", plugin_members());
    auto entry = library::import_mod(picked / "Cool.ZIP");
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_EQ(entry->zipFile, "Cool.ZIP");
    EXPECT_EQ(entry->id, "cool");
    EXPECT_TRUE(fs::exists(picked / "Cool.ZIP")) << "the source stays";
    EXPECT_EQ(library::import_mod(picked / "Cool.ZIP").error(), "A mod named 'Cool.ZIP' is already in the library");

    write_text_file(picked / "readme", "x");
    write_text_file(picked / "notes.txt", "x");
    fs::remove_all(library());
    EXPECT_EQ(library::import_mod(picked / "readme").error(), "Only .zip mod archives are supported");
    EXPECT_EQ(library::import_mod(picked / "notes.txt").error(), "Only .zip mod archives are supported");
    EXPECT_FALSE(fs::exists(library())) << "refused before the library is touched";
    EXPECT_EQ(library::import_mod(picked).error(), "Selected path is not a file");
    EXPECT_EQ(library::import_mod(picked / "missing.zip").error(), "Selected path is not a file");
}

TEST_F(LibraryOps, ImportRefusesWhatCanNeverBeInstalledAndSaysWhy) {
    const fs::path picked = root() / "picked";
    fs::create_directories(picked);
    write_text_file(picked / "notes.zip", "just some text");
    write_zip(picked / "empty.zip", {stored("readme.txt", "no plugin here")});
    write_zip(picked / "mymeter-0.3.zip", plugin_members("mymeter/"));
    write_zip(picked / "Meter Pack.zip", plugin_members("My Meter/"));
    write_zip(picked / "deep.zip", plugin_members("dist/build/"));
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
        EXPECT_FALSE(fs::exists(library())) << file << ": refused before the library is touched";
    }

    // A zip named as its folder goes in; so does one with its files at the top.
    fs::rename(picked / "mymeter-0.3.zip", picked / "mymeter.zip");
    auto renamed = library::import_mod(picked / "mymeter.zip");
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    EXPECT_EQ(renamed->id, "mymeter");
    ASSERT_TRUE(library::install_mod("mymeter").ok());
    EXPECT_TRUE(fs::is_regular_file(plugins() / "mymeter" / "manifest.json"));
}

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
    EXPECT_EQ(library::remove_mod("idle").error(), "Mod 'idle' not found");
}

TEST_F(LibraryOps, ReplaceReinstallsAnInstalledEntry) {
    add_zip("hud.zip", plugin_members());
    ASSERT_TRUE(library::install_mod("hud").ok());
    auto members = plugin_members();
    members.push_back(stored("new.js", "v2"));
    const fs::path download = root() / "download.zip";
    write_zip(download, members);
    auto entry = library::replace_library_zip("hud", download);
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_TRUE(entry->installed);
    EXPECT_EQ(read_text_file(plugins() / "hud" / "new.js"), "v2");
    EXPECT_TRUE(fs::exists(download));

    add_zip("idle.zip", plugin_members());
    auto idle = library::replace_library_zip("idle", download);
    ASSERT_TRUE(idle.ok()) << idle.error();
    EXPECT_FALSE(idle->installed);
    EXPECT_EQ(fs::file_size(library() / "idle.zip"), fs::file_size(download));
    EXPECT_EQ(library::replace_library_zip("nope", download).error(), "Mod 'nope' not found in library");
}

TEST_F(LibraryOps, MovingTheLibrary) {
    add_zip("a.zip", plugin_members());
    add_zip("b.zip", plugin_members());
    add_zip("c.zip", plugin_members());
    const fs::path identical = add_zip("d.zip", {stored("manifest.json", "{}")});
    write_text_file(library() / "notes.txt", "stay");
    const fs::path moved = root() / "elsewhere";
    fs::create_directories(moved);
    write_text_file(moved / "b.zip", "already here");
    fs::create_directories(moved / "c.zip");  // a folder of that name
    fs::copy_file(identical, moved / "d.zip");     // the very same bytes

    auto stored_settings = library::set_library_path("  " + moved.string() + " ", true);
    EXPECT_EQ(stored_settings.error(),
              "The library folder was changed, but 2 zip(s) stayed in " + library().string() +
                  " because the new folder already holds a different file of the same name: b.zip, c.zip");
    EXPECT_EQ(core::load_settings()->libraryPath, moved.string()) << "the move itself is stored";
    EXPECT_TRUE(fs::exists(moved / "a.zip"));
    EXPECT_EQ(read_text_file(moved / "b.zip"), "already here") << "an existing name is not copied over";
    EXPECT_FALSE(fs::exists(library() / "a.zip"));
    EXPECT_TRUE(fs::exists(library() / "b.zip")) << "a zip whose bytes are not in the new folder stays";
    EXPECT_TRUE(fs::exists(library() / "c.zip"));
    EXPECT_FALSE(fs::exists(library() / "d.zip")) << "its bytes are already there";
    EXPECT_TRUE(fs::exists(library() / "notes.txt"));
    EXPECT_EQ(*library::library_dir(), moved);

    EXPECT_EQ(library::set_library_path((moved / "sub").string(), false).error(),
              "The new library folder cannot be inside the current one, or the other way around.");
    EXPECT_TRUE(fs::is_directory(moved / "sub")) << "created before the test";
    EXPECT_EQ(library::set_library_path(root().string(), false).error(),
              "The new library folder cannot be inside the current one, or the other way around.");

    // The same folder under another text moves nothing and stores the text.
    const std::string other_text = (moved / "sub" / "..").string();
    auto same = library::set_library_path(other_text, true);
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_EQ(same->libraryPath, other_text);
    EXPECT_TRUE(fs::exists(moved / "a.zip"));

    // Blank and the default folder's full path both store the empty text.
    auto back = library::set_library_path("   ", false);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->libraryPath, "");
    ASSERT_TRUE(library::set_library_path(moved.string(), false).ok());
    auto full = library::set_library_path(library().string(), false);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->libraryPath, "");
    EXPECT_TRUE(fs::exists(moved / "a.zip")) << "without the move flag nothing moves";
}

TEST_F(LibraryOps, AMoveNeverDeletesAZipThroughALinkToItself) {
    add_zip("a.zip", plugin_members());
    const fs::path moved = root() / "elsewhere";
    fs::create_directories(moved);
    fs::create_symlink(library() / "a.zip", moved / "a.zip");  // the same bytes, by a link
    EXPECT_NE(library::set_library_path(moved.string(), true).error().find("stayed"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(library() / "a.zip"));
}

TEST_F(LibraryOps, AMoveThatFailsMidwayLosesNothing) {
    add_zip("big.zip", {stored("manifest.json", "{}"), stored("data.bin", incompressible_bytes(256 * 1024))});
    const fs::path original = root() / "original.zip";
    fs::copy_file(library() / "big.zip", original);
    const fs::path moved = root() / "elsewhere";
    fs::create_directories(moved);
    {
        ScopedFileSizeLimit disk_full(64 * 1024);
        auto failed = library::set_library_path(moved.string(), true);
        ASSERT_FALSE(failed.ok());
        EXPECT_TRUE(failed.error().starts_with("Failed to copy " + (library() / "big.zip").string() + ": File too large"))
            << failed.error();
    }
    EXPECT_TRUE(folder_names(moved).empty()) << "no truncated copy and no temporary file";
    EXPECT_TRUE(core::same_file_contents(library() / "big.zip", original));
    EXPECT_EQ(core::load_settings()->libraryPath, "");

    // Retried with room on the disk, the zip arrives whole and only then goes.
    ASSERT_TRUE(library::set_library_path(moved.string(), true).ok());
    EXPECT_TRUE(core::same_file_contents(moved / "big.zip", original));
    EXPECT_FALSE(fs::exists(library() / "big.zip"));
}

TEST_F(LibraryOps, AReplaceThatFailsKeepsTheOldZipAndItsInstall) {
    add_zip("hud.zip", plugin_members());
    ASSERT_TRUE(library::install_mod("hud").ok());
    const fs::path before = root() / "before.zip";
    fs::copy_file(library() / "hud.zip", before);
    const fs::path download = root() / "download.zip";
    write_zip(download, {stored("manifest.json", "{}"), stored("data.bin", incompressible_bytes(256 * 1024))});
    std::vector<std::string> closed;
    {
        ScopedFileSizeLimit disk_full(64 * 1024);
        auto failed = library::replace_library_zip("hud", download, [&](const std::string& id) { closed.push_back(id); });
        ASSERT_FALSE(failed.ok());
        EXPECT_TRUE(failed.error().starts_with("Failed to replace library zip: File too large")) << failed.error();
    }
    EXPECT_EQ(folder_names(library()), std::vector<std::string>{"hud.zip"}) << "no temporary file";
    EXPECT_TRUE(core::same_file_contents(library() / "hud.zip", before));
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
    const library::PluginCloser closer = [&](const std::string& id) {
        closed.emplace_back(id, fs::exists(plugins() / id / "index.html"));
    };

    const fs::path download = root() / "download.zip";
    write_zip(download, plugin_members());
    ASSERT_TRUE(library::replace_library_zip("hud", download, closer).ok());
    ASSERT_TRUE(library::replace_library_zip("idle", download, closer).ok());
    EXPECT_EQ(closed, (std::vector<std::pair<std::string, bool>>{{"hud", true}})) << "only the installed one";

    closed.clear();
    ASSERT_TRUE(library::remove_mod("hud", closer).ok());
    ASSERT_TRUE(library::remove_mod("idle", closer).ok());
    EXPECT_EQ(closed, (std::vector<std::pair<std::string, bool>>{{"hud", true}}));
}

TEST(SamePath, CanonicalWhenPossible) {
    TempDir dir;
    fs::create_directories(dir.path() / "x");
    EXPECT_TRUE(library::same_path(dir.path() / "x", dir.path() / "x" / ".." / "x"));
    EXPECT_FALSE(library::same_path(dir.path() / "x", dir.path()));
    EXPECT_TRUE(library::same_path("/no/such/a", "/no/such/a"));
    EXPECT_FALSE(library::same_path("/no/such/a", "/no/such/A"));
}
