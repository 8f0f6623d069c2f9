#include "domain/dispatcher.hpp"

#include <exception>
#include <utility>

#include "core/log.hpp"
#include "core/spares.hpp"
#include "domain/envelope.hpp"
#include "domain/envelope_text.hpp"
#include "domain/packet_text.hpp"
#include "domain/pipeline.hpp"
#include "domain/trackers/party.hpp"

namespace lrpm::domain {

namespace {

// The places of every unit's events, read off the units once.
struct EmitTable {
    std::array<EmitName, max_emit_places> names{};
    std::size_t count = static_cast<std::size_t>(Emit::Count);
    // A unit's own events, by where they sit in the unit's list.
    std::vector<std::pair<const EmitEvent*, Emit>> appended;
    std::vector<std::string> faults;
};

EmitTable derive_emit_table(std::span<const TrackerUnit* const> units) {
    EmitTable table;
    constexpr auto game_places = static_cast<std::size_t>(Emit::Count);
    std::array<std::size_t, game_places> named{};
    for (const TrackerUnit* unit : units) {
        for (const EmitEvent& event : unit->events) {
            auto index = static_cast<std::size_t>(event.place);
            if (index >= game_places) {
                if (table.count == max_emit_places) {
                    table.faults.push_back("\"" + std::string(unit->name) + "\" has more events than a report holds");
                    continue;
                }
                index = table.count++;
                table.appended.emplace_back(&event, static_cast<Emit>(index));
            } else {
                ++named[index];
            }
            table.names[index] = event.name;
        }
    }
    for (std::size_t index = 0; index < game_places; ++index) {
        if (named[index] != 1) {
            table.faults.push_back("place " + std::to_string(index) + " is named by " + std::to_string(named[index]) +
                                   " units");
        }
    }
    return table;
}

const EmitTable& emit_table() {
    static const EmitTable table = derive_emit_table(Trackers::units());
    return table;
}

// The tracker table's offers, in its order, and its state envelopes.
struct DefaultLists {
    std::vector<MessageTracker> trackers;
    std::vector<StateEnvelope> envelopes;
};
const DefaultLists& default_lists() {
    static const DefaultLists lists = [] {
        DefaultLists made;
        for (const TrackerUnit* unit : Trackers::units()) {
            if (unit->offer) made.trackers.push_back({unit->name, unit->offer, unit->offered});
            made.envelopes.insert(made.envelopes.end(), unit->envelopes.begin(), unit->envelopes.end());
        }
        return made;
    }();
    return lists;
}

const StateEnvelope* find_envelope(std::span<const StateEnvelope> envelopes, Emit place) {
    for (const StateEnvelope& entry : envelopes) {
        if (entry.place == place) return &entry;
    }
    return nullptr;
}

core::SharedTextPtr state_envelope(const GameState& state, const DispatchTable& table, Emit place) {
    const StateEnvelope* entry = find_envelope(table.state_envelopes, place);
    // The dispatcher announces these two itself, whatever the table.
    if (!entry && (place == Emit::CharacterChanged || place == Emit::CooldownsChanged)) {
        entry = find_envelope(default_lists().envelopes, place);
    }
    if (!entry) return nullptr;
    if (entry->text) return entry->text(state);
    const EmitName name = emit_name(place);
    if (!entry->payload_text) return envelope_shared_text(name.domain, name.event, entry->payload(state));
    // Written without a tree, into a spare buffer that goes back afterwards.
    std::string text = TextBuffers::take();
    entry->payload_text(state, text);
    core::SharedTextPtr envelope = envelope_shared_text_around(name.domain, name.event, text);
    TextBuffers::give(std::move(text));
    return envelope;
}

// The envelope of one reported payload, as one allocation; a text the
// tracker wrote gives its buffer back for the next one.
core::SharedTextPtr sent_envelope(EmitName name, MessageReport::Payload& sent) {
    if (sent.shared) return std::move(sent.shared);
    if (sent.text.empty()) return envelope_shared_text(name.domain, sent.event, sent.payload);
    core::SharedTextPtr envelope = sent.whole ? core::shared_text_of({sent.text})
                                              : envelope_shared_text_around(name.domain, sent.event, sent.text);
    TextBuffers::give(std::move(sent.text));
    return envelope;
}

// What one message leaves for the sending step. The dispatcher keeps one per
// thread and empties it between messages, so the report's lists and the text
// list reach their working size once and are not allocated again per message.
struct Applied {
    bool changed = false;
    MessageReport report;
    std::vector<core::SharedTextPtr> envelopes;  // JSON texts, in sending order

