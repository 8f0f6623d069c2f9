#pragma once
// Session credentials in what reaches pages: the packet description goes to
// every plugin page, so the instance admission values it carries are written
// as "[redacted]" wherever they sit.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace lrpm::domain {

// What the packet description carries in place of a session credential.
inline constexpr std::string_view redacted_text = "[redacted]";

namespace detail {
bool ends_in_credential_name(std::string_view key);
}

// Whether a field path names a session credential: its last segment is
// `admissionId` or `bindingToken` ("admissionId", "dto.bindingToken").
// Asked for every key written: most end in neither name's last letter,
// which is told here without a call.
inline bool is_credential_key(std::string_view key) {
    return !key.empty() && (key.back() == 'd' || key.back() == 'n') && detail::ends_in_credential_name(key);
}

// For the text writer: every credential member's value, at any depth of
// objects and arrays, written as "[redacted]".
inline constexpr core::json::MemberReplacement credential_redaction{is_credential_key, "\"[redacted]\""};

// A value copied with every credential member's value replaced, at any depth.
nlohmann::json redacted_copy(const nlohmann::json& value);

}  // namespace lrpm::domain
