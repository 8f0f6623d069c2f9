/*
 * Answers the capture commands: it tells whether a live capture can start, lists the devices to
 * choose from, and starts and stops the capture thread. The status check lists devices first and
 * looks at the capture right only if that works; a start goes through the same check before it
 * touches the shared capture state. That state carries the running flag, the run number, the
 * counters and the message, and the sink's callbacks pass changes on.
 */
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "capture/adapters.hpp"
#include "capture/capture.hpp"
#include "capture/testing/capture.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace lrpm::capture {
namespace {

std::string executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("lumenreach-pm") : path.string();
}

// A word the shell takes as it is, or the text in single quotes.
std::string shell_word(const std::string& text) {
    // strchr also finds the terminating zero, so a zero byte is ruled out before the lookup.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || (c != 0 && std::strchr("_@%+=:,./-", c) != nullptr);
    });
    if (plain) return text;
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the text, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

CaptureRight read_own_capture_right() {
    std::ifstream in("/proc/self/status");
    if (!in) return CaptureRight::Unknown;
    std::stringstream text;
    text << in.rdbuf();
    return capture_right_from_proc_status(text.str());
}

std::mutex probe_mutex;
std::function<CaptureRight()>& right_probe() {
    static std::function<CaptureRight()> probe;
    return probe;
}

CaptureRight capture_right() {
    std::function<CaptureRight()> probe;
    {
        std::lock_guard lock(probe_mutex);
        // The probe is copied under the lock and called after its release, so a probe that takes
        // long or sets another one does not block on this mutex.
        probe = right_probe();
    }
    return probe ? probe() : read_own_capture_right();
}

// Opening a live capture tells for sure, at the price of a packet socket;
// used only when the process's capabilities cannot be read.
bool live_capture_permitted() {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    pcap_t* handle = pcap_create("any", errbuf);
    if (!handle) return false;
    // Only a refusal for want of permission counts as not permitted; other failures say nothing
    // about the right.
    const int status = pcap_activate(handle);
    pcap_close(handle);
    return status != PCAP_ERROR_PERM_DENIED;
}

}  // namespace

CaptureRight capture_right_from_proc_status(std::string_view proc_status) {
    constexpr unsigned cap_net_raw = 13;
    std::istringstream lines{std::string(proc_status)};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        const std::string digits(core::trim_unicode_whitespace(std::string_view(line).substr(7)));
        // Sixteen hex digits are the most that fit in 64 bits, so after this check stoull can
        // neither overflow nor meet text it cannot read.
        if (digits.empty() || digits.size() > 16 ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); })) {
            return CaptureRight::Unknown;
        }
        const unsigned long long effective = std::stoull(digits, nullptr, 16);
        // Bit 13 decides: 0000000000002000 shifted right by 13 leaves 1 and gives Held, while
        // 0000000000001000 leaves 0 and gives Missing.
        return (effective >> cap_net_raw) & 1u ? CaptureRight::Held : CaptureRight::Missing;
    }
    return CaptureRight::Unknown;
}

void set_capture_right_probe(std::function<CaptureRight()> probe) {
    std::lock_guard lock(probe_mutex);
    right_probe() = std::move(probe);
}

std::string capture_right_command(const std::string& program_path) {
    return "sudo setcap cap_net_raw,cap_net_admin+eip " + shell_word(program_path);
}

std::string capture_right_command() { return capture_right_command(executable_path()); }

std::string missing_capture_right_text() {
    return "Plugin Manager lacks the capture right. Run this, then restart Plugin Manager: " + capture_right_command();
}

nlohmann::ordered_json to_json(const NpcapStatus& status) {
    nlohmann::ordered_json out;
    out["installed"] = status.installed;
    out["winpcapCompatible"] = status.winpcap_compatible;
    out["message"] = status.message;
    out["downloadUrl"] = status.download_url;
    out["grantCommand"] = status.grant_command;
    return out;
}

void ensure_npcap_on_path() {}

