#include "domain/pipeline.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/spares.hpp"
#include "core/timestamp.hpp"
#include "decode/heuristics.hpp"
#include "decode/litenet.hpp"
#include "decode/message.hpp"
#include "domain/dispatcher.hpp"
#include "domain/envelope.hpp"
#include "domain/persist.hpp"
#include "domain/sprite_lookups.hpp"

namespace lrpm::domain {

namespace {

// The packets and messages of one datagram, kept per thread between datagrams.
struct DatagramScratch {
    std::vector<decode::LiteNetPacket> packets;
    decode::DecodedMessageList messages;
    void clear() {
        for (decode::LiteNetPacket& packet : packets) decode::give_record_bytes(packet.payload);
        packets.clear();
        messages.clear();
    }
};
using DatagramLease = core::Spares<DatagramScratch>::Lease;

void decode_datagram(decode::NetDecoderState& decoder, std::span<const uint8_t> payload, DatagramScratch& scratch) {
    if (payload.empty()) return;
    decode::split_litenet_packets(payload, 0, scratch.packets);
    const decode::RpcMap& schema = decode::load_rpc_map();
    for (const decode::LiteNetPacket& packet : scratch.packets) {
        if (decode::is_duplicate_reliable(decoder, packet)) continue;
        const std::size_t first = scratch.messages.size();
        decode::decode_packet_messages(decoder, packet.payload, packet.channeled, schema, scratch.messages);
        // Names unresolved RPCs and adds fields read from the payload.
        for (std::size_t i = first; i < scratch.messages.size(); ++i) decode::infer_local_context(scratch.messages[i]);
    }
}

}  // namespace

std::string_view direction_name(core::DatagramDirection direction) {
    switch (direction) {
        case core::DatagramDirection::Inbound: return "inbound";
        case core::DatagramDirection::Outbound: return "outbound";
        case core::DatagramDirection::Udp:
        default: return "udp";
    }
}

std::string rfc3339_utc_offset(core::UtcTime time) {
    std::string text = core::format_rfc3339_utc(time);
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

nlohmann::json raw_datagram_envelope(std::span<const uint8_t> payload, core::DatagramDirection direction,
                                     core::UtcTime now) {
    nlohmann::json body = nlohmann::json::object();
    body["timestamp"] = rfc3339_utc_offset(now);
    body["direction"] = direction_name(direction);
    body["payloadBase64"] = core::base64_encode(payload);
    return make_envelope("protocol", "raw", std::move(body));
}

void ingest_datagram(GameStateHub& hub, std::span<const uint8_t> payload, core::DatagramDirection direction) {
    const DispatchTable& table = *hub.dispatch;
    AppHandle app;
    bool changed = false;
    std::optional<PersistCopy> persist_copy;
    {
        auto guard = hub.state.lock();
        if (guard.poisoned()) return;
        GameState& state = *guard;
        expire_timers(state.skills);
        app = state.appHandle;
        if (state.includeRaw && app) {
            emit_envelope(app, raw_datagram_envelope(payload, direction, core::clock().utc_now()));
        }
        // Every packet of the datagram is decoded before any message is applied.
        DatagramLease scratch;
        decode_datagram(state.decoder, payload, *scratch);
        for (const decode::DecodedMessage& message : scratch->messages) {
            changed = apply_message(state, app, message, table) || changed;
        }
        // The dispatcher refreshed it after each message, and nothing has
        // written since: only a datagram without messages (its timers
        // expired above) is left to refresh here.
        if (scratch->messages.empty()) refresh_derived_state(state);
        const core::MonoTime now = core::clock().monotonic_now();
        const auto& stored_at = state.snapshotStoredAt;
        if (!stored_at || now < *stored_at || now - *stored_at >= snapshot_store_interval) {
            refresh_latest_snapshot(hub.latest, state);
            state.snapshotStoredAt = now;
        }
        if (changed) persist_copy = take_persist_copy(state);
    }
    if (!app) return;
    persist_step(hub.persist, std::move(persist_copy));
}

void ingest_datagram(std::span<const uint8_t> payload, core::DatagramDirection direction) {
    ingest_datagram(game_state_hub(), payload, direction);
}

namespace {

// What a refresh reads, as the last one recorded it and the next compares
// it. The skill tracker's fields are known unchanged by their revisions:
// every write to them moves those.
DerivedStateInputs::Reading read_inputs(const GameState& state, uint64_t generation) {
    return {
        .skillsRevision = LiveSkillFields::revision<derived_reader>(state.skills),
        .identified = local_player_identified(state.registry),
        .storeGeneration = generation,
        .characterRevision = state.localCharacter.revision(),
    };
}

// Whether the clock, read now, gives the rows what it gave them at the last
// refresh, the statuses and the cast being as that refresh saw them. The
// marks follow from those and the instant alone, so at the instant they
// were last taken (the other messages of a datagram) there is nothing to
// work out.
bool same_clock_marks(DerivedStateInputs& seen, const LiveSkillState& skills, core::MonoTime now) {
    if (now == seen.markedAt) return true;
    std::size_t mark = 0;
    auto next = seen.countdowns.begin();
    std::size_t index = 0;
    for (const auto& [key, entry] : skills.statuses) {
        if (next == seen.countdowns.end()) break;
        if (index++ != *next) continue;
        ++next;
        if (mark >= seen.clockMarks.size() || status_remaining_ms(entry, now) != seen.clockMarks[mark++]) return false;
    }
    if (next != seen.countdowns.end()) return false;
    if (skills.cast &&
        (mark >= seen.clockMarks.size() || cast_elapsed_ms(*skills.cast, now) != seen.clockMarks[mark])) {
        return false;
    }
    seen.markedAt = now;
    return true;
}

// Whether a refresh now reads what the last one read and so would write
// nothing: the same vitals, statuses, cast, identity and sprite store, no
// other write to the character since, and the clock still showing the same
// milliseconds in every row that counts down.
bool inputs_unchanged(GameState& state, uint64_t generation) {
    DerivedStateInputs& seen = state.derivedInputs;
    const LiveSkillState& skills = state.skills;
    if (!seen.valid || !(seen.reading == read_inputs(state, generation))) return false;
    if (skills.statuses.empty() && !skills.cast) return true;
    // A store's lock that was poisoned since does not move the generation.
    if (seen.storePresent != sprite_store_present()) return false;
    return seen.clockMarks.empty() || same_clock_marks(seen, skills, core::clock().monotonic_now());
}

void remember_inputs(GameState& state, uint64_t generation, core::MonoTime now) {
    DerivedStateInputs& seen = state.derivedInputs;
    const LiveSkillState& skills = state.skills;
    const StatusListCache& rows = state.statusRows;
    // The status rows were just worked out from these statuses: their
    // entries are this refresh's, in map order.
    seen.countdowns.clear();
    for (const StatusListCache::Shown& shown : rows.shown) {
        if (shown.entry < rows.entries.size() && rows.entries[shown.entry]->timed)
            seen.countdowns.push_back(shown.entry);
    }
    std::sort(seen.countdowns.begin(), seen.countdowns.end());
    seen.clockMarks.clear();
    for (std::size_t index : seen.countdowns) seen.clockMarks.push_back(status_remaining_ms(*rows.entries[index], now));
    if (skills.cast) seen.clockMarks.push_back(cast_elapsed_ms(*skills.cast, now));
    seen.markedAt = now;
    seen.reading = read_inputs(state, generation);
    seen.storePresent = rows.storePresent;
    seen.valid = true;
}

void refresh_from(GameState& state, const VitalValues& vitals, core::MonoTime now) {
    const std::vector<AuraInfo>& auras = status_list(state.skills, state.statusRows, now);
    std::optional<CastInfo> cast = cast_bar(state.skills, now);

    const std::optional<LocalCharacter>& current = state.localCharacter.get();
    if (!current) {
        LocalCharacter fresh = local_character_default();
        fresh.stats = vitals_json(state.skills);
        fresh.auras = auras;
        fresh.cast = std::move(cast);
        state.localCharacter.edit() = std::move(fresh);
        return;
    }

    // Work out the result first and write only when it differs, so an
    // unchanged character keeps its rendered snapshot.
    const bool replace_auras = !auras.empty() || !holds_statuses(state.skills);
    const bool replace_cast = cast.has_value() || local_player_identified(state.registry);
    const bool auras_differ = replace_auras && auras != current->auras;
    const bool cast_differs = replace_cast && cast != current->cast;
    bool all_held = true;  // every vital already has its key in the stats
    bool vitals_differ = false;
    for (std::size_t i = 0; i < vitals.count && all_held; ++i) {
        const auto& [name, value] = vitals.values[i];
        auto found = current->stats.find(std::string(name));
        all_held = found != current->stats.end();
        // Compared bit for bit in effect: a NaN vital is written again.
        vitals_differ = vitals_differ || !all_held || !(found->second == value);
    }
    if (!auras_differ && !cast_differs && !vitals_differ) return;

    // Only the parts that differ are written: the others would be written
    // with what they hold.
    LocalCharacter& character = *state.localCharacter.edit();
    if (vitals_differ && all_held) {
        // No key is added, so the order of the writes cannot show.
        for (std::size_t i = 0; i < vitals.count; ++i) {
            character.stats[std::string(vitals.values[i].first)] = vitals.values[i].second;
        }
    } else if (vitals_differ) {
        // Written in the map's own order, as the stats have always been filled.
        for (auto& [name, value] : vitals_json(state.skills)) character.stats[name] = value;
    }
    if (auras_differ) character.auras = auras;
    if (cast_differs) character.cast = std::move(cast);
}

}  // namespace

void refresh_derived_state(GameState& state) {
    // Runs after every message: the revisions below tell whether anything it
    // reads was written since, and the character is written only when it differs.
    // Read before the store is looked at, as the status rows do.
    const uint64_t generation = sprite_store_generation();
    if (inputs_unchanged(state, generation)) return;
    const VitalValues vitals = vital_values(state.skills);
    // One reading of the clock for the rows and for the marks kept of them.
    const core::MonoTime now = core::clock().monotonic_now();
    refresh_from(state, vitals, now);
    remember_inputs(state, generation, now);
}

}  // namespace lrpm::domain
