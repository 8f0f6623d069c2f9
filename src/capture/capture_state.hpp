#pragma once
// The process-wide capture record shared by the capture commands and the
// capture thread, and what the thread reports to.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/datagram_direction.hpp"
#include "core/poisonable.hpp"

namespace lrpm::capture {

struct CaptureState {
    core::Poisonable<std::optional<std::string>> device;
    core::Poisonable<std::string> message{std::string("Capture idle.")};
    std::atomic<uint64_t> udp_packets{0};
    // What the kernel dropped in this run, as libpcap last counted it.
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> running{false};
    std::atomic<bool> game_focused{false};
    // The message counts datagrams ("Capturing on <device> · <n> UDP"): it is
    // written with the live count whenever the status is read, so the text
    // and the counter of one status always agree.
    std::atomic<bool> message_counts{false};
    // Incremented by every start: a capture thread reads and reports only while
    // the generation it was started with is current, so at most one thread reads.
    std::atomic<uint64_t> generation{0};
};

// Created on first use, never destroyed.
std::shared_ptr<CaptureState> capture_state();

struct CaptureStatus {
    bool running = false;
    std::optional<std::string> device;
    uint64_t udp_packets = 0;
    std::string message;
    bool game_focused = false;
};

CaptureStatus capture_status(CaptureState& state);
nlohmann::ordered_json to_json(const CaptureStatus& status);

// Replaces the message; dropped when its lock is poisoned.
void set_capture_message(CaptureState& state, std::string text);
// "Capturing on <device> · <n> UDP", and " · <d> dropped" once the kernel has dropped any.
std::string counting_message(std::string_view device, uint64_t udp_packets, uint64_t dropped = 0);
// Makes the message the counting one for `device` at `udp_packets` and the state's drops.
void set_counting_message(CaptureState& state, std::string_view device, uint64_t udp_packets);

// Where the capture thread hands datagrams and reports. The shell connects it
// to the game state at start-up (capture knows nothing of the game state);
// until then, and for an entry left empty, nothing is handed on.
struct CaptureSink {
    std::function<void(std::span<const uint8_t> payload, core::DatagramDirection direction)> ingest_datagram;
    std::function<void()> idle_tick;
    std::function<void(bool capturing, std::string status)> publish_capture_state;
    std::function<void(bool capturing, std::string_view status)> publish_capture_stopped;
    std::function<void(bool focused)> publish_game_focus;
    // Whether the game has the focus (game running, its window found, and it or
    // one of our own windows in the foreground); false when left empty.
    std::function<bool()> game_has_focus;
};

CaptureSink& capture_sink();
void set_capture_sink(CaptureSink sink);

}  // namespace lrpm::capture
