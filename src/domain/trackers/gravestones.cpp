/*
 * Keeps the table of boss gravestones up to date and reports each change to it as a
 * `world`/`gravestone` event. gravestones_offer drops unrelated messages through
 * may_concern_gravestones, then gravestones_on_message edits the tracked table and returns at most
 * one event, which is sent after the general world change is announced. A gravestone's values come
 * from the named message fields first; the kill-info text is parsed only when one of the names or
 * the boss id is missing there. The table is opened with edit() only on paths that add or remove
 * something.
 */
#include "domain/trackers/gravestones.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "core/json_reader.hpp"
#include "domain/dispatcher.hpp"
#include "domain/game_state.hpp"
#include "domain/keyed_fields.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

// Either sign is enough: the exact prefab name, or the behaviour id. A prefab name that is absent,
// not text or different does not rule the message out, it only leaves the decision to the
// behaviour.
bool is_gravestone(const decode::DecodedMessage& message) {
    auto prefab = message.fields.find("prefabName"_field);
    if (prefab != message.fields.end() && prefab->second.is_string() &&
        prefab->second.get_ref<const std::string&>() == "BossGravestone"sv) {
        return true;
    }
    return decode::behaviour_id(message) == decode::BehaviourId::BossGraveStone;
}

// The first key of the pair that is present decides, whatever its kind.
std::optional<std::string> document_text(const core::json::Value& document, std::string_view first,
                                         std::string_view second) {
    const core::json::Value* value = document.find(first);
    if (!value) value = document.find(second);
    // For {"bossName":5,"BossName":"X"} the number is found first, so the result is nothing and
    // "X" is not tried.
    if (!value || !value->is_string()) return std::nullopt;
    return value->text;
}

// Seconds to whole milliseconds, cut toward zero; saturating, NaN as 0.
int64_t seconds_to_ms(double seconds) {
    // 1.5 becomes 1500, and -0.0015 becomes -1.5 and then -1.
    const double ms = seconds * 1000.0;
    // NaN compares false with both limits, so without this test it would reach the cast.
    if (std::isnan(ms)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double limit = 9223372036854775808.0;
    // Converting a double outside the range of int64_t is undefined in C++, so both ends are cut
    // off before the cast.
    if (ms >= limit) return std::numeric_limits<int64_t>::max();
    // Strictly less, because -2^63 itself still fits in an int64_t.
    if (ms < -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ms);
}

// The plain field decides when it is present, even if it holds no number; the nested one is looked
// at only in its absence. The field counts seconds, the result milliseconds.
std::optional<int64_t> died_at_ms(const decode::DecodedMessage& message) {
    auto found = message.fields.find("KillTime"_field);
    if (found == message.fields.end()) found = message.fields.find("_killInfo.KillTime"_field);
    if (found == message.fields.end() || !found->second.is_number()) return std::nullopt;
    return seconds_to_ms(found->second.get<double>());
}

}  // namespace

// Absent input leaves all three values empty, and text that does not parse becomes the boss name
// whole. Each value of a parsed object is looked up on its own, so one may be missing while the
// others are set.
GravestoneFields gravestone_fields(const std::optional<std::string>& kill_info) {
    GravestoneFields fields;
    if (!kill_info) return fields;
    // Network text: read with the depth-bounded strict reader.
    core::json::Value document;
    core::json::Error error;
    if (!core::json::parse(*kill_info, document, error)) {
        fields.bossName = *kill_info;
        return fields;
    }
    // Valid JSON of another kind, such as [1] or 42, gives no values; it is not taken as a boss
    // name.
    if (!document.is_object()) return fields;
    fields.bossName = document_text(document, "bossName", "BossName");
    fields.killerName = document_text(document, "killerName", "KillerName");
    fields.bossId = document_text(document, "bossId", "BossId");
    return fields;
}

