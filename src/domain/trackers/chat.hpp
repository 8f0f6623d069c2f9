#pragma once
// Chat: the game's chat, announcement, system, room and broadcast lines,
// each sent to the pages as it arrives, the most recent kept for the
// snapshot. Runs under the game-state lock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"
#include "domain/tracked.hpp"
#include "domain/tracker_unit.hpp"

namespace lrpm::domain {

struct GameState;
class MessageReport;

struct ChatEntry {
    uint32_t tick = 0;
    std::optional<std::string> channel;
    std::optional<std::string> sender;
    std::string text;  // as received, not trimmed
    std::string kind;  // "chat", "announcement", "system", "room" or "broadcast"
    bool operator==(const ChatEntry&) const = default;
};

// Oldest first.
using ChatHistory = std::vector<ChatEntry>;
inline constexpr std::size_t chat_history_limit = 50;

// The new entry, also appended to the history, or nothing.
std::optional<ChatEntry> chat_on_message(ChatHistory& history, const decode::DecodedMessage& message);
// The same for the game state's tracked history: it counts as changed only
// for a chat message.
std::optional<ChatEntry> chat_on_message(Tracked<ChatHistory>& history, const decode::DecodedMessage& message);

// The `chat`/`message` payload (keys in byte order).
nlohmann::json chat_entry_json(const ChatEntry& entry);

// The chat history in the game state, and the unit that keeps it.
struct ChatSlot {
    Tracked<ChatHistory> chat;
};
extern const TrackerUnit chat_unit;

}  // namespace lrpm::domain
