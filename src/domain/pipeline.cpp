#include "domain/pipeline.hpp"

#include <bit>
#include <map>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/timestamp.hpp"
#include "decode/heuristics.hpp"
#include "decode/litenet.hpp"
#include "decode/message.hpp"
#include "domain/dispatcher.hpp"
#include "domain/envelope.hpp"
#include "domain/persist.hpp"
#include "domain/scratch.hpp"
#include "domain/sprite_lookups.hpp"

namespace lrpm::domain {

namespace {

// The packets and messages of one datagram, kept per thread between datagrams.
struct DatagramScratch {
    std::vector<decode::LiteNetPacket> packets;
    std::vector<decode::DecodedMessage> messages;
};
void empty_datagram_scratch(DatagramScratch& scratch) {
    scratch.packets.clear();
    scratch.messages.clear();
}
using DatagramLease = ScratchLease<DatagramScratch, DatagramScratch, empty_datagram_scratch>;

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

std::string_view direction_name(uint8_t direction) {
    switch (direction) {
        case 1: return "inbound";
        case 2: return "outbound";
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

nlohmann::json raw_datagram_envelope(std::span<const uint8_t> payload, uint8_t direction, core::UtcTime now) {
    nlohmann::json body = nlohmann::json::object();
    body["timestamp"] = rfc3339_utc_offset(now);
    body["direction"] = direction_name(direction);
    body["payloadBase64"] = core::base64_encode(payload);
    return make_envelope("protocol", "raw", std::move(body));
}

void ingest_datagram(GameStateHub& hub, std::span<const uint8_t> payload, uint8_t direction) {
    const DispatchTable& table = *hub.dispatch;
    std::optional<GameSnapshot> snapshot;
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
        refresh_derived_state(state);
        const core::MonoTime now = core::clock().monotonic_now();
        const auto& stored_at = state.snapshotStoredAt;
        if (!stored_at || now < *stored_at || now - *stored_at >= snapshot_store_interval) {
            snapshot = build_snapshot(state);
            state.snapshotStoredAt = now;
        }
        if (changed) persist_copy = take_persist_copy(state);
    }
    if (snapshot) store_latest_snapshot(hub.latest, std::move(*snapshot));
    if (!app) return;
    persist_step(hub.persist, std::move(persist_copy));
}

void ingest_datagram(std::span<const uint8_t> payload, uint8_t direction) {
    ingest_datagram(game_state_hub(), payload, direction);
}

namespace {

bool same_vitals(const VitalValues& a, const VitalValues& b) {
    if (a.count != b.count) return false;
    for (std::size_t i = 0; i < a.count; ++i) {
        // Bit for bit, as the character's copy is compared: a NaN is a change.
        if (a.values[i].first != b.values[i].first ||
            std::bit_cast<uint64_t>(a.values[i].second) != std::bit_cast<uint64_t>(b.values[i].second)) {
            return false;
        }
    }
    return true;
}

bool same_statuses(const std::map<std::string, StatusEntry>& held,
                   const std::vector<std::pair<std::string, StatusEntry>>& seen) {
    if (held.size() != seen.size()) return false;
    std::size_t index = 0;
    for (const auto& [key, entry] : held) {
        if (entry.timed || seen[index].first != key || !(seen[index].second == entry)) return false;
        ++index;
    }
    return true;
}

bool store_present() {
    bool present = false;
    with_sprites([&](const LockedSprites* store) { present = store != nullptr; });
    return present;
}

// Whether a refresh now reads what the last one read and so would write
// nothing: no cast and no status that counts down (their rows change with
// the time alone), the same vitals, statuses, identity and sprite store, and
// no other write to the character since.
bool inputs_unchanged(const GameState& state, const VitalValues& vitals, uint64_t generation) {
    const DerivedStateInputs& seen = state.derivedInputs;
    const LiveSkillState& skills = state.skills;
    return seen.valid && !skills.cast && seen.characterRevision == state.localCharacter.revision() &&
           seen.identified == local_player_identified(state.registry) && seen.storeGeneration == generation &&
           same_vitals(seen.vitals, vitals) && same_statuses(skills.statuses, seen.statuses) &&
           (skills.statuses.empty() || seen.storePresent == store_present());
}

void remember_inputs(GameState& state, const VitalValues& vitals, uint64_t generation) {
    DerivedStateInputs& seen = state.derivedInputs;
    const LiveSkillState& skills = state.skills;
    seen.valid = !skills.cast;
    seen.statuses.clear();
    for (const auto& [key, entry] : skills.statuses) {
        if (entry.timed) {
            seen.valid = false;
            break;
        }
        seen.statuses.emplace_back(key, entry);
    }
    if (!seen.valid) return;
    seen.vitals = vitals;
    seen.identified = local_player_identified(state.registry);
    seen.storePresent = store_present();
    seen.storeGeneration = generation;
    seen.characterRevision = state.localCharacter.revision();
}

void refresh_from(GameState& state, const VitalValues& vitals) {
    const std::vector<AuraInfo>& auras = status_list(state.skills, state.statusRows);
    std::optional<CastInfo> cast = cast_bar(state.skills);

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
    bool differs = (replace_auras && auras != current->auras) || (replace_cast && cast != current->cast);
    for (std::size_t i = 0; i < vitals.count && !differs; ++i) {
        const auto& [name, value] = vitals.values[i];
        auto found = current->stats.find(std::string(name));
        // Compared bit for bit in effect: a NaN vital is written again.
        differs = found == current->stats.end() || !(found->second == value);
    }
    if (!differs) return;

    LocalCharacter& character = *state.localCharacter.edit();
    // Written in the map's own order, as the stats have always been filled.
    for (auto& [name, value] : vitals_json(state.skills)) character.stats[name] = value;
    if (replace_auras) character.auras = auras;
    if (replace_cast) character.cast = std::move(cast);
}

}  // namespace

void refresh_derived_state(GameState& state) {
    // Runs after every message: the comparison below reads the values where
    // they are, and the character is written only when they differ.
    const VitalValues vitals = vital_values(state.skills);
    // Read before the store is looked at, as the status rows do.
    const uint64_t generation = sprite_store_generation();
    if (inputs_unchanged(state, vitals, generation)) return;
    refresh_from(state, vitals);
    remember_inputs(state, vitals, generation);
}

}  // namespace lrpm::domain
