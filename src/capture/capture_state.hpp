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

#include <nlohmann/json.hpp>

#include "core/poisonable.hpp"

namespace lrpm::capture {

struct CaptureState {
    core::Poisonable<std::optional<std::string>> device;
    core::Poisonable<std::string> message{std::string("Capture idle.")};
    std::atomic<uint64_t> udp_packets{0};
    std::atomic<bool> running{false};
    std::atomic<bool> game_focused{false};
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

// Where the capture thread hands datagrams and reports. By default these are
// the game state's entries; tests replace them (capture/testing/capture.hpp).
struct CaptureSink {
    std::function<void(std::span<const uint8_t> payload, uint8_t direction)> ingest_datagram;
    std::function<void()> idle_tick;
    std::function<void(bool capturing, std::string status)> publish_capture_state;
    std::function<void(bool capturing, std::string_view status)> publish_capture_stopped;
    std::function<void(bool focused)> publish_game_focus;
    // Whether the game has the focus (game running, its window found, and it or
    // one of our own windows in the foreground). Wired by the shell.
    std::function<bool()> game_has_focus;
};

CaptureSink& capture_sink();
// Replaces only the focus test of the sink (the shell wires the game-window probe).
void set_game_focus_probe(std::function<bool()> probe);

}  // namespace lrpm::capture
