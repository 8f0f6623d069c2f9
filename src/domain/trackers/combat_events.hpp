#pragma once
// The combat translator: turns decoded combat messages into the payloads of
// the `combat` events (damage, heal, death, activation, fullHeal, status,
// summon, monsterIdentity) and drives the damage meter with every damage
// and death message. Keeps no state of its own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"
#include "domain/json_text.hpp"
#include "domain/trackers/combat.hpp"
#include "domain/dispatcher.hpp"

namespace lrpm::domain {

// One `combat`/`damage` payload, kept as its values until it is written:
// the dispatcher writes it straight as text, tests and other readers take
// its JSON value. The one key list below serves both (byte order).
struct DamagePayload {
    int32_t amount = 0;
    bool exact = false;  // the source is a known player
    bool critical = false;
    std::optional<std::string> skillLabel;
    int32_t sourceActorId = 0;
    std::string sourceName;
    int32_t targetActorId = 0;
    std::optional<std::string> targetName;
    uint32_t tick = 0;

    template <class J>
    J to_json() const {
        J out = J::object();
        out["amount"] = amount;
        out["attribution"] = exact ? "exact" : "ambiguous";
        out["critical"] = critical;
        out["skillLabel"] = skillLabel ? J(*skillLabel) : J(nullptr);
        out["sourceActorId"] = sourceActorId;
        out["sourceName"] = sourceName;
        out["targetActorId"] = targetActorId;
        out["targetName"] = targetName ? J(*targetName) : J(nullptr);
        out["tick"] = tick;
        return out;
    }
    nlohmann::json json() const { return to_json<nlohmann::json>(); }
    // The compact text of json(), appended to `out` with its keys written
    // as fixed texts (it runs for every hit).
    void append_text(std::string& out) const;
};

// What one message produced, in the dispatcher's sending order. The
// payloads other than damage are built by one key list each (byte order):
// as nlohmann::json values (CombatOutput), or as JsonText, whose text the
// dispatcher sends as it is.
template <class J>
struct CombatEvents {
    std::vector<DamagePayload> damage_events;
    std::vector<J> heal_events;
    std::vector<J> death_events;
    std::vector<J> activation_events;
    std::vector<J> full_heal_events;
    std::vector<J> status_events;
    std::vector<J> summon_events;
    std::vector<J> monster_identity_events;
    bool encounter_changed = false;
};

CombatOutput combat_on_message(EncounterState& encounter, const decode::DecodedMessage& message,
                               ActorRegistry& registry);

// The heal style the compiled-in network schema names for this behaviour
// (any behaviour when absent), RPC and settings hex (ASCII case ignored).
std::optional<std::string> recovery_style_for(const std::optional<std::string>& behaviour_type,
                                              const std::optional<std::string>& rpc_name,
                                              const std::optional<std::string>& settings_hex);

// The dispatcher's combat tracker: runs the translator on the game state's
// encounter and registry and reports the payloads at their places.
void combat_tracker_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report);

}  // namespace lrpm::domain
