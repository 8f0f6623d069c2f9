#include "core/json_writer.hpp"

namespace lrpm::core::json {
namespace {

template <class Json>
std::string dump_with(const Json& value, int indent) {
    try {
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        // Only memory exhaustion can land here; a null stands in for the value.
        return "null";
    }
}

}  // namespace

std::string dump_compact(const nlohmann::json& value) { return dump_with(value, -1); }
std::string dump_compact(const nlohmann::ordered_json& value) { return dump_with(value, -1); }
std::string dump_pretty(const nlohmann::json& value) { return dump_with(value, 2); }
std::string dump_pretty(const nlohmann::ordered_json& value) { return dump_with(value, 2); }

}  // namespace lrpm::core::json
