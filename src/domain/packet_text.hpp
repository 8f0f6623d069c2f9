#pragma once
// The packet description of one decoded message (the `protocol`/`packet`
// payload), from one key list: as text for the dispatcher, as a value for
// the rest. The values of the instance admission credentials are written as
// "[redacted]" (domain/credentials.hpp): this payload reaches every plugin page.
#include <string>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"
#include "core/shared_text.hpp"

namespace lrpm::domain {

void append_packet_description(std::string& out, const decode::DecodedMessage& message);
nlohmann::json packet_description_json(const decode::DecodedMessage& message);
// The whole `protocol`/`packet` envelope of one message.
std::string packet_envelope_text(const decode::DecodedMessage& message);
// The same as a shared text to send, one allocation of its exact size.
core::SharedTextPtr packet_envelope_shared_text(const decode::DecodedMessage& message);

}  // namespace lrpm::domain
