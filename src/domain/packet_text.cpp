/*
 * Renders a decoded message as JSON, either as compact text or as an nlohmann tree, with
 * credential values replaced on the way. One key table drives both forms: its writers call a sink,
 * and the sink either appends to a text buffer or sets a JSON value. The text path runs the table
 * in three stretches so that the spawn keys can be replaced by one precomputed piece when they are
 * absent. It depends on table order, because writing the fields records where the spawn sync
 * entries landed and the later key of that name copies them from there.
 */
#include "domain/packet_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/json_text.hpp"
#include "domain/credentials.hpp"
#include "domain/keyed_fields.hpp"

namespace lrpm::domain {

namespace {

using core::json::FixedText;
using core::json::member_prefixes;
using core::json::TextBuffer;
using core::json::write_double;
using core::json::write_integer;
using core::json::write_string;
using core::json::write_unsigned;
using core::json::write_value;
using decode::DecodedMessage;

// The network transform's keys, in byte order.
struct TransformKey {
    std::string_view key;
    // A pointer to member lets both sinks loop over one table, so the text and the tree cannot
    // differ in which values they carry.
    std::optional<float> decode::NetworkTransform::*member;
};

constexpr TransformKey transform_keys[] = {
    {"heading", &decode::NetworkTransform::heading},
    {"x", &decode::NetworkTransform::x},
    {"y", &decode::NetworkTransform::y},
    {"z", &decode::NetworkTransform::z},
};

// The prefixes bring the opening brace, the commas and the quoted keys, so code that uses them
// adds just the values and the closing brace.
constexpr auto transform_prefixes = member_prefixes(transform_keys);

// The transform object when none of its values is there, the usual case.
constexpr FixedText absent_transform = [] {
    // Built during compilation, this gives {"heading":null,"x":null,"y":null,"z":null}, the same
    // text the member loop would write for four absent values.
    FixedText text;
    for (const FixedText& prefix : transform_prefixes) {
        text.add(prefix.view());
        text.add("null");
    }
    text.add("}");
    return text;
}();

// Where the packet description's values go: straight into the text, or into
// an nlohmann value (the tree form of the same description).
struct TextSink {
    // The sink borrows the buffer, which must outlive it. The bookkeeping below belongs to one
    // message, so a sink must not be reused for another.
    TextBuffer& out;
    // Where the `spawnSyncEntries` field's text was written among the fields
    // (they come first): the key of the same name repeats it, copied rather
    // than written again, and not searched for.
    bool fields_written = false;
    bool spawn_sync_entries_written = false;
    // Kept as an offset from the start of the whole buffer, not as a pointer, because the text can
    // move when the buffer grows. It also counts whatever was written before the description, such
    // as the envelope's opening.
    std::size_t spawn_sync_entries_at = 0;
    std::size_t spawn_sync_entries_size = 0;

