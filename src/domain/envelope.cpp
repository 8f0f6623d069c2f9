#include "domain/envelope.hpp"

#include <cmath>
#include <string>

namespace lrpm::domain {

namespace {

constexpr std::string_view credential_keys[] = {"admissionId", "bindingToken"};

// A field path names a credential when its last segment is one: "admissionId"
// and "dto.admissionId" alike.
bool is_credential_key(std::string_view key) {
    for (std::string_view name : credential_keys) {
        if (key == name) return true;
        if (key.size() > name.size() && key.ends_with(name) && key[key.size() - name.size() - 1] == '.') return true;
    }
    return false;
}

void redact_credentials(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (is_credential_key(key)) {
                member = redacted_text;
            } else {
                redact_credentials(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) redact_credentials(element);
    }
}

template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json make_envelope(std::string_view domain, std::string_view event, nlohmann::json payload) {
    nlohmann::json envelope = nlohmann::json::object();
    envelope["domain"] = domain;
    envelope["event"] = event;
    envelope["payload"] = std::move(payload);
    return envelope;
}

void emit_envelope(const AppHandle& app, const nlohmann::json& envelope) {
    if (!app) return;
    std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    try {
        app->emit_all(api_event_name, text);
    } catch (...) {
    }
    try {
        app->emit_all(game_state_event_name, std::move(text));
    } catch (...) {
    }
}

nlohmann::json float32_json(std::optional<float> value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return static_cast<double>(*value);
}

nlohmann::json packet_description_json(const decode::DecodedMessage& message) {
    nlohmann::json out = nlohmann::json::object();
    out["tick"] = message.tick;
    out["packetName"] = message.packetName;
    out["packetId"] = message.packetId;
    out["objectId"] = optional_json(message.objectId);
    out["rpcName"] = optional_json(message.rpcName);
    out["networkBehaviourType"] = optional_json(message.networkBehaviourType);
    out["rpcHash"] = optional_json(message.rpcHash);
    out["broadcastName"] = optional_json(message.broadcastName);
    out["syncName"] = optional_json(message.syncName);
    out["rpcResolution"] = optional_json(message.rpcResolution);
    out["spawnLocalX"] = float32_json(message.spawnLocalX);
    out["spawnLocalY"] = float32_json(message.spawnLocalY);
    out["spawnLocalZ"] = float32_json(message.spawnLocalZ);
    out["spawnHeading"] = float32_json(message.spawnHeading);
    nlohmann::json transform = nlohmann::json::object();
    transform["x"] = float32_json(message.networkTransform.x);
    transform["y"] = float32_json(message.networkTransform.y);
    transform["z"] = float32_json(message.networkTransform.z);
    transform["heading"] = float32_json(message.networkTransform.heading);
    out["networkTransform"] = std::move(transform);
    auto sync_entries = message.fields.find("spawnSyncEntries");
    out["spawnSyncEntries"] = sync_entries != message.fields.end() ? sync_entries->second : nlohmann::json(nullptr);
    out["fields"] = nlohmann::json(message.fields);
    out["componentIndex"] = optional_json(message.componentIndex);
    redact_credentials(out["fields"]);
    redact_credentials(out["spawnSyncEntries"]);
    return out;
}

nlohmann::json character_changed_envelope(const std::optional<LocalCharacter>& character) {
    return make_envelope("character", "changed",
                         character ? character_snapshot_json<nlohmann::json>(*character) : nlohmann::json(nullptr));
}

nlohmann::json cooldowns_changed_envelope(const std::vector<CooldownInfo>& cooldowns) {
    nlohmann::json payload = nlohmann::json::object();
    payload["skills"] = list_json<nlohmann::json>(cooldowns, [](const CooldownInfo& c) {
        return cooldown_json<nlohmann::json>(c);
    });
    return make_envelope("cooldowns", "changed", std::move(payload));
}

nlohmann::json encounter_changed_envelope(std::optional<nlohmann::json> summary, nlohmann::json leaderboard_rows) {
    nlohmann::json envelope =
        make_envelope("combat", "encounterChanged", summary ? std::move(*summary) : nlohmann::json(nullptr));
    envelope["leaderboard"] = leaderboard_rows.is_array() ? std::move(leaderboard_rows) : nlohmann::json::array();
    return envelope;
}

void emit_character_changed(const AppHandle& app, const std::optional<LocalCharacter>& character) {
    if (app) emit_envelope(app, character_changed_envelope(character));
}

void emit_cooldowns_changed(const AppHandle& app, const std::vector<CooldownInfo>& cooldowns) {
    if (app) emit_envelope(app, cooldowns_changed_envelope(cooldowns));
}

void emit_encounter_changed(const AppHandle& app, std::optional<nlohmann::json> summary,
                            nlohmann::json leaderboard_rows) {
    if (app) emit_envelope(app, encounter_changed_envelope(std::move(summary), std::move(leaderboard_rows)));
}

}  // namespace lrpm::domain
