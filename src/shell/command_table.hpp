#pragma once
// The command table: every command the pages may call, each declared once
// with its permission sets, its inputs (argument descriptors, each key and
// kind written once, in reading order) and its body. Every row is always
// built; a body calls its services as given.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hotkey_bindings.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "platform/page_bridge.hpp"
#include "platform/shell.hpp"
#include "shell/acl.hpp"
#include "shell/args.hpp"
#include "shell/settings_commands.hpp"

namespace lrpm::plugins {
class Runtime;
}

namespace lrpm::shell {

// One call as the dispatcher hands it to a row: the application, the plugin
// runtime it runs with, the calling window and the read arguments, in the
// row's reading order.
struct CommandCall {
    platform::Shell& shell;
    plugins::Runtime& plugins;
    const platform::PageCaller& caller;  // the calling window
    const Args& args;
    // The call's place in the order calls came (1 for the first).
    uint64_t arrival = 0;
};

// A body answers the JSON of its result, or its failure text.
using CommandBody = std::function<core::Result<platform::AnswerJson>(const CommandCall& call)>;

// The calling window as an input of a row, for the bodies that act on the
// window that called. It comes from the call, never from the arguments.
struct CallingWindow {};
inline constexpr CallingWindow kCallingWindow{};

// The inputs a row takes, in reading order: the calling window first when
// the command takes it, then its JSON arguments' descriptors.
template <class... Inputs>
struct Takes {};
template <class... Inputs>
constexpr Takes<Inputs...> takes(const Inputs&...) {
    return {};
}

namespace row_inputs {

template <class T>
inline constexpr bool is_argument = false;
template <ArgKind Kind, ArgKey Key>
inline constexpr bool is_argument<Arg<Kind, Key>> = true;

template <class T>
inline constexpr bool is_input = is_argument<T> || std::is_same_v<T, CallingWindow>;

template <class T>
constexpr std::string_view key_of() {
    if constexpr (is_argument<T>) return T::spec.key;
    else return {};
}

template <class Wanted, class... Inputs>
inline constexpr bool takes_input = (std::is_same_v<Wanted, Inputs> || ...);

// Where a JSON argument's value stands among the read values: the calling
// window is not read from the arguments.
template <class Wanted, class... Inputs>
constexpr size_t value_index() {
    constexpr std::array<bool, sizeof...(Inputs)> wanted{std::is_same_v<Wanted, Inputs>...};
    constexpr std::array<bool, sizeof...(Inputs)> read{is_argument<Inputs>...};
    size_t index = 0;
    for (size_t i = 0; i < wanted.size() && !wanted[i]; ++i)
        if (read[i]) ++index;
    return index;
}

template <class... Inputs>
constexpr bool keys_distinct() {
    constexpr std::array<std::string_view, sizeof...(Inputs)> keys{key_of<Inputs>()...};
    for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = i + 1; j < keys.size(); ++j)
            if (!keys[i].empty() && keys[i] == keys[j]) return false;
    return true;
}

template <class T>
void add_spec(std::vector<ArgSpec>& specs) {
    if constexpr (is_argument<T>) specs.push_back(T::spec);
}

template <class... Inputs>
constexpr bool calling_window_first() {
    constexpr std::array<bool, sizeof...(Inputs)> window{std::is_same_v<Inputs, CallingWindow>...};
    for (size_t i = 1; i < window.size(); ++i)
        if (window[i]) return false;
    return true;
}

}  // namespace row_inputs

// What the body of a row reads: the application, and each input its row
// takes through that input's descriptor. Reading an input the row does not
// take does not compile.
template <class... Inputs>
class RowCall {
public:
    explicit RowCall(const CommandCall& call)
        : shell(call.shell), plugins(call.plugins), arrival(call.arrival), call_(call) {}

    platform::Shell& shell;
    plugins::Runtime& plugins;
    // The call's place in the order calls came (CommandCall::arrival).
    uint64_t arrival;

    template <ArgKind Kind, ArgKey Key>
    const typename Arg<Kind, Key>::Value& operator[](Arg<Kind, Key>) const {
        static_assert(row_inputs::takes_input<Arg<Kind, Key>, Inputs...>,
                      "the command's row does not take this argument");
        return std::get<typename Arg<Kind, Key>::Value>(
            call_.args[row_inputs::value_index<Arg<Kind, Key>, Inputs...>()]);
    }
    const platform::PageCaller& operator[](CallingWindow) const {
        static_assert(row_inputs::takes_input<CallingWindow, Inputs...>,
                      "the command's row does not take the calling window");
        return call_.caller;
    }

private:
    const CommandCall& call_;
};

