/*
 * Exercises global hotkeys from registration to the action a press causes. Host bindings and
 * plugin hotkeys are validated and stored, then the keyboard registrations are rebuilt from both,
 * host keys first. A press is matched by meaning rather than spelling. Window actions are queued
 * as jobs that post to the main thread, while encounter resets and plugin keys send their event
 * within the handler, so only the former need run_jobs before their effect can be checked.
 */
#include <gtest/gtest.h>

#include "overlay_fixture.hpp"
#include "plugins/enable.hpp"
#include "plugins/hotkeys.hpp"

namespace lrpm::plugins {
namespace {

using Strings = std::vector<std::string>;

// Drives the hotkey functions against the headless shell, whose shortcut registry records what was
// registered, counts attempts and can be told to refuse a key.
class HotkeysTest : public testing::OverlayTest {
protected:
    platform::headless::HeadlessShortcuts& shortcuts() { return shell_.headless_shortcuts(); }
    core::Status plugin_key(const std::string& id, const std::string& action, const std::string& accelerator) {
        return register_plugin_hotkey(runtime_, shell_, id, action, accelerator);
    }
    // Hands the event straight to on_global_hotkey, past the shell. Two calls in a row therefore
    // count as two separate presses even with no release between them.
    void press(const std::string& accelerator, platform::ShortcutState state = platform::ShortcutState::Pressed) {
        on_global_hotkey(runtime_, shell_, {accelerator, state});
    }
    std::vector<nlohmann::json> hotkey_events() { return payloads("qz://hotkey"); }
};

TEST_F(HotkeysTest, HostRegistrationRebuildsEverythingInKeyOrder) {
    ASSERT_TRUE(plugin_key("p", "toggle", "Alt+F6"));
    core::HotkeyBindings bindings;
    bindings.resetHudPositions = "  ";
    bindings.hideHuds = " ctrl+j ";
    ASSERT_TRUE(register_host_hotkeys(runtime_, shell_, bindings));
    // The order is unlock, reset positions, reload, hide, reset encounter, then plugin keys,
    // although the plugin key was added first. The blank binding drops F3 from the list, and "
    // ctrl+j " is registered without its spaces.
    EXPECT_EQ(shortcuts().registered(), (Strings{"F2", "F4", "ctrl+j", "Ctrl+R", "Alt+F6"}));
    EXPECT_EQ(current_hotkey_bindings(runtime_), bindings) << "stored as entered";
}

TEST_F(HotkeysTest, ARefusedBindingKeepsNoOtherHotkeyFromTheKeyboard) {
    ASSERT_TRUE(plugin_key("p", "go", "Alt+G"));
    // The headless registry fails this accelerator with the given text until refuse is called
    // again with an empty text.
    shortcuts().refuse("Ctrl+H", "HotKey already registered: Ctrl+H");
    auto failed = register_host_hotkeys(runtime_, shell_, core::default_hotkey_bindings());
    // The error names the action, the accelerator and the system's reason. The keys after the
    // refused one are still registered, the plugin's included.
    EXPECT_EQ(failed.error(), "Hide HUDs (Ctrl+H): HotKey already registered: Ctrl+H");
    EXPECT_EQ(shortcuts().registered(), (Strings{"F2", "F3", "F4", "Ctrl+R", "Alt+G"}));

    core::HotkeyBindings moved;
    moved.unlockHuds = "F6";
    moved.reloadPlugins = "F7";
    shortcuts().refuse("F6", "taken");
    // Several refusals are joined with "; " in key order, so the user sees every failed binding at
    // once.
    EXPECT_EQ(register_host_hotkeys(runtime_, shell_, moved).error(),
              "Unlock HUDs (F6): taken; Hide HUDs (Ctrl+H): HotKey already registered: Ctrl+H");
    EXPECT_EQ(shortcuts().registered(), (Strings{"F3", "F7", "Ctrl+R", "Alt+G"}));
    EXPECT_EQ(current_hotkey_bindings(runtime_), moved) << "presses match what is registered";
    // The new bindings are stored although two of them were refused. F7 therefore matches at once,
    // and the former F4 no longer does.
    EXPECT_EQ(match_host_hotkey(runtime_, "F7"), HotkeyAction::ReloadPlugins);
    EXPECT_EQ(match_host_hotkey(runtime_, "F4"), HotkeyAction::None);
    // A rebuild from the stored bindings tries the refused keys again and reports the same
    // failures, without losing the keys that work.
    EXPECT_EQ(reregister_all_hotkeys(runtime_, shell_).error(),
              "Unlock HUDs (F6): taken; Hide HUDs (Ctrl+H): HotKey already registered: Ctrl+H");
    EXPECT_EQ(shortcuts().registered(), (Strings{"F3", "F7", "Ctrl+R", "Alt+G"}));
    shortcuts().refuse("F6", "");
    shortcuts().refuse("Ctrl+H", "");

    core::HotkeyBindings clash;
    // "f2" collides with the default F2 of another action because the comparison ignores case.
    clash.hideHuds = "f2";
    const auto attempts = shortcuts().attempts().size();
    EXPECT_EQ(register_host_hotkeys(runtime_, shell_, clash).error(), "f2 is already used by another action");
    EXPECT_EQ(shortcuts().attempts().size(), attempts) << "validation fails before anything is touched";
}

TEST_F(HotkeysTest, PluginHotkeysAreCheckedAgainstHostAndOtherPlugins) {
    EXPECT_EQ(plugin_key("a", "x", "  ").error(), "empty hotkey");
    // The accelerator is checked before the action, so with both blank the hotkey is the one
    // reported.
    EXPECT_EQ(plugin_key("a", " ", " ").error(), "empty hotkey");
    EXPECT_EQ(plugin_key("a", " ", "Alt+F6").error(), "empty action");
    EXPECT_TRUE(plugin_key("a", "x", "Ctrl+").error().starts_with("Found empty token"));
    // Host defaults block a plugin even though this test has registered no host keys yet. The
    // message shows the accelerator trimmed but otherwise as typed.
    EXPECT_EQ(plugin_key("a", "x", " ctrl+h ").error(), "ctrl+h conflicts with host action: Hide HUDs");

    ASSERT_TRUE(plugin_key("a", "toggle", "Alt+F6"));
    EXPECT_EQ(plugin_key("b", "toggle", "alt+f6").error(), "alt+f6 is already used by another plugin action");
    // The action is trimmed too, so this replaces the entry for "toggle" instead of adding a
    // second one. That frees Alt+F6, which lets plugin b take it on the next line.
    ASSERT_TRUE(plugin_key("a", " toggle ", "Alt+F7"));
    ASSERT_TRUE(plugin_key("b", "toggle", "alt+f6"));
    EXPECT_EQ(plugin_hotkeys(), (std::vector<PluginHotkey>{{"a", "toggle", "Alt+F7"}, {"b", "toggle", "alt+f6"}}));

    // A host action with an empty binding holds no key, so a plugin may then claim the one it used
    // by default.
    core::HotkeyBindings no_hide;
    no_hide.hideHuds = "";
    ASSERT_TRUE(register_host_hotkeys(runtime_, shell_, no_hide));
    EXPECT_TRUE(plugin_key("c", "hide", "ctrl+h"));
}

// A plugin's hotkey is grabbed from every program on the desktop: a key
// that types text only with Ctrl, Alt or Super, and only a few per plugin.
TEST_F(HotkeysTest, PluginHotkeysOnTypingKeysNeedCtrlAltOrSuperAndAPluginHoldsAtMostEight) {
    // Shift does not count as a modifier here, since Shift with a typing key still types. The
    // message repeats the accelerator without the blanks around it.
    for (const std::string typing : {"A", "Shift+A", "5", "Shift+5", "Space", "Enter", "Tab", "Backspace", "Delete",
                                     "Slash", "Shift+Comma", "Backquote", "Numpad5", "NumpadEnter", "NumpadAdd"}) {
        EXPECT_EQ(plugin_key("a", "x", " " + typing + " ").error(),
                  typing + " types text: a plugin hotkey on this key needs Ctrl, Alt or Super");
    }
    EXPECT_TRUE(plugin_hotkeys().empty());
    EXPECT_EQ(shortcuts().attempts().size(), 0u) << "a refusal touches no registration";
    // Keys that type nothing may stand alone; typing keys with Ctrl, Alt or Super.
    for (const char* accepted :
         {"F6",       "f24",      "MediaPlayPause", "MediaTrackNext", "VolumeUp",     "AudioVolumeMute", "Escape",
          "ArrowUp",  "PageDown", "Home",           "Insert",         "PrintScreen",  "Pause",           "ScrollLock",
          "Shift+F7", "Ctrl+A",   "Alt+Space",      "Super+Enter",    "Ctrl+Shift+5", "Alt+Numpad5"}) {
        // Each accelerator is also used as the plugin id, so every entry belongs to a different
        // plugin and the cap of eight is never reached.
        EXPECT_TRUE(plugin_key(accepted, "x", accepted)) << accepted;
    }

    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(plugin_key("full", "a" + std::to_string(i), "Ctrl+Alt+F" + std::to_string(i + 1)));
    EXPECT_EQ(plugin_key("full", "ninth", "Ctrl+Alt+F9").error(), "a plugin may hold at most 8 hotkeys");
    EXPECT_TRUE(plugin_key("full", "a3", "Ctrl+Alt+F12")) << "replacing an entry is not a ninth one";
    EXPECT_TRUE(plugin_key("other", "ninth", "Ctrl+Alt+F9")) << "the cap is per plugin";
    // Removing the plugin's hotkeys also resets its count, so the action refused above is accepted
    // now.
    ASSERT_TRUE(unregister_plugin_hotkeys(runtime_, shell_, "full"));
    EXPECT_TRUE(plugin_key("full", "ninth", "Ctrl+Alt+F10"));
}

// Every name of a running plugin is the plugin: its hotkeys are stored and
// counted under its folder id, and disabling it, by any name, lets them go.
TEST_F(HotkeysTest, APluginsHotkeysUnderEveryOneOfItsNamesAreOnePluginsAndGoWithIt) {
    add_plugin("evil-hud", {100, 100}, {520, 200}, "com.evil.hud");
    add_plugin("neighbour", {100, 400}, {520, 200}, "com.example.neighbour");
    // Six spellings of one plugin: its folder id, its manifest id, its window label and three
    // variants of the separator.
    const std::string spellings[] = {"evil-hud", "com.evil.hud", "plugin-evil-hud", "evil_hud", "evil.hud", "evil hud"};
    const char* keys = "CVSZXAFPNOWT";
    std::vector<std::string> answers;
    // Each spelling asks for two keys. The first four use up the eight places, so the four
    // requests under "evil.hud" and "evil hud" are refused. The key letters avoid H and R, which
    // the host defaults use with Ctrl.
    for (size_t i = 0; i < 12; ++i) {
        const std::string accelerator = std::string("Ctrl+") + keys[i];
        auto registered = plugin_key(spellings[i / 2], "k" + std::to_string(i), accelerator);
        answers.push_back(registered ? "ok" : registered.error());
    }
    std::vector<std::string> expected(8, "ok");
    expected.resize(12, "a plugin may hold at most 8 hotkeys");
    EXPECT_EQ(answers, expected);
    for (const auto& entry : plugin_hotkeys()) EXPECT_EQ(entry.pluginId, "evil-hud") << entry.action;
    ASSERT_TRUE(plugin_key("neighbour", "own", "Alt+F9")) << "the other plugin keeps its own eight";

    // A press names the plugin by its folder id, which its page knows itself by.
    press("ctrl+v");
    // V is the second letter in keys, so it was registered as action k1.
    EXPECT_EQ(hotkey_events(), (std::vector<nlohmann::json>{{{"key", "k1"}, {"pluginId", "evil-hud"}}}));

    // Disabling must drop the hotkeys from the stored list as well as from the keyboard; otherwise
    // the next rebuild would register them again.
    ASSERT_TRUE(disable_plugin(runtime_, shell_, "com.evil.hud"));
    EXPECT_EQ(plugin_hotkeys(), (std::vector<PluginHotkey>{{"neighbour", "own", "Alt+F9"}}));
    EXPECT_EQ(shortcuts().registered(), (Strings{"F2", "F3", "F4", "Ctrl+H", "Ctrl+R", "Alt+F9"}));
    // Removed by another of its names while it runs, they all go too.
    ASSERT_TRUE(plugin_key("plugin-neighbour", "two", "Alt+F10"));
    ASSERT_TRUE(unregister_plugin_hotkeys(runtime_, shell_, "com.example.neighbour"));
    EXPECT_TRUE(plugin_hotkeys().empty());
}

TEST_F(HotkeysTest, AFailingPluginHotkeyIsLoggedAndKeptInTheCache) {
    shortcuts().refuse("Alt+F9", "taken");
    // Unlike a refused host binding, a refused plugin key does not fail the call. The entry stays
    // in the list and only its keyboard registration is missing.
    ASSERT_TRUE(plugin_key("a", "one", "Alt+F9"));
    ASSERT_TRUE(plugin_key("a", "two", "Alt+F10"));
    EXPECT_EQ(shortcuts().registered(), (Strings{"F2", "F3", "F4", "Ctrl+H", "Ctrl+R", "Alt+F10"}));
    EXPECT_EQ(plugin_hotkeys().size(), 2u);
}

TEST_F(HotkeysTest, UnregisteringRemovesExactIdsAndAlwaysRebuilds) {
    ASSERT_TRUE(plugin_key("a", "x", "Alt+F6"));
    // These ids differ only in case and count as two plugins when neither is running.
    ASSERT_TRUE(plugin_key("A", "x", "Alt+F7"));
    ASSERT_TRUE(unregister_plugin_hotkeys(runtime_, shell_, "a"));
    EXPECT_EQ(plugin_hotkeys(), (std::vector<PluginHotkey>{{"A", "x", "Alt+F7"}}));
    const auto attempts = shortcuts().attempts().size();
    // An unknown id removes nothing, yet the registrations are still rebuilt in full.
    ASSERT_TRUE(unregister_plugin_hotkeys(runtime_, shell_, "nobody"));
    EXPECT_EQ(shortcuts().attempts().size(), attempts + 6) << "five defaults and Alt+F7 again";
}

TEST_F(HotkeysTest, MatchingIgnoresSpellingAndHostBindingsComeFirst) {
    // Matching compares the parsed keys, so modifier aliases, letter case and spaces around the
    // plus make no difference.
    EXPECT_EQ(match_host_hotkey(runtime_, "Control + H"), HotkeyAction::HideHuds);
    EXPECT_EQ(match_host_hotkey(runtime_, "f3"), HotkeyAction::ResetHudPositions);
    // Modifiers must match exactly, and text that cannot be parsed matches nothing instead of
    // failing.
    EXPECT_EQ(match_host_hotkey(runtime_, "Shift+F3"), HotkeyAction::None);
    EXPECT_EQ(match_host_hotkey(runtime_, "not a key"), HotkeyAction::None);
    ASSERT_TRUE(plugin_key("p", "go", "Alt+G"));
    // "option+keyg" is another spelling of Alt+G.
    ASSERT_TRUE(match_plugin_hotkey(runtime_, "option+keyg"));
    EXPECT_EQ(match_plugin_hotkey(runtime_, "option+keyg")->action, "go");
    EXPECT_FALSE(match_plugin_hotkey(runtime_, "G"));
}

TEST_F(HotkeysTest, WindowActionsRunLaterAsMainThreadJobs) {
    add_plugin("hud");
    press("F2");
    EXPECT_FALSE(runtime_.huds_interactive.load()) << "deferred";
    // Each job flips the state it finds when it runs. Two presses queued before either job runs
    // thus report true and then false, and leave the HUDs locked as they began.
    press("F2");
    run_jobs();
    EXPECT_FALSE(runtime_.huds_interactive.load()) << "two presses flip twice";
    const auto sent = hotkey_events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (nlohmann::json{{"key", "hud-interactive"}, {"interactive", true}}));
    EXPECT_EQ(sent[1], (nlohmann::json{{"key", "hud-interactive"}, {"interactive", false}}));

