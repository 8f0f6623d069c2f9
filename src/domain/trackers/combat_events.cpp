/*
 * Sorts decoded messages into combat payloads, sends them, and renders the encounter for the
 * snapshot. combat_tracker_offer is the way in: combat_events_into picks by rpc and by packet
 * kind, the append functions fill the lists of a CombatEvents, and the lists are then sent in a
 * fixed order. Damage and death go through encounter_on_damage, which also changes the encounter
 * in the game state. The snapshot reads that encounter through build_encounter and build_board,
 * which share one render kept until the encounter's revision changes. combat_unit ties both sides
 * together.
 */
#include "domain/trackers/combat_events.hpp"

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/json_text.hpp"
#include "core/spares.hpp"
#include "decode/semantic_map.hpp"
#include "domain/actor_registry.hpp"
#include "domain/envelope.hpp"
#include "domain/json_text.hpp"
#include "domain/json_values.hpp"
#include "domain/keyed_fields.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

// The first of `keys` read as a 32-bit integer, or null.
template <class J>
J int32_or_null(const decode::DecodedMessage& message, FieldKeys keys) {
    return optional_value<J>(keyed_int32(message, keys));
}

template <class J>
J object_id_or_null(const decode::DecodedMessage& message) {
    return optional_value<J>(message.objectId);
}

template <class J>
J text_or_null(const std::optional<std::string>& text) {
    return optional_value<J>(text);
}

// BasicBegin and SkillBegin share the phase "begin" and differ in the payload's actionKind alone.
enum class Activation { BasicBegin, SkillBegin, SkillComplete, SkillCancel, SkillInterrupt };

// Every payload below sets its keys in byte order, so that JsonText writes
// the text of the value nlohmann::json would hold.
template <class J>
void append_activation(const decode::DecodedMessage& message, Activation kind, CombatEvents<J>& output) {
    std::optional<std::string> skill = keyed_str(message, {"skillId"_field, "dto.Id"_field});
    // The plain `id` is read only when neither more specific key gave a value.
    if (!skill) skill = keyed_str(message, "id"_field);
    const char* phase = "begin";
    switch (kind) {
        case Activation::BasicBegin:
        case Activation::SkillBegin: phase = "begin"; break;
        case Activation::SkillComplete: phase = "complete"; break;
        case Activation::SkillCancel: phase = "cancel"; break;
        case Activation::SkillInterrupt: phase = "interrupt"; break;
    }
    J payload = J::object();
    payload["actionKind"] = kind == Activation::BasicBegin ? "basicAttack" : "skill";
    payload["actorId"] = object_id_or_null<J>(message);
    payload["inferred"] = false;
    payload["phase"] = phase;
    // Needs an rpc name. That holds because combat_events_into calls dispatch_rpc only when the
    // message has one; the other uses of *message.rpcName rest on the same check.
    payload["rpc"] = *message.rpcName;
    payload["skillId"] = text_or_null<J>(skill);
    // The label repeats the skill id, so both are null together when the message names no skill.
    payload["sourceLabel"] = text_or_null<J>(skill);
    payload["targetId"] = int32_or_null<J>(message, {"targetId"_field});
    payload["tick"] = message.tick;
    output.activation_events.push_back(std::move(payload));
}

template <class J>
void append_status(const decode::DecodedMessage& message, const char* action, CombatEvents<J>& output) {
    const std::optional<double> remaining = keyed_f64(message, {"remainingSeconds"_field, "duration"_field});
    J payload = J::object();
    payload["action"] = action;
    payload["actorId"] = object_id_or_null<J>(message);
    payload["level"] = int32_or_null<J>(message, {"level"_field, "lv"_field});
    // JSON has no form for infinity or NaN, so such a duration is sent as null, like a missing
    // one.
    payload["remainingSeconds"] = remaining && std::isfinite(*remaining) ? J(*remaining) : J(nullptr);
    payload["rpc"] = *message.rpcName;
    payload["stacks"] = int32_or_null<J>(message, {"stacks"_field});
    payload["statusId"] = text_or_null<J>(keyed_str(message, {"statusId"_field, "id"_field}));
    payload["tick"] = message.tick;
    output.status_events.push_back(std::move(payload));
}

