/*
 * Checks how the library treats the .cfg files of its config folder: which names it accepts, how
 * it reads, overwrites and lists them, and which of them it assigns to a mod. The ConfigFiles
 * tests work on real files in folders that the LibraryTest fixture provides, and compare refusals
 * by their message or its start. The ConfigMatching tests feed strings straight to the matching
 * helpers. The last test joins both halves, from a DLL inside a zip to the config files listed for
 * its mod.
 */
#include <gtest/gtest.h>

#include "library/config_files.hpp"
#include "library_fixture.hpp"

namespace fs = std::filesystem;
using namespace lrpm;
using namespace lrpm::testing;

using ConfigFiles = LibraryTest;

TEST_F(ConfigFiles, NamesAreCheckedBeforeAnyAccess) {
    // Both kinds of separator, a drive prefix, two dots in a row and a blank name make a name
    // invalid. A plain name with another ending gets a message of its own.
    const std::pair<const char*, const char*> refused[] = {
        {"../x.cfg", "Invalid config file name."}, {"a/b.cfg", "Invalid config file name."},
        {"a\\b.cfg", "Invalid config file name."}, {" ", "Invalid config file name."},
        {"C:x.cfg", "Invalid config file name."},  {"notes.txt", "Only .cfg files can be edited."},
        {"x..cfg", "Invalid config file name."},
    };
    for (const auto& [name, text] : refused) EXPECT_EQ(library::resolve_config_file(name).error(), text) << name;
    // Spaces around the name are dropped and the extension is compared without case, yet the path
    // keeps the caller's capitals. This test writes no such file, so resolving a name does not
    // require it to exist.
    auto accepted = library::resolve_config_file("  Mod.CFG ");
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    EXPECT_EQ(*accepted, root() / "config" / "Mod.CFG");
    EXPECT_TRUE(library::resolve_config_file(".cfg").ok());
}

TEST_F(ConfigFiles, ReadWriteAndListStayInsideTheFolder) {
    const fs::path config = *library::config_dir();
    write_text_file(config / "b.cfg", "[General]\nx = 1\n");
    write_text_file(config / "a.CFG", "A");
    write_text_file(config / "c.cfg.bak", "no");
    // A folder can carry a .cfg name too; the listing below must leave it out.
    fs::create_directories(config / "d.cfg");
    write_text_file(root() / "secret.cfg", "outside");
    fs::create_symlink(root() / "secret.cfg", config / "link.cfg");

    EXPECT_EQ(*library::read_config_file(" b.cfg "), "[General]\nx = 1\n");
    ASSERT_TRUE(library::write_config_file("b.cfg", "[General]\nx = 2\n").ok());
    EXPECT_EQ(read_text_file(config / "b.cfg"), "[General]\nx = 2\n");
    EXPECT_EQ(library::read_config_file("new.cfg").error(), "Config file 'new.cfg' was not found.");
    // The message quotes the name as the caller passed it, leading space included.
    EXPECT_EQ(library::write_config_file(" new.cfg", "x").error(), "Config file ' new.cfg' was not found.");
    EXPECT_FALSE(fs::exists(config / "new.cfg")) << "writing never creates a file";
    EXPECT_EQ(library::read_config_file("link.cfg").error(),
              "Config file must stay inside the Plugin Manager config folder.");
    // A NUL ends the name the system sees: neither another file nor the
    // folder itself is reached through a name that only looks like a .cfg.
    write_text_file(config / "notes.txt", "not a cfg");
    // The explicit lengths carry the NUL into the strings: 9 + 1 + 4 = 14 bytes and 1 + 4 = 5.
    // Without them the constructor would stop at the NUL, leaving "notes.txt" and an empty name.
    for (const std::string& name : {std::string("notes.txt\0.cfg", 14), std::string("\0.cfg", 5)}) {
        EXPECT_EQ(library::read_config_file(name).error(), "Invalid config file name.");
        EXPECT_EQ(library::write_config_file(name, "x").error(), "Invalid config file name.");
    }
    EXPECT_EQ(read_text_file(config / "notes.txt"), "not a cfg");
    EXPECT_EQ(library::write_config_file("link.cfg", "x").error(),
              "Config file must stay inside the Plugin Manager config folder.");
    // The error alone would not prove that the target was spared, so the file behind the link is
    // read back.
    EXPECT_EQ(read_text_file(root() / "secret.cfg"), "outside");
    // A dangling link is no file: not found, and writing does not create its target.
    fs::create_symlink(root() / "gone.cfg", config / "dangling.cfg");
    EXPECT_EQ(library::read_config_file("dangling.cfg").error(), "Config file 'dangling.cfg' was not found.");
    EXPECT_EQ(library::write_config_file("dangling.cfg", "x").error(), "Config file 'dangling.cfg' was not found.");
    EXPECT_FALSE(fs::exists(root() / "gone.cfg"));
    // These two bytes cannot occur in UTF-8 text.
    write_text_file(config / "bad.cfg", "\xff\xfe");
    EXPECT_TRUE(library::read_config_file("bad.cfg").error().starts_with("Failed to read 'bad.cfg': "));

    auto files = library::list_config_files();
    ASSERT_TRUE(files.ok()) << files.error();
    std::vector<std::string> names;
    for (const auto& f : *files) names.push_back(f.name);
    // The comparison covers the order as well. The folder, the .bak and .txt files and the
    // dangling link are left out, while link.cfg is listed although reading it is refused.
    EXPECT_EQ(names, (std::vector<std::string>{"a.CFG", "b.cfg", "bad.cfg", "link.cfg"}));
    EXPECT_EQ((*files)[0].sizeBytes, 1u);
    EXPECT_EQ(library::config_files_json(*files)[0].dump(), R"({"name":"a.CFG","sizeBytes":1})");
}

