// Feeds a sequence of datagrams through ingest_datagram into a fresh game
// state with every tracker, on a virtual clock, the way capture does; the
// trackers parse JSON and texts found inside network payloads. Every
// envelope the pages would receive must be one JSON object with a domain, an
// event and a payload, and so must the snapshot answer.
//
// Input: the decoder target's records, [clock step byte][u16 LE length]
// [datagram bytes]; the clock step moves virtual time by step * 50 ms before
// the datagram, so timers, cooldowns, the duplicate window and the settings
// throttle run out too. The step modulo 3 is the datagram's direction; a step
// of 200 or more also gives the idle tick first, and a step of 255 turns the
// raw envelopes on or off. A last record shorter than its length takes the
// bytes that are left.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "decode/semantic_map.hpp"
#include "domain/commands.hpp"
#include "domain/feed.hpp"
#include "domain/game_state.hpp"
#include "domain/pipeline.hpp"
#include "platform/events.hpp"
#include "support.hpp"

namespace {

using namespace lrpm;

// A domain, an event and a payload; the encounter's envelope carries its
// leaderboard beside the payload.
bool is_envelope(std::string_view text) {
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object() || !value.contains("payload")) return false;
    const auto domain = value.find("domain");
    const auto event = value.find("event");
    if (domain == value.end() || !domain->is_string() || event == value.end() || !event->is_string()) return false;
    const bool encounter = *domain == "combat" && *event == "encounterChanged";
    if (encounter) return value.size() == 4 && value.contains("leaderboard") && value["leaderboard"].is_array();
    return value.size() == 3;
}

class CheckingSink final : public platform::EventSink {
public:
    void emit_all(std::string_view event, std::string payload_json) override {
        if (event == "qz://api" || event == "__qz_game_state") fuzz::require(is_envelope(payload_json));
    }
    void emit_to(std::string_view, std::string_view, std::string) override {}
};

// Settings and the map-id catalog go to a private folder, never the user's;
// in memory where there is a memory file system, since every settings write
// waits for the disk.
bool prepare_process() {
    std::error_code error;
    if (!std::getenv("TMPDIR") && std::filesystem::is_directory("/dev/shm", error)) setenv("TMPDIR", "/dev/shm", 1);
    const std::string folder = fuzz::make_temp_folder("lrpm-fuzz-pipeline").string();
    setenv("LUMENREACH_PM_APPDATA", folder.c_str(), 1);
    setenv("APPDATA", folder.c_str(), 1);
    return decode::load_network_schema().ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = prepare_process();
    (void)ready;

    core::ManualClock clock;
    core::ScopedClock scoped(clock);
    domain::GameStateHub hub;
    domain::store_app_handle(hub, std::make_shared<CheckingSink>());
    bool include_raw = false;

    fuzz::for_each_datagram(data, size, [&](uint8_t step, const std::vector<uint8_t>& datagram) {
        clock.advance(std::chrono::milliseconds(50) * step);
        if (step == 255) {
            include_raw = !include_raw;
            domain::set_include_raw(hub, include_raw);
        }
        if (step >= 200) domain::idle_tick(hub);
        domain::ingest_datagram(hub, datagram, static_cast<core::DatagramDirection>(step % 3));
    });

    const std::string text = domain::api_get_snapshot(hub);
    fuzz::require(nlohmann::json::accept(text));
    const nlohmann::ordered_json snapshot = nlohmann::ordered_json::parse(text);
    fuzz::require(snapshot.is_object());
    // The breakdown of the local player and of the first leaderboard row.
    (void)domain::api_get_skill_breakdown(hub, 0, std::nullopt);
    const auto& rows = snapshot["leaderboard"];
    if (rows.is_array() && !rows.empty() && rows[0].is_object()) {
        const auto& row = rows[0];
        const auto id = row.value("actorId", nlohmann::ordered_json());
        const auto name = row.value("displayName", nlohmann::ordered_json());
        (void)domain::api_get_skill_breakdown(
            hub, id.is_number_integer() ? id.get<int32_t>() : 0,
            name.is_string() ? std::optional<std::string>(name.get<std::string>()) : std::nullopt);
    }
    return 0;
}