// Removal is handled first and returns early, so a despawn or session message never reaches the
// code that records a gravestone.
std::vector<GravestoneEvent> gravestones_on_message(Tracked<GravestoneTable>& table,
                                                    const decode::DecodedMessage& message) {
    std::vector<GravestoneEvent> events;
    const decode::PacketKind kind = decode::packet_kind(message);
    if (kind == decode::PacketKind::objectDespawn || kind == decode::PacketKind::authenticated ||
        kind == decode::PacketKind::disconnect) {
        if (message.objectId) {
            auto found = table->find(*message.objectId);
            if (found != table->end()) {
                // Copied out before the erase destroys the entry, since the event carries the full
                // record. The entry is then looked up again in the table edit() returns, so the
                // erase does not depend on an iterator taken before that call.
                GravestoneInfo removed = found->second;
                auto& entries = table.edit();
                entries.erase(entries.find(*message.objectId));
                events.push_back(GravestoneEvent{std::move(removed), "removed", message.tick});
            }
        }
        // The remaining entries go without events of their own. Testing for an empty table first
        // avoids an edit() that would change nothing.
        if (kind != decode::PacketKind::objectDespawn && !table->empty()) table.edit().clear();
        return events;
    }

    if (!is_gravestone(message) || !message.objectId) return events;

    // Only consulted for a value the named fields do not give.
    std::optional<GravestoneFields> kill_info;
    // Parses the kill info on first use and keeps the result, even an empty one, so three missing
    // values still cost one parse. The member pointer picks which value to return.
    auto from_kill_info = [&](std::optional<std::string> GravestoneFields::*member) {
        if (!kill_info) kill_info = gravestone_fields(keyed_str(message, "KillInfo"_field));
        return (*kill_info).*member;
    };

    // Built from this message alone: a later message for the same object replaces the whole
    // record, and a value it lacks becomes empty instead of being carried over.
    GravestoneInfo record;
    record.objectId = *message.objectId;
    record.tick = message.tick;
    record.bossName = keyed_str(message, {"BossName"_field, "_killInfo.BossName"_field});
    if (!record.bossName) record.bossName = from_kill_info(&GravestoneFields::bossName);
    record.killerName = keyed_str(message, {"KillerName"_field, "_killInfo.KillerName"_field});
    if (!record.killerName) record.killerName = from_kill_info(&GravestoneFields::killerName);
    record.bossId = keyed_str(message, {"BossId"_field, "_killInfo.BossId"_field});
    if (!record.bossId) record.bossId = from_kill_info(&GravestoneFields::bossId);
    record.diedAtMs = died_at_ms(message);

    GravestoneTable& entries = table.edit();
    // Copied here, because the record is moved into the event below.
    entries.insert_or_assign(record.objectId, record);
    // Trimmed after the insert, so the new entry counts towards the limit. Entries trimmed away
    // produce no "removed" event.
    keep_latest_ticks(entries, gravestone_limit);
    events.push_back(GravestoneEvent{std::move(record), "upsert", message.tick});
    return events;
}

// The table is a std::map, so the list is in ascending order of object id.
std::vector<GravestoneInfo> gravestone_list(const GravestoneTable& table) {
    std::vector<GravestoneInfo> list;
    list.reserve(table.size());
    for (const auto& [id, gravestone] : table) list.push_back(gravestone);
    return list;
}

nlohmann::json gravestone_event_json(const GravestoneEvent& event) {
    nlohmann::json out = nlohmann::json::object();
    out["kind"] = event.kind;
    out["tick"] = event.tick;
    out["gravestone"] = gravestone_json<nlohmann::json>(event.gravestone);
    return out;
}

namespace {

// Whether gravestones_on_message may change anything for the message: a
// session's end, a despawn, a gravestone's message. Nearly every message is
// none of these, and is told so before any list is made.
bool may_concern_gravestones(const decode::DecodedMessage& message) {
    // These conditions must cover everything gravestones_on_message acts on: a kind handled there
    // but not let through here would never reach it.
    const decode::PacketKind kind = decode::packet_kind(message);
    if (kind == decode::PacketKind::objectDespawn || kind == decode::PacketKind::authenticated ||
        kind == decode::PacketKind::disconnect) {
        return true;
    }
    return message.objectId && is_gravestone(message);
}

void gravestones_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report) {
    if (!may_concern_gravestones(message)) return;
    std::vector<GravestoneEvent> events = gravestones_on_message(state.gravestones, message);
    if (events.empty()) return;
    report.announce(Emit::WorldChanged);
    for (const GravestoneEvent& event : events) report.send(Emit::WorldGravestone, gravestone_event_json(event));
}

constexpr EmitEvent gravestones_events[] = {{Emit::WorldGravestone, {"world", "gravestone"}}};

}  // namespace

// Has no RPC filter, since gravestones are recognised by packet kind, prefab and behaviour. There
// is no state envelope either, as gravestones_offer sends each payload itself.
const TrackerUnit gravestones_unit{
    .name = "gravestones", .offer = gravestones_offer, .events = gravestones_events, .envelopes = {}, .sections = {}};

}  // namespace lrpm::domain
