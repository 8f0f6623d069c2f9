/*
 * Checks how hotkey texts become shortcuts, how a set of five bindings is validated, and how that
 * set is read from and written to JSON. The helpers reduce a parse result to a plain shortcut or a
 * plain error text, so most cases are one comparison, and expected messages are built from the
 * same few pieces. Texts are compared as parsed shortcuts, while the bindings keep them as typed;
 * the last test ties the two together.
 */
#include <gtest/gtest.h>

#include "core/hotkey_bindings.hpp"
#include "core/json_writer.hpp"

namespace test_hotkey_bindings {

using namespace lrpm::core;

// A failed parse is recorded without stopping the test, and the default shortcut stands in for the
// result so that the remaining spellings are still tried.
Shortcut parsed(std::string_view text) {
    auto result = parse_accelerator(text);
    EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error());
    return result.ok() ? *result : Shortcut{};
}

// An accepted text gives "<ok>", which matches no real message, so a case that should fail but
// parses shows up as a plain mismatch.
std::string parse_error(std::string_view text) {
    auto result = parse_accelerator(text);
    return result.ok() ? "<ok>" : result.error();
}

const std::string report_tail = "\" as a valid key for hotkey, if you feel like it should be, please report this to " +
                                std::string(hotkey_report_url);

// The part is the single trimmed token, not the whole text: " Ctrl+ Plus " style input is reported
// as "Plus".
std::string unrecognised(std::string_view part) { return "Couldn't recognize \"" + std::string(part) + report_tail; }

std::string invalid_format(std::string_view text) {
    return "Invalid hotkey format: \"" + std::string(text) +
           "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";
}

TEST(ParseAccelerator, SpellingsOfTheSameShortcut) {
    // Spellings within a group must parse equal. The non-ASCII entry passes only if names are
    // matched by upper case, since lower-casing leaves those two letters as they are.
    const std::vector<std::vector<std::string>> groups = {
        {"Ctrl+H", "ctrl+h", "Control + H", "CTRL + KeyH", "CmdOrCtrl+h", "CommandOrControl+keyh", "  Ctrl+H  "},
        {"Shift+Ctrl+A", "Ctrl+Shift+Shift+A", "ctrl+shift+a"},
        {"Ctrl+Ctrl+A", "Ctrl+A"},
        {"PAGEUP", "pageup", "PageUp"},
        {"NumPlus", "NumpadAdd", "numpadplus", "NumAdd"},
        {"MediaTrackPrev", "MediaTrackPrevious"},
        {"Cmd+K", "Super+K", "command+k"},
        {"Option+F1", "Alt+F1"},
        {"Esc", "Escape"},
        {"Num5", "Numpad5"},
        {"`", "Backquote"},
        {"\\", "backslash"},
        {"Shift+-", "Shift+Minus"},
        {"\xC5\xBFhift+\xC4\xB1nsert", "Shift+Insert"},  // letters whose upper case is ASCII
    };
    for (const auto& group : groups) {
        const Shortcut first = parsed(group.front());
        for (const auto& spelling : group) EXPECT_EQ(parsed(spelling), first) << spelling << " vs " << group.front();
    }
    // Equal groups alone would also pass if modifiers were ignored or the numpad merged with the
    // main keys; these pairs rule that out.
    EXPECT_NE(parsed("Ctrl+A"), parsed("Ctrl+Shift+A"));
    EXPECT_NE(parsed("Num0"), parsed("0"));
    EXPECT_NE(parsed("Enter"), parsed("NumpadEnter"));
}

TEST(ParseAccelerator, ModifiersAndKeys) {
    const Shortcut s = parsed(" Ctrl + Shift + F5 ");
    EXPECT_EQ(s.modifiers, ModCtrl | ModShift);
    EXPECT_EQ(s.key, KeyCode::F5);
    EXPECT_EQ(parsed("Cmd+K").modifiers, ModSuper);
    EXPECT_EQ(parsed("Option+F1").modifiers, ModAlt);
    EXPECT_EQ(parsed("F2").modifiers, 0);
    EXPECT_EQ(key_code_name(parsed("F24").key), "F24");
    EXPECT_EQ(key_code_name(parsed("Digit7").key), "Digit7");
    EXPECT_EQ(key_code_name(parsed("q").key), "KeyQ");
    EXPECT_EQ(key_code_name(parsed("VolumeMute").key), "AudioVolumeMute");
    EXPECT_EQ(key_code_name(parsed("MediaPlayPause").key), "MediaPlayPause");
}

