/*
 * Holds the latest presence request and the link state in one lock-guarded record, and runs the
 * detached thread that acts on it. Setting or clearing overwrites the pending request under the
 * lock, releases it, and then starts a worker if none is marked as started. Results come back
 * through set_presence_error and record_activity_result, and the status command copies those
 * fields out. Two atomics outside the lock say whether a worker exists and whether it should go
 * on, so they stay usable when the lock is poisoned. The remaining functions turn a request into
 * the JSON command text.
 */
#include "desktop/presence.hpp"
#include "desktop/testing/presence.hpp"

#include <pthread.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "core/text.hpp"
#include "desktop/build_values.hpp"
#include "desktop/presence_worker.hpp"

namespace lrpm::desktop {
namespace {

// Null means that discord_shared hands out the process-wide state.
std::atomic<DiscordSharedLock*> replacement_shared{nullptr};

// UTF-8 continuation bytes have the form 10xxxxxx, so 0xA9 is rejected while ASCII and 0xC3 count
// as the start of a character.
bool is_utf8_lead(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

// The replacement is looked up on each call, so a reference obtained earlier keeps pointing at the
// state that was current then.
DiscordSharedLock& discord_shared() {
    static DiscordSharedLock process_shared{[] {
        DiscordShared initial;
        initial.clientId = std::string(default_discord_application_id);
        return initial;
    }()};
    DiscordSharedLock* replacement = replacement_shared.load(std::memory_order_acquire);
    return replacement ? *replacement : process_shared;
}

std::atomic<bool>& presence_running() {
    static std::atomic<bool> running{false};
    return running;
}

std::atomic<bool>& presence_started() {
    static std::atomic<bool> started{false};
    return started;
}

// The exchange remembers the pointer it displaced, so scopes can nest as long as they end in
// reverse order. The replacement must outlive the scope and any thread still using it.
ScopedDiscordShared::ScopedDiscordShared(DiscordSharedLock& replacement)
    : previous_(replacement_shared.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedDiscordShared::~ScopedDiscordShared() { replacement_shared.store(previous_, std::memory_order_release); }

std::string choose_application_id(const std::optional<std::string>& requested) {
    if (requested) {
        const std::string_view trimmed = core::trim_unicode_whitespace(*requested);
        if (trimmed.size() >= 17 && trimmed.size() <= 22 && core::is_ascii_digits(trimmed)) return std::string(trimmed);
    }
    return std::string(default_discord_application_id);
}

core::Status discord_set_presence(PresenceActivity activity) {
    // The id is taken before the activity is moved into the pending request below.
    std::string id = choose_application_id(activity.applicationId);
    {
        auto shared = discord_shared().lock();
        if (shared.poisoned()) return core::fail(std::string(kPresencePoisonedText));
        if (id != shared->clientId) {
            // The worker drops the link made under the old id on its next pass.
            shared->clientId = std::move(id);
            shared->lastJson.reset();
            shared->connected = false;
            shared->transport.reset();
        }
        shared->pending = PendingPresence{PendingPresence::Kind::Activity, std::move(activity)};
    }
    // The request is stored first, so a new thread finds it waiting. If the thread cannot be
    // created, the exception leaves here with the request still stored.
    start_presence_worker();
    return {};
}

void clear_presence() {
    {
        auto shared = discord_shared().lock();
        if (!shared.poisoned()) {
            shared->pending = PendingPresence{PendingPresence::Kind::Clear, {}};
            shared->lastJson.reset();
        }
    }
    // Only a worker that once ran is brought back; otherwise the clear waits.
    if (presence_started().load()) start_presence_worker();
}

// The four fields are copied under one hold of the lock, so they describe the same moment.
core::Result<PresenceStatus> discord_presence_status() {
    auto shared = discord_shared().lock();
    if (shared.poisoned()) return core::fail(std::string(kPresenceStatusPoisonedText));
    return PresenceStatus{shared->connected, shared->transport, shared->lastError, shared->activityOk};
}

// Absent texts are written as null rather than left out, and the ordered object keeps the keys in
// the order of insertion.
nlohmann::ordered_json presence_status_json(const PresenceStatus& status) {
    const auto optional_text = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["connected"] = status.connected;
    out["transport"] = optional_text(status.transport);
    out["lastError"] = optional_text(status.lastError);
    out["activityOk"] = status.activityOk;
    return out;
}

void shutdown_presence() {
    // The stop flag is set before the lock is examined, so it goes out even when the lock is
    // poisoned.
    presence_running().store(false);
    auto shared = discord_shared().lock();
    if (shared.poisoned()) return;
    shared->pending = PendingPresence{PendingPresence::Kind::Clear, {}};
    shared->connected = false;
    shared->transport.reset();
}

void start_presence_worker() {
    // Checking and claiming are one atomic step: of two callers arriving together, one sees false
    // and creates the thread, the other returns.
    if (presence_started().exchange(true)) return;
    // Set before the thread exists, so that the new worker cannot read a false left by an earlier
    // shutdown.
    presence_running().store(true);
    try {
        std::thread worker(presence_worker_thread);
        // This has to come before detach, after which the thread object no longer has a usable
        // handle. Linux allows 15 characters for the name.
        pthread_setname_np(worker.native_handle(), "discord-rpc");
        worker.detach();
    } catch (const std::system_error&) {
        // The claim is given back so that a later call can try again.
        presence_started().store(false);
        throw std::runtime_error("spawn discord-rpc worker");
    }
}

void presence_worker_thread() {
    try {
        // An exception leaving a thread's function would terminate the whole process, so all of
        // them are caught here.
        presence_worker_main();
    } catch (...) {
        set_presence_error(std::string(kWorkerCrashedText));
        core::log_error("Discord RPC worker panicked");
    }
    {
        auto shared = discord_shared().lock();
        if (!shared.poisoned()) {
            shared->connected = false;
            shared->transport.reset();
        }
    }
    // Cleared last: until then start_presence_worker does nothing, so a successor cannot have its
    // link state wiped by the cleanup above.
    presence_started().store(false);
}

void set_presence_error(std::string text) {
    auto shared = discord_shared().lock();
    if (shared.poisoned()) return;
    shared->lastError = std::move(text);
    shared->connected = false;
    shared->transport.reset();
    shared->activityOk = false;
}

// An error text replaces lastError, a success without one clears it, and a failure without one
// keeps the earlier text.
void record_activity_result(bool ok, std::optional<std::string> error) {
    auto shared = discord_shared().lock();
    if (shared.poisoned()) return;
    shared->activityOk = ok;
    if (error) {
        shared->lastError = std::move(error);
    } else if (ok) {
        shared->lastError.reset();
    }
}

// Cuts just before the lead byte of character n + 1, so no sequence is split. For "aéb" and n = 2
// the bytes are 61 C3 A9 62; the cut falls at index 3 and keeps "aé".
std::string truncate_chars(std::string_view text, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!is_utf8_lead(text[i])) continue;
        if (count == n) return std::string(text.substr(0, i));
        ++count;
    }
    return std::string(text);
}

// A carriage return vanishes and a line feed becomes a space, so a CR LF pair yields one space.
// Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole.
std::string json_escape_presence(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            // dropped
        } else if (b < 0x20) {
            out.push_back(' ');  // tab, line feed and every other control
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string build_activity_json(const PresenceActivity& activity) {
    // Truncation comes before escaping, so the 128 counts characters of the text and not the added
    // backslashes.
    const std::string details = truncate_chars(core::trim_unicode_whitespace(activity.details), 128);
    const std::string state = truncate_chars(core::trim_unicode_whitespace(activity.state), 128);
    const std::string_view image =
        activity.largeImageKey ? core::trim_unicode_whitespace(*activity.largeImageKey) : std::string_view();
    const auto quoted = [](std::string_view text) { return "\"" + json_escape_presence(text) + "\""; };

    std::string out = "{\"details\":" + quoted(details) + ",\"state\":" + quoted(state);
    if (activity.startUnix && *activity.startUnix > 0)
        out += ",\"timestamps\":{\"start\":" + std::to_string(*activity.startUnix) + "}";
    // A key of nothing but whitespace is empty after trimming and leaves out the whole assets
    // object.
    if (!image.empty())
        out += ",\"assets\":{\"large_image\":" + quoted(image) + ",\"large_text\":" + quoted(details) + "}";
    if (activity.steamButton.value_or(false))
        out += ",\"buttons\":[{\"label\":\"View on Steam\",\"url\":" + quoted(steam_store_page_url) + "}]";
    out += "}";
    return out;
}

std::string build_set_activity(const std::optional<std::string>& activity, uint32_t pid) {
    uint64_t nonce = 0;
    {
        auto shared = discord_shared().lock();
        if (shared.poisoned()) throw std::runtime_error("discord shared");
        // The lock is held just to draw the number; the text is assembled after its release.
        nonce = ++shared->nonce;
    }
    return "{\"cmd\":\"SET_ACTIVITY\",\"nonce\":\"" + std::to_string(nonce) +
           "\",\"args\":{\"pid\":" + std::to_string(pid) +
           ",\"activity\":" + (activity ? *activity : std::string("null")) + "}}";
}

}  // namespace lrpm::desktop