template <class J>
void append_heal(const decode::DecodedMessage& message, const ActorRegistry& registry, CombatEvents<J>& output) {
    const std::optional<int32_t> amount = keyed_int32(message, {"amount"_field, "damage"_field});
    // A heal without an amount, or with zero or less, produces no payload.
    if (!amount || *amount <= 0) return;
    const int32_t id = message.objectId.value_or(0);

    // The style comes from the message's own field first, then from the semantic map by behaviour
    // type, rpc name and settings.
    std::optional<std::string> named_style = keyed_str(message, "recoveryStyle"_field);
    if (!named_style) {
        named_style =
            recovery_style_for(message.networkBehaviourType, message.rpcName, keyed_str(message, "settingsHex"_field));
    }
    // With no style found, the settings decide: a message without any is passive regeneration, one
    // whose settings matched nothing is "unknown". A heal of 5 with neither style nor settings
    // goes out as "passive-regeneration".
    std::string_view style = "passive-regeneration";
    if (named_style) {
        // This is a view into named_style, which must live until the payload is filled.
        style = *named_style;
    } else if (message.fields.contains("settings"_field) || message.fields.contains("settingsHex"_field)) {
        style = "unknown";
    }

    const std::string name = actor_display_name(registry, id);
    J payload = J::object();
    payload["amount"] = *amount;
    payload["recoveryStyle"] = style;
    payload["skillLabel"] = *message.rpcName;
    // Source and target are both the message's own object, since no separate healer is read. The
    // id is 0 when the message has no object.
    payload["sourceActorId"] = id;
    payload["sourceName"] = name;
    payload["targetActorId"] = id;
    payload["targetName"] = name;
    payload["tick"] = message.tick;
    output.heal_events.push_back(std::move(payload));
}

template <class J>
void append_full_heal(const decode::DecodedMessage& message, const ActorRegistry& registry, CombatEvents<J>& output) {
    // Unlike a heal, which falls back to id 0, a full heal without an object is dropped.
    if (!message.objectId) return;
    J payload = J::object();
    payload["actorId"] = *message.objectId;
    payload["actorName"] = actor_display_name(registry, *message.objectId);
    payload["tick"] = message.tick;
    output.full_heal_events.push_back(std::move(payload));
}

template <class J>
void append_summon(const decode::DecodedMessage& message, std::string_view action, CombatEvents<J>& output) {
    const auto recovered = message.fields.find("recovered"_field);
    J payload = J::object();
    payload["action"] = action;
    payload["actorId"] = object_id_or_null<J>(message);
    // True only for a JSON boolean true; a missing field or another type gives false.
    payload["recovered"] =
        recovered != message.fields.end() && recovered->second.is_boolean() && recovered->second.get<bool>();
    payload["skillId"] = text_or_null<J>(keyed_str(message, {"skillId"_field, "id"_field}));
    payload["stacks"] = int32_or_null<J>(message, {"stacks"_field});
    payload["tick"] = message.tick;
    output.summon_events.push_back(std::move(payload));
}