TEST(ParseAccelerator, ErrorTexts) {
    // A lone "Ctrl" is looked up as a key and not recognised, whereas "Ctrl+Alt" is two valid
    // modifiers with no key, a format error. "Ctrl+A+" reports the empty token, not a second key.
    // The bytes E3 80 80 are the ideographic space, which is trimmed like ASCII blanks. Messages
    // about the whole text quote it trimmed at the ends but not inside.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "empty hotkey"},
        {" \t\xE3\x80\x80 ", "empty hotkey"},
        {"Ctrl", unrecognised("Ctrl")},
        {" Banana ", unrecognised("Banana")},
        {"F25", unrecognised("F25")},
        {"Ctrl+ Plus ", unrecognised("Plus")},
        {"Hyper+K", unrecognised("Hyper")},
        {"Ctrl+", "Found empty token while parsing hotkey: Ctrl+"},
        {"Ctrl++", "Found empty token while parsing hotkey: Ctrl++"},
        {"+", "Found empty token while parsing hotkey: +"},
        {" Ctrl+ +A ", "Found empty token while parsing hotkey: Ctrl+ +A"},
        {"H+Ctrl", invalid_format("H+Ctrl")},
        {"Ctrl+A+B", invalid_format("Ctrl+A+B")},
        {"Ctrl+Alt", invalid_format("Ctrl+Alt")},
        {"Ctrl+A+", "Found empty token while parsing hotkey: Ctrl+A+"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(parse_error(text), error) << text;
}

TEST(ValidateHotkeyBindings, Rules) {
    EXPECT_TRUE(validate_hotkey_bindings(default_hotkey_bindings()).ok());
    // Blank bindings are valid, and several of them do not clash with one another.
    EXPECT_TRUE(validate_hotkey_bindings(HotkeyBindings{"", " ", "", "\t", ""}).ok());

    // The message quotes the later of the two bindings, trimmed but in its own spelling: "f5", not
    // "F5".
    HotkeyBindings clash = default_hotkey_bindings();
    clash.unlockHuds = "F5";
    clash.hideHuds = " f5 ";
    EXPECT_EQ(validate_hotkey_bindings(clash).error(), "f5 is already used by another action");

    // Clashes with the default "Ctrl+H" of hideHuds, though the texts differ.
    HotkeyBindings spelled = default_hotkey_bindings();
    spelled.resetEncounter = "control+h";
    EXPECT_EQ(validate_hotkey_bindings(spelled).error(), "control+h is already used by another action");

    // Two faults at once, a bad first binding and a later duplicate: the first is reported. Parse
    // errors carry the action's label, clashes do not.
    HotkeyBindings first_failure_wins = default_hotkey_bindings();
    first_failure_wins.unlockHuds = "Ctrl+";
    first_failure_wins.hideHuds = first_failure_wins.resetHudPositions;
    EXPECT_EQ(validate_hotkey_bindings(first_failure_wins).error(),
              "Unlock HUDs: Found empty token while parsing hotkey: Ctrl+");

    HotkeyBindings bad_last = default_hotkey_bindings();
    bad_last.resetEncounter = "Ctrl+Nope";
    EXPECT_EQ(validate_hotkey_bindings(bad_last).error(), "Reset encounter: " + unrecognised("Nope"));
}

TEST(HotkeyBindingsJson, ReadAndWrite) {
    EXPECT_EQ(*json::read_text<HotkeyBindings>("{}"), default_hotkey_bindings());
    // An unknown key is ignored, an empty text replaces the default, and a key left out keeps it.
    auto off = json::read_text<HotkeyBindings>(R"({"unlockHuds":"","extra":1})");
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(off->unlockHuds, "");
    EXPECT_EQ(off->hideHuds, "Ctrl+H");
    // An array fills the fields in declaration order, and those past its end keep their defaults.
    auto listed = json::read_text<HotkeyBindings>(R"(["A","B"])");
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->resetHudPositions, "B");
    EXPECT_EQ(listed->reloadPlugins, "F4");

    // The column is that of the last character consumed: the final "l" of null is the 18th.
    EXPECT_EQ(json::read_text<HotkeyBindings>(R"({"unlockHuds":null})").error(),
              "invalid type: null, expected a string at line 1 column 18");
    EXPECT_EQ(json::read_text<HotkeyBindings>("null").error(),
              "invalid type: null, expected struct HotkeyBindings at line 1 column 4");
    EXPECT_EQ(json::read_text<HotkeyBindings>("\"F2\"").error(),
              "invalid type: string \"F2\", expected struct HotkeyBindings at line 1 column 4");
    // Column 26 is the closing quote of the second key, so the duplicate is refused before its
    // value is read.
    EXPECT_EQ(json::read_text<HotkeyBindings>(R"({"hideHuds":"a","hideHuds":"b"})").error(),
              "duplicate field `hideHuds` at line 1 column 26");
    // Six elements are one more than there are fields; a number is not accepted as a text.
    EXPECT_FALSE(json::read_text<HotkeyBindings>(R"(["1","2","3","4","5","6"])").ok());
    EXPECT_FALSE(json::read_text<HotkeyBindings>(R"([1])").ok());

    // Spaces survive writing, because trimming belongs to parsing; the written keys follow the
    // field order.
    HotkeyBindings spaced = default_hotkey_bindings();
    spaced.unlockHuds = " F2 ";
    EXPECT_EQ(
        json::write_compact(spaced),
        R"({"unlockHuds":" F2 ","resetHudPositions":"F3","reloadPlugins":"F4","hideHuds":"Ctrl+H","resetEncounter":"Ctrl+R"})");
    EXPECT_EQ(parsed(spaced.unlockHuds), parsed("F2"));
}

}  // namespace test_hotkey_bindings
