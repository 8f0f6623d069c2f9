#include "domain/envelope_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "domain/envelope.hpp"

namespace lrpm::domain {

namespace {

using decode::DecodedMessage;
using value_t = nlohmann::json::value_t;

constexpr std::string_view credential_keys[] = {"admissionId", "bindingToken"};  // is_credential_key checks their last letters first
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";
constexpr char hex_digits[] = "0123456789abcdef";

// The escape of one ASCII byte that cannot stand as itself inside a string.
void append_escape(std::string& out, unsigned char byte) {
    switch (byte) {
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', hex_digits[byte >> 4], hex_digits[byte & 0xF]};
            out.append(escape, sizeof escape);
            return;
        }
    }
}

// Whether none of eight bytes needs a second look: no control character,
// no `"`, no `\`, nothing outside ASCII.
bool plain_ascii_word(const unsigned char* bytes) {
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t highs = 0x8080808080808080u;
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    const uint64_t below_space = (word - ones * 0x20) & ~word;
    const uint64_t quote = word ^ (ones * '"');
    const uint64_t backslash = word ^ (ones * '\\');
    const uint64_t has_quote = (quote - ones) & ~quote;
    const uint64_t has_backslash = (backslash - ones) & ~backslash;
    return ((below_space | has_quote | has_backslash | word) & highs) == 0;
}

// Whether a byte stands as itself in a string: printable ASCII other than `"` and `\`.
constexpr std::array<bool, 256> plain_bytes = [] {
    std::array<bool, 256> plain{};
    for (int byte = 0x20; byte < 0x80; ++byte) plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    return plain;
}();

// How many leading bytes stand as themselves.
std::size_t plain_prefix_length(const unsigned char* bytes, std::size_t size) {
    std::size_t i = 0;
    while (i + 8 <= size && plain_ascii_word(bytes + i)) i += 8;
    while (i < size && plain_bytes[bytes[i]]) ++i;
    return i;
}

// Texts up to this length are quoted on the stack and appended in one piece.
constexpr std::size_t short_text = 126;

// Length of a well-formed UTF-8 sequence led by `lead`, with the range its
// second byte must fall in (overlong forms, surrogates and code points past
// U+10FFFF are excluded there); 0 for a byte that cannot lead one.
struct SequenceShape {
    std::size_t length;
    unsigned char second_low;
    unsigned char second_high;
};

SequenceShape sequence_shape(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

template <bool Redact>
void append_value(std::string& out, const nlohmann::json& value);

// A JSON object, or the decoded record's fields (the same keys and values).
template <bool Redact, class Object>
void append_object(std::string& out, const Object& object) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : object) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        if (Redact && is_credential_key(key)) {
            append_json_string(out, redacted_text);
        } else {
            append_value<Redact>(out, member);
        }
    }
    out.push_back('}');
}

template <bool Redact>
void append_value(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case value_t::null: out += "null"; return;
        case value_t::boolean: out += value.get_ref<const nlohmann::json::boolean_t&>() ? "true" : "false"; return;
        case value_t::number_integer:
            append_json_integer(out, value.get_ref<const nlohmann::json::number_integer_t&>());
            return;
        case value_t::number_unsigned:
            append_json_unsigned(out, value.get_ref<const nlohmann::json::number_unsigned_t&>());
            return;
        case value_t::number_float:
            append_json_double(out, value.get_ref<const nlohmann::json::number_float_t&>());
            return;
        case value_t::string: append_json_string(out, value.get_ref<const nlohmann::json::string_t&>()); return;
        case value_t::object: append_object<Redact>(out, value.get_ref<const nlohmann::json::object_t&>()); return;
        case value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const nlohmann::json& element : value.get_ref<const nlohmann::json::array_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_value<Redact>(out, element);
            }
            out.push_back(']');
            return;
        }
        case value_t::binary:
        case value_t::discarded:
        default:
            // Never produced by the decoder or the trackers; written as the library writes them.
            out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
    }
}