NpcapStatus npcap_status() {
    ensure_npcap_on_path();
    NpcapStatus status;
    auto devices = list_pcap_devices();
    if (!devices) {
        status.message = "libpcap cannot list capture devices (" + devices.error() +
                         "). Overlay plugins need libpcap to read Lumenreach network traffic.";
        return status;
    }
    status.installed = true;
    CaptureRight right = capture_right();
    if (right == CaptureRight::Unknown) right = live_capture_permitted() ? CaptureRight::Held : CaptureRight::Missing;
    if (right == CaptureRight::Held) {
        status.winpcap_compatible = true;
        status.message = "libpcap is installed and ready for capture.";
    } else {
        status.message = "libpcap is installed, but " + missing_capture_right_text();
        status.grant_command = capture_right_command();
    }
    return status;
}

nlohmann::ordered_json get_npcap_status() { return to_json(npcap_status()); }

nlohmann::ordered_json get_capture_status() { return to_json(capture_status(*capture_state())); }

core::Result<nlohmann::ordered_json> list_capture_devices() {
    ensure_npcap_on_path();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    list.push_back({{"name", "auto"}, {"description", "Automatic (default route / first usable adapter)"}});
    auto devices = list_pcap_devices();
    if (!devices) return core::fail("Failed to list libpcap devices: " + devices.error());
    // Must come before the filter: an unprobed device has network_interface false, and
    // carries_ip_traffic would turn away all but loopback ones.
    probe_capture_devices(*devices);
    for (const auto& d : *devices) {
        if (!carries_ip_traffic(d)) continue;
        list.push_back({{"name", d.name}, {"description", d.description.value_or(d.name)}});
    }
    return list;
}

core::Result<nlohmann::ordered_json> start_capture(const std::optional<std::string>& device) {
    const NpcapStatus npcap = npcap_status();
    if (!npcap.winpcap_compatible) {
        core::log_error("Capture not started: " + npcap.message);
        return core::fail(npcap.message);
    }
    ensure_npcap_on_path();
    auto state = capture_state();
    // The exchange lets just one of several simultaneous starts go on; the others, and a start
    // during a run, get the current status and change nothing.
    if (state->running.exchange(true)) return to_json(capture_status(*state));

    const std::string name = device.value_or("auto");
    {
        auto stored = state->device.lock();
        if (!stored.poisoned()) *stored = name;
    }
    set_capture_message(*state, "Starting capture on " + name + " (passive UDP)\u2026");
    state->udp_packets.store(0);
    state->dropped.store(0);
    // fetch_add returns the old number, so adding 1 gives this run's own. A thread left from an
    // earlier run can tell by it that it is no longer current, even though running is true again.
    const uint64_t generation = state->generation.fetch_add(1) + 1;
    CaptureSink sink = capture_sink();
    if (sink.publish_capture_state) sink.publish_capture_state(true, "Starting on " + name);

    try {
        // The thread gets its own copies of the arguments, and its shared pointer keeps the state
        // alive after this function returns; being detached, it is never joined.
        std::thread(capture_thread_main, state, name, generation, sink).detach();
    } catch (const std::system_error& e) {
        // Without this reset the next start would take the failed one for a running capture.
        state->running.store(false);
        const std::string text = std::string("Capture thread could not be started: ") + e.what();
        set_capture_message(*state, "Capture error: " + text);
        if (sink.publish_capture_state) sink.publish_capture_state(false, "Capture failed: " + text);
        core::log_error(text);
        return core::fail(text);
    }
    return to_json(capture_status(*state));
}

nlohmann::ordered_json stop_capture() {
    auto state = capture_state();
    // Clearing the flag does not wait for the detached thread, so the command may return before
    // that thread has ended.
    state->running.exchange(false);
    set_capture_message(*state, "Capture stopped.");
    const CaptureSink sink = capture_sink();
    if (sink.publish_capture_stopped) sink.publish_capture_stopped(false, "Capture stopped.");
    return to_json(capture_status(*state));
}

}  // namespace lrpm::capture
