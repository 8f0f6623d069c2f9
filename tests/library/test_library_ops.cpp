#include <gtest/gtest.h>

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
    write_text_file(library() / "notes.txt", "stay");
    const fs::path moved = root() / "elsewhere";
    fs::create_directories(moved);
    write_text_file(moved / "b.zip", "already here");

    auto stored_settings = library::set_library_path("  " + moved.string() + " ", true);
    ASSERT_TRUE(stored_settings.ok()) << stored_settings.error();
    EXPECT_EQ(stored_settings->libraryPath, moved.string());
    EXPECT_TRUE(fs::exists(moved / "a.zip"));
    EXPECT_EQ(read_text_file(moved / "b.zip"), "already here") << "an existing name is not copied over";
    EXPECT_FALSE(fs::exists(library() / "a.zip"));
    EXPECT_FALSE(fs::exists(library() / "b.zip")) << "the old copy goes all the same";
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

TEST(SamePath, CanonicalWhenPossible) {
    TempDir dir;
    fs::create_directories(dir.path() / "x");
    EXPECT_TRUE(library::same_path(dir.path() / "x", dir.path() / "x" / ".." / "x"));
    EXPECT_FALSE(library::same_path(dir.path() / "x", dir.path()));
    EXPECT_TRUE(library::same_path("/no/such/a", "/no/such/a"));
    EXPECT_FALSE(library::same_path("/no/such/a", "/no/such/A"));
}
