/*
 * Exercises loading, storing and updating settings.json in a temporary folder that an environment
 * variable selects. Loading parses the file, fills defaults, normalises the catalog address and
 * infers the onboarding state, and writes the file back only when such a repair changed something.
 * Storing first merges in local-character data from the file, then writes if the bytes would
 * differ. The tests compare the returned record with the text on disk, and where a write must not
 * happen they compare file time and inode. Links, size limits and concurrent updates are covered
 * as well.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/json_writer.hpp"
#include "core/settings.hpp"
#include "temp_env.hpp"

namespace test_settings {

namespace fs = std::filesystem;
using namespace lrpm::core;
using lrpm::testing::read_text_file;
using lrpm::testing::ScopedEnv;
using lrpm::testing::TempDir;
using lrpm::testing::write_text_file;

class SettingsTest : public ::testing::Test {
protected:
    // Points the settings code at the temporary folder before a test body runs, so the user's own
    // settings are not touched.
    SettingsTest() : env_("LUMENREACH_PM_APPDATA", dir_.path().string()) {}
    // The detector is global and a test may install a lambda that refers to its local variables;
    // clearing it here keeps a later load from calling it after those are gone.
    ~SettingsTest() override { set_game_path_detector(nullptr); }

    fs::path file() const { return dir_.path() / "settings.json"; }
    void write(const std::string& text) { write_text_file(file(), text); }
    std::string stored() const { return read_text_file(file()); }

    // Must stay above env_: members are initialised in declaration order and the constructor takes
    // the path from dir_ to fill env_. Destruction runs the other way, so the variable is restored
    // before the folder goes.
    TempDir dir_;
    ScopedEnv env_;
};

// Built before main because it is a namespace-scope object, so default_catalog_url() has to work
// that early. The text ends at the closing brace without a line break, and the comparisons are
// byte for byte.
const std::string default_file_text =
    "{\n"
    "  \"gamePath\": \"\",\n"
    "  \"catalogUrl\": \"" +
    default_catalog_url() +
    "\",\n"
    "  \"libraryPath\": \"\",\n"
    "  \"onboardingComplete\": false,\n"
    "  \"acknowledgedAnnouncementId\": \"\",\n"
    "  \"preferredCaptureDevice\": \"\",\n"
    "  \"localCharacterName\": \"\",\n"
    "  \"localClassName\": \"\",\n"
    "  \"localArchetypeId\": null,\n"
    "  \"knownActors\": [],\n"
    "  \"hotkeys\": {\n"
    "    \"unlockHuds\": \"F2\",\n"
    "    \"resetHudPositions\": \"F3\",\n"
    "    \"reloadPlugins\": \"F4\",\n"
    "    \"hideHuds\": \"Ctrl+H\",\n"
    "    \"resetEncounter\": \"Ctrl+R\"\n"
    "  },\n"
    "  \"closeToTaskbar\": true\n"
    "}";

TEST_F(SettingsTest, FileFormIsPrettyInTableOrder) {
    EXPECT_EQ(settings_file_text(Settings{}), default_file_text);
    Settings s;
    s.gamePath = "C:/Games/Lumenréach";
    s.localArchetypeId = 7;
    s.knownActors = {CachedActor{5, "Ann", std::nullopt, std::nullopt}};
    const std::string text = settings_file_text(s);
    EXPECT_NE(text.find("\"gamePath\": \"C:/Games/Lumenréach\""), std::string::npos);
    EXPECT_NE(text.find("  \"knownActors\": [\n    {\n      \"actorId\": 5,\n      \"name\": \"Ann\",\n"
                        "      \"className\": null,\n      \"archetypeId\": null\n    }\n  ],\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '}');
    // Compact form: same keys, same order.
    EXPECT_EQ(json::write_compact(Settings{}).substr(0, 29), "{\"gamePath\":\"\",\"catalogUrl\":\"");
}

// Detection runs on each load, hence two calls for two loads; the result is neither cached nor
// saved. The counter is captured by reference, which is fine because the fixture clears the
// detector afterwards.
TEST_F(SettingsTest, MissingFileLoadsDefaultsWithFreshDetectionAndWritesNothing) {
    int detections = 0;
    set_game_path_detector([&]() -> std::optional<std::string> {
        ++detections;
        return "/games/lumenreach";
    });
    auto first = load_settings();
    auto second = load_settings();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->gamePath, "/games/lumenreach");
    EXPECT_TRUE(first->closeToTaskbar);
    EXPECT_EQ(detections, 2);
    EXPECT_FALSE(fs::exists(file()));
}

// Only gamePath is required at the top level, so most cases supply it to get to the error they are
// about. Null is refused for plain members, since absence and null are different things there, and
// an actor without a name fails at that actor's closing brace, not at the end of the file.
TEST_F(SettingsTest, BadRecordsFailWithTheReadersText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "missing field `gamePath` at line 1 column 2"},
        {"{\"gamePath\":\"g\",\"libraryPath\":null}", "invalid type: null, expected a string at line 1 column 34"},
        {"{\"gamePath\":\"g\",\"closeToTaskbar\":null}", "invalid type: null, expected a boolean at line 1 column 37"},
        {"{\"gamePath\":\"g\",\"knownActors\":null}", "invalid type: null, expected a sequence at line 1 column 34"},
        {"{\"gamePath\":\"g\",\"hotkeys\":null}",
         "invalid type: null, expected struct HotkeyBindings at line 1 column 30"},
        {"{\"gamePath\":\"g\",\"knownActors\":[{\"actorId\":1}]}", "missing field `name` at line 1 column 44"},
        {"{\"gamePath\":\"g\",\"localArchetypeId\":4294967296}",
         "invalid value: integer `4294967296`, expected i32 at line 1 column 45"},
        {"{\"gamePath\":\"g\",\"localArchetypeId\":1.5}",
         "invalid type: floating point `1.5`, expected i32 at line 1 column 38"},
        {"{\"gamePath\":\"g\",\"gamePath\":\"h\"}", "duplicate field `gamePath` at line 1 column 26"},
        {"[]", "invalid length 0, expected struct Settings with 12 elements at line 1 column 2"},
        {"{\"gamePath\":\"g\"}x", "trailing characters at line 1 column 17"},
        {"{\"gamePath\":\"g\",", "EOF while parsing an object at line 1 column 16"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& [text, error] : cases) {
        write(text);
        auto loaded = load_settings();
        ASSERT_FALSE(loaded.ok()) << text;
        EXPECT_EQ(loaded.error(), error) << text;
        // The broken text has to stay as it was, so that the user can still repair it by hand.
        EXPECT_EQ(stored(), text) << "a failed load never rewrites the file";
        // With an unreadable file this query falls back to true, the default of closeToTaskbar.
        EXPECT_TRUE(close_to_taskbar_enabled());
    }
}

// The encoding is checked for the file as a whole, so this message has no position, unlike the
// parser's own message for bad bytes in a string.
TEST_F(SettingsTest, InvalidUtf8FileFails) {
    write("{\"gamePath\":\"\xFF\"}");
    EXPECT_EQ(load_settings().error(), "stream did not contain valid UTF-8");
}

TEST_F(SettingsTest, NullArchetypeAndSparseActorsAndUnknownKeys) {
    // onboardingComplete is given explicitly so that the load has no reason to infer it and
    // rewrite the file.
    write(R"({"gamePath":"g","onboardingComplete":true,"localArchetypeId":null,"knownActors":[{"name":"Bo"}],
             "futureKey":{"x":[1,2,3]},"closeToTaskbar":false})");
    auto loaded = load_settings();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_FALSE(loaded->localArchetypeId);
    ASSERT_EQ(loaded->knownActors.size(), 1u);
    // The extra parentheses are needed: the preprocessor would otherwise split the macro arguments
    // at the commas inside the braces.
    EXPECT_EQ(loaded->knownActors[0], (CachedActor{std::nullopt, "Bo", std::nullopt, std::nullopt}));
    EXPECT_FALSE(close_to_taskbar_enabled());
    ASSERT_TRUE(store_settings(*loaded).ok());
    // Unknown keys are tolerated on load but not carried in the record, so the first store drops
    // them.
    EXPECT_EQ(stored().find("futureKey"), std::string::npos);
}

// Items are matched to the fields in record order, here gamePath and catalogUrl, and the fields
// past the end of the array keep their defaults.
TEST_F(SettingsTest, ArrayFormFillsTrailingDefaults) {
    write(R"(["g", "https://example.test"])");
    auto loaded = load_settings();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->gamePath, "g");
    EXPECT_EQ(loaded->catalogUrl, "https://example.test");
    EXPECT_TRUE(loaded->closeToTaskbar);
}

// Outer whitespace goes first, including the wide space U+3000, then trailing slashes. The ending
// "/ /" shows that this is not repeated: one slash goes and the blank before it stays. Text of
// nothing but blanks and slashes gives the default. The first two addresses also map to the
// default, one of them despite its different letter case.
TEST_F(SettingsTest, CatalogUrlNormalisation) {
    const std::string def = default_catalog_url();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTTPS://Lumenreach-Plugins.PAGES.dev///", def},
        {"https://mods.lumenreach-pm.app", def},
        {"  https://example.test/ \u3000", "https://example.test"},
        {" // ", def},
        {"  / /", def},
        {"/ \t/\u3000 /", def},
        {"", def},
        {"https://example.test/ /", "https://example.test/ "},
        {"https://example.test/path//", "https://example.test/path"},
    };
    for (const auto& [stored_url, expected] : cases)
        EXPECT_EQ(normalize_catalog_url(stored_url), expected) << stored_url;

    write(R"({"gamePath":"g","onboardingComplete":true,"catalogUrl":"https://example.test/"})");
    auto loaded = load_settings();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->catalogUrl, "https://example.test");
    EXPECT_NE(stored().find("\"catalogUrl\": \"https://example.test\","), std::string::npos) << "re-saved";

    // A second load must find nothing left to normalise; otherwise every start would rewrite the
    // file.
    const std::string settled = stored();
    ASSERT_TRUE(load_settings().ok());
    EXPECT_EQ(stored(), settled);

    write(R"({"gamePath":"g","onboardingComplete":true,"catalogUrl":"  / /"})");
    loaded = load_settings();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->catalogUrl, def);
    EXPECT_NE(stored().find("\"catalogUrl\": \"" + def + "\","), std::string::npos) << "re-saved";
}

// When the key is absent, a non-blank gamePath counts as finished onboarding and the outcome is
// written to the file; a path of blanks gives false, which is written too. An explicit false is
// kept. In the third case the word occurs only as the value of another key, and still nothing is
// inferred or rewritten.
TEST_F(SettingsTest, OnboardingInference) {
    struct Case {
        std::string text;
        bool onboarding;
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {R"({"gamePath":"C:/Game"})", true, true},
        {R"({"gamePath":" \t "})", false, true},
        {R"({"gamePath":"C:/Game","libraryPath":"onboardingComplete"})", false, false},
        {R"({"gamePath":"C:/Game","onboardingComplete":false})", false, false},
    };
    for (const Case& c : cases) {
        write(c.text);
        auto loaded = load_settings();
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ(loaded->onboardingComplete, c.onboarding) << c.text;
        EXPECT_EQ(stored() != c.text, c.rewritten) << c.text;
        if (c.rewritten) {
            EXPECT_NE(stored().find(std::string("\"onboardingComplete\": ") + (c.onboarding ? "true" : "false")),
                      std::string::npos);
        }
    }
}

TEST_F(SettingsTest, StoreKeepsTheStoredLocalCharacter) {
    Settings detected;
    detected.gamePath = "g";
    detected.localCharacterName = "Hero";
    detected.localClassName = "Mage";
    detected.localArchetypeId = 3;
    detected.knownActors = {CachedActor{1, "Ann", "Rogue", 2}};
    ASSERT_TRUE(store_settings(detected).ok());

    // A save from the main window leaves out the four local-character keys.
    auto from_page = json::read_json<Settings>(nlohmann::json{{"gamePath", "g2"}, {"closeToTaskbar", false}});
    ASSERT_TRUE(from_page.ok()) << from_page.error();
    auto written = store_settings(*from_page);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(written->gamePath, "g2");
    EXPECT_EQ(written->localCharacterName, "Hero");
    EXPECT_EQ(written->localClassName, "Mage");
    EXPECT_EQ(written->localArchetypeId, 3);
    EXPECT_EQ(written->knownActors, detected.knownActors);
    // The returned record has to be the merged one that went to disk, not the argument.
    EXPECT_EQ(*load_settings(), *written);

    // A non-blank class keeps what was passed in for archetype and players.
    Settings class_only = *written;
    // Name and class are judged separately. A blank name, even one made of a space, brings back
    // "Hero", while the new class "Knight" marks the data as deliberate, so the cleared archetype
    // and actor list are stored as cleared.
    class_only.localCharacterName = " ";
    class_only.localClassName = "Knight";
    class_only.localArchetypeId.reset();
    class_only.knownActors.clear();
    auto second = store_settings(class_only);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->localCharacterName, "Hero");
    EXPECT_EQ(second->localClassName, "Knight");
    EXPECT_FALSE(second->localArchetypeId);
    EXPECT_TRUE(second->knownActors.empty());
}

// An unparsable file offers nothing to merge, so the record is written exactly as given. This
// differs from a load, which reports the error.
TEST_F(SettingsTest, StoreOverUnreadableFileSkipsTheMerge) {
    write("not json");
    Settings s;
    s.gamePath = "g";
    auto written = store_settings(s);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(stored(), settings_file_text(s));
}

TEST_F(SettingsTest, StoreRecreatesAMissingFolder) {
    const fs::path root = dir_.path() / "gone" / "root";
    // Overrides the fixture's value for this test; it is destroyed before the fixture's own
    // object, so the settings are undone in reverse order.
    ScopedEnv moved("LUMENREACH_PM_APPDATA", root.string());
    fs::remove_all(root);
    ASSERT_TRUE(store_settings(Settings{}).ok());
    EXPECT_EQ(read_text_file(root / "settings.json"), default_file_text);
}

// The system's error text is passed through unchanged by both store and load, and the taskbar
// query again falls back to true.
TEST_F(SettingsTest, UnwritableFileFailsWithTheOsText) {
    fs::create_directories(file() / "occupied");  // a folder where the file should be
    auto written = store_settings(Settings{});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Is a directory (os error 21)");
    EXPECT_EQ(load_settings().error(), "Is a directory (os error 21)");
    EXPECT_TRUE(close_to_taskbar_enabled());
}

// Four threads add 25 actors each, so 100 must remain. If reading, changing and writing were not
// one exclusive step, two threads could start from the same list and one entry would be lost.
TEST_F(SettingsTest, ConcurrentUpdatesAreNotLost) {
    ASSERT_TRUE(store_settings(Settings{}).ok());
    constexpr int per_thread = 25;
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < per_thread; ++i) {
                auto r = update_settings([](Settings& s) {
                    s.knownActors.push_back(CachedActor{std::nullopt, "x", std::nullopt, std::nullopt});
                    return true;
                });
                // In a lambda, a failed ASSERT returns from that thread's function only; the main
                // thread goes on to join it.
                ASSERT_TRUE(r.ok()) << r.error();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(load_settings()->knownActors.size(), 4u * per_thread);
    std::size_t entries = 0;
    // Counts regular files, so a leftover from an interrupted replacement would make the total
    // more than one.
    for (const auto& e : fs::directory_iterator(dir_.path())) entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1u) << "no temporary file left behind";
}

// The callback's return value says whether there is something to save. The text on disk is
// compact, so any rewrite in the pretty form would show at once.
TEST_F(SettingsTest, UpdateWithoutChangeWritesNothing) {
    write(R"({"gamePath":"g","onboardingComplete":true})");
    auto r = update_settings([](Settings&) { return false; });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(stored(), R"({"gamePath":"g","onboardingComplete":true})");
}

// Where the file is kept, and what it is, as far as a store could change it.
struct FileIdentity {
    // Catches a write into the existing file, once age has moved the time back.
    fs::file_time_type modified;
    // Catches replacement by another file, which a preserved timestamp could hide.
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const fs::path& path) {
    struct stat info {};
    // EXPECT and not ASSERT, because ASSERT macros can only be used in functions that return void.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {fs::last_write_time(path), info.st_ino};
}
// Back-dates the file, so that any rewrite shows in its time.
void age(const fs::path& path) { fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1)); }

// Nothing but `expected` in the folder: no temporary file left behind.
void expect_only(const fs::path& folder, const std::vector<std::string>& expected) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted; callers must pass their
    // list sorted too.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected) << folder;
}

// Each case goes through a load that has to migrate an old address and a store that changes a
// value, so both writing paths meet the link. They must follow it to its final target and leave
// the link itself alone.
TEST_F(SettingsTest, ALinkedFileStaysALinkAndTheFileItLeadsToIsWritten) {
    const fs::path dotfiles = dir_.path() / "dotfiles";
    fs::create_directories(dotfiles / "lrpm");
    struct Case {
        const char* name;
        fs::path link_text;  // what settings.json says
        fs::path target;     // where the settings land
        bool target_exists;
    };
    const Case cases[] = {
        {"absolute", dotfiles / "lrpm" / "settings.json", dotfiles / "lrpm" / "settings.json", true},
        {"relative", fs::path("dotfiles") / "lrpm" / "rel.json", dotfiles / "lrpm" / "rel.json", true},
        // A link to a link: the last one's file is the settings.
        {"chain", dotfiles / "hop.json", dotfiles / "lrpm" / "chained.json", true},
        // A link to nothing yet: the file is made where the link says.
        {"dangling", dotfiles / "lrpm" / "new.json", dotfiles / "lrpm" / "new.json", false},
    };
    fs::create_symlink(dotfiles / "lrpm" / "chained.json", dotfiles / "hop.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link and not what it points to, which makes room for the next case's link.
        fs::remove(file());
        fs::create_symlink(c.link_text, file());
        // An old file with a legacy catalog: the load's migration stores it.
        if (c.target_exists)
            write_text_file(c.target, R"({"gamePath":"g","catalogUrl":"https://mods.lumenreach-pm.app/"})");
        auto loaded = load_settings();
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        Settings saved = loaded.value_or(Settings{});
        saved.preferredCaptureDevice = "eth0";
        ASSERT_TRUE(store_settings(saved).ok());

        // symlink_status looks at the link itself; fs::status would follow it and report a regular
        // file.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file()))) << "the link was replaced";
        EXPECT_EQ(fs::read_symlink(file()), c.link_text);
        EXPECT_EQ(read_text_file(c.target), settings_file_text(saved));
        EXPECT_EQ(load_settings().value_or(Settings{}), saved);
        // Leaves the target folder empty again, so the checks after the loop can detect a
        // temporary file from any case.
        fs::remove(c.target);
    }
    expect_only(dotfiles / "lrpm", {});
    expect_only(dotfiles, {"hop.json", "lrpm"});
    expect_only(dir_.path(), {"dotfiles", "settings.json"});
}

TEST_F(SettingsTest, StoringWhatTheFileHoldsWritesNothing) {
    Settings s;
    s.gamePath = "/games/Lumenreach";
    s.localCharacterName = "Hero";
    s.localClassName = "Knight";
    s.knownActors = {CachedActor{std::nullopt, "Friend", "Mage", 3}};
    ASSERT_TRUE(store_settings(s).ok());
    // Moved back an hour before the identity is taken; a rewrite within the same clock tick could
    // otherwise keep an equal time.
    age(file());
    const FileIdentity before = identity_of(file());

    // The same record again, and the record as the main page saves it (no
    // local character: the stored one is put back, and the bytes are the same).
    ASSERT_TRUE(store_settings(s).ok());
    Settings from_page = s;
    from_page.localCharacterName.clear();
    from_page.localClassName.clear();
    from_page.knownActors.clear();
    // The cleared fields are filled from the file, so the merged record equals the stored one and
    // no write is due.
    EXPECT_EQ(store_settings(from_page).value_or(Settings{}), s);
    ASSERT_TRUE(load_settings().ok());
    EXPECT_EQ(identity_of(file()), before) << "an unchanged store rewrote the file";

    // A change is written.
    from_page.closeToTaskbar = false;
    ASSERT_TRUE(store_settings(from_page).ok());
    EXPECT_NE(identity_of(file()), before);
    EXPECT_FALSE(load_settings()->closeToTaskbar);
}

TEST_F(SettingsTest, AFileOverOneMebibyteIsNeitherParsedNorReplaced) {
    // Sparse: 50 MB that take no disk, and no time to read past the bound.
    write("{\"gamePath\":\"g\"}");
    // Growing the file this way adds zero bytes after the valid JSON. The size error must come
    // first, since parsing them would give a different message.
    fs::resize_file(file(), 50'000'000);
    age(file());
    const FileIdentity before = identity_of(file());
    const std::string refused = "settings.json is larger than 1 MiB";

    EXPECT_EQ(load_settings().error(), refused);
    EXPECT_EQ(store_settings(Settings{}).error(), refused);
    bool changed = false;
    // The lambda assigns and returns true in one expression, so had it been called, it would have
    // both set the flag and asked for a write.
    EXPECT_EQ(update_settings([&](Settings&) { return changed = true; }).error(), refused);
    EXPECT_FALSE(changed) << "an over-size file was handed to a change";
    EXPECT_TRUE(close_to_taskbar_enabled());
    EXPECT_EQ(identity_of(file()), before);
    EXPECT_EQ(fs::file_size(file()), 50'000'000u);

    // Through a link too.
    fs::rename(file(), dir_.path() / "big.json");
    fs::create_symlink("big.json", file());
    EXPECT_EQ(load_settings().error(), refused);
    EXPECT_EQ(store_settings(Settings{}).error(), refused);
    EXPECT_EQ(identity_of(dir_.path() / "big.json"), before);
}

TEST_F(SettingsTest, TheBoundIsOneMebibyteReadAndWritten) {
    // Exactly at the bound: read as any other file.
    std::string text = R"({"gamePath":"g","onboardingComplete":true})";
    // Blanks after the closing brace are valid JSON, so they can fill the file to exactly the
    // limit without changing its meaning.
    write(text + std::string(kMaxSettingsFileBytes - text.size(), ' '));
    auto loaded = load_settings();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->gamePath, "g");

    // A record whose file would be over it is not written: it would stop the next start.
    Settings huge;
    // The path alone is as long as the limit, so the keys and quotes around it push the file over.
    // The store is refused before anything is written, and the earlier file can still be loaded.
    huge.gamePath = std::string(kMaxSettingsFileBytes, 'x');
    EXPECT_EQ(store_settings(huge).error(), "the settings would take more than 1 MiB");
    EXPECT_EQ(load_settings()->gamePath, "g");
}

}  // namespace test_settings