// A value copied with every credential value replaced, for the tree form.
nlohmann::json redacted_copy(const nlohmann::json& value) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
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

// The network transform's keys, in byte order.
struct TransformKey {
    std::string_view key;
    std::optional<float> decode::NetworkTransform::*member;
};

constexpr TransformKey transform_keys[] = {
    {"heading", &decode::NetworkTransform::heading},
    {"x", &decode::NetworkTransform::x},
    {"y", &decode::NetworkTransform::y},
    {"z", &decode::NetworkTransform::z},
};

// `{"key":` for the first key of an object, `,"key":` for the others: the
// text in front of each value, appended at once.
template <class Key, std::size_t N>
std::array<std::string, N> member_prefixes(const Key (&keys)[N]) {
    std::array<std::string, N> prefixes;
    for (std::size_t index = 0; index < N; ++index) {
        prefixes[index] = (index == 0 ? "{\"" : ",\"") + std::string(keys[index].key) + "\":";
    }
    return prefixes;
}

// Where the packet description's values go: straight into the text, or into
// an nlohmann value (the tree form of the same description).
struct TextSink {
    std::string& out;

    void null() { out += "null"; }
    void text(std::string_view value) { append_json_string(out, value); }
    void optional_text(const std::optional<std::string>& value) {
        if (value) {
            text(*value);
        } else {
            null();
        }
    }
    template <class T>
    void number(const T& value) {
        if constexpr (std::is_signed_v<T>) {
            append_json_integer(out, value);
        } else {
            append_json_unsigned(out, value);
        }
    }
    template <class T>
    void optional_number(const std::optional<T>& value) {
        if (value) {
            number(*value);
        } else {
            null();
        }
    }
    // A 32-bit float as the double of the same value; null when absent or not finite.
    void float32(const std::optional<float>& value) {
        if (value) {
            append_json_double(out, static_cast<double>(*value));
        } else {
            null();
        }
    }
    void transform(const decode::NetworkTransform& transform) {
        static const auto prefixes = member_prefixes(transform_keys);
        for (std::size_t index = 0; index < std::size(transform_keys); ++index) {
            out += prefixes[index];
            float32(transform.*transform_keys[index].member);
        }
        out.push_back('}');
    }
    void redacted(const nlohmann::json& value) { append_value<true>(out, value); }
    void redacted(const decode::FieldMap& fields) { append_object<true>(out, fields); }
};

struct TreeSink {
    nlohmann::json value;

    void null() { value = nullptr; }
    void text(std::string_view words) { value = words; }
    void optional_text(const std::optional<std::string>& text) { value = text ? nlohmann::json(*text) : nullptr; }
    template <class T>
    void number(const T& number) {
        value = number;
    }
    template <class T>
    void optional_number(const std::optional<T>& number) {
        value = number ? nlohmann::json(*number) : nullptr;
    }
    void float32(const std::optional<float>& number) {
        value = number && std::isfinite(*number) ? nlohmann::json(static_cast<double>(*number)) : nullptr;
    }
    void transform(const decode::NetworkTransform& transform) {
        value = nlohmann::json::object();
        for (const TransformKey& entry : transform_keys) {
            TreeSink member;
            member.float32(transform.*entry.member);
            value[entry.key] = std::move(member.value);
        }
    }
    void redacted(const nlohmann::json& source) { value = redacted_copy(source); }
    void redacted(const decode::FieldMap& fields) {
        value = nlohmann::json::object();
        for (const auto& [key, member] : fields) {
            value[key] = is_credential_key(key) ? nlohmann::json(redacted_text) : redacted_copy(member);
        }
    }
};

// The packet description: one writer per key, in ascending byte order of
// the keys. The keys are plain ASCII letters and are written without escaping.
template <class Sink>
struct PacketKey {
    std::string_view key;
    void (*write)(Sink& sink, const DecodedMessage& message);
};