// Each known rpc leads to one append function or to the damage meter; rpcs not listed fall to the
// default and produce nothing. Several rpcs may share one payload kind, told apart by the action
// or phase passed along.
template <class J>
void dispatch_rpc(EncounterState& encounter, const decode::DecodedMessage& message, ActorRegistry& registry,
                  CombatEvents<J>& output) {
    switch (decode::rpc_id(message)) {
        using enum decode::RpcId;
        case ApplyDamage_C: encounter_on_damage(encounter, message, registry, false, output); break;
        // Death takes the same path as damage because its message can carry the killing hit: such
        // a message may yield both a damage and a death payload.
        case Death_C: encounter_on_damage(encounter, message, registry, true, output); break;
        case Recover_C: append_heal(message, registry, output); break;
        case FullHeal_C: append_full_heal(message, registry, output); break;
        case Attack_C: append_activation(message, Activation::BasicBegin, output); break;
        case CastBegin_C:
        case AutoCast_C:
        case ToggleBegin_C: append_activation(message, Activation::SkillBegin, output); break;
        case CastComplete_C: append_activation(message, Activation::SkillComplete, output); break;
        case CastCancel_C: append_activation(message, Activation::SkillCancel, output); break;
        case CastInterrupt_C: append_activation(message, Activation::SkillInterrupt, output); break;
        case ApplyEffect_T:
        case ApplySkillDisplay_O:
        case ApplyEffectDisplays_O: append_status(message, "applied", output); break;
        case RemoveEffect_T:
        case RemoveSkillDisplay_O: append_status(message, "removed", output); break;
        case Swap_T: append_summon(message, "swap", output); break;
        case ApplyRecall_T: append_summon(message, "recall", output); break;
        case CloneEffect_C: append_summon(message, "clone", output); break;
        case UnsummonOne_S: append_summon(message, "unsummon", output); break;
        case CalibrateSummons_T: append_summon(message, "calibrate", output); break;
        default: break;
    }
}

// Handles spawns and despawns, which are known by packet kind and not by rpc name. It reads the
// encounter and registry without changing them.
template <class J>
void dispatch_packet_kind(const EncounterState& encounter, const decode::DecodedMessage& message,
                          const ActorRegistry& registry, CombatEvents<J>& output) {
    if (!message.objectId) return;
    const int32_t id = *message.objectId;
    const decode::PacketKind kind = decode::packet_kind(message);
    if (kind == decode::PacketKind::objectSpawn) {
        // Only a spawn whose prefab is exactly "Monster" is announced. The type is checked before
        // get_ref, which throws when the value is not a string.
        const auto prefab = message.fields.find("prefabName"_field);
        if (prefab == message.fields.end() || !prefab->second.is_string() ||
            prefab->second.get_ref<const std::string&>() != "Monster"sv) {
            return;
        }
        J payload = J::object();
        payload["actorId"] = id;
        // A monster without a display name is shown as "Monster", while a missing mob id stays
        // null.
        payload["displayName"] = keyed_str(message, "displayName"_field).value_or("Monster");
        payload["mobId"] = text_or_null<J>(keyed_str(message, {"mobId"_field, "MobId"_field}));
        payload["operation"] = "upsert";
        payload["tick"] = message.tick;
        output.monster_identity_events.push_back(std::move(payload));
    } else if (kind == decode::PacketKind::objectDespawn) {
        if (!encounter.rows.contains(id) && !is_known_player(registry, id)) return;
        J payload = J::object();
        payload["actorId"] = id;
        payload["operation"] = "removed";
        payload["tick"] = message.tick;
        output.monster_identity_events.push_back(std::move(payload));
    }
}

template <class J>
void combat_events_into(EncounterState& encounter, const decode::DecodedMessage& message, ActorRegistry& registry,
                        CombatEvents<J>& output) {
    // The two steps are independent, so a message may add payloads in both. The rpc goes first, so
    // the packet step sees rows that the rpc has just counted.
    if (message.rpcName) dispatch_rpc(encounter, message, registry, output);
    dispatch_packet_kind(encounter, message, registry, output);
}

// The kind given to Spares for the kept output lists; it says how a used output is emptied.
struct CombatOutputKind {
    static void empty(CombatOutputText& output);
};
// Each list and the flag must be reset here, or payloads of an earlier message would be sent again
// with a later one. A list added to CombatEvents needs a line here, one in produced_nothing and
// one in combat_tracker_offer.
void CombatOutputKind::empty(CombatOutputText& output) {
    output.damage_events.clear();
    output.heal_events.clear();
    output.death_events.clear();
    output.activation_events.clear();
    output.full_heal_events.clear();
    output.status_events.clear();
    output.summon_events.clear();
    output.monster_identity_events.clear();
    output.encounter_changed = false;
}

// A list left out of this test would be lost whenever it is the only one filled, because the offer
// returns before sending.
bool produced_nothing(const CombatOutputText& output) {
    return !output.encounter_changed && output.damage_events.empty() && output.heal_events.empty() &&
           output.death_events.empty() && output.activation_events.empty() && output.full_heal_events.empty() &&
           output.status_events.empty() && output.summon_events.empty() && output.monster_identity_events.empty();
}

