#pragma once
// The datagram pipeline: the one road by which captured traffic reaches the
// game state, and the refresh of the state derived from the skill tracker.
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/datagram_direction.hpp"
#include "domain/game_state.hpp"

namespace lrpm::domain {

// "udp", "inbound", "outbound"; a value the capture service never gives reads "udp".
std::string_view direction_name(core::DatagramDirection direction);

// RFC 3339 UTC with a numeric zero offset ("+00:00"), the fraction only when
// it is not zero.
std::string rfc3339_utc_offset(core::UtcTime time);

// The `protocol`/`raw` envelope of one datagram.
nlohmann::json raw_datagram_envelope(std::span<const uint8_t> payload, core::DatagramDirection direction,
                                     core::UtcTime now);

// Processes one captured UDP payload completely; never fails.
void ingest_datagram(GameStateHub& hub, std::span<const uint8_t> payload, core::DatagramDirection direction);
void ingest_datagram(std::span<const uint8_t> payload, core::DatagramDirection direction);

// Copies the skill tracker's vitals, statuses and cast into the local
// character, creating it when absent. Game-state lock held.
void refresh_derived_state(GameState& state);

}  // namespace lrpm::domain
