#pragma once
// Capture devices as libpcap lists them, and the rules that choose one.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/extract.hpp"
#include "core/result.hpp"

namespace lrpm::capture {

struct PcapDevice {
    std::string name;
    std::optional<std::string> description;
    std::vector<IpAddress> addresses;
    unsigned flags = 0;  // libpcap's PCAP_IF_* flags
    // Filled by probe_capture_devices: whether the kernel knows the device as
    // a network interface, and the link type it opened with (nothing when it
    // was not opened or would not open).
    bool network_interface = false;
    std::optional<int> link_type;
};

// What the loopback device is for on this machine: libpcap describes it by
// no text of its own.
inline constexpr std::string_view kLoopbackDescription = "Loopback: captures played on this machine";

// All devices in libpcap's order; fails with "libpcap error: " plus libpcap's text.
core::Result<std::vector<PcapDevice>> list_pcap_devices();

// Asks the kernel whether each device is a network interface and opens each
// one that may carry IP traffic by its flags, to read its link type.
void probe_capture_devices(std::vector<PcapDevice>& devices);

// Whether a probed device carries IP traffic, which is what capture reads:
// the loopback device, and network interfaces whose link type is one the
// extraction reads (or that would not open, being down or for want of the
// capture right). libpcap's pseudo-devices (all interfaces at once, netfilter
// log and queue, D-Bus, USB and Bluetooth monitors) are not.
bool carries_ip_traffic(const PcapDevice& device);

// The description when there is one, else the name.
std::string device_label(const PcapDevice& device);

bool is_virtual_adapter(const PcapDevice& device);
std::vector<PcapDevice> usable_adapters(const std::vector<PcapDevice>& devices);

// The three name passes for a requested device (after the "auto" keyword test);
// nothing when the request is "auto", blank, or matches no device.
std::optional<PcapDevice> choose_named_device(const std::vector<PcapDevice>& devices, std::string_view requested);

// The first non-virtual device that has `interface_address` (dotted IPv4) among its addresses.
std::optional<PcapDevice> device_with_address(const std::vector<PcapDevice>& devices,
                                              std::string_view interface_address);

// Default route on Linux: the interface of the 0.0.0.0/0 line of a
// /proc/net/route text, or nothing.
std::optional<std::string> parse_default_route_interface(std::string_view proc_net_route);

// The IPv4 address of the default-route interface, as dotted text, or nothing.
std::optional<std::string> default_route_interface_address();

// Full choice: named passes, then the default-route address, then the first
// usable adapter; fails with "No libpcap capture devices found.".
// `route_address` is asked only when the named passes find nothing.
core::Result<PcapDevice> choose_capture_device(const std::vector<PcapDevice>& devices, std::string_view requested,
                                               const std::function<std::optional<std::string>()>& route_address);

}  // namespace lrpm::capture
