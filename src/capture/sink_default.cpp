#include "capture/capture_state.hpp"
#include "domain/feed.hpp"
#include "domain/pipeline.hpp"

namespace lrpm::capture {

// Captured datagrams and reports go to the process-wide game state. Whether
// the game has the focus needs the game-window probe, which the shell wires in.
CaptureSink default_capture_sink() {
    CaptureSink sink;
    sink.ingest_datagram = [](std::span<const uint8_t> payload, uint8_t direction) {
        domain::ingest_datagram(payload, direction);
    };
    sink.idle_tick = [] { domain::idle_tick(); };
    sink.publish_capture_state = [](bool capturing, std::string status) {
        domain::publish_capture_state(capturing, std::move(status));
    };
    sink.publish_capture_stopped = [](bool capturing, std::string_view status) {
        domain::publish_capture_stopped(capturing, status);
    };
    sink.publish_game_focus = [](bool focused) { domain::publish_game_focus(focused); };
    sink.game_has_focus = [] { return false; };
    return sink;
}

}  // namespace lrpm::capture