    shell_.recorded_events().clear();
    press("ctrl+h");
    run_jobs();
    EXPECT_TRUE(runtime_.overlays_hidden.load());
    EXPECT_EQ(hotkey_events(), (std::vector<nlohmann::json>{{{"key", "toggle-overlays"}, {"hidden", true}}}));

    shell_.recorded_events().clear();
    press("F3");
    run_jobs();
    // The one running overlay was moved, and resetting positions also unlocks the HUDs, hence
    // interactive is true.
    EXPECT_EQ(hotkey_events(),
              (std::vector<nlohmann::json>{{{"key", "reset-positions"}, {"moved", 1}, {"interactive", true}}}));
}

// Keys reach the runtime as the system reports them: holding a key sends
// auto-repeated presses until it is released.
TEST_F(HotkeysTest, AHeldKeyActsOncePerPress) {
    add_plugin("hud");
    platform::AppHandlers handlers;
    // These presses travel through the shell's handler instead of press(), so repeats arrive as
    // they would from the system.
    handlers.on_shortcut = [this](platform::Shell& shell, const platform::ShortcutEvent& event) {
        on_global_hotkey(runtime_, shell, event);
    };
    shell_.set_handlers(std::move(handlers));
    ASSERT_TRUE(register_host_hotkeys(runtime_, shell_, core::default_hotkey_bindings()));
    ASSERT_TRUE(plugin_key("hud", "meter", "Alt+M"));

    // The count is the number of repeats after the first press; however many there are, the HUDs
    // flip once.
    shell_.hold_shortcut("F2", 36);
    run_jobs();
    EXPECT_TRUE(runtime_.huds_interactive.load());
    shell_.hold_shortcut("Ctrl+R", 10);
    shell_.hold_shortcut("Alt+M", 10);
    // Only the F2 action needed run_jobs. The other two events are sent while the key is being
    // handled.
    EXPECT_EQ(hotkey_events(), (std::vector<nlohmann::json>{{{"key", "hud-interactive"}, {"interactive", true}},
                                                            {{"key", "resetEncounterHotkey"}},
                                                            {{"key", "meter"}, {"pluginId", "hud"}}}));

    shell_.recorded_events().clear();
    // Even with no repeats the key is pressed and released, so the next hold counts as a new
    // press. The state goes from true to false and back to true.
    shell_.hold_shortcut("F2", 0);
    shell_.hold_shortcut("F2", 5);
    run_jobs();
    EXPECT_TRUE(runtime_.huds_interactive.load()) << "two presses flip twice";
    EXPECT_EQ(hotkey_events().size(), 2u);
}

TEST_F(HotkeysTest, ReleasesUnknownPressesAndPluginPresses) {
    // A release does nothing, even for a bound key, and neither does a press of a key nobody
    // registered.
    press("F2", platform::ShortcutState::Released);
    press("F11");
    run_jobs();
    EXPECT_TRUE(hotkey_events().empty());

    ASSERT_TRUE(plugin_key("my-hud", "toggle-meter", "Alt+F8"));
    press("Alt+F8");
    EXPECT_EQ(hotkey_events(), (std::vector<nlohmann::json>{{{"key", "toggle-meter"}, {"pluginId", "my-hud"}}}));
}

TEST_F(HotkeysTest, ResetEncounterRunsInTheHandlerThenTellsThePages) {
    press("Ctrl+R");
    // No job is queued: the reset is finished and the event sent before the handler returns.
    EXPECT_TRUE(jobs_.empty());
    EXPECT_EQ(hotkey_events(), (std::vector<nlohmann::json>{{{"key", "resetEncounterHotkey"}}}));
}

TEST_F(HotkeysTest, APostThatFailsDropsTheAction) {
    press("F2");
    // The press has so far only queued a job. With the main thread's queue closed before that job
    // runs, its post fails, and neither the HUD state nor the pages see a change.
    shell_.headless_main().close();
    run_jobs();
    EXPECT_FALSE(runtime_.huds_interactive.load());
    EXPECT_TRUE(hotkey_events().empty());
}

}  // namespace
}  // namespace lrpm::plugins