// Sends one text per payload, in list order. Each text is moved into the report, so every payload
// takes a buffer of its own.
void send_all(MessageReport& report, Emit place, const std::vector<JsonText>& payloads) {
    for (const JsonText& payload : payloads) {
        std::string text = TextBuffers::take();
        payload.append_to(text);
        report.send_text(place, std::move(text));
    }
}

}  // namespace

// Writes the fields straight from the struct, with keys in byte order like the payloads built
// through J.
void DamagePayload::append_text(std::string& out) const {
    core::json::append_fields<damage_payload_fields, core::json::KeyOrder::Bytes>(out, *this);
}

// The same pass with payloads as JSON values, handed back to the caller instead of sent. It still
// counts damage and deaths in the encounter.
CombatOutput combat_on_message(EncounterState& encounter, const decode::DecodedMessage& message,
                               ActorRegistry& registry) {
    CombatOutput output;
    combat_events_into(encounter, message, registry, output);
    return output;
}

std::optional<std::string> recovery_style_for(const std::optional<std::string>& behaviour_type,
                                              const std::optional<std::string>& rpc_name,
                                              const std::optional<std::string>& settings_hex) {
    // Without an rpc name or settings there is nothing to look up. A missing behaviour type does
    // not stop the search; it is passed on as it is.
    if (!rpc_name || !settings_hex) return std::nullopt;
    const auto style =
        decode::find_recovery_style(decode::load_semantic_map(), behaviour_type, *rpc_name, *settings_hex);
    if (!style) return std::nullopt;
    return std::string(*style);
}

// Updates the encounter first and sends afterwards, so the encounter already holds the hit when
// its change is announced. Payloads go out grouped by kind: damage, heals, deaths, the encounter
// change, then the rest.
void combat_tracker_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report) {
    // The payloads are written as text while they are built: no tree is made
    // and dumped. Their lists are this thread's, kept for their room.
    core::Spares<CombatOutputText, CombatOutputKind>::Lease lease;
    CombatOutputText& output = *lease;
    combat_events_into(state.encounter, message, state.registry, output);
    if (produced_nothing(output)) return;  // most messages are not combat
    // Each damage envelope is written once, into the buffer that is sent.
    const EmitName damage_name = emit_name(Emit::CombatDamage);
    for (const DamagePayload& damage : output.damage_events) {
        std::string text = envelope_text_head(damage_name.domain, damage_name.event, 320);
        damage.append_text(text);
        // Closes the envelope object that envelope_text_head began; the damage payload is its last
        // part.
        text += '}';
        report.send_envelope_text(Emit::CombatDamage, std::move(text));
    }
    send_all(report, Emit::CombatHeal, output.heal_events);
    send_all(report, Emit::CombatDeath, output.death_events);
    // The flag allows at most one announcement per message. No payload is written here:
    // combat_envelopes names encounter_changed_text as the source of this event's text.
    if (output.encounter_changed) report.announce(Emit::CombatEncounterChanged);
    send_all(report, Emit::CombatActivation, output.activation_events);
    send_all(report, Emit::CombatFullHeal, output.full_heal_events);
    send_all(report, Emit::CombatStatus, output.status_events);
    send_all(report, Emit::CombatSummon, output.summon_events);
    send_all(report, Emit::CombatMonsterIdentity, output.monster_identity_events);
}

