#pragma once
// The capture commands' bodies and the capture thread.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/capture_state.hpp"
#include "core/result.hpp"

namespace lrpm::capture {

// The page that tells how to get a capture library.
inline constexpr std::string_view npcap_download_url = "https://www.tcpdump.org/";

struct NpcapStatus {
    bool installed = false;
    bool winpcap_compatible = false;
    std::string message;
    std::string download_url{npcap_download_url};
};
nlohmann::ordered_json to_json(const NpcapStatus& status);

// Nothing to do on Linux: libpcap is an ordinary shared library found by the
// dynamic loader, so no folder has to be put on PATH.
void ensure_npcap_on_path();

// libpcap stands in for Npcap: "installed" and "winpcapCompatible" mean that
// libpcap can list devices; when capturing is not permitted the message says
// how to grant the right.
NpcapStatus npcap_status();

// Command bodies.
nlohmann::ordered_json get_npcap_status();
nlohmann::ordered_json get_capture_status();
core::Result<nlohmann::ordered_json> list_capture_devices();
core::Result<nlohmann::ordered_json> start_capture(const std::optional<std::string>& device);
nlohmann::ordered_json stop_capture();

// The thread body: chooses and opens the adapter, then reads frames until its
// run is no longer current or an error ends it.
void capture_thread_main(std::shared_ptr<CaptureState> state, std::string requested_device, uint64_t generation,
                         CaptureSink sink);

}  // namespace lrpm::capture
