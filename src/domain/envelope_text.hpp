#pragma once
// Envelope JSON text written straight into one string, without building an
// nlohmann tree first, by the one text writer (core/json_text.hpp): byte for
// byte what `dump(-1, ' ', false, error_handler_t::replace)` gives for the
// same value.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/shared_text.hpp"
#include "core/spares.hpp"
#include "decode/record.hpp"

namespace lrpm::domain {

// Buffers for texts on their way into an envelope, kept by this thread. A
// text the dispatcher has copied into the shared text it sends gives its
// buffer back, and the next text written takes it with its room: after the
// first messages, writing an envelope grows no string. A few buffers of
// moderate size are kept: a burst of texts or one huge text is not held
// afterwards, and a buffer within the string's own room holds nothing worth
// keeping.
struct EnvelopeTextBuffer {
    static constexpr std::size_t limit = 16;
    static constexpr std::size_t largest = 256 * 1024;
    static bool keeps(const std::string& buffer) {
        return buffer.capacity() > std::string().capacity() && buffer.capacity() <= largest;
    }
};
using TextBuffers = core::Spares<std::string, EnvelopeTextBuffer>;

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

}  // namespace lrpm::domain