    [[gnu::always_inline]] void null() { out.put("null"); }
    void text(std::string_view value) { write_string(out, value); }
    [[gnu::always_inline]] void optional_text(const std::optional<std::string>& value) {
        if (value) {
            text(*value);
        } else {
            null();
        }
    }
    template <class T>
    void number(const T& value) {
        // The signedness of the type is settled during compilation, so large unsigned values are
        // not forced through a signed conversion.
        if constexpr (std::is_signed_v<T>) {
            write_integer(out, value);
        } else {
            write_unsigned(out, value);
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
    [[gnu::always_inline]] void float32(const std::optional<float>& value) {
        if (value) {
            write_double(out, static_cast<double>(*value));
        } else {
            null();
        }
    }
    void transform(const decode::NetworkTransform& transform) {
        // Testing for presence alone is enough here: a value that is present but not finite takes
        // the loop below and becomes null there.
        if (!transform.x && !transform.y && !transform.z && !transform.heading) {
            out.put(absent_transform.view());
            return;
        }
        for (std::size_t index = 0; index < std::size(transform_keys); ++index) {
            out.put(transform_prefixes[index].view());
            float32(transform.*transform_keys[index].member);
        }
        out.put('}');
    }
    void redacted(const nlohmann::json& value) { write_value(out, value, credential_redaction); }
    void redacted(const decode::FieldMap& fields) {
        out.put('{');
        bool first = true;
        for (const auto& [key, member] : fields) {
            // A field key carries its member text, escaped once.
            const std::string_view head = key.member();
            // One byte more than the key text is reserved for the comma. When it is written `at`
            // moves on by one, so the end passed to `advance` is right both with and without it.
            char* at = out.room(head.size() + 1);
            if (!first) *at++ = ',';
            std::memcpy(at, head.data(), head.size());
            out.advance(at + head.size());
            first = false;
            // Taken after the key text, so that the recorded slice holds the value alone and can
            // follow another key's prefix unchanged.
            const std::size_t value_at = out.text().size();
            // The key is tested before the value is looked at, so a credential's content is not
            // written whatever its type, be it a number or a whole object.
            if (is_credential_key(key)) {
                out.put(credential_redaction.text);
            } else {
                // Most fields are integers, flags or texts: written here, not
                // through the writer's dispatch on kind.
                switch (member.type()) {
                    case nlohmann::json::value_t::number_integer:
                        write_integer(out, *member.get_ptr<const nlohmann::json::number_integer_t*>());
                        break;
                    case nlohmann::json::value_t::boolean:
                        out.put(*member.get_ptr<const nlohmann::json::boolean_t*>() ? std::string_view("true")
                                                                                    : std::string_view("false"));
                        break;
                    case nlohmann::json::value_t::string:
                        write_string(out, *member.get_ptr<const nlohmann::json::string_t*>());
                        break;
                    // Unsigned and floating numbers, null, arrays and objects come here. The
                    // redaction is passed along because containers can hold credential keys
                    // further down.
                    default: write_value(out, member, credential_redaction); break;
                }
            }
            // The slice is noted after the value is complete, so it already contains any
            // redactions and the copy needs no second pass.
            if (std::string_view(key) == "spawnSyncEntries") {
                spawn_sync_entries_written = true;
                spawn_sync_entries_at = value_at;
                spawn_sync_entries_size = out.text().size() - value_at;
            }
        }
        out.put('}');
        // Set for an empty map too: from here on, an unset `spawn_sync_entries_written` means the
        // field does not exist, not that it is still to come.
        fields_written = true;
    }
    void spawn_sync_entries_of(const DecodedMessage& message) {
        if (spawn_sync_entries_written) {
            // Room first: growing the buffer moves the text copied from.
            char* at = out.room(spawn_sync_entries_size);
            // The source address is read after `room`, when the text has its final place. The copy
            // goes behind the existing text, so the two ranges do not overlap and `memcpy` is
            // allowed.
            std::memcpy(at, out.text().data() + spawn_sync_entries_at, spawn_sync_entries_size);
            out.advance(at + spawn_sync_entries_size);
            return;
        }
        const nlohmann::json* entries = nullptr;
        // The map is searched only if the fields have not been written by this sink. In table
        // order they have been, so a missing entry goes straight to null.
        if (!fields_written) {
            const auto found = message.fields.find("spawnSyncEntries"_field);
            entries = found != message.fields.end() ? &found->second : nullptr;
        }
        if (entries) {
            redacted(*entries);
        } else {
            null();
        }
    }
};

// nlohmann::json's destructor frees nested values through a vector of its own.
struct TreeSink {  // NOLINT(bugprone-exception-escape)
    // Each call replaces this value instead of appending to it, so a sink serves one key and the
    // caller moves the result out.
    nlohmann::json value;

    void null() { value = nullptr; }
    void text(std::string_view words) { value = words; }
    // Wrapping the text in a JSON value gives both branches of the conditional a common type; a
    // string and `nullptr` have none.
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
        // The finite check stores a real null. Without it a NaN would sit in the tree as a number
        // and only turn into null when dumped.
        value = number && std::isfinite(*number) ? nlohmann::json(static_cast<double>(*number)) : nullptr;
    }
    void transform(const decode::NetworkTransform& transform) {
        value = nlohmann::json::object();
        for (const TransformKey& entry : transform_keys) {
            TreeSink member;
            member.float32(transform.*entry.member);
            // The nlohmann object sorts its keys by bytes, which is why the order of
            // `transform_keys` gives the text form the same layout.
            value[entry.key] = std::move(member.value);
        }
    }
    void redacted(const nlohmann::json& source) { value = redacted_copy(source); }
    void redacted(const decode::FieldMap& fields) {
        value = nlohmann::json::object();
        for (const auto& [key, member] : fields) {
            // The same two levels of redaction as in the text form: a credential key loses its
            // whole value, and other values are copied with nested credentials replaced.
            value[key] = is_credential_key(key) ? nlohmann::json(redacted_text) : redacted_copy(member);
        }
    }
    void spawn_sync_entries_of(const DecodedMessage& message) {
        const auto entries = message.fields.find("spawnSyncEntries"_field);
        if (entries != message.fields.end()) {
            redacted(entries->second);
        } else {
            null();
        }
    }
};

// The packet description: one writer per key, in ascending byte order of
// the keys. The keys are plain ASCII letters and are written without escaping.
template <class Sink>
struct PacketKey {
    std::string_view key;
    // A plain function pointer is enough because the writers below capture nothing, and it lets
    // the table be a constant.
    void (*write)(Sink& sink, const DecodedMessage& message);
};

// A new key needs its place in byte order, and it must not split the spawn keys from one another.
// Both sinks are instantiated from this table, so each must offer the methods the writers call.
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
    {"spawnSyncEntries", [](Sink& sink, const DecodedMessage& m) { sink.spawn_sync_entries_of(m); }},
    {"syncName", [](Sink& sink, const DecodedMessage& m) { sink.optional_text(m.syncName); }},
    {"tick", [](Sink& sink, const DecodedMessage& m) { sink.number(m.tick); }},
};

// The tree form sorts its keys by bytes by itself, while the text form follows the table; a sorted
// table makes the two agree.
static_assert(std::ranges::is_sorted(packet_keys<TextSink>, {}, &PacketKey<TextSink>::key),
              "packet keys must be in byte order");
static_assert(std::ranges::is_sorted(transform_keys, {}, &TransformKey::key), "transform keys must be in byte order");

constexpr auto packet_prefixes = member_prefixes(packet_keys<TextSink>);

// Both uses below are constant initialisers, so a renamed or misspelled key stops the build
// instead of giving a wrong index.
constexpr std::size_t packet_key_index(std::string_view key) {
    for (std::size_t index = 0; index < std::size(packet_keys<TextSink>); ++index) {
        if (packet_keys<TextSink>[index].key == key) return index;
    }
    throw "no such key";  // fails the constant evaluation
}

// The spawn values and their sync entries follow each other and are absent
// from every message but a spawn: then they are one fixed text.
constexpr std::size_t spawn_first = packet_key_index("spawnHeading");
// One past the last spawn key: counting from 0, `spawnHeading` is at 11 and `spawnSyncEntries` at
// 15, so the range is 11 up to but not including 16.
constexpr std::size_t spawn_end = packet_key_index("spawnSyncEntries") + 1;
// The precomputed text replaces the whole range, so a key that slipped in between would be written
// as null whatever its value.
static_assert(packet_key_index("spawnLocalZ") + 1 == packet_key_index("spawnSyncEntries"));
static_assert(spawn_end - spawn_first == 5, "the spawn keys are the four spawn values and the sync entries");

constexpr auto absent_spawn = [] {
    // Longer than a FixedText holds.
    struct {
        // The five members with their commas and nulls take 101 characters. Should the keys
        // outgrow the array, `at` throws, which fails the constant evaluation.
        std::array<char, 128> bytes{};
        std::size_t size = 0;
        constexpr void add(std::string_view text) {
            for (char c : text) bytes.at(size++) = c;
        }
        constexpr std::string_view view() const { return {bytes.data(), size}; }
    } text;
    for (std::size_t index = spawn_first; index < spawn_end; ++index) {
        text.add(packet_prefixes[index].view());
        text.add("null");
    }
    return text;
}();

// Valid only after the fields have been written by this sink; before that the flag is unset even
// for a message that has sync entries.
bool spawn_absent(const TextSink& sink, const DecodedMessage& message) {
    return !message.spawnHeading && !message.spawnLocalX && !message.spawnLocalY && !message.spawnLocalZ &&
           !sink.spawn_sync_entries_written;
}

// Every key's prefix and writer in turn, unrolled so that each prefix is a
// copy of known length and each writer is called directly.
template <std::size_t First, std::size_t... Index>
void write_packet_members(TextSink& sink, const DecodedMessage& message, std::index_sequence<Index...>) {
    ((sink.out.put(packet_prefixes[First + Index].view()), packet_keys<TextSink>[First + Index].write(sink, message)),
     ...);
}
// Writes the keys from `First` up to but not including `End`. The comma fold behind it runs
// strictly left to right, which keeps each prefix before its value and the fields before the spawn
// keys.
template <std::size_t First, std::size_t End>
void write_packet_members(TextSink& sink, const DecodedMessage& message) {
    write_packet_members<First>(sink, message, std::make_index_sequence<End - First>());
}

void write_packet_description(TextBuffer& out, const DecodedMessage& message) {
    TextSink sink{out};
    // This stretch, indices 0 to 10, includes "fields" and so settles the flag that the test below
    // reads.
    write_packet_members<0, spawn_first>(sink, message);
    if (spawn_absent(sink, message)) {
        // Gives the same bytes as the other branch would for these messages, with one copy instead
        // of five prefix and value pairs.
        out.put(absent_spawn.view());
    } else {
        write_packet_members<spawn_first, spawn_end>(sink, message);
    }
    write_packet_members<spawn_end, std::size(packet_keys<TextSink>)>(sink, message);
    // Closes the object that the first key's prefix opened.
    out.put('}');
}

void write_packet_envelope(TextBuffer& out, const DecodedMessage& message) {
    // The literal stops right after the payload's colon, so the description follows as its value.
    // The closing brace below belongs to the envelope, since the description closes its own
    // object.
    out.put(R"({"domain":"protocol","event":"packet","payload":)");
    write_packet_description(out, message);
    out.put('}');
}

}  // namespace

// The text is built in a buffer of its own and then appended, so what `out` already holds stays in
// place and does not enter the sink's offsets.
void append_packet_description(std::string& out, const DecodedMessage& message) {
    TextBuffer buffer;
    write_packet_description(buffer, message);
    buffer.append_to(out);
}

nlohmann::json packet_description_json(const DecodedMessage& message) {
    nlohmann::json out = nlohmann::json::object();
    for (const PacketKey<TreeSink>& entry : packet_keys<TreeSink>) {
        // A fresh sink for each key means that no value carries over from the key before. It also
        // has no record of written fields, so the sync entries are looked up in the message again.
        TreeSink sink;
        entry.write(sink, message);
        out[entry.key] = std::move(sink.value);
    }
    return out;
}

std::string packet_envelope_text(const DecodedMessage& message) {
    TextBuffer buffer;
    write_packet_envelope(buffer, message);
    return buffer.take();
}

// Runs the same writer as `packet_envelope_text`, so the content is identical; the buffer's text
// is passed as a list of one piece.
core::SharedTextPtr packet_envelope_shared_text(const DecodedMessage& message) {
    TextBuffer buffer;
    write_packet_envelope(buffer, message);
    return core::shared_text_of({buffer.text()});
}

}  // namespace lrpm::domain