namespace {

core::SharedTextPtr encounter_changed_text(const GameState& state) {
    return encounter_changed_shared_text(state.encounter);
}

// The summary and the display leaderboard are written again only after a
// build of the leaderboard, both in one pass over the rows; a running
// encounter's duration grows between hits, so the summary is kept in pieces
// around it and the duration alone is written each time.
void render_encounter(const GameState& state) {
    static const auto null_text = std::make_shared<const std::string>("null");
    static const auto close = std::make_shared<const std::string>("}");
    // These caches are mutable and written through a const state, so even a reader must hold the
    // game-state lock.
    CachedSection& summary = state.encounterSummary;
    CachedSection& board = state.encounterBoard;
    const uint64_t revision = state.encounter.revision();
    // The text is tested as well as the revision, since a section that was never rendered could
    // carry an equal revision number.
    if (summary.text && board.text && summary.revision == revision && board.revision == revision) return;
    EncounterSnapshotTexts texts = encounter_snapshot_texts(state.encounter);
    auto pieces = std::make_shared<core::SharedText>();
    // With a summary there are four pieces, without one the single piece "null". build_encounter
    // tells the two cases apart by that count, so the shapes must stay different.
    if (texts.before) {
        pieces->pieces = {std::move(texts.before), std::move(texts.middle), std::move(texts.summary_rows), close};
    } else {
        pieces->pieces = {null_text};
    }
    summary = {revision, std::move(pieces)};
    auto board_text = std::make_shared<core::SharedText>();
    board_text->pieces = {std::move(texts.board)};
    board = {revision, std::move(board_text)};
}

// Puts the current duration between the kept pieces. The result is kept too and handed out again
// while neither revision nor duration changes.
core::SharedTextPtr build_encounter(const GameState& state) {
    render_encounter(state);
    const CachedSection& kept = state.encounterSummary;
    // A single piece is the "null" of an encounter without a summary, which has no duration to
    // insert.
    if (kept.text->pieces.size() == 1) return kept.text;
    const uint64_t duration_ms = summary_duration_ms(state.encounter);
    CachedSection& now = state.encounterNow;
    if (now.text && now.revision == kept.revision && state.encounterNowMs == duration_ms) return now.text;
    std::string duration;
    core::json::append_unsigned(duration, duration_ms);
    const auto& pieces = kept.text->pieces;
    auto section = std::make_shared<core::SharedText>();
    // Only the duration is new text; the other pieces are shared by pointer. At 1500 ms the order
    // is the start, "1500", the middle, the rows and the closing brace. A fresh section is built
    // each time, so one handed out earlier does not change.
    section->pieces = {pieces[0], std::make_shared<const std::string>(std::move(duration)), pieces[1], pieces[2],
                       pieces[3]};
    now = {kept.revision, section};
    state.encounterNowMs = duration_ms;
    return section;
}

core::SharedTextPtr build_board(const GameState& state) {
    // Renders by itself, so the two sections may be built in either order; the second call finds
    // the revision unchanged and returns at once.
    render_encounter(state);
    return state.encounterBoard.text;
}

// Gives each Emit value used by the offer its domain and event name; a new kind of payload needs
// its own line.
constexpr EmitEvent combat_events[] = {
    {Emit::CombatDamage, {"combat", "damage"}},
    {Emit::CombatHeal, {"combat", "heal"}},
    {Emit::CombatDeath, {"combat", "death"}},
    {Emit::CombatEncounterChanged, {"combat", "encounterChanged"}},
    {Emit::CombatActivation, {"combat", "activation"}},
    {Emit::CombatFullHeal, {"combat", "fullHeal"}},
    {Emit::CombatStatus, {"combat", "status"}},
    {Emit::CombatSummon, {"combat", "summon"}},
    {Emit::CombatMonsterIdentity, {"combat", "monsterIdentity"}},
};
constexpr StateEnvelope combat_envelopes[] = {{Emit::CombatEncounterChanged, nullptr, encounter_changed_text}};
// Both keys come from the same render, so at one revision the summary and the leaderboard show the
// same build.
constexpr SnapshotSection combat_sections[] = {
    {.order = SnapshotKey::Encounter, .key = "encounter", .build = build_encounter},
    {.order = SnapshotKey::Leaderboard, .key = "leaderboard", .build = build_board},
};

}  // namespace

// The tables it refers to are at namespace scope and last as long as the program, as this unit
// does.
const TrackerUnit combat_unit{.name = "combat",
                              .offer = combat_tracker_offer,
                              .events = combat_events,
                              .envelopes = combat_envelopes,
                              .sections = combat_sections};

}  // namespace lrpm::domain
