#pragma once
// The command table: every command the pages may call, each declared once
// with its argument keys and kinds in reading order, its permission sets and
// its body. Every row is always built; a body calls its services as given.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hotkey_bindings.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "platform/page_bridge.hpp"
#include "platform/shell.hpp"
#include "shell/args.hpp"
#include "shell/settings_commands.hpp"

namespace lrpm::shell {

struct CommandCall {
    platform::Shell& shell;
    const platform::PageCaller& caller;  // the calling window
    const Args& args;
    // The call's place in the order calls came (1 for the first).
    uint64_t arrival = 0;
};

// A body answers the JSON of its result, or its failure text.
using CommandBody = std::function<core::Result<platform::AnswerJson>(const CommandCall& call)>;

struct CommandRow {
    std::string_view name;
    bool takes_calling_window = false;
    std::vector<ArgSpec> args;    // in reading order
    uint8_t permission_sets = 0;  // PermissionSet bits, from the permission table
    CommandBody body;
};

using ModEntryJson = nlohmann::ordered_json;  // a ModEntry as the library answers it, keys in written order

// What the composite command bodies call, gathered so that tests can stand
// in for them. default_command_services() fills every member.
struct CommandServices {
    // This subsystem's own.
    std::function<core::Result<core::Settings>()> get_settings;
    std::function<core::Result<SavedSettings>(core::Settings, platform::Shell&)> save_settings;
    std::function<core::Result<std::filesystem::path>()> app_data_dir;
    // Ends the process at once when the event loop cannot be asked to exit.
    std::function<void(int)> exit_process;
    std::string catalog_website_url;

    // Mod library.
    std::function<core::Result<ModEntryJson>(platform::Shell&, const std::string& id)> install_mod;
    std::function<core::Result<ModEntryJson>(platform::Shell&, const std::string& id)> uninstall_mod;
    std::function<core::Result<ModEntryJson>(platform::Shell&, const std::string& id)> install_catalog_mod;
    std::function<core::Result<ModEntryJson>(platform::Shell&, const std::string& id)> update_catalog_mod;
    // The whole catalog record (its `mods` list and its `app` release).
    std::function<core::Result<nlohmann::ordered_json>(platform::Shell&)> fetch_catalog;

    // Plugin runtime.
    std::function<void(platform::Shell&, const std::string& id)> schedule_enable;
    std::function<core::Status(platform::Shell&, const std::string& id)> disable_plugin;
    std::function<void(platform::Shell&, bool interactive)> set_huds_interactive;
    std::function<core::Status(platform::Shell&, const platform::PageCaller& window, const std::string& id,
                               double width, double height, std::optional<double> shift_x,
                               std::optional<double> shift_y)>
        resize_overlay_window;
    std::function<core::Status(platform::Shell&, const std::string& id, const std::string& part, bool open,
                               std::optional<double> x, std::optional<double> y)>
        request_part_window;
};

// Every member filled with the real routines.
CommandServices default_command_services();

class CommandTable {
public:
    explicit CommandTable(std::vector<CommandRow> rows);
    const CommandRow* find(std::string_view name) const;
    const std::vector<CommandRow>& rows() const { return rows_; }

private:
    std::vector<CommandRow> rows_;
    std::unordered_map<std::string_view, size_t> by_name_;
};

CommandTable build_command_table(CommandServices services);

// The adapters between the dispatcher and the plugin runtime's bodies.
core::Status forward_resize_plugin_window(const CommandServices& services, platform::Shell& shell,
                                          const platform::PageCaller& window, const std::string& id, double width,
                                          double height, std::optional<double> shift_x, std::optional<double> shift_y);
core::Status forward_set_plugin_part_window(const CommandServices& services, platform::Shell& shell,
                                            const std::string& id, const std::string& part, bool open,
                                            std::optional<double> x, std::optional<double> y);

// quit_app: sets the quitting flag and asks the shell to exit with code 0;
// when the loop is gone, ends the process with code 0 at once.
void quit_app(platform::Shell& shell, const std::function<void(int)>& exit_process);

}  // namespace lrpm::shell
