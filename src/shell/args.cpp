/*
 * Turns the JSON payload of one command into typed values. read_args walks the specs and calls
 * read_arg for each; read_arg finds the key, settles absent and null values, and leaves the rest
 * to read_present, which checks type and range. read_present gives only the short reason for a
 * failure, and read_arg wraps it with the command and the key. The variant alternative stored for
 * a kind has to be the one ArgValueOf names for it, since command bodies read the value by that
 * type.
 */
#include "shell/args.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/json_writer.hpp"
#include "shell/settings_commands.hpp"

namespace lrpm::shell {
namespace {

using json = nlohmann::json;

// Makes a float recognisable as one in an error text: 5.0 gives "5.0", where to_chars alone would
// give "5". Fractions take the shortest form that reads back to the same value, such as "1.5".
std::string format_float(double value) {
    if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "inf" : "-inf");
    // The bound keeps the cast to long long in range; 1e17 itself already takes the shortest form,
    // "1e+17".
    if (value == std::trunc(value) && std::fabs(value) < 1e17) {
        char buf[64];
        auto end = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value)).ptr;
        return std::string(buf, end) + ".0";
    }
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    return std::string(buf, end);
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string invalid_type(const json& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}
std::string invalid_value(const json& found, std::string_view expected) {
    return "invalid value: " + describe_json_value(found) + ", expected " + std::string(expected);
}

// The kinds for which an absent or null key is a value and not an error. A kind added here needs
// its case in absent_value too, or it would be read as an empty number.
bool is_optional(ArgKind kind) {
    return kind == ArgKind::OptionalText || kind == ArgKind::OptionalPluginId || kind == ArgKind::OptionalBool ||
           kind == ArgKind::OptionalInt64 || kind == ArgKind::OptionalNumber;
}

// The value of a present, non-null key, read by its kind (without optionality).
core::Result<ArgValue> read_present(ArgKind kind, const json& value) {
    switch (kind) {
        case ArgKind::Text:
        case ArgKind::OptionalText:
        case ArgKind::PluginId:
        case ArgKind::OptionalPluginId:
            if (!value.is_string()) return core::fail(invalid_type(value, "a string"));
            // Both forms share the type check but fill different alternatives of the variant: a
            // plain string for the required kinds, an optional holding it for the others.
            if (kind == ArgKind::Text || kind == ArgKind::PluginId) return ArgValue(value.get<std::string>());
            return ArgValue(std::optional<std::string>(value.get<std::string>()));
        case ArgKind::Bool:
        case ArgKind::OptionalBool:
            if (!value.is_boolean()) return core::fail(invalid_type(value, "a boolean"));
            if (kind == ArgKind::Bool) return ArgValue(value.get<bool>());
            return ArgValue(std::optional<bool>(value.get<bool>()));
        case ArgKind::Int32: {
            // Unsigned values are tested first because is_number_integer is true for them as well.
            // Read as int64_t, 2^64 - 1 would turn into -1 and pass the range check; here
            // 2147483647 is accepted and 2147483648 refused.
            if (value.is_number_unsigned()) {
                const auto v = value.get<uint64_t>();
                if (v > uint64_t(std::numeric_limits<int32_t>::max())) return core::fail(invalid_value(value, "i32"));
                return ArgValue(static_cast<int32_t>(v));
            }
            if (value.is_number_integer()) {
                const auto v = value.get<int64_t>();
                if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
                    return core::fail(invalid_value(value, "i32"));
                return ArgValue(static_cast<int32_t>(v));
            }
            // Floats end here even when whole: 5.0 is refused with "invalid type: floating point
            // `5.0`, expected i32".
            return core::fail(invalid_type(value, "i32"));
        }
        case ArgKind::OptionalInt64: {
            if (value.is_number_unsigned()) {
                const auto v = value.get<uint64_t>();
                if (v > uint64_t(std::numeric_limits<int64_t>::max())) return core::fail(invalid_value(value, "i64"));
                return ArgValue(std::optional<int64_t>(static_cast<int64_t>(v)));
            }
            // A signed value already fits int64_t, so only the unsigned form above needs a bound.
            if (value.is_number_integer()) return ArgValue(std::optional<int64_t>(value.get<int64_t>()));
            return core::fail(invalid_type(value, "i64"));
        }
        case ArgKind::Number:
        case ArgKind::OptionalNumber: {
            if (!value.is_number()) return core::fail(invalid_type(value, "f64"));
            // Integers are welcome where a number is asked for, so a page may send 300 as well as
            // 300.5; magnitudes beyond 2^53 may be rounded.
            double v = value.is_number_unsigned()  ? static_cast<double>(value.get<uint64_t>())
                       : value.is_number_integer() ? static_cast<double>(value.get<int64_t>())
                                                   : value.get<double>();
            if (kind == ArgKind::Number) return ArgValue(v);
            return ArgValue(std::optional<double>(v));
        }
        case ArgKind::SettingsRecord: {
            auto settings = read_settings_argument(value);
            if (!settings) return core::fail(settings.error());
            return ArgValue(std::move(settings).value());
        }
    }
    return core::fail("unknown argument kind");
}

// read_arg calls this only for kinds is_optional accepts, which leaves OptionalNumber alone for
// the default case.
ArgValue absent_value(ArgKind kind) {
    switch (kind) {
        case ArgKind::OptionalText:
        case ArgKind::OptionalPluginId: return std::optional<std::string>();
        case ArgKind::OptionalBool: return std::optional<bool>();
        case ArgKind::OptionalInt64: return std::optional<int64_t>();
        default: return std::optional<double>();
    }
}

}  // namespace

std::string describe_json_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
        // The text is written out again as JSON, so quotes and control characters in it appear
        // escaped in the message.
        case json::value_t::string: return "string " + core::json::dump_compact(json(value.get<std::string>()));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
        case json::value_t::discarded: return "discarded";
    }
    return "unknown";
}

core::Result<ArgValue> read_arg(std::string_view command, const ArgSpec& spec, const platform::InvokePayload& payload) {
    // A bytes payload has no keys, so every spec fails on it, optional ones included. A command
    // without specs never gets here and accepts either form.
    const auto* object = std::get_if<json>(&payload);
    if (!object) {
        return core::fail(invalid_args(command, spec.key,
                                       "command " + std::string(command) + " expected a value for key " +
                                           std::string(spec.key) + " but the IPC call used a bytes payload"));
    }
    // Stays a null pointer when the payload is not an object or lacks the key, which keeps
    // "missing" apart from a JSON null.
    const json* value = nullptr;
    if (object->is_object()) {
        if (auto it = object->find(spec.key); it != object->end()) value = &*it;
    }
    if (!value || value->is_null()) {
        if (is_optional(spec.kind)) return absent_value(spec.kind);
        // A null for a required kind goes on to read_present and is reported by type, for a text
        // as "invalid type: null, expected a string", not as a missing key.
        if (!value)
            return core::fail(
                invalid_args(command, spec.key,
                             "command " + std::string(command) + " missing required key " + std::string(spec.key)));
    }
    auto read = read_present(spec.kind, *value);
    if (!read) return core::fail(invalid_args(command, spec.key, read.error()));
    return read;
}

core::Result<Args> read_args(std::string_view command, std::span<const ArgSpec> specs,
                             const platform::InvokePayload& payload) {
    Args args;
    for (const auto& spec : specs) {
        auto value = read_arg(command, spec, payload);
        if (!value) return core::fail(value.error());
        // Args keeps no keys: a value belongs to the spec at the same position, so exactly one is
        // added per spec.
        args.add(std::move(value).value());
    }
    return args;
}

}  // namespace lrpm::shell
