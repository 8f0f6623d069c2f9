#pragma once
// The message dispatcher: the one place where a decoded message meets the
// game state. Every message is offered to every tracker, once, in one fixed
// order; each tracker reports what changed into a MessageReport, and only
// the dispatcher turns the report into envelopes, in one fixed order.
//
// The trackers, their events and their state envelopes are read off the
// tracker table (domain/trackers/table.hpp).
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shared_text.hpp"
#include "decode/record.hpp"
#include "domain/game_state.hpp"
#include "domain/tracker_unit.hpp"

namespace lrpm::domain {

// Domain and event word of each place, read off the tracker table.
EmitName emit_name(Emit place);
// The place of the `index`-th event of `unit` that is a unit's own
// (`Emit::Count` in its list); sent after the game's places.
Emit appended_place(const TrackerUnit& unit, std::size_t index);
// What is wrong with the events of `units`: a place of the game that no unit
// names or two name, or more places than a report holds. Empty for a sound table.
std::vector<std::string> emit_place_faults(std::span<const TrackerUnit* const> units);

// What the trackers reported for one message.
class MessageReport {
public:
    // An envelope whose payload the tracker hands over, at its place.
    void send(Emit place, nlohmann::json payload);
    // The same with its own event word (market events).
    void send(Emit place, std::string event, nlohmann::json payload);
    // A payload the tracker wrote as JSON text already (compact, keys in byte order).
    void send_text(Emit place, std::string payload_text);
    // A whole envelope the tracker wrote as JSON text, opened with
    // envelope_text_head for the place's domain and event.
    void send_envelope_text(Emit place, std::string envelope_text);
    // A whole envelope made as the shared text that is sent, as it is.
    void send_shared(Emit place, core::SharedTextPtr envelope);
    // An envelope built from the current state once every tracker has run
    // (a copy of the party, world, guild ...); announced twice, sent once.
    void announce(Emit place) {
        announced_[static_cast<std::size_t>(place)] = true;
        mark(place);
    }

    bool announced(Emit place) const { return announced_[static_cast<std::size_t>(place)]; }
    // The places sent to or announced since the last clear, as bits by place:
    // most messages touch one or two of them.
    uint64_t touched() const { return touched_; }

    struct Payload {
        // A constructor of its own, so that the list can make each in place
        // with every compiler (clang before 16 has no aggregate emplace).
        Payload(std::string event_name, nlohmann::json value, std::string payload_text = {}, bool is_whole = false,
                core::SharedTextPtr shared_envelope = nullptr)
            : event(std::move(event_name)),
              payload(std::move(value)),
              text(std::move(payload_text)),
              whole(is_whole),
              shared(std::move(shared_envelope)) {}
        std::string event;
        nlohmann::json payload;
        // When not empty, the payload's text, sent in place of `payload`.
        std::string text;
        // `text` is the whole envelope, sent as it is.
        bool whole = false;
        // When set, the whole envelope, sent in place of all of the above.
        core::SharedTextPtr shared;
    };
    std::vector<Payload>& sent(Emit place) { return sent_[static_cast<std::size_t>(place)]; }
    // Empties the report for the next message; the lists keep their storage.
    void clear() {
        for (uint64_t left = touched_; left != 0; left &= left - 1) {
            const auto index = static_cast<std::size_t>(std::countr_zero(left));
            sent_[index].clear();
            announced_[index] = false;
        }
        touched_ = 0;
    }

private:
    static_assert(max_emit_places <= 64, "places are kept as bits of one word");
    void mark(Emit place) { touched_ |= uint64_t{1} << static_cast<std::size_t>(place); }

    std::array<std::vector<Payload>, max_emit_places> sent_;
    std::array<bool, max_emit_places> announced_{};
    uint64_t touched_ = 0;
};

// One tracker: offered every message, reports what changed. Never sends
// anything itself and never locks.
struct MessageTracker {
    std::string_view name;
    void (*offer)(GameState& state, const decode::DecodedMessage& message, MessageReport& report);
    // The messages it is offered (its unit's filter; every one by default).
    OfferFilter offered = {};
};

// The identity steps that run before the trackers. An absent step is skipped.
struct IdentitySteps {
    // The actor registry learns from the message.
    void (*registry_learn)(GameState& state, const decode::DecodedMessage& message) = nullptr;
    // The local-character special cases; true when one of them ran.
    bool (*character_cases)(GameState& state, const decode::DecodedMessage& message) = nullptr;
    // Keeps the local character in step with the registry; true when it changed it.
    bool (*local_player_sync)(GameState& state) = nullptr;
    // Writes a vitals message's values into the matching party member.
    void (*patch_party_vitals)(GameState& state, const decode::DecodedMessage& message) = nullptr;
};

struct DispatchTable {
    IdentitySteps identity;
    std::span<const MessageTracker> trackers;
    std::span<const StateEnvelope> state_envelopes;
};

// The fixed order of the game: the tracker table's offers and state envelopes.
// The character and cooldown envelopes, which the dispatcher announces
// itself, are built as the tracker table has them whatever table is given.
const DispatchTable& default_dispatch_table();

// Applies one message; with `app` sends its envelopes. True when the local
// identity or character may have changed (a special case ran or the local
// character followed the registry). A tracker that throws drops the message:
// one ERROR line, nothing sent, false.
bool apply_message(GameState& state, const AppHandle& app, const decode::DecodedMessage& message,
                   const DispatchTable& table = default_dispatch_table());

}  // namespace lrpm::domain