TEST(ConfigMatching, CandidatesAndMatches) {
    for (const char* yes : {"com.example.myplugin", "a.b.c", "My_Mod-1.x"})
        EXPECT_TRUE(library::plugin_id_candidate(yes)) << yes;
    // Refused in turn for: no dot (twice), a leading dot, a trailing dot, an empty part, a file
    // extension in either case (twice), and a space.
    for (const char* no : {"abcd", "nodots", ".a.bc", "abc.d.", "a..bcd", "plug.dll", "plug.CFG", "a b.cd"})
        EXPECT_FALSE(library::plugin_id_candidate(no)) << no;

    const std::vector<std::string> texts = {"com.example.myplugin"};
    EXPECT_TRUE(library::cfg_matches("com.example.myplugin.cfg", texts, {}));
    // No DLL text is given, so the match rests on the last part of the dotted stem: "myplugin"
    // occurs in "MyPlugin Pro" once case is ignored.
    EXPECT_TRUE(library::cfg_matches("com.example.myplugin.cfg", {}, {"MyPlugin Pro"})) << "through the tail key";
    EXPECT_TRUE(library::cfg_matches("MyPlugin.cfg", {}, {"MyPlugin"}));
    // Refused even though one of the given names equals the stem.
    EXPECT_FALSE(library::cfg_matches("BepInEx.cfg", texts, {"BepInEx"}));
    EXPECT_FALSE(library::cfg_matches("x.Cfg", {}, {"x"}));
    // A stem without letters or digits matches a name that has some, but not one made of
    // punctuation alone, as the "___" case below shows.
    EXPECT_TRUE(library::cfg_matches("---.cfg", {}, {"anything"}));
    EXPECT_TRUE(library::cfg_matches(".cfg", {}, {"anything"}));
    EXPECT_FALSE(library::cfg_matches("---.cfg", {}, {"___"}));
    EXPECT_FALSE(library::cfg_matches("other.mod.cfg", {}, {"abc"}));
}

TEST(ConfigMatching, DllTextsInAsciiAndUtf16) {
    // The length arguments keep the NUL bytes. The prefix takes 2 bytes, the ASCII text 16 and the
    // gap 2, so the wide text starts at the even offset 20.
    std::string image = std::string("\x00\x01", 2) + "com.ascii.plugin" + std::string("\x00\x00", 2);
    for (const char c : std::string("com.wide.plugin")) {
        image.push_back(c);
        image.push_back('\0');
    }
    // This text runs up to the end of the image with no terminator after it, so the scan has to
    // close a pending text there.
    image += "tail.at.end";
    const auto texts = library::dll_texts_of(image);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "com.ascii.plugin"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "com.wide.plugin"), texts.end());
    // The part after "com." begins 4 characters, thus 8 bytes, into the wide text, at offset 28,
    // and is expected as an entry of its own.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "wide.plugin"), texts.end()) << "tails at even offsets too";
    EXPECT_NE(std::find(texts.begin(), texts.end(), "tail.at.end"), texts.end());
}

TEST_F(ConfigFiles, ModConfigFilesFromTheZipsDllAndNames) {
    std::string dll = "MZ....";
    for (const char c : std::string("com.example.myplugin")) {
        dll.push_back(c);
        dll.push_back('\0');
    }
    auto members = plugin_members();
    members.push_back(stored("BepInEx/plugins/Helper.dll", dll));
    add_zip("Cool Tool.zip", members);
    add_zip("plain.zip", plugin_members());
    const fs::path config = *library::config_dir();
    // The first three each have their own reason to match: the text inside the DLL, the DLL's file
    // name and the zip's name. The other two must stay out.
    for (const char* name : {"com.example.myplugin.cfg", "Helper.cfg", "cool-tool.cfg", "BepInEx.cfg", "unrelated.cfg"})
        write_text_file(config / name, "x");

    auto files = library::list_mod_config_files("cool-tool");
    ASSERT_TRUE(files.ok()) << files.error();
    std::vector<std::string> names;
    for (const auto& f : *files) names.push_back(f.name);
    // Helper.cfg comes after cool-tool.cfg, so the order ignores case; by byte value the capital H
    // would come first.
    EXPECT_EQ(names, (std::vector<std::string>{"com.example.myplugin.cfg", "cool-tool.cfg", "Helper.cfg"}));

    auto plain = library::list_mod_config_files("plain");
    ASSERT_TRUE(plain.ok());
    // A known mod without matching files yields an empty list, whereas an unknown id yields an
    // error.
    EXPECT_TRUE(plain->empty());
    EXPECT_EQ(library::list_mod_config_files("nope").error(), "Mod 'nope' not found");
}
