#include <pcap/pcap.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>
#include <thread>

#include "capture/adapters.hpp"
#include "capture/capture.hpp"
#include "core/log.hpp"

namespace lrpm::capture {
namespace {

std::string executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("lumenreach-pm") : path.string();
}

// Whether this process may open a live capture at all.
bool capture_permitted() {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    pcap_t* handle = pcap_create("any", errbuf);
    if (!handle) return false;
    const int status = pcap_activate(handle);
    pcap_close(handle);
    return status != PCAP_ERROR_PERM_DENIED;
}

}  // namespace

nlohmann::ordered_json to_json(const NpcapStatus& status) {
    nlohmann::ordered_json out;
    out["installed"] = status.installed;
    out["winpcapCompatible"] = status.winpcap_compatible;
    out["message"] = status.message;
    out["downloadUrl"] = status.download_url;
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
    status.winpcap_compatible = true;
    if (capture_permitted()) {
        status.message = "libpcap is installed and ready for capture.";
    } else {
        status.message = "libpcap is installed, but this program may not capture network traffic. Grant it with: "
                         "sudo setcap cap_net_raw,cap_net_admin+eip " +
                         executable_path();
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
    if (!devices) return core::fail("Failed to list Npcap devices: " + devices.error());
    for (const auto& d : *devices) {
        list.push_back({{"name", d.name}, {"description", d.description.value_or(d.name)}});
    }
    return list;
}

core::Result<nlohmann::ordered_json> start_capture(const std::optional<std::string>& device) {
    const NpcapStatus npcap = npcap_status();
    if (!npcap.winpcap_compatible) return core::fail(npcap.message);
    ensure_npcap_on_path();
    auto state = capture_state();
    if (state->running.exchange(true)) return to_json(capture_status(*state));

    const std::string name = device.value_or("auto");
    {
        auto stored = state->device.lock();
        if (!stored.poisoned()) *stored = name;
    }
    set_capture_message(*state, "Starting capture on " + name + " (passive UDP)\u2026");
    state->udp_packets.store(0);
    const uint64_t generation = state->generation.fetch_add(1) + 1;
    CaptureSink sink = capture_sink();
    if (sink.publish_capture_state) sink.publish_capture_state(true, "Starting on " + name);

    try {
        std::thread(capture_thread_main, state, name, generation, sink).detach();
    } catch (const std::system_error& e) {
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
    state->running.exchange(false);
    set_capture_message(*state, "Capture stopped.");
    const CaptureSink sink = capture_sink();
    if (sink.publish_capture_stopped) sink.publish_capture_stopped(false, "Capture stopped.");
    return to_json(capture_status(*state));
}

}  // namespace lrpm::capture
