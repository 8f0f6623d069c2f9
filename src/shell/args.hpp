#pragma once
// Reading a command's JSON arguments by key, each by the rule of its kind,
// with the dispatcher's own "invalid args ..." texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// The type a value of each kind is read as (one alternative of ArgValue).
template <ArgKind Kind>
struct ArgValueOf;
template <>
struct ArgValueOf<ArgKind::Text> : std::type_identity<std::string> {};
template <>
struct ArgValueOf<ArgKind::OptionalText> : std::type_identity<std::optional<std::string>> {};
template <>
struct ArgValueOf<ArgKind::PluginId> : std::type_identity<std::string> {};
template <>
struct ArgValueOf<ArgKind::OptionalPluginId> : std::type_identity<std::optional<std::string>> {};
template <>
struct ArgValueOf<ArgKind::Bool> : std::type_identity<bool> {};
template <>
struct ArgValueOf<ArgKind::OptionalBool> : std::type_identity<std::optional<bool>> {};
template <>
struct ArgValueOf<ArgKind::Int32> : std::type_identity<int32_t> {};
template <>
struct ArgValueOf<ArgKind::OptionalInt64> : std::type_identity<std::optional<int64_t>> {};
template <>
struct ArgValueOf<ArgKind::Number> : std::type_identity<double> {};
template <>
struct ArgValueOf<ArgKind::OptionalNumber> : std::type_identity<std::optional<double>> {};
template <>
struct ArgValueOf<ArgKind::SettingsRecord> : std::type_identity<core::Settings> {};

// An argument key held in a type, so that every argument is a type of its own.
template <size_t N>
struct ArgKey {
    char text[N]{};
    // Implicit: the key is written as a string literal in the descriptor's type.
    constexpr ArgKey(const char (&key)[N]) {
        for (size_t i = 0; i < N; ++i) text[i] = key[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// One JSON argument: its key and kind, written once. A command row lists
// the descriptors it takes, and its body reads each value through the same
// descriptor, so a body cannot ask for a key, or a kind, its row does not read.
template <ArgKind Kind, ArgKey Key>
struct Arg {
    using Value = typename ArgValueOf<Kind>::type;
    static constexpr ArgSpec spec{Key.view(), Kind};
};

// The read values of one call, in the order of the specs they were read by.
class Args {
public:
    size_t size() const { return values_.size(); }
    const ArgValue& operator[](size_t index) const { return values_.at(index); }

    void add(ArgValue value) { values_.push_back(std::move(value)); }
    // A read value replaced by one of the same kind.
    void replace(size_t index, ArgValue value) { values_.at(index) = std::move(value); }

private:
    std::vector<ArgValue> values_;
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
