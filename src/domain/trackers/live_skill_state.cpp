#include "domain/trackers/live_skill_state.hpp"

#include <string_view>

#include "core/log.hpp"
#include "domain/dispatcher.hpp"
#include "domain/game_state.hpp"
#include "domain/json_text.hpp"
#include "domain/keyed_fields.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

// Rust-like rendering of an optional value in the reset log line.
std::string optional_text(const std::optional<std::string>& value) {
    return value ? "Some(\"" + *value + "\")" : std::string("None");
}

std::string optional_number(const std::optional<int32_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

bool is_session_reset(const decode::DecodedMessage& message, const ActorRegistry& registry) {
    const decode::RpcId rpc = decode::rpc_id(message);
    if (rpc == decode::RpcId::MapChange_C) return true;
    if (rpc != decode::RpcId::TraverseActive) return false;
    if (!message.networkBehaviourType || message.networkBehaviourType->find("PlayerController") == std::string::npos) {
        return false;
    }
    return message.objectId && is_local_object(registry, *message.objectId);
}

std::optional<std::string> subject_id(const decode::DecodedMessage& message) {
    return keyed_str(message, {"dto.Id"_field, "skillId"_field, "statusId"_field, "id"_field});
}

bool is_cast_start(decode::RpcId rpc) {
    return rpc == decode::RpcId::AutoCast_C || rpc == decode::RpcId::ToggleBegin_C || rpc == decode::RpcId::CastBegin_C;
}

// The RPCs besides the cast starts whose handling asks whether the subject is a grenade.
bool reads_grenade_subject(decode::RpcId rpc) {
    return rpc == decode::RpcId::ApplyEffect_T || rpc == decode::RpcId::ApplySkillDisplay_O;
}

// The RPCs whose handling (on_rpc below, and the class learnt from a cast
// start) asks whether the message's object is the local player's. Most RPCs
// of a fight (hits, moves, transforms) are not among them, and skip the
// registry's look-up.
bool reads_local_object(decode::RpcId rpc) {
    using enum decode::RpcId;
    switch (rpc) {
        case Death_C:
        case Recover_C:
        case FullHeal_C:
        case CastBegin_C:
        case ToggleBegin_C:
        case AutoCast_C:
        case CastCancel_C:
        case CastComplete_C:
        case CastInterrupt_C:
        case CancelEffect_S:
        case RemoveSkillDisplay_O:
        case ReduceCooldown_T:
        case ApplySkillDisplay_O:
        case ApplyAnimationDelay_T:
        case ApplyEffectDisplays_O: return true;
        default: return false;
    }
}

bool knows_local_player(const ActorRegistry& registry) {
    return !registry.localObjects.empty() || registry.localActorId.has_value();
}

void on_rpc(LiveSkillState& state, const decode::DecodedMessage& message, decode::RpcId rpc, ActorRegistry& registry,
            int32_t object_id, bool is_local, bool is_grenade, core::MonoTime now) {
    using enum decode::RpcId;
    if (rpc == Death_C) {
        if (is_local) vitals_on_death(state);
    } else if (rpc == Recover_C) {
        if (is_local) vitals_on_recover(state, message);
    } else if (rpc == FullHeal_C) {
        if (is_local) vitals_on_full_heal(state);
    } else if (rpc == CastBegin_C || rpc == ToggleBegin_C || rpc == AutoCast_C) {
        // Before the local player is known every cast start is taken as ours.
        if (!is_local && !is_grenade && knows_local_player(registry)) return;
        apply_cast_cooldown(state, message, now);
        if (is_local) apply_cast_cost(state, message);
        start_cast(state, message, now);
    } else if (rpc == CastCancel_C || rpc == CastComplete_C || rpc == CastInterrupt_C) {
        if (is_local) drop_cast(state);
    } else if (rpc == ApplyEffect_T) {
        if (is_grenade && is_self_object(registry, object_id)) restart_grenade_cooldown(state, now);
        if (object_id >= 1) {
            if (auto id = keyed_str(message, {"statusId"_field, "id"_field}))
                apply_status(state, *id, no_duration_mark, 1, false, now);
        }
    } else if (rpc == RemoveEffect_T) {
        if (object_id >= 1) {
            if (auto id = keyed_str(message, {"statusId"_field, "id"_field})) remove_status(state, *id);
        }
    } else if (rpc == CancelEffect_S || rpc == RemoveSkillDisplay_O) {
        if (is_local) {
            if (auto id = keyed_str(message, {"statusId"_field, "id"_field})) remove_status(state, *id);
        }
    } else if (rpc == ReduceCooldown_T) {
        if (is_local) reduce_cooldown(state, message, now);
    } else if (rpc == ApplySkillDisplay_O) {
        if (is_grenade && is_self_object(registry, object_id)) restart_grenade_cooldown(state, now);
        if (is_local) {
            if (auto id = keyed_str(message, {"id"_field, "skillId"_field}))
                apply_status(state, *id, no_duration_mark, 1, true, now);
        }
    } else if (rpc == ApplyAnimationDelay_T) {
        if (is_local) start_animation_delay(state, message, now);
    } else if (rpc == ApplyEffectDisplays_O) {
        apply_effect_displays(state, message, object_id, is_local, now);
    }
}

}  // namespace

