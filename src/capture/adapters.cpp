#include "capture/adapters.hpp"

#include "core/text.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pcap/pcap.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace lrpm::capture {
namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

core::Result<std::vector<PcapDevice>> list_pcap_devices() {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    pcap_if_t* all = nullptr;
    if (pcap_findalldevs(&all, errbuf) != 0) {
        return core::fail(std::string("libpcap error: ") + errbuf);
    }
    std::unique_ptr<pcap_if_t, decltype(&pcap_freealldevs)> owner(all, &pcap_freealldevs);
    std::vector<PcapDevice> devices;
    for (pcap_if_t* d = all; d; d = d->next) {
        PcapDevice device;
        device.name = d->name ? d->name : "";
        if (d->description) device.description = d->description;
        device.flags = d->flags;
        for (pcap_addr_t* a = d->addresses; a; a = a->next) {
            if (!a->addr) continue;
            if (a->addr->sa_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(a->addr);
                device.addresses.push_back(IpAddress::v4(reinterpret_cast<const uint8_t*>(&in->sin_addr)));
            } else if (a->addr->sa_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->addr);
                device.addresses.push_back(IpAddress::v6(reinterpret_cast<const uint8_t*>(&in6->sin6_addr)));
            }
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

std::string device_label(const PcapDevice& device) { return device.description.value_or(device.name); }

bool is_virtual_adapter(const PcapDevice& device) {
    static const char* const words[] = {"loopback", "bluetooth",  "wan miniport", "vmware",
                                        "hyper-v",  "virtualbox", "virtual"};
    const std::string text = ascii_lower(device.name) + " " + ascii_lower(device.description.value_or(""));
    for (const char* word : words) {
        if (text.find(word) != std::string::npos) return true;
    }
    return false;
}

std::vector<PcapDevice> usable_adapters(const std::vector<PcapDevice>& devices) {
    std::vector<PcapDevice> usable;
    for (const auto& d : devices) {
        if (!is_virtual_adapter(d)) usable.push_back(d);
    }
    return usable;
}

std::optional<PcapDevice> choose_named_device(const std::vector<PcapDevice>& devices, std::string_view requested) {
    if (requested == "auto") return std::nullopt;
    const std::string_view wanted = core::trim_unicode_whitespace(requested);
    if (wanted.empty()) return std::nullopt;
    for (const auto& d : devices) {
        if (d.name == wanted) return d;
    }
    const std::string wanted_lower = ascii_lower(wanted);
    for (const auto& d : devices) {
        if (d.description && d.description->size() == wanted.size() && ascii_lower(*d.description) == wanted_lower) {
            return d;
        }
    }
    // Either text may hold the request: a description that does not contain
    // it still leaves the device's name to be tried.
    for (const auto& d : devices) {
        if (d.description && ascii_lower(*d.description).find(wanted_lower) != std::string::npos) return d;
        if (ascii_lower(d.name).find(wanted_lower) != std::string::npos) return d;
    }
    return std::nullopt;
}

std::optional<PcapDevice> device_with_address(const std::vector<PcapDevice>& devices,
                                              std::string_view interface_address) {
    for (const auto& d : devices) {
        if (is_virtual_adapter(d)) continue;
        for (const auto& a : d.addresses) {
            if (a.family == 4 && a.to_string() == interface_address) return d;
        }
    }
    return std::nullopt;
}

std::optional<std::string> parse_default_route_interface(std::string_view text) {
    std::istringstream lines{std::string(text)};
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        if (header) {  // "Iface Destination Gateway ..."
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        if (destination == "00000000" && mask == "00000000") return iface;
    }
    return std::nullopt;
}

std::optional<std::string> default_route_interface_address() {
    std::ifstream in("/proc/net/route");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const auto iface = parse_default_route_interface(text.str());
    if (!iface) return std::nullopt;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(all, &freeifaddrs);
    for (ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name || *iface != a->ifa_name) continue;
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        return IpAddress::v4(reinterpret_cast<const uint8_t*>(&in4->sin_addr)).to_string();
    }
    return std::nullopt;
}

core::Result<PcapDevice> choose_capture_device(const std::vector<PcapDevice>& devices, std::string_view requested,
                                               const std::function<std::optional<std::string>()>& route_address) {
    if (auto named = choose_named_device(devices, requested)) return *named;
    if (auto address = route_address ? route_address() : std::nullopt) {
        if (auto routed = device_with_address(devices, *address)) return *routed;
    }
    auto usable = usable_adapters(devices);
    if (usable.empty()) return core::fail("No libpcap capture devices found.");
    return usable.front();
}

}  // namespace lrpm::capture
