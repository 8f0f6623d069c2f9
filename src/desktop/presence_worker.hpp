#pragma once
// The "discord-rpc" worker: the only code that talks to the Discord desktop
// client. Pass after pass it takes the waiting presence request, keeps one
// link open (the IPC socket, else the local WebSocket), sends SET_ACTIVITY,
// reads the reply and records the outcome. At exit it clears the activity.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lrpm::desktop {

struct PresenceWorkerConfig {
    // The IPC socket paths, in the order they are tried.
    std::function<std::vector<std::string>()> pipe_names;
    std::vector<uint16_t> ports;  // the local WebSocket ports, in order
    // The worker's pauses between passes (tests pass virtual time).
    std::function<void(std::chrono::milliseconds)> sleep;
    // The game's process id, when its window is found.
    std::function<std::optional<uint32_t>()> game_process_id;
};

// Discord's pipes 0 to 9, ports 6463 to 6472, real sleeps, the installed
// game-process probe.
PresenceWorkerConfig default_presence_worker_config();

// What the worker started by start_presence_worker uses.
void set_presence_worker_config(PresenceWorkerConfig config);
// The game window's process id (installed by the shell, which finds the window).
void set_game_process_probe(std::function<std::optional<uint32_t>()> probe);

// Returns only when presence_running() is cleared.
void presence_worker_main();
void presence_worker_main(const PresenceWorkerConfig& config);

}  // namespace lrpm::desktop
