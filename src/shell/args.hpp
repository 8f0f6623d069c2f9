#pragma once
// Reading a command's JSON arguments by key, each by the rule of its kind,
// with the dispatcher's own "invalid args ..." texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/settings.hpp"
#include "platform/page_bridge.hpp"

namespace lrpm::shell {

enum class ArgKind {
    Text,
    OptionalText,
    // Texts that name a plugin: read as Text and OptionalText, then the
    // dispatcher holds a plugin window to naming its own plugin.
    PluginId,
    OptionalPluginId,
    Bool,
    OptionalBool,
    Int32,
    OptionalInt64,
    Number,
    OptionalNumber,
    SettingsRecord,
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

using ArgValue = std::variant<std::string, std::optional<std::string>, bool, std::optional<bool>, int32_t,
                              std::optional<int64_t>, double, std::optional<double>, core::Settings>;

// The read values of one call, by key.
class Args {
public:
    const std::string& text(std::string_view key) const;
    const std::optional<std::string>& optional_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optional_boolean(std::string_view key) const;
    int32_t int32(std::string_view key) const;
    std::optional<int64_t> optional_int64(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> optional_number(std::string_view key) const;
    const core::Settings& settings(std::string_view key) const;

    void add(std::string_view key, ArgValue value) { values_.emplace_back(std::string(key), std::move(value)); }
    // The read value of a declared key, replaced by one of the same kind.
    void replace(std::string_view key, ArgValue value) { mutable_at(key) = std::move(value); }

private:
    const ArgValue& at(std::string_view key) const;
    ArgValue& mutable_at(std::string_view key) { return const_cast<ArgValue&>(at(key)); }
    std::vector<std::pair<std::string, ArgValue>> values_;
};

// serde's description of a JSON value: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// Reads one argument; the failure is the whole "invalid args ..." text.
core::Result<ArgValue> read_arg(std::string_view command, const ArgSpec& spec, const platform::InvokePayload& payload);

// Reads the arguments in their declared order; the first failure ends it and
// later arguments are not read.
core::Result<Args> read_args(std::string_view command, std::span<const ArgSpec> specs,
                             const platform::InvokePayload& payload);

}  // namespace lrpm::shell
