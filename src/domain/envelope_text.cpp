/*
 * Writes envelopes as JSON text, returned as a string or as a shared text ready to send. One head
 * writer produces everything up to the payload; the payload is then written from a tree or copied
 * from finished text, and a brace closes the object. The functions that take a whole envelope
 * bypass the head and write whatever keys the value holds.
 */
#include "domain/envelope_text.hpp"

#include <utility>
#include <vector>

#include "core/json_text.hpp"

namespace lrpm::domain {

namespace {

using core::json::TextBuffer;

// Leaves the object open: the caller must add one value and the closing brace. The keys go out in
// ascending byte order, which keeps the text equal to that of the sorted tree.
void write_envelope_head(TextBuffer& out, std::string_view domain, std::string_view event) {
    out.put("{\"domain\":");
    core::json::write_string(out, domain);
    out.put(",\"event\":");
    core::json::write_string(out, event);
    out.put(",\"payload\":");
}

void write_envelope(TextBuffer& out, std::string_view domain, std::string_view event, const nlohmann::json& payload) {
    write_envelope_head(out, domain, event);
    core::json::write_value(out, payload);
    out.put('}');
}

}  // namespace

std::string envelope_text(std::string_view domain, std::string_view event, const nlohmann::json& payload) {
    TextBuffer buffer;
    write_envelope(buffer, domain, event, payload);
    return buffer.take();
}

std::string envelope_text_head(std::string_view domain, std::string_view event, std::size_t payload_size) {
    TextBuffer head;
    write_envelope_head(head, domain, event);
    std::string out = TextBuffers::take();
    // The fixed keys and punctuation take 30 bytes, the quotes around the two names 4 and the
    // closing brace 1, so 48 leaves 13 for escapes.
    out.reserve(48 + domain.size() + event.size() + payload_size);  // nothing to do when the spare room suffices
    head.append_to(out);
    return out;
}

std::string envelope_text_around(std::string_view domain, std::string_view event, std::string_view payload_text) {
    std::string out = envelope_text_head(domain, event, payload_text.size());
    out += payload_text;
    out.push_back('}');
    return out;
}

std::string envelope_text(const nlohmann::json& envelope) {
    TextBuffer buffer;
    core::json::write_value(buffer, envelope);
    return buffer.take();
}

core::SharedTextPtr envelope_shared_text(std::string_view domain, std::string_view event,
                                         const nlohmann::json& payload) {
    TextBuffer buffer;
    write_envelope(buffer, domain, event, payload);
    return core::shared_text_of({buffer.text()});
}

core::SharedTextPtr envelope_shared_text_around(std::string_view domain, std::string_view event,
                                                std::string_view payload_text) {
    TextBuffer head;
    write_envelope_head(head, domain, event);
    // The payload goes directly into the shared text, with no joined string in between. It is
    // neither parsed nor escaped here, so it must be one complete JSON value.
    return core::shared_text_of({head.text(), payload_text, "}"});
}

core::SharedTextPtr envelope_shared_text(const nlohmann::json& envelope) {
    TextBuffer buffer;
    core::json::write_value(buffer, envelope);
    return core::shared_text_of({buffer.text()});
}
}  // namespace lrpm::domain
