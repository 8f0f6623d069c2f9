#include "shell/settings_commands.hpp"

#include "core/json_writer.hpp"

namespace lrpm::shell {

core::Result<core::Settings> read_settings_argument(const nlohmann::json& argument) {
    return core::json::read_json<core::Settings>(argument);
}

core::Result<core::Settings> get_settings() { return core::load_settings(); }

core::Result<core::Settings> save_settings(core::Settings settings, const RegisterHostHotkeys& register_host_hotkeys) {
    if (auto valid = core::validate_hotkey_bindings(settings.hotkeys); !valid) return core::fail(valid.error());
    auto stored = core::store_settings(std::move(settings));
    if (!stored) return stored;
    if (register_host_hotkeys) {
        if (auto registered = register_host_hotkeys(stored->hotkeys); !registered)
            return core::fail(registered.error());
    }
    return stored;
}

nlohmann::ordered_json settings_answer(const core::Settings& settings) { return core::json::to_json(settings); }

}  // namespace lrpm::shell
