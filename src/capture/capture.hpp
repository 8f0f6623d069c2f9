#pragma once
// The capture commands' bodies and the capture thread.
#include <functional>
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
    // The command that grants the capture right when it is missing, else empty
    // (the page offers it to copy).
    std::string grant_command;
};
nlohmann::ordered_json to_json(const NpcapStatus& status);

// Nothing to do on Linux: libpcap is an ordinary shared library found by the
// dynamic loader, so no folder has to be put on PATH.
void ensure_npcap_on_path();

// Whether this process may open a live capture. On Linux a packet socket needs
// CAP_NET_RAW in the effective set (root normally holds it; file capabilities
// grant it to the program); CAP_NET_ADMIN is granted with it but not needed.
enum class CaptureRight { Held, Missing, Unknown };

// Reads the CapEff line of a /proc/<pid>/status text; Unknown without one.
// npcap_status asks it of /proc/self/status (tests replace that probe).
CaptureRight capture_right_from_proc_status(std::string_view proc_status);

// "sudo setcap cap_net_raw,cap_net_admin+eip " and the program's path, quoted
// for the shell when it needs to be; without an argument, this program's own.
std::string capture_right_command(const std::string& program_path);
std::string capture_right_command();

// What to tell the user when the capture right is missing: the command and
// that the program must be started again for it to take effect.
std::string missing_capture_right_text();

// libpcap stands in for Npcap. "installed" means libpcap can list devices;
// "winpcapCompatible" means a live capture can start, which on Linux also
// needs the capture right; without it the message gives the command that
// grants it. A live capture is opened only when the right cannot be read.
NpcapStatus npcap_status();

// Command bodies.
nlohmann::ordered_json get_npcap_status();
nlohmann::ordered_json get_capture_status();
core::Result<nlohmann::ordered_json> list_capture_devices();
core::Result<nlohmann::ordered_json> start_capture(const std::optional<std::string>& device);
nlohmann::ordered_json stop_capture();

// The thread body: chooses and opens the adapter, then reads frames until its
// run is no longer current or an error ends it.
void capture_thread_main(std::shared_ptr<CaptureState> state, const std::string& requested_device, uint64_t generation,
                         CaptureSink sink);

}  // namespace lrpm::capture
