#pragma once
// The Discord Rich Presence request that pages set and clear, shared with the
// "discord-rpc" worker that carries it to the Discord desktop client. The
// commands only store a request and return; the worker picks it up on its
// next pass. Only the latest request counts: requests are never queued.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/poisonable.hpp"
#include "core/result.hpp"

namespace lrpm::desktop {

// The arguments of discord_set_presence, kept as given until the worker
// builds the activity from them.
struct PresenceActivity {
    std::string details;
    std::string state;
    std::optional<int64_t> startUnix;
    std::optional<std::string> largeImageKey;
    std::optional<bool> steamButton;
    std::optional<std::string> applicationId;
    bool operator==(const PresenceActivity&) const = default;
};

struct PendingPresence {
    enum class Kind { None, Clear, Activity };
    Kind kind = Kind::None;
    PresenceActivity activity;  // for Kind::Activity
};

struct DiscordShared {
    PendingPresence pending;
    std::string clientId;                  // the application id to connect with
    std::optional<std::string> transport;  // "pipe" or "ws" while linked
    std::optional<std::string> lastError;
    std::optional<std::string> lastJson;  // the activity last built from a changed request
    std::optional<core::MonoTime> lastSent;
    uint64_t nonce = 0;  // incremented before use: the first is 1
    bool connected = false;
    bool activityOk = false;
};

struct PresenceStatus {
    bool connected = false;
    std::optional<std::string> transport;
    std::optional<std::string> lastError;
    bool activityOk = false;
    bool operator==(const PresenceStatus&) const = default;
};

using DiscordSharedLock = core::Poisonable<DiscordShared>;

inline constexpr std::string_view kPresencePoisonedText = "poisoned lock: another task failed inside";
inline constexpr std::string_view kPresenceStatusPoisonedText = "lock poisoned";
inline constexpr std::string_view kWorkerCrashedText = "Discord RPC worker crashed; retrying\u2026";

// The process-wide presence state ("discord shared"); its clientId starts as
// the build's default application id.
DiscordSharedLock& discord_shared();
// The worker should go on / a worker thread exists.
std::atomic<bool>& presence_running();
std::atomic<bool>& presence_started();

// The trimmed id when it is 17 to 22 ASCII digits, else the build's default.
std::string choose_application_id(const std::optional<std::string>& requested);

// The commands.
core::Status discord_set_presence(PresenceActivity activity);
void clear_presence();
core::Result<PresenceStatus> discord_presence_status();
nlohmann::ordered_json presence_status_json(const PresenceStatus& status);

// At application exit: stops the worker (which clears the activity on its
// way out) without waiting for it.
void shutdown_presence();
void start_presence_worker();
// The worker thread's body: runs the worker, turns a failure into state and
// an ERROR line, and marks the worker gone.
void presence_worker_thread();

// Records a failure: lastError set, the link and the activity state cleared.
void set_presence_error(std::string text);
// Records the outcome of one SET_ACTIVITY.
void record_activity_result(bool ok, std::optional<std::string> error);

// The first n Unicode scalar values, no ellipsis.
std::string truncate_chars(std::string_view text, size_t n);
std::string json_escape_presence(std::string_view text);
// The compact activity object, written piece by piece in a fixed layout.
std::string build_activity_json(const PresenceActivity& activity);
// The SET_ACTIVITY command with the next nonce; the activity text is inserted
// as it is (it is JSON already), or null. Throws "discord shared" when the
// presence lock is poisoned.
std::string build_set_activity(const std::optional<std::string>& activity, uint32_t pid);

}  // namespace lrpm::desktop
