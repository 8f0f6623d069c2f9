#pragma once
// Envelope JSON text written straight into one string, without building an
// nlohmann tree first. The text is byte for byte what
// `dump(-1, ' ', false, error_handler_t::replace)` gives for the same value:
// compact, object keys in ascending byte order, strings escaped the same way
// (`"`, `\` and control characters; everything else as is), invalid UTF-8
// replaced by U+FFFD the same way, numbers in the same form (non-finite ones
// as null).
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/shared_text.hpp"
#include "decode/record.hpp"

namespace lrpm::domain {

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);
void append_json_integer(std::string& out, int64_t value);
void append_json_unsigned(std::string& out, uint64_t value);
// Shortest round-trip form ("1.5", "3.0", "1e+300"); null when not finite.
void append_json_double(std::string& out, double value);
// A whole value, as its compact dump.
void append_json(std::string& out, const nlohmann::json& value);

// Whether a field path names a session credential: its last segment is
// `admissionId` or `bindingToken` ("admissionId", "dto.bindingToken").
bool is_credential_key(std::string_view key);
// A whole value, with the value of every credential key, at any depth of
// objects and arrays, written as "[redacted]".
void append_json_redacted(std::string& out, const nlohmann::json& value);

// Buffers for texts on their way into an envelope, kept by this thread. A
// text the dispatcher has copied into the shared text it sends gives its
// buffer back, and the next text written takes it with its room: after the
// first messages, writing an envelope grows no string.
// An empty buffer, with the room of an earlier text when one is spare.
std::string spare_text_buffer();
// Keeps `buffer`'s room for a later text (a few buffers of moderate size).
void give_back_text_buffer(std::string&& buffer);

// `{"domain":...,"event":...,"payload":...}`, the text of make_envelope(domain, event, payload).
std::string envelope_text(std::string_view domain, std::string_view event, const nlohmann::json& payload);
// Its opening, up to the payload, in a spare buffer with room for a payload
// of about `payload_size` bytes and the closing brace.
std::string envelope_text_head(std::string_view domain, std::string_view event, std::size_t payload_size);
// The same around a payload already written as JSON text.
std::string envelope_text_around(std::string_view domain, std::string_view event, std::string_view payload_text);
// The text of any envelope value.
std::string envelope_text(const nlohmann::json& envelope);

// The same texts as shared texts to send, each one allocation of its exact size.
core::SharedTextPtr envelope_shared_text(std::string_view domain, std::string_view event,
                                             const nlohmann::json& payload);
core::SharedTextPtr envelope_shared_text_around(std::string_view domain, std::string_view event,
                                                    std::string_view payload_text);
core::SharedTextPtr envelope_shared_text(const nlohmann::json& envelope);

// The packet description of one message (the `protocol`/`packet` payload).
void append_packet_description(std::string& out, const decode::DecodedMessage& message);
// The same description as an nlohmann value, from the same key list.
nlohmann::json packet_description_value(const decode::DecodedMessage& message);
// The whole `protocol`/`packet` envelope of one message.
std::string packet_envelope_text(const decode::DecodedMessage& message);
// The same as a shared text to send, one allocation of its exact size.
core::SharedTextPtr packet_envelope_shared_text(const decode::DecodedMessage& message);

}  // namespace lrpm::domain
