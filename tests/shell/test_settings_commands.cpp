/*
 * Runs the settings commands against a real settings.json in a temporary folder. A save first
 * checks the hotkeys for duplicates, then writes the file, then hands the bindings to a
 * registering function that the test supplies. Hotkeys refused at that last step come back beside
 * the stored record and do not undo the save. The remaining tests fix the exact texts: the key
 * order of the answer and the reasons given for unreadable settings.
 */
#include <gtest/gtest.h>

#include "temp_env.hpp"
#include "core/json_writer.hpp"
#include "shell/settings_commands.hpp"

namespace test_settings_commands {

namespace fs = std::filesystem;
using namespace lrpm;
using lrpm::testing::read_text_file;
using lrpm::testing::ScopedEnv;
using lrpm::testing::TempDir;
using lrpm::testing::write_text_file;

// Each test gets its own folder, named to the code under test by an environment variable. The
// order of the members matters: dir_ is declared before env_, so its path exists when the variable
// is set and the folder outlives the variable.
class SettingsCommandsTest : public ::testing::Test {
protected:
    SettingsCommandsTest() : env_("LUMENREACH_PM_APPDATA", dir_.path().string()) {}
    fs::path file() const { return dir_.path() / "settings.json"; }

    // Builds the registering function passed to save_settings. It notes the bindings it was given
    // and always succeeds, answering with the chosen refusals. It holds this, so it must not be
    // called after the fixture is gone.
    shell::RegisterHostHotkeys recorder(std::vector<plugins::RefusedHotkey> refused = {}) {
        return [this, refused = std::move(refused)](const core::HotkeyBindings& bindings) {
            registered_.push_back(bindings);
            return core::Result<std::vector<plugins::RefusedHotkey>>(refused);
        };
    }

    TempDir dir_;
    ScopedEnv env_;
    std::vector<core::HotkeyBindings> registered_;
};

TEST_F(SettingsCommandsTest, GetSettingsAnswersTheRecordOrTheLoadText) {
    write_text_file(file(), R"({"gamePath":"g","onboardingComplete":true})");
    auto got = shell::get_settings();
    ASSERT_TRUE(got.ok());
    const std::string answer = core::json::dump_compact(shell::settings_answer(*got));
    // The fixed text before the address is 30 characters long, and 22 characters of the default
    // address follow, which makes 52. The default appears because the file has no catalogUrl.
    EXPECT_EQ(answer.substr(0, 52), R"({"gamePath":"g","catalogUrl":")" + core::default_catalog_url().substr(0, 22));
    EXPECT_NE(answer.find(R"("localArchetypeId":null,"knownActors":[],"hotkeys":{"unlockHuds":"F2",)"),
              std::string::npos);
    EXPECT_EQ(answer.substr(answer.size() - 23), R"(,"closeToTaskbar":true})");

    write_text_file(file(), R"({"catalogUrl":"x"})");
    // gamePath has no default, unlike catalogUrl above. Column 18 is the closing brace of the
    // 18-character text, where the reader knows that the field is missing.
    EXPECT_EQ(shell::get_settings().error(), "missing field `gamePath` at line 1 column 18");
}

TEST_F(SettingsCommandsTest, SaveStoresThenRegisters) {
    auto arg = shell::read_settings_argument(
        nlohmann::json{{"gamePath", "g"}, {"catalogUrl", "https://example.test/"}, {"hotkeys", {{"hideHuds", ""}}}});
    ASSERT_TRUE(arg.ok()) << arg.error();
    auto saved = shell::save_settings(*arg, recorder());
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_TRUE(saved->refused_hotkeys.empty());
    ASSERT_EQ(registered_.size(), 1u);
    // An empty string is a valid binding: it passes the reading and the duplicate check and
    // reaches the registering function unchanged.
    EXPECT_EQ(registered_[0].hideHuds, "");
    EXPECT_NE(read_text_file(file()).find("\"catalogUrl\": \"https://example.test/\""), std::string::npos)
        << "written unchanged; the next load removes the slash";
    EXPECT_EQ(shell::get_settings()->catalogUrl, "https://example.test");
}

TEST_F(SettingsCommandsTest, DuplicateHotkeysWriteNothing) {
    write_text_file(file(), R"({"gamePath":"old","onboardingComplete":true})");
    core::Settings s;
    s.gamePath = "new";
    s.hotkeys.unlockHuds = "F5";
    // The comparison ignores case, so F5 and f5 clash. The error quotes the later spelling, f5.
    s.hotkeys.hideHuds = "f5";
    auto saved = shell::save_settings(s, recorder());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "f5 is already used by another action");
    // Neither the registering function nor the file is touched, so the old hotkeys and the old
    // record stay in step.
    EXPECT_TRUE(registered_.empty());
    EXPECT_EQ(read_text_file(file()), R"({"gamePath":"old","onboardingComplete":true})");
}

TEST_F(SettingsCommandsTest, HotkeysAnotherProgramHoldsComeBackBesideTheStoredRecord) {
    core::Settings s;
    s.gamePath = "new";
    const std::vector<plugins::RefusedHotkey> refused = {{"unlockHuds", "Unlock HUDs (F2): taken"},
                                                         {"hideHuds", "Hide HUDs (Ctrl+H): taken"}};
    auto saved = shell::save_settings(s, recorder(refused));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->settings.gamePath, "new");
    EXPECT_EQ(saved->refused_hotkeys, refused);
    EXPECT_EQ(shell::get_settings()->gamePath, "new");

    // The answer is the stored record, key for key, and the warnings after it.
    const auto answer = shell::saved_settings_answer(*saved);
    // Taking the warnings out of a copy must leave exactly the plain settings answer.
    auto record = answer;
    record.erase("hotkeyWarnings");
    EXPECT_EQ(record, shell::settings_answer(saved->settings));
    // The last key is looked at because order counts here. In a sorted object, localArchetypeId
    // would come after hotkeyWarnings.
    EXPECT_EQ(std::prev(answer.end()).key(), "hotkeyWarnings");
    EXPECT_EQ(core::json::dump_compact(answer["hotkeyWarnings"]),
              R"({"unlockHuds":"Unlock HUDs (F2): taken","hideHuds":"Hide HUDs (Ctrl+H): taken"})");

    // All taken: no warnings key at all.
    auto clean = shell::save_settings(s, recorder());
    ASSERT_TRUE(clean.ok());
    EXPECT_FALSE(shell::saved_settings_answer(*clean).contains("hotkeyWarnings"));
}

TEST_F(SettingsCommandsTest, BadArgumentsGiveTheReadersReason) {
    // A hotkey that is present but null is an error; it is not treated as a missing key that takes
    // its default.
    EXPECT_EQ(shell::read_settings_argument(nlohmann::json{{"gamePath", "g"}, {"hotkeys", {{"unlockHuds", nullptr}}}})
                  .error(),
              "invalid type: null, expected a string");
    // An array is read as the fields in order, so an empty one fails on its length and not on its
    // type.
    EXPECT_EQ(shell::read_settings_argument(nlohmann::json::array()).error(),
              "invalid length 0, expected struct Settings with 12 elements");
    // 2 to the power of 40 is far above the largest i32, 2147483647. The reader must refuse it:
    // cut down to 32 bits it would quietly become 0.
    EXPECT_EQ(shell::read_settings_argument(nlohmann::json{{"gamePath", "g"}, {"localArchetypeId", 1ll << 40}}).error(),
              "invalid value: integer `1099511627776`, expected i32");
}

}  // namespace test_settings_commands
