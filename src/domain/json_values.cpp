/*
 * Turns one JSON text into an nlohmann value through the core reader; a failed parse loses its
 * error detail.
 */
#include "domain/json_values.hpp"

#include "core/json_reader.hpp"

namespace lrpm::domain {

std::optional<nlohmann::json> parse_json_document(std::string_view text) {
    core::json::Value value;
    core::json::Error error;
    if (!core::json::parse(text, value, error)) return std::nullopt;
    return core::json::to_nlohmann(value);
}

}  // namespace lrpm::domain
