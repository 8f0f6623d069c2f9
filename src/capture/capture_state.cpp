#include "capture/capture_state.hpp"
#include "capture/testing/capture.hpp"

#include <mutex>

namespace lrpm::capture {
namespace {
std::mutex sink_mutex;
}

// Bound to the game state in sink_default.cpp.
CaptureSink default_capture_sink();

std::shared_ptr<CaptureState> capture_state() {
    static const std::shared_ptr<CaptureState> state = std::make_shared<CaptureState>();
    return state;
}

CaptureStatus capture_status(CaptureState& state) {
    CaptureStatus status;
    status.running = state.running.load();
    {
        auto device = state.device.lock();
        if (!device.poisoned()) status.device = *device;
    }
    status.udp_packets = state.udp_packets.load();
    {
        auto message = state.message.lock();
        status.message = message.poisoned() ? "Capture status unavailable." : *message;
    }
    status.game_focused = state.game_focused.load();
    return status;
}

nlohmann::ordered_json to_json(const CaptureStatus& status) {
    nlohmann::ordered_json out;
    out["running"] = status.running;
    out["device"] = status.device ? nlohmann::ordered_json(*status.device) : nlohmann::ordered_json(nullptr);
    out["udpPackets"] = status.udp_packets;
    out["message"] = status.message;
    out["gameFocused"] = status.game_focused;
    return out;
}

void set_capture_message(CaptureState& state, std::string text) {
    auto message = state.message.lock();
    if (message.poisoned()) return;
    *message = std::move(text);
}

CaptureSink& capture_sink() {
    static CaptureSink sink = default_capture_sink();
    return sink;
}

void set_capture_sink(CaptureSink sink) {
    std::lock_guard lock(sink_mutex);
    capture_sink() = std::move(sink);
}

void set_game_focus_probe(std::function<bool()> probe) {
    std::lock_guard lock(sink_mutex);
    capture_sink().game_has_focus = std::move(probe);
}

}  // namespace lrpm::capture