template <class Sink>
constexpr PacketKey<Sink> packet_keys[] = {
    {"broadcastName", [](Sink& sink, const DecodedMessage& m) { sink.optional_text(m.broadcastName); }},
    {"componentIndex", [](Sink& sink, const DecodedMessage& m) { sink.optional_number(m.componentIndex); }},
    {"fields", [](Sink& sink, const DecodedMessage& m) { sink.redacted(m.fields); }},
    {"networkBehaviourType", [](Sink& sink, const DecodedMessage& m) { sink.optional_text(m.networkBehaviourType); }},
    {"networkTransform", [](Sink& sink, const DecodedMessage& m) { sink.transform(m.networkTransform); }},
    {"objectId", [](Sink& sink, const DecodedMessage& m) { sink.optional_number(m.objectId); }},
    {"packetId", [](Sink& sink, const DecodedMessage& m) { sink.number(m.packetId); }},
    {"packetName", [](Sink& sink, const DecodedMessage& m) { sink.text(m.packetName); }},
    {"rpcHash", [](Sink& sink, const DecodedMessage& m) { sink.optional_number(m.rpcHash); }},
    {"rpcName", [](Sink& sink, const DecodedMessage& m) { sink.optional_text(m.rpcName); }},
    {"rpcResolution", [](Sink& sink, const DecodedMessage& m) { sink.optional_text(m.rpcResolution); }},
    {"spawnHeading", [](Sink& sink, const DecodedMessage& m) { sink.float32(m.spawnHeading); }},
    {"spawnLocalX", [](Sink& sink, const DecodedMessage& m) { sink.float32(m.spawnLocalX); }},
    {"spawnLocalY", [](Sink& sink, const DecodedMessage& m) { sink.float32(m.spawnLocalY); }},
    {"spawnLocalZ", [](Sink& sink, const DecodedMessage& m) { sink.float32(m.spawnLocalZ); }},
    {"spawnSyncEntries",
     [](Sink& sink, const DecodedMessage& m) {
         const auto entries = m.fields.find("spawnSyncEntries");
         if (entries != m.fields.end()) {
             sink.redacted(entries->second);
         } else {
             sink.null();
         }
     }},
    {"syncName", [](Sink& sink, const DecodedMessage& m) { sink.optional_text(m.syncName); }},
    {"tick", [](Sink& sink, const DecodedMessage& m) { sink.number(m.tick); }},
};

static_assert(std::ranges::is_sorted(packet_keys<TextSink>, {}, &PacketKey<TextSink>::key),
              "packet keys must be in byte order");
static_assert(std::ranges::is_sorted(transform_keys, {}, &TransformKey::key), "transform keys must be in byte order");

// Room for a typical packet envelope, so that it is written without regrowing.
constexpr std::size_t packet_text_reserve = 1024;

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = plain_prefix_length(bytes, size);
    if (i == size) {
        // Most texts need no escape: quote, bytes and quote go in at once.
        if (size <= short_text) {
            char quoted[short_text + 2];
            quoted[0] = '"';
            std::memcpy(quoted + 1, text.data(), size);
            quoted[size + 1] = '"';
            out.append(quoted, size + 2);
        } else {
            out.reserve(out.size() + size + 2);
            out.push_back('"');
            out.append(text);
            out.push_back('"');
        }
        return;
    }
    out.push_back('"');
    std::size_t plain_from = 0;  // start of the bytes copied as they are, not yet appended
    while (i < size) {
        // Eight plain bytes at a time: most texts are ASCII without escapes.
        while (i + 8 <= size && plain_ascii_word(bytes + i)) i += 8;
        if (i >= size) break;
        const unsigned char byte = bytes[i];
        if (byte < 0x80) {
            if (plain_bytes[byte]) {
                ++i;
                continue;
            }
            out.append(text.data() + plain_from, i - plain_from);
            append_escape(out, byte);
            plain_from = ++i;
            continue;
        }
        const SequenceShape shape = sequence_shape(byte);
        if (shape.length == 0) {
            // A byte that leads nothing is replaced on its own.
            out.append(text.data() + plain_from, i - plain_from);
            out += replacement_character;
            plain_from = ++i;
            continue;
        }
        std::size_t next = 1;
        for (; next < shape.length && i + next < size; ++next) {
            const unsigned char follower = bytes[i + next];
            const unsigned char low = next == 1 ? shape.second_low : 0x80;
            const unsigned char high = next == 1 ? shape.second_high : 0xBF;
            if (follower < low || follower > high) break;
        }
        if (next == shape.length) {
            i += shape.length;
            continue;
        }
        // A broken sequence is replaced as a whole; the byte that broke it
        // (if any) is read again as the start of what follows.
        out.append(text.data() + plain_from, i - plain_from);
        out += replacement_character;
        i += next;
        plain_from = i;
    }
    out.append(text.data() + plain_from, size - plain_from);
    out.push_back('"');
}