// One command: its name, the permission sets it stands in, the inputs it
// takes and its body, which reads them (`[](const auto& call) { ...
// call[kId] ... }`). The argument specs the dispatcher reads by are derived
// from the same descriptors.
class CommandRow {
public:
    template <class... Inputs, class Body>
    CommandRow(std::string_view name, CommandSets sets, Takes<Inputs...>, Body body)
        : name_(name),
          sets_(sets),
          takes_calling_window_(row_inputs::takes_input<CallingWindow, Inputs...>),
          args_(specs_of<Inputs...>()),
          body_([body = std::move(body)](const CommandCall& call) -> core::Result<platform::AnswerJson> {
              return body(RowCall<Inputs...>(call));
          }) {
        static_assert((row_inputs::is_input<Inputs> && ...), "a row takes argument descriptors and the calling window");
        static_assert(row_inputs::calling_window_first<Inputs...>(),
                      "the calling window is a row's first input, and is taken once");
        static_assert(row_inputs::keys_distinct<Inputs...>(), "a row takes each argument key once");
    }

    std::string_view name() const { return name_; }
    CommandSets sets() const { return sets_; }
    bool takes_calling_window() const { return takes_calling_window_; }
    const std::vector<ArgSpec>& args() const { return args_; }  // in reading order
    core::Result<platform::AnswerJson> run(const CommandCall& call) const { return body_(call); }

private:
    template <class... Inputs>
    static std::vector<ArgSpec> specs_of() {
        std::vector<ArgSpec> specs;
        (row_inputs::add_spec<Inputs>(specs), ...);
        return specs;
    }

    std::string_view name_;
    CommandSets sets_;
    bool takes_calling_window_;
    std::vector<ArgSpec> args_;
    CommandBody body_;
};

using ModEntryJson = nlohmann::ordered_json;  // a ModEntry as the library answers it, keys in written order

// What the composite command bodies call, gathered so that tests can stand
// in for them. default_command_services() fills every member. A member that
// reaches the plugin runtime is handed the one the call runs with.
struct CommandServices {
    // This subsystem's own.
    // The stored record, with the host hotkeys the registration in force refused.
    std::function<core::Result<SavedSettings>(plugins::Runtime&)> get_settings;
    std::function<core::Result<SavedSettings>(core::Settings, plugins::Runtime&, platform::Shell&)> save_settings;
    std::function<core::Result<std::filesystem::path>()> app_data_dir;
    // Ends the process at once when the event loop cannot be asked to exit.
    std::function<void(int)> exit_process;
    std::string catalog_website_url;

    // Mod library.
    std::function<core::Result<ModEntryJson>(platform::Shell&, const std::string& id)> install_mod;
    std::function<core::Result<ModEntryJson>(platform::Shell&, const std::string& id)> uninstall_mod;
    std::function<core::Result<ModEntryJson>(plugins::Runtime&, platform::Shell&, const std::string& id)>
        install_catalog_mod;
    std::function<core::Result<ModEntryJson>(plugins::Runtime&, platform::Shell&, const std::string& id)>
        update_catalog_mod;
    // The whole catalog record (its `mods` list and its `app` release).
    std::function<core::Result<nlohmann::ordered_json>(platform::Shell&)> fetch_catalog;

    // Plugin runtime.
    std::function<void(plugins::Runtime&, platform::Shell&, const std::string& id)> schedule_enable;
    std::function<core::Status(plugins::Runtime&, platform::Shell&, const std::string& id)> disable_plugin;
    std::function<void(plugins::Runtime&, platform::Shell&, bool interactive)> set_huds_interactive;
    std::function<core::Status(plugins::Runtime&, platform::Shell&, const platform::PageCaller& window,
                               const std::string& id, double width, double height, std::optional<double> shift_x,
                               std::optional<double> shift_y)>
        resize_overlay_window;
    std::function<core::Status(plugins::Runtime&, platform::Shell&, const std::string& id, const std::string& part,
                               bool open, std::optional<double> x, std::optional<double> y)>
        request_part_window;
};

// Every member filled with the real routines.
CommandServices default_command_services();

class CommandTable {
public:
    explicit CommandTable(std::vector<CommandRow> rows);
    const CommandRow* find(std::string_view name) const;
    // The permission test of a call, by the sets of the row that bears the
    // name: "Command <name> not allowed by ACL" when no grant of the caller
    // holds one, and for a name no row bears.
    core::Status check_permission(const platform::PageCaller& caller, std::string_view name) const;
    const std::vector<CommandRow>& rows() const { return rows_; }

private:
    std::vector<CommandRow> rows_;
    std::unordered_map<std::string_view, size_t> by_name_;
};

CommandTable build_command_table(CommandServices services);

// The adapters between the dispatcher and the plugin runtime's bodies.
core::Status forward_resize_plugin_window(const CommandServices& services, plugins::Runtime& plugins,
                                          platform::Shell& shell, const platform::PageCaller& window,
                                          const std::string& id, double width, double height,
                                          std::optional<double> shift_x, std::optional<double> shift_y);
core::Status forward_set_plugin_part_window(const CommandServices& services, plugins::Runtime& plugins,
                                            platform::Shell& shell, const std::string& id, const std::string& part,
                                            bool open, std::optional<double> x, std::optional<double> y);

// quit_app: sets the quitting flag and asks the shell to exit with code 0;
// when the loop is gone, ends the process with code 0 at once.
void quit_app(platform::Shell& shell, const std::function<void(int)>& exit_process);

}  // namespace lrpm::shell
