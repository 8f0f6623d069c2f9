/*
 * Loads, checks and stores the settings record and shapes it into JSON answers. The result of
 * save_settings feeds saved_settings_answer, which builds on the plain settings answer.
 */
#include "shell/settings_commands.hpp"

#include "core/json_writer.hpp"

namespace lrpm::shell {

core::Result<core::Settings> read_settings_argument(const nlohmann::json& argument) {
    return core::json::read_json<core::Settings>(argument);
}

core::Result<core::Settings> get_settings() { return core::load_settings(); }

core::Result<SavedSettings> save_settings(core::Settings settings, const RegisterHostHotkeys& register_host_hotkeys) {
    if (auto valid = core::validate_hotkey_bindings(settings.hotkeys); !valid) return core::fail(valid.error());
    auto stored = core::store_settings(std::move(settings));
    if (!stored) return core::fail(stored.error());
    // From here on the record returned by the store is used, not the argument, which has been
    // moved from.
    SavedSettings saved{std::move(*stored), {}};
    if (register_host_hotkeys) {
        auto refused = register_host_hotkeys(saved.settings.hotkeys);
        // An error at this step does not undo the store: the new record stays.
        if (!refused) return core::fail(refused.error());
        saved.refused_hotkeys = std::move(*refused);
    }
    return saved;
}

nlohmann::ordered_json settings_answer(const core::Settings& settings) { return core::json::to_json(settings); }

nlohmann::ordered_json saved_settings_answer(const SavedSettings& saved) {
    auto answer = settings_answer(saved.settings);
    if (saved.refused_hotkeys.empty()) return answer;
    // warnings refers into answer, so filling it fills the answer. Two refusals with the same key
    // leave one entry, holding the later text.
    auto& warnings = answer["hotkeyWarnings"] = nlohmann::ordered_json::object();
    for (const auto& refused : saved.refused_hotkeys) warnings[refused.key] = refused.text;
    return answer;
}

}  // namespace lrpm::shell
