/*
 * Picks chat lines out of the messages it is offered and keeps the latest of them in a bounded
 * history. The RPC id gives a line its kind, its text comes from the decoded fields or else from
 * the payload, and a blank text yields no line. An accepted line goes two ways: at once as an
 * event, and into the history, whose revision tells the snapshot to render its chat key again.
 */
#include "domain/trackers/chat.hpp"

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/json_fields.hpp"
#include "core/text.hpp"
#include "domain/dispatcher.hpp"
#include "domain/game_state.hpp"
#include "domain/keyed_fields.hpp"
#include "domain/payload_text.hpp"

namespace lrpm::domain {

namespace {

struct ChatKind {
    decode::RpcId rpc;
    std::string_view kind;
};

// chat_unit lists the same RPCs in its filter. One added only here would never be offered, and one
// added only there would be dropped by kind_of.
constexpr std::array<ChatKind, 5> chat_kinds = {{
    {decode::RpcId::ReceiveChat, "chat"},
    {decode::RpcId::ReceiveAnnouncement, "announcement"},
    {decode::RpcId::ReceiveSystemMessageLoc_T, "system"},
    {decode::RpcId::ChatRoomMessage_T, "room"},
    {decode::RpcId::BroadcastChat, "broadcast"},
}};

std::optional<std::string_view> kind_of(const decode::DecodedMessage& message) {
    const decode::RpcId rpc = decode::rpc_id(message);
    for (const ChatKind& entry : chat_kinds) {
        if (rpc == entry.rpc) return entry.kind;
    }
    return std::nullopt;
}

std::optional<ChatEntry> chat_line(std::string_view kind, const decode::DecodedMessage& message) {
    // The first present text field decides, even when it is blank.
    std::optional<std::string> text = keyed_str(message, {"msg"_field, "message"_field, "text"_field, "content"_field});
    // With no text field, the first quoted run in the payload serves as the text. If there is
    // none, the empty string is caught by the blank test below.
    if (!text) text = first_quoted_run(payload_text(message.body)).value_or(std::string());
    if (core::is_blank(*text)) return std::nullopt;

    ChatEntry entry;
    entry.tick = message.tick;
    // Channel and sender are optional; a line without them is still accepted.
    entry.channel = keyed_str(message, {"channel"_field, "roomId"_field});
    entry.sender = keyed_str(message, {"sender"_field, "senderName"_field, "author"_field});
    entry.text = std::move(*text);
    entry.kind = std::string(kind);
    return entry;
}

void append_line(ChatHistory& history, const ChatEntry& entry) {
    history.push_back(entry);
    if (history.size() > chat_history_limit) {
        // Drops from the front, where the oldest lines are. The count is worked out, so a history
        // that came in longer than the limit is cut back in one go.
        history.erase(history.begin(),
                      history.begin() + static_cast<std::ptrdiff_t>(history.size() - chat_history_limit));
    }
}

}  // namespace

std::optional<ChatEntry> chat_on_message(ChatHistory& history, const decode::DecodedMessage& message) {
    const auto kind = kind_of(message);
    if (!kind) return std::nullopt;
    std::optional<ChatEntry> entry = chat_line(*kind, message);
    if (entry) append_line(history, *entry);
    return entry;
}

// Does the same for the tracked history. The line is built before edit() is called, so a message
// that yields none does not make the snapshot render the chat again.
std::optional<ChatEntry> chat_on_message(Tracked<ChatHistory>& history, const decode::DecodedMessage& message) {
    const auto kind = kind_of(message);
    if (!kind) return std::nullopt;
    // Only an accepted line changes the history.
    std::optional<ChatEntry> entry = chat_line(*kind, message);
    if (entry) append_line(history.edit(), *entry);
    return entry;
}

namespace {

// Shared by the event's JSON and the snapshot's text, so a field added here appears in both.
constexpr auto chat_entry_fields = std::tuple{
    core::json::member("tick", &ChatEntry::tick),     core::json::member("channel", &ChatEntry::channel),
    core::json::member("sender", &ChatEntry::sender), core::json::member("text", &ChatEntry::text),
    core::json::member("kind", &ChatEntry::kind),
};

}  // namespace

nlohmann::json chat_entry_json(const ChatEntry& entry) {
    return core::json::fields_json<nlohmann::json, chat_entry_fields>(entry);
}

namespace {

void chat_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report) {
    // The entry sent is the one just stored, so event and snapshot agree on the line.
    if (auto entry = chat_on_message(state.chat, message)) report.send(Emit::ChatMessage, chat_entry_json(*entry));
}

// The snapshot compares this number to decide whether its cached text still stands.
uint64_t chat_snapshot_revision(const GameState& state) { return state.chat.revision(); }

// Each entry's keys in declared order.
std::string chat_snapshot_text(const GameState& state) {
    std::string out;
    core::json::append_records<chat_entry_fields, core::json::KeyOrder::Declared>(out, state.chat.get());
    return out;
}

constexpr EmitEvent chat_events[] = {{Emit::ChatMessage, {"chat", "message"}}};
constexpr SnapshotSection chat_sections[] = {{SnapshotKey::Chat, "chat", chat_snapshot_revision, chat_snapshot_text}};

}  // namespace

// No state envelope is named, because the payload is handed over with the send in chat_offer. The
// spans refer to constant arrays of static lifetime, so the unit can hold them without owning
// them.
const TrackerUnit chat_unit{
    .name = "chat",
    .offer = chat_offer,
    // The RPCs of chat_kinds.
    .offered = OfferFilter::rpcs({decode::RpcId::ReceiveChat, decode::RpcId::ReceiveAnnouncement,
                                  decode::RpcId::ReceiveSystemMessageLoc_T, decode::RpcId::ChatRoomMessage_T,
                                  decode::RpcId::BroadcastChat}),
    .events = chat_events,
    .envelopes = {},
    .sections = chat_sections};

}  // namespace lrpm::domain
