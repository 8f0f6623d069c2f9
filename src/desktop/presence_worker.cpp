/*
 * Holds at most one link to the Discord desktop client and turns the request waiting in the shared
 * state into messages on it. A usual pass takes the request under the shared lock, lets the lock
 * go, makes sure a link for the current client id is open, sends, waits briefly for a reply, then
 * locks again to note the result. Network work stays outside that lock, so code that posts
 * requests is not held up by a slow client. The worker copies its configuration once at start,
 * while the default probe is looked up again at each use.
 */
#include "desktop/presence_worker.hpp"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "desktop/presence.hpp"
#include "desktop/presence_transport.hpp"
#include "platform/desktop.hpp"

namespace lrpm::desktop {
namespace {

using namespace std::chrono_literals;

// Guards both installed_config() and installed_probe(). It is not recursive, so nothing that may
// end in probe_game_process can run while it is held.
std::mutex config_mutex;

// Hands out a reference, so callers hold config_mutex. The first call builds the defaults under
// that lock, which works because building them only stores probe_game_process and does not call
// it.
PresenceWorkerConfig& installed_config() {
    static PresenceWorkerConfig config = default_presence_worker_config();
    return config;
}

std::function<std::optional<uint32_t>()>& installed_probe() {
    static std::function<std::optional<uint32_t>()> probe;
    return probe;
}

// Copies the probe under the lock and calls the copy after releasing it, so a slow probe does not
// block the setters and a probe may itself call them. With no probe installed the answer is none.
std::optional<uint32_t> probe_game_process() {
    std::function<std::optional<uint32_t>()> probe;
    {
        std::lock_guard lock(config_mutex);
        probe = installed_probe();
    }
    return probe ? probe() : std::nullopt;
}

// The application id is the one the transport was opened for and means something only while a
// transport is set; resetting the transport leaves the old id in place.
struct Link {
    std::unique_ptr<PresenceTransport> transport;
    std::string application_id;
};

// For client id 42 the text is {"v":1,"client_id":"42"}. The id is escaped because it is pasted
// into JSON by hand.
std::string handshake_text(const std::string& client_id) {
    return "{\"v\":1,\"client_id\":\"" + json_escape_presence(client_id) + "\"}";
}

// Prefers the game's process id and takes whatever the probe returns. Without one it uses this
// process, where 0 from the platform layer counts as unknown and getpid() decides.
uint32_t presence_process_id(const PresenceWorkerConfig& config) {
    if (config.game_process_id) {
        if (auto pid = config.game_process_id()) return *pid;
    }
    const uint32_t own = platform::desktop().current_process_id();
    return own != 0 ? own : static_cast<uint32_t>(::getpid());
}

// Tries the names in order and returns the first pipe that takes the handshake and is not closed
// in reply. A pipe given up with continue is released as its unique_ptr leaves scope.
std::unique_ptr<PresenceTransport> connect_pipe(const PresenceWorkerConfig& config, const std::string& client_id) {
    const std::vector<std::string> names = config.pipe_names ? config.pipe_names() : std::vector<std::string>();
    for (const std::string& name : names) {
        auto pipe = open_pipe_link(name);
        if (!pipe) continue;
        // Opcode 0 marks the handshake frame; activity messages go out later with opcode 1.
        if (!pipe->send(0, handshake_text(client_id))) continue;
        std::this_thread::sleep_for(50ms);
        const auto frame = pipe_read_frame(pipe->fd(), 2s);
        // No frame within 2 s still counts as connected, since the handshake was written. Whether
        // the link holds is then decided by the poll and send checks of the main loop.
        if (!frame) {
            core::log_info("Discord RPC named pipe write ok (" + name + ", no READY yet)");
            return pipe;
        }
        // Opcode 2 is the close frame of Discord's IPC protocol. Its text is kept as the error and
        // the next name is tried.
        if (frame->opcode == 2) {
            set_presence_error("Named pipe handshake closed: " + frame->text);
            continue;
        }
        core::log_info("Discord RPC named pipe ok (" + name + ")");
        return pipe;
    }
    return nullptr;
}

// READY within 3 s, sending the handshake when the socket is first quiet.
bool await_ready(WebSocketTransport& socket, const std::string& handshake) {
    // Short reads bring the loop back to its deadline check about every 200 ms, so a silent server
    // cannot hold it far beyond the 3 s.
    if (!set_read_timeout(socket.fd(), 200ms)) return false;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    bool sent = false;
    const auto send_handshake = [&] {
        // Set before the write, so the handshake is attempted at most once whatever the write
        // returns.
        sent = true;
        return ws_write_frame(socket.fd(), static_cast<uint8_t>(WsOpcode::Text), handshake, socket.mask_key());
    };
    while (std::chrono::steady_clock::now() < deadline) {
        WsRead next = ws_read_frame(socket.fd());
        if (next.kind == WsRead::Kind::NoFrame) {
            if (!sent && !send_handshake()) return false;
            std::this_thread::sleep_for(20ms);
            continue;
        }
        // A frame error before the handshake only triggers sending it; an error after it ends the
        // attempt.
        if (next.kind == WsRead::Kind::FrameError) {
            if (sent || !send_handshake()) return false;
            continue;
        }
        switch (static_cast<WsOpcode>(next.frame.opcode)) {
            case WsOpcode::Ping:
                (void)ws_write_frame(socket.fd(), static_cast<uint8_t>(WsOpcode::Pong), next.frame.payload,
                                     socket.mask_key());
                break;
            case WsOpcode::Close: return false;
            default:
                // READY is looked for as plain text in the payload, without parsing, and counts
                // even if it arrives before the handshake was sent. Other messages are passed over
                // until the deadline.
                if (core::to_valid_utf8(next.frame.payload).find("READY") != std::string::npos) return true;
                break;
        }
    }
    return false;
}

std::unique_ptr<PresenceTransport> connect_websocket(const PresenceWorkerConfig& config, const std::string& client_id) {
    for (uint16_t port : config.ports) {
        auto socket = open_websocket_link(port, client_id);
        if (!socket) continue;
        if (!await_ready(*socket, handshake_text(client_id))) continue;
        // Lowers the timeout from the 200 ms of the handshake, so a read on the quiet socket no
        // longer stalls the worker's pass.
        if (!set_read_timeout(socket->fd(), 1ms)) continue;
        core::log_info("Discord RPC WebSocket ok (127.0.0.1:" + std::to_string(port) + ", origin (none / rpc.local))");
        return socket;
    }
    return nullptr;
}

// The WebSocket ports are tried only when no pipe works. On failure the 4 s pause is taken here
// because the main loop starts its next pass at once; a stop request is not noticed until the
// pause ends.
std::unique_ptr<PresenceTransport> connect(const PresenceWorkerConfig& config, const std::string& client_id) {
    std::string transport_name = "pipe";
    auto link = connect_pipe(config, client_id);
    if (!link) {
        transport_name = "ws";
        link = connect_websocket(config, client_id);
    }
    if (!link) {
        set_presence_error("Discord desktop is not reachable (is it running?)");
        config.sleep(4000ms);
        return nullptr;
    }
    {
        auto shared = discord_shared().lock();
        if (!shared.poisoned()) {
            shared->connected = true;
            shared->transport = transport_name;
            shared->lastError.reset();
        }
    }
    core::log_info("Discord RPC connected via " + transport_name);
    return link;
}

// Looks for case-sensitive fragments, so a reply containing "code":4006 matches. The main loop
// asks this only of replies that already contain ERROR.
bool is_rejection(const std::string& reply) {
    for (std::string_view marker : {"Invalid", "scope", "Unauthorized", "code\":4006"}) {
        if (reply.find(marker) != std::string::npos) return true;
    }
    return false;
}

// The empty activity has to go out before the transport is reset. Its result is ignored because
// the link is dropped either way.
void exit_steps(const PresenceWorkerConfig& config, Link& link) {
    if (link.transport) {
        (void)link.transport->send(1, build_set_activity(std::nullopt, presence_process_id(config)));
        link.transport.reset();
    }
    auto shared = discord_shared().lock();
    if (!shared.poisoned()) {
        shared->connected = false;
        shared->transport.reset();
    }
}

}  // namespace

PresenceWorkerConfig default_presence_worker_config() {
    PresenceWorkerConfig config;
    config.pipe_names = [] {
        std::vector<std::string> names;
        // Every path of one index comes before those of the next, so index 0 is tried in all its
        // places first.
        for (unsigned i = 0; i <= 9; ++i) {
            for (std::string& path : discord_ipc_paths(i)) names.push_back(std::move(path));
        }
        return names;
    };
    for (uint16_t port = 6463; port <= 6472; ++port) config.ports.push_back(port);
    config.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    // Stored as a function rather than a result, so a probe installed after the worker copied its
    // configuration still takes effect.
    config.game_process_id = probe_game_process;
    return config;
}

void set_presence_worker_config(PresenceWorkerConfig config) {
    std::lock_guard lock(config_mutex);
    installed_config() = std::move(config);
}

void set_game_process_probe(std::function<std::optional<uint32_t>()> probe) {
    std::lock_guard lock(config_mutex);
    installed_probe() = std::move(probe);
}

void presence_worker_main() {
    PresenceWorkerConfig config;
    {
        std::lock_guard lock(config_mutex);
        // Copied so that the lock is free before the loop starts. Holding it would deadlock as
        // soon as presence_process_id reached probe_game_process, which takes the same mutex.
        config = installed_config();
    }
    presence_worker_main(config);
}

void presence_worker_main(const PresenceWorkerConfig& config) {
    core::log_info("Discord RPC worker started");
    Link link;
    while (true) {
        if (!presence_running().load()) {
            exit_steps(config, link);
            return;
        }

        PendingPresence::Kind kind = PendingPresence::Kind::None;
        bool send = false;
        std::string client_id;
        {
            auto shared = discord_shared().lock();
            if (shared.poisoned()) {
                // Frozen for the life of the process; the pause is taken holding the lock.
                config.sleep(250ms);
                continue;
            }
            client_id = shared->clientId;
            // Taking the request leaves None behind, so a later pass does not handle it a second
            // time.
            PendingPresence request = std::exchange(shared->pending, PendingPresence{});
            kind = request.kind;
            if (kind == PendingPresence::Kind::Clear) {
                send = true;
            } else if (kind == PendingPresence::Kind::Activity) {
                std::string activity = build_activity_json(request.activity);
                const bool changed = !shared->lastJson || *shared->lastJson != activity;
                const auto now = core::clock().monotonic_now();
                // A changed activity goes out at once. An unchanged one 1.5 s after the last send
                // is skipped, and from 2 s on it is sent again.
                send = changed || !shared->lastSent || now - *shared->lastSent >= 2s;
                if (changed) shared->lastJson = std::move(activity);
            }
        }

        if (client_id.empty()) {
            link.transport.reset();
            config.sleep(500ms);
            continue;
        }
        // A new client id needs a new handshake, so the old link is closed first. The id is noted
        // only once the connection has succeeded.
        if (!link.transport || link.application_id != client_id) {
            link.transport.reset();
            link.transport = connect(config, client_id);
            if (!link.transport) continue;
            link.application_id = client_id;
        }
        // Polled even when nothing is to be sent, so a lost link is noticed while idle; the next
        // pass then reconnects without a pause.
        if (!link.transport->poll()) {
            set_presence_error("Discord IPC connection lost");
            link.transport.reset();
            continue;
        }
        if (!send) {
            config.sleep(250ms);
            continue;
        }

        const uint32_t pid = presence_process_id(config);
        std::optional<std::string> activity;
        if (kind == PendingPresence::Kind::Activity) {
            auto shared = discord_shared().lock();
            // The text was moved into lastJson when it changed, so it is read back from there. A
            // clear skips this and sends no activity, just as exit_steps does.
            activity = (!shared.poisoned() && shared->lastJson) ? *shared->lastJson : std::string("{}");
        }
        if (!link.transport->send(1, build_set_activity(activity, pid))) {
            set_presence_error("Discord IPC write failed");
            link.transport.reset();
            continue;
        }

        const auto reply = link.transport->read(800ms);
        if (!reply) {
            // Silence for 800 ms is recorded as success.
            record_activity_result(true, std::nullopt);
        } else if (core::to_ascii_upper(*reply).find("ERROR") != std::string::npos) {
            core::log_error("Discord SET_ACTIVITY error: " + *reply);
            record_activity_result(false, truncate_chars(*reply, 180));
            // Only a reply that looks like a refusal costs the link. After other errors it stays
            // open for the next request.
            if (is_rejection(*reply)) {
                set_presence_error("Discord rejected SET_ACTIVITY: " + truncate_chars(*reply, 120));
                link.transport.reset();
            }
        } else {
            record_activity_result(true, std::nullopt);
            core::log_info("Discord SET_ACTIVITY accepted");
        }

        {
            auto shared = discord_shared().lock();
            if (!shared.poisoned()) {
                // Stamped after error replies too, so an unchanged activity is not repeated within
                // 2 s of a failure either.
                shared->lastSent = core::clock().monotonic_now();
                if (kind == PendingPresence::Kind::Clear) {
                    // Forgetting the last text makes the same activity count as changed when it is
                    // next requested, so it goes out without the 2 s wait.
                    shared->lastJson.reset();
                    shared->activityOk = false;
                }
            }
        }
        config.sleep(250ms);
    }
}

}  // namespace lrpm::desktop
