#pragma once
// Bodies of the get_settings and save_settings commands.
#include <functional>

#include <nlohmann/json.hpp>

#include "core/hotkey_bindings.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"

namespace lrpm::shell {

// Registers the host's hotkeys (the plugin runtime's register_host_hotkeys).
using RegisterHostHotkeys = std::function<core::Status(const core::HotkeyBindings&)>;

// The `settings` argument read as a Settings record by the file's rules; the
// failure is the reader's reason alone, which the dispatcher wraps in its
// invalid-argument text.
core::Result<core::Settings> read_settings_argument(const nlohmann::json& argument);

// get_settings: the loaded record, or the load's failure text.
core::Result<core::Settings> get_settings();

// save_settings: validates the hotkeys (nothing is written on failure),
// stores the record, then registers the stored hotkeys (a failure is the
// answer, although the file stays written). Answers the record as stored.
core::Result<core::Settings> save_settings(core::Settings settings, const RegisterHostHotkeys& register_host_hotkeys);

// The command answer form: the record's keys in file order.
nlohmann::ordered_json settings_answer(const core::Settings& settings);

}  // namespace lrpm::shell
