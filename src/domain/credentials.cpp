/*
 * Recognises credential keys by their last dotted segment and copies JSON trees with those
 * members' values replaced by redacted_text.
 */
#include "domain/credentials.hpp"

namespace lrpm::domain {

namespace {

constexpr std::string_view credential_keys[] = {"admissionId",
                                                "bindingToken"};  // is_credential_key checks their last letters first

static_assert(credential_redaction.text.size() == redacted_text.size() + 2 &&
                  credential_redaction.text.substr(1, redacted_text.size()) == redacted_text,
              "the text writer's stand-in is the quoted redacted_text");

}  // namespace

bool detail::ends_in_credential_name(std::string_view key) {
    for (std::string_view name : credential_keys) {
        if (key == name) return true;
        // The character before the name must be a dot: in "dto.bindingToken" (16 characters, name
        // 12) key[3] is '.', so it matches, while "mybindingToken" does not.
        if (key.size() > name.size() && key.ends_with(name) && key[key.size() - name.size() - 1] == '.') return true;
    }
    return false;
}

nlohmann::json redacted_copy(const nlohmann::json& value) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
            // A credential's value is replaced whole, even an object or array; other members are
            // searched recursively.
            out[key] = is_credential_key(key) ? nlohmann::json(redacted_text) : redacted_copy(member);
        }
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const nlohmann::json& element : value) out.push_back(redacted_copy(element));
        return out;
    }
    return value;
}

}  // namespace lrpm::domain