    void clear() {
        changed = false;
        report.clear();
        envelopes.clear();
    }
};

void apply_unguarded(GameState& state, bool with_app, const decode::DecodedMessage& message, const DispatchTable& table,
                     Applied& applied) {
    const IdentitySteps& identity = table.identity;

    if (identity.registry_learn) identity.registry_learn(state, message);
    const bool special_case = identity.character_cases && identity.character_cases(state, message);
    bool synced = identity.local_player_sync && identity.local_player_sync(state);

    MessageReport& report = applied.report;
    // The message's RPC id, worked out once for every tracker's filter.
    const decode::RpcId rpc = decode::rpc_id(message);
    for (const MessageTracker& tracker : table.trackers) {
        if (tracker.offered.accepts(rpc)) tracker.offer(state, message, report);
    }

    // The trackers may have taught the registry the local identity meanwhile.
    if (!synced && identity.local_player_sync) synced = identity.local_player_sync(state);
    if (identity.patch_party_vitals) identity.patch_party_vitals(state, message);
    refresh_derived_state(state);

    const bool character_dirty = state.skillsSent.take_character(state.skills);
    const bool cooldowns_dirty = state.skillsSent.take_cooldowns(state.skills);
    applied.changed = special_case || synced;
    if (!with_app) return;

    if (special_case || synced || character_dirty) report.announce(Emit::CharacterChanged);
    if (cooldowns_dirty) report.announce(Emit::CooldownsChanged);

    // Places in order; the packet description's place is always visited.
    // A touched place is one of the report's, so its name is read off the
    // table without the bounds check.
    const EmitTable& emits = emit_table();
    constexpr uint64_t packet_bit = uint64_t{1} << static_cast<std::size_t>(Emit::ProtocolPacket);
    for (uint64_t left = report.touched() | packet_bit; left != 0; left &= left - 1) {
        const auto index = static_cast<std::size_t>(std::countr_zero(left));
        const Emit place = static_cast<Emit>(index);
        const EmitName name = emits.names[index];
        for (MessageReport::Payload& sent : report.sent(place)) applied.envelopes.push_back(sent_envelope(name, sent));
        // The packet description, written as text straight from the message.
        if (place == Emit::ProtocolPacket) applied.envelopes.push_back(packet_envelope_shared_text(message));
        if (report.announced(place)) {
            if (auto envelope = state_envelope(state, table, place)) applied.envelopes.push_back(std::move(envelope));
        }
    }
}

}  // namespace

EmitName emit_name(Emit place) {
    const auto index = static_cast<std::size_t>(place);
    return index < max_emit_places ? emit_table().names[index] : EmitName{};
}

Emit appended_place(const TrackerUnit& unit, std::size_t index) {
    const EmitEvent* event = &unit.events[index];
    for (const auto& [appended, place] : emit_table().appended) {
        if (appended == event) return place;
    }
    return Emit::Count;
}

std::vector<std::string> emit_place_faults(std::span<const TrackerUnit* const> units) {
    return derive_emit_table(units).faults;
}

void MessageReport::send(Emit place, nlohmann::json payload) {
    send(place, std::string(emit_name(place).event), std::move(payload));
}

// Each payload is made in its place in the list, not moved there.
void MessageReport::send(Emit place, std::string event, nlohmann::json payload) {
    sent_[static_cast<std::size_t>(place)].emplace_back(std::move(event), std::move(payload));
    mark(place);
}

void MessageReport::send_text(Emit place, std::string payload_text) {
    sent_[static_cast<std::size_t>(place)].emplace_back(std::string(emit_name(place).event), nullptr,
                                                        std::move(payload_text));
    mark(place);
}

void MessageReport::send_envelope_text(Emit place, std::string envelope_text) {
    sent_[static_cast<std::size_t>(place)].emplace_back(std::string(), nullptr, std::move(envelope_text), true);
    mark(place);
}

void MessageReport::send_shared(Emit place, core::SharedTextPtr envelope) {
    sent_[static_cast<std::size_t>(place)].emplace_back(std::string(), nullptr, std::string(), true,
                                                        std::move(envelope));
    mark(place);
}

const DispatchTable& default_dispatch_table() {
    static const DispatchTable table{
        .identity = {.registry_learn = registry_learn_step,
                     .character_cases = local_character_cases,
                     .local_player_sync = local_player_sync,
                     .patch_party_vitals = party_patch_vitals},  // Party.
        .trackers = default_lists().trackers,
        .state_envelopes = default_lists().envelopes,
    };
    return table;
}

bool apply_message(GameState& state, const AppHandle& app, const decode::DecodedMessage& message,
                   const DispatchTable& table) {
    // Emptied when the lease ends, so no payload or text outlives its message.
    core::Spares<Applied>::Lease lease;
    Applied& applied = *lease;
    // A tracker that throws must not leave through the game-state lock: that
    // would poison the state for the rest of the session.
    try {
        apply_unguarded(state, app != nullptr, message, table, applied);
    } catch (const std::exception& error) {
        core::log_error("message \"" + message.packetName + "\" dropped: " + error.what());
        return false;
    } catch (...) {
        core::log_error("message \"" + message.packetName + "\" dropped: unknown failure");
        return false;
    }
    for (const core::SharedTextPtr& text : applied.envelopes) emit_envelope_text(app, text);
    return applied.changed;
}

}  // namespace lrpm::domain