void reset_live_session(LiveSkillState& state, const decode::DecodedMessage& message) {
    core::log_info_owned("Live session reset rpc=" + optional_text(message.rpcName) + " oid=" +
                         optional_number(message.objectId) + " ty=" + optional_text(message.networkBehaviourType));
    state.currentHealth.reset();
    state.maxHealth.reset();
    state.mana.reset();
    state.barrier.reset();
    // A large maximum mana is kept across maps: the next bar is the same one.
    if (!state.maxMana || !(*state.maxMana >= small_mana_bound)) state.maxMana.reset();
    state.healthByObject.clear();
    state.manaByObject.clear();
    // A new session is a change of the character even when it held nothing.
    state.statuses.edit().clear();
    state.healthOwner.reset();
    state.maxHealthSource.reset();
    state.manaOwner.reset();
    state.cast.reset();
    // The cooldowns stay and are not announced for the reset: while any
    // runs, the next expiry pass announces the list with its new floor.
    state.animationDelay.edit_unannounced().reset();
}

void skills_on_message(LiveSkillState& state, const decode::DecodedMessage& message, ActorRegistry& registry) {
    if (is_session_reset(message, registry)) reset_live_session(state, message);

    const int32_t object_id = message.objectId.value_or(0);
    // Only the RPCs that read it ask whose object it is, and only the few
    // below read the subject: the other messages skip those lookups.
    const decode::RpcId rpc = decode::rpc_id(message);
    const bool is_local = message.rpcName && reads_local_object(rpc) && is_self_object(registry, object_id);
    const bool cast_start = is_cast_start(rpc);
    const std::optional<std::string> subject =
        cast_start || reads_grenade_subject(rpc) ? subject_id(message) : std::nullopt;
    const bool is_grenade = subject && is_grenade_label(*subject);

    if (subject && cast_start) registry_learn_class(registry, object_id, *subject, is_local);

    const decode::PacketKind kind = decode::packet_kind(message);
    if (kind == decode::PacketKind::serverRpc) {
        refresh_local_vitals(state, registry);
    } else if (kind == decode::PacketKind::objectDespawn && object_id > 0) {
        forget_object_vitals(state, object_id, registry);
    } else if (kind == decode::PacketKind::syncType) {
        sync_vitals(state, message, registry);
    }

    if (message.rpcName) {
        on_rpc(state, message, rpc, registry, object_id, is_local, is_grenade, core::clock().monotonic_now());
    }
}

void expire_timers(LiveSkillState& state) {
    const core::MonoTime now = core::clock().monotonic_now();
    expire_cast_and_statuses(state, now);
    expire_cooldowns(state, now);
}

namespace {

void skills_offer(GameState& state, const decode::DecodedMessage& message, MessageReport&) {
    skills_on_message(state.skills, message, state.registry);
}

// `cooldowns`/`changed`: the cooldown rows under `skills`, keys in byte order.
void cooldowns_payload(const GameState& state, std::string& out) {
    SortedJsonText payload = SortedJsonText::object();
    payload["skills"] = list_json<SortedJsonText>(
        cooldown_list(state.skills), [](const CooldownInfo& c) { return cooldown_json<SortedJsonText>(c); });
    payload.append_to(out);
}

// Running cooldowns count down between messages, so the list is rendered
// afresh while anything is held.
uint64_t cooldowns_revision(const GameState& state) {
    return state.skills.cooldowns.empty() && !state.skills.animationDelay ? 0 : next_state_revision();
}
std::string render_cooldowns(const GameState& state) {
    JsonText rows = JsonText::array();
    for (const CooldownInfo& row : cooldown_list(state.skills)) rows.push_back(cooldown_json<JsonText>(row));
    return rows.dump();
}

constexpr EmitEvent skills_events[] = {{Emit::CooldownsChanged, {"cooldowns", "changed"}}};
constexpr StateEnvelope skills_envelopes[] = {
    {.place = Emit::CooldownsChanged, .payload = nullptr, .payload_text = cooldowns_payload}};
constexpr SnapshotSection skills_sections[] = {
    {SnapshotKey::Cooldowns, "cooldowns", cooldowns_revision, render_cooldowns}};

}  // namespace

const TrackerUnit skills_unit{.name = "skills",
                              .offer = skills_offer,
                              .events = skills_events,
                              .envelopes = skills_envelopes,
                              .sections = skills_sections};

}  // namespace lrpm::domain
