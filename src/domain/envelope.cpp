/*
 * Builds the feed's envelopes as JSON trees and sends them to the pages. A change runs from an
 * emit function through its envelope builder to one serialised string, which becomes a shared text
 * and is handed to the sink twice. Nothing here keeps state: the application handle comes in with
 * the call, and a null one means nothing is sent.
 */
#include "domain/envelope.hpp"

#include <cmath>
#include <string>

#include "core/page_events.hpp"

namespace lrpm::domain {

nlohmann::json make_envelope(std::string_view domain, std::string_view event, nlohmann::json payload) {
    nlohmann::json envelope = nlohmann::json::object();
    envelope["domain"] = domain;
    envelope["event"] = event;
    envelope["payload"] = std::move(payload);
    return envelope;
}

void emit_envelope(const AppHandle& app, const nlohmann::json& envelope) {
    if (app) emit_envelope_text(app, envelope_text(envelope));
}

void emit_envelope_text(const AppHandle& app, std::string text) {
    if (app) emit_envelope_text(app, core::shared_text(std::move(text)));
}

void emit_envelope_text(const AppHandle& app, const core::SharedTextPtr& text) {
    if (!app) return;
    // Only the two sends are guarded. The text is built before this function is entered, so an
    // exception thrown while serialising still reaches the caller.
    try {
        app->emit_all_shared(core::page_events::kApi, text);
    } catch (...) {}
    try {
        app->emit_all_shared(core::page_events::kGameState, text);
    } catch (...) {}
}

nlohmann::json character_changed_envelope(const std::optional<LocalCharacter>& character) {
    return make_envelope("character", "changed",
                         character ? character_snapshot_json<nlohmann::json>(*character) : nlohmann::json(nullptr));
}

nlohmann::json cooldowns_changed_envelope(const std::vector<CooldownInfo>& cooldowns) {
    nlohmann::json payload = nlohmann::json::object();
    payload["skills"] =
        list_json<nlohmann::json>(cooldowns, [](const CooldownInfo& c) { return cooldown_json<nlohmann::json>(c); });
    return make_envelope("cooldowns", "changed", std::move(payload));
}

nlohmann::json encounter_changed_envelope(std::optional<nlohmann::json> summary, nlohmann::json leaderboard_rows) {
    nlohmann::json envelope =
        make_envelope("combat", "encounterChanged", summary ? std::move(*summary) : nlohmann::json(nullptr));
    // Rows that are not an array, null included, become an empty array, so the key holds an array
    // in every case. No summary and null rows give
    // {"domain":"combat","event":"encounterChanged","leaderboard":[],"payload":null}.
    envelope["leaderboard"] = leaderboard_rows.is_array() ? std::move(leaderboard_rows) : nlohmann::json::array();
    return envelope;
}

void emit_character_changed(const AppHandle& app, const std::optional<LocalCharacter>& character) {
    // Tested before the argument is built, so that without a handle no tree is made for the
    // character.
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
