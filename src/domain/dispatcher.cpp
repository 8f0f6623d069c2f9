#include "domain/dispatcher.hpp"

#include <exception>
#include <utility>

#include "core/log.hpp"
#include "core/spares.hpp"
#include "domain/packet_text.hpp"
#include "domain/trackers/combat_events.hpp"
#include "domain/trackers/chat.hpp"
#include "domain/envelope.hpp"
#include "domain/envelope_text.hpp"
#include "domain/json_text.hpp"
#include "domain/trackers/gravestones.hpp"
#include "domain/trackers/guild.hpp"
#include "domain/trackers/instance.hpp"
#include "domain/trackers/leaderboard.hpp"
#include "domain/trackers/loot.hpp"
#include "domain/trackers/market.hpp"
#include "domain/trackers/party.hpp"
#include "domain/pipeline.hpp"
#include "domain/trackers/rewards.hpp"
#include "domain/trackers/tower_runs.hpp"
#include "domain/trackers/trade.hpp"
#include "domain/trackers/world.hpp"

namespace lrpm::domain {

namespace {

// The trackers in the game's fixed order. Each line is one tracker's file:
//   track_entity_positions, world_on_message, party_on_record,
//   combat_on_message, rewards_on_record, market_on_message,
//   chat_on_message, guild_on_message, trade_on_message, loot_on_record,
//   tower_on_message, instance_on_message, gravestones_on_message,
//   skills_on_message (always last).
// A tracker that reports loot, gravestone or instance changes also announces
// Emit::WorldChanged, so the world view is sent once before its own event.
const std::vector<MessageTracker>& message_trackers() {
    static const std::vector<MessageTracker> trackers = {
        {"positions", positions_offer},      // World.
        {"world", world_offer},              // World.
        {"party", party_offer},              // Party.
        {"combat", combat_tracker_offer},    // Combat.
        {"rewards", rewards_offer},          // Rewards.
        {"market", market_offer},            // Market.
        {"chat", chat_offer},                // Chat.
        {"guild", guild_offer},              // Guild.
        {"trade", trade_offer},              // Trade.
        {"loot", loot_offer},                // World: ground loot.
        {"tower", tower_offer},              // World: tower runs.
        {"instance", instance_offer},        // World: instance status.
        {"gravestones", gravestones_offer},  // World: boss gravestones.
        {"skills", skills_offer},            // Skills (always last).
    };
    return trackers;
}

core::SharedTextPtr encounter_changed_state_text(const GameState& state) {
    return encounter_changed_shared_text(state.encounter);
}

core::SharedTextPtr world_changed_text(const GameState& state) {
    return world_changed_envelope_shared(state, state.worldEnvelopeRender);
}

// Envelopes that carry a copy of a tracker's whole state, by place:
//   CombatEncounterChanged, PartyChanged, WorldChanged, GuildChanged,
//   TradeSession, WorldTowerRun, WorldInstance.
// The character and cooldown envelopes are the dispatcher's own.
const std::vector<StateEnvelope>& state_envelopes() {
    static const std::vector<StateEnvelope> envelopes = {
        {Emit::PartyChanged, party_changed_envelope},                           // Party.
        {Emit::WorldChanged, nullptr, world_changed_text},                      // World.
        {Emit::WorldTowerRun, tower_run_envelope},                              // World.
        {Emit::WorldInstance, instance_envelope},                               // World.
        {Emit::CombatEncounterChanged, nullptr, encounter_changed_state_text},  // Combat.
        {Emit::GuildChanged, guild_changed_state_envelope},                     // Guild.
        {Emit::TradeSession, trade_session_state_envelope},                     // Trade.
    };
    return envelopes;
}

constexpr EmitName emit_names[emit_place_count] = {
    {"protocol", "packet"},
    {"combat", "damage"},
    {"combat", "heal"},
    {"combat", "death"},
    {"combat", "encounterChanged"},
    {"character", "changed"},
    {"party", "changed"},
    {"party", "invite"},
    {"world", "changed"},
    {"world", "entity"},
    {"cooldowns", "changed"},
    {"combat", "activation"},
    {"combat", "fullHeal"},
    {"combat", "status"},
    {"combat", "summon"},
    {"combat", "monsterIdentity"},
    {"rewards", "coins"},
    {"rewards", "experience"},
    {"rewards", "pickup"},
    {"rewards", "kill"},
    {"rewards", "unmatched"},
    {"market", ""},
    {"chat", "message"},
    {"guild", "changed"},
    {"trade", "session"},
    {"world", "loot"},
    {"world", "gravestone"},
    {"world", "towerRun"},
    {"world", "instance"},
};

// An envelope around a payload written by its field list: the keys of each
// object in byte order, as character_changed_envelope and
// cooldowns_changed_envelope hold them, written without the tree.
core::SharedTextPtr envelope_of_written(EmitName name, const SortedJsonText& payload) {
    std::string text = TextBuffers::take();
    payload.append_to(text);
    core::SharedTextPtr envelope = envelope_shared_text_around(name.domain, name.event, text);
    TextBuffers::give(std::move(text));
    return envelope;
}

core::SharedTextPtr state_envelope(const GameState& state, const DispatchTable& table, Emit place) {
    if (place == Emit::CharacterChanged) {
        const auto& character = state.localCharacter.get();
        return envelope_of_written(emit_name(place), character ? character_snapshot_json<SortedJsonText>(*character)
                                                               : SortedJsonText(nullptr));
    }
    if (place == Emit::CooldownsChanged) {
        SortedJsonText payload = SortedJsonText::object();
        payload["skills"] = list_json<SortedJsonText>(
            cooldown_list(state.skills), [](const CooldownInfo& c) { return cooldown_json<SortedJsonText>(c); });
        return envelope_of_written(emit_name(place), payload);
    }
    for (const StateEnvelope& entry : table.state_envelopes) {
        if (entry.place != place) continue;
        return entry.text ? entry.text(state) : envelope_shared_text(entry.build(state));
    }
    return nullptr;
}

// The envelope of one reported payload, as one allocation; a text the
// tracker wrote gives its buffer back for the next one.
core::SharedTextPtr sent_envelope(EmitName name, MessageReport::Payload& sent) {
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
    for (const MessageTracker& tracker : table.trackers) tracker.offer(state, message, report);

    // The trackers may have taught the registry the local identity meanwhile.
    if (!synced && identity.local_player_sync) synced = identity.local_player_sync(state);
    if (identity.patch_party_vitals) identity.patch_party_vitals(state, message);
    refresh_derived_state(state);

    const bool character_dirty = std::exchange(state.skills.characterDirty, false);
    const bool cooldowns_dirty = std::exchange(state.skills.cooldownsDirty, false);
    applied.changed = special_case || synced;
    if (!with_app) return;

    if (special_case || synced || character_dirty) report.announce(Emit::CharacterChanged);
    if (cooldowns_dirty) report.announce(Emit::CooldownsChanged);

    // Places in order; the packet description's place is always visited.
    constexpr uint64_t packet_bit = uint64_t{1} << static_cast<std::size_t>(Emit::ProtocolPacket);
    for (uint64_t left = report.touched() | packet_bit; left != 0; left &= left - 1) {
        const auto index = static_cast<std::size_t>(std::countr_zero(left));
        const Emit place = static_cast<Emit>(index);
        const EmitName name = emit_names[index];
        for (MessageReport::Payload& sent : report.sent(place)) applied.envelopes.push_back(sent_envelope(name, sent));
        // The packet description, written as text straight from the message.
        if (place == Emit::ProtocolPacket) applied.envelopes.push_back(packet_envelope_shared_text(message));
        if (report.announced(place)) {
            if (auto envelope = state_envelope(state, table, place)) applied.envelopes.push_back(std::move(envelope));
        }
    }
}

}  // namespace

EmitName emit_name(Emit place) { return emit_names[static_cast<std::size_t>(place)]; }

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

const DispatchTable& default_dispatch_table() {
    static const DispatchTable table{
        .identity = {.registry_learn = registry_learn_step,
                     .character_cases = local_character_cases,
                     .local_player_sync = local_player_sync,
                     .patch_party_vitals = party_patch_vitals},  // Party.
        .trackers = message_trackers(),
        .state_envelopes = state_envelopes(),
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
