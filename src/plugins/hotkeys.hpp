#pragma once
// System-wide hotkeys: the host's five bindings and the hotkeys plugin pages
// ask for. Registrations are always rebuilt whole (unregister all, host
// bindings, plugin hotkeys); presses run the host action or tell the pages
// through qz://hotkey.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hotkey_bindings.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"
#include "platform/shortcuts.hpp"

namespace lrpm::plugins {

class Runtime;

struct PluginHotkey {
    std::string pluginId;     // the owning plugin's folder id (an id naming no running plugin, as passed)
    std::string action;       // trimmed
    std::string accelerator;  // trimmed
    bool operator==(const PluginHotkey&) const = default;
};

enum class HotkeyAction { None, UnlockHuds, ResetHudPositions, ReloadPlugins, HideHuds, ResetEncounter };

// A host binding the desktop did not take (another program holds the key):
// the binding's key in HotkeyBindings ("unlockHuds") and the text
// "<Label> (<accelerator>): <error>".
struct RefusedHotkey {
    std::string key;
    std::string text;
    bool operator==(const RefusedHotkey&) const = default;
};

// Validates, then registers every non-blank binding and the plugin hotkeys;
// valid bindings become the current ones. A refused binding does not stop
// the others. Failure: the validation text, or the refusals' texts joined
// by "; ".
core::Status register_host_hotkeys(Runtime& runtime, platform::Shell& app, const core::HotkeyBindings& bindings);
// The same registration, answering the refused bindings one by one, in key
// order (none when every binding was taken); the failure is the validation's.
core::Result<std::vector<RefusedHotkey>> register_host_hotkeys_each(Runtime& runtime, platform::Shell& app,
                                                                    const core::HotkeyBindings& bindings);
// The bindings of the last complete registration; the defaults before one.
core::HotkeyBindings current_hotkey_bindings(Runtime& runtime);
// The host bindings the last registration (start-up's, a save's, or a
// rebuild for plugin hotkeys) could not take, in key order; none before one.
std::vector<RefusedHotkey> refused_host_hotkeys(Runtime& runtime);
core::Status reregister_all_hotkeys(Runtime& runtime, platform::Shell& app);
// Registers every cached plugin hotkey; failures are logged and skipped.
void register_cached_plugin_hotkeys(Runtime& runtime, platform::Shell& app);

// A plugin hotkey on a key that types text (letters, digits, punctuation,
// Space, Enter, Tab, Backspace, Delete, the keypad's digits and signs) needs
// Ctrl, Alt or Super, or it would take that key from every program on the
// desktop; function, media, volume and the other keys may stand alone. One
// plugin holds at most this many (an action registered again replaces its
// own entry and does not count twice).
inline constexpr size_t kMaxHotkeysPerPlugin = 8;

// Commands. A plugin's hotkeys are stored, counted and removed under its
// folder id, whichever of its names (manifest id, window label, ...) a page
// passes; an id no running plugin answers to stands for itself.
core::Status register_plugin_hotkey(Runtime& runtime, platform::Shell& app, const std::string& id,
                                    const std::string& action, const std::string& accelerator);
core::Status unregister_plugin_hotkeys(Runtime& runtime, platform::Shell& app, const std::string& id);
// Removes every hotkey stored under exactly this folder id and rebuilds the
// registrations: for disabling a plugin and for replacing its page.
core::Status release_plugin_hotkeys(Runtime& runtime, platform::Shell& app, const std::string& folder_id);

// While the main page's hotkey field listens, the program's own hotkeys
// (host and plugin alike) let go of their keys, so that the field hears a
// combination that is bound already and can say so. Registrations made
// meanwhile are kept and take hold when listening ends; a key another
// program took by then is logged.
//
// The letting go never outlives the page that asked for it. `sent` numbers
// the page's request in the order calls came: once end_hotkey_capture has
// been told that the page went after the calls up to `last_sent`, a request
// to listen that it had sent before is too late and changes nothing. Both
// do their work on the main thread (a caller elsewhere waits for it), so a
// request and the page's end never cross.
void set_hotkey_capture(Runtime& runtime, platform::Shell& app, bool listening, uint64_t sent);
void end_hotkey_capture(Runtime& runtime, platform::Shell& app, uint64_t last_sent);

// Matching a reported shortcut (an accelerator text) against the bindings.
HotkeyAction match_host_hotkey(Runtime& runtime, std::string_view shortcut);
struct PluginHotkeyMatch {
    std::string pluginId;
    std::string action;
};
std::optional<PluginHotkeyMatch> match_plugin_hotkey(Runtime& runtime, std::string_view shortcut);

// The global-shortcut handler (main thread).
void on_global_hotkey(Runtime& runtime, platform::Shell& app, const platform::ShortcutEvent& event);

}  // namespace lrpm::plugins
