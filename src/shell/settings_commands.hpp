#pragma once
// Bodies of the get_settings and save_settings commands.
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hotkey_bindings.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "plugins/hotkeys.hpp"

namespace lrpm::shell {

// Registers the host's hotkeys (the plugin runtime's register_host_hotkeys_each):
// the bindings the desktop refused, or the validation's failure.
using RegisterHostHotkeys =
    std::function<core::Result<std::vector<plugins::RefusedHotkey>>(const core::HotkeyBindings&)>;

// What save_settings and get_settings answer: the record as stored, and the
// host hotkeys that could not be registered (in key order; none when all were).
struct SavedSettings {
    core::Settings settings;
    std::vector<plugins::RefusedHotkey> refused_hotkeys;
};

// The `settings` argument read as a Settings record by the file's rules; the
// failure is the reader's reason alone, which the dispatcher wraps in its
// invalid-argument text.
core::Result<core::Settings> read_settings_argument(const nlohmann::json& argument);

// get_settings: the loaded record, or the load's failure text.
core::Result<core::Settings> get_settings();

// save_settings: validates the hotkeys (nothing is written on failure),
// stores the record, then registers the stored hotkeys. A stored record is
// answered as stored: hotkeys another program holds do not fail the save,
// they come back beside the record.
core::Result<SavedSettings> save_settings(core::Settings settings, const RegisterHostHotkeys& register_host_hotkeys);

// The command answer form: the record's keys in file order.
nlohmann::ordered_json settings_answer(const core::Settings& settings);
// The answer of save_settings and get_settings: the record's keys, then,
// only when some hotkeys could not be registered, "hotkeyWarnings":
// {<binding key>: <refusal text>}.
nlohmann::ordered_json saved_settings_answer(const SavedSettings& saved);

}  // namespace lrpm::shell
