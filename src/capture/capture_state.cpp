/*
 * Keeps the one capture record of the process and turns it into status snapshots and JSON. Writers
 * replace the message through two setters, which also switch between a fixed text and a counting
 * one; reading a status rebuilds the counting text from the live counters. Counters and flags are
 * atomics read one by one, so a snapshot need not show the whole record at a single instant.
 */
#include "capture/capture_state.hpp"
#include "capture/testing/capture.hpp"

#include <mutex>

namespace lrpm::capture {
namespace {
std::mutex sink_mutex;
}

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
        // Holding the message lock keeps the text and its message_counts flag in step, since both
        // setters change the two under it. The counting text uses the packet count already copied
        // into the status, not a fresh load, so both show the same number.
        auto message = state.message.lock();
        if (message.poisoned()) status.message = "Capture status unavailable.";
        else if (state.message_counts.load() && status.device)
            status.message = counting_message(*status.device, status.udp_packets, state.dropped.load());
        else status.message = *message;
    }
    status.game_focused = state.game_focused.load();
    return status;
}

nlohmann::ordered_json to_json(const CaptureStatus& status) {
    nlohmann::ordered_json out;
    out["running"] = status.running;
    // An unknown device is written as null, so the key is present either way.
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
    state.message_counts.store(false);
}

std::string counting_message(std::string_view device, uint64_t udp_packets, uint64_t dropped) {
    std::string text = "Capturing on " + std::string(device) + " \u00B7 " + std::to_string(udp_packets) + " UDP";
    if (dropped > 0) text += " \u00B7 " + std::to_string(dropped) + " dropped";
    return text;
}

void set_counting_message(CaptureState& state, std::string_view device, uint64_t udp_packets) {
    auto message = state.message.lock();
    if (message.poisoned()) return;
    *message = counting_message(device, udp_packets, state.dropped.load());
    state.message_counts.store(true);
}

CaptureSink& capture_sink() {
    static CaptureSink sink;
    return sink;
}

void set_capture_sink(CaptureSink sink) {
    std::lock_guard lock(sink_mutex);
    capture_sink() = std::move(sink);
}

}  // namespace lrpm::capture