void append_json_integer(std::string& out, int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_json_unsigned(std::string& out, uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // nlohmann's own shortest round-trip formatting, as its dump uses.
    std::array<char, 64> digits{};
    const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

void append_json(std::string& out, const nlohmann::json& value) { append_value<false>(out, value); }

bool is_credential_key(std::string_view key) {
    // Asked for every key written: most end in neither name's last letter.
    if (key.empty() || (key.back() != 'd' && key.back() != 'n')) return false;
    for (std::string_view name : credential_keys) {
        if (key == name) return true;
        if (key.size() > name.size() && key.ends_with(name) && key[key.size() - name.size() - 1] == '.') return true;
    }
    return false;
}

void append_json_redacted(std::string& out, const nlohmann::json& value) { append_value<true>(out, value); }

std::string envelope_text(std::string_view domain, std::string_view event, const nlohmann::json& payload) {
    std::string out = envelope_text_head(domain, event, 200);
    append_json(out, payload);
    out.push_back('}');
    return out;
}

std::string envelope_text_head(std::string_view domain, std::string_view event, std::size_t payload_size) {
    std::string out;
    out.reserve(48 + domain.size() + event.size() + payload_size);
    out += "{\"domain\":";
    append_json_string(out, domain);
    out += ",\"event\":";
    append_json_string(out, event);
    out += ",\"payload\":";
    return out;
}

std::string envelope_text_around(std::string_view domain, std::string_view event, std::string_view payload_text) {
    std::string out = envelope_text_head(domain, event, payload_text.size());
    out += payload_text;
    out.push_back('}');
    return out;
}

std::string envelope_text(const nlohmann::json& envelope) {
    std::string out;
    out.reserve(256);
    append_json(out, envelope);
    return out;
}

void append_packet_description(std::string& out, const DecodedMessage& message) {
    static const auto prefixes = member_prefixes(packet_keys<TextSink>);
    TextSink sink{out};
    for (std::size_t index = 0; index < std::size(packet_keys<TextSink>); ++index) {
        out += prefixes[index];
        packet_keys<TextSink>[index].write(sink, message);
    }
    out.push_back('}');
}

nlohmann::json packet_description_value(const DecodedMessage& message) {
    nlohmann::json out = nlohmann::json::object();
    for (const PacketKey<TreeSink>& entry : packet_keys<TreeSink>) {
        TreeSink sink;
        entry.write(sink, message);
        out[entry.key] = std::move(sink.value);
    }
    return out;
}

std::string packet_envelope_text(const DecodedMessage& message) {
    std::string out;
    out.reserve(packet_text_reserve);
    out += R"({"domain":"protocol","event":"packet","payload":)";
    append_packet_description(out, message);
    out.push_back('}');
    return out;
}

}  // namespace lrpm::domain
