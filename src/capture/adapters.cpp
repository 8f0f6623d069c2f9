/*
 * Lists libpcap's devices, notes which of them can deliver IP frames, and picks the one to capture
 * on. Listing leaves the interface mark and the link type unset; probing adds them, so the IP
 * traffic test needs a probed list. The choice needs no probing: it tries the requested text, then
 * the address of the default route, then the first adapter that is not virtual.
 */
#include "capture/adapters.hpp"

#include "core/text.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/pcap.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace lrpm::capture {

core::Result<std::vector<PcapDevice>> list_pcap_devices() {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    pcap_if_t* all = nullptr;
    if (pcap_findalldevs(&all, errbuf) != 0) {
        return core::fail(std::string("libpcap error: ") + errbuf);
    }
    // libpcap's list is freed on each way out from here, so the names and descriptions are copied
    // into strings first.
    std::unique_ptr<pcap_if_t, decltype(&pcap_freealldevs)> owner(all, &pcap_freealldevs);
    std::vector<PcapDevice> devices;
    for (pcap_if_t* d = all; d; d = d->next) {
        PcapDevice device;
        device.name = d->name ? d->name : "";
        if (d->description) {
            device.description = d->description;
        } else if (d->flags & PCAP_IF_LOOPBACK) {
            // This text also makes is_virtual_adapter match the device by the word loopback, which
            // a short name such as lo would not do.
            device.description = std::string(kLoopbackDescription);
        }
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

void probe_capture_devices(std::vector<PcapDevice>& devices) {
    for (auto& device : devices) {
        device.network_interface = if_nametoindex(device.name.c_str()) != 0;
        // Only network interfaces are opened: opening a pseudo-device can
        // bind a netfilter queue or join a bus.
        if (!device.network_interface ||
            (device.flags & PCAP_IF_CONNECTION_STATUS) == PCAP_IF_CONNECTION_STATUS_NOT_APPLICABLE) {
            continue;
        }
        char errbuf[PCAP_ERRBUF_SIZE] = {0};
        std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(pcap_create(device.name.c_str(), errbuf), &pcap_close);
        if (!handle) continue;
        // Read nothing: a small ring is enough to learn the link type.
        pcap_set_snaplen(handle.get(), 64);
        pcap_set_buffer_size(handle.get(), 64 * 1024);
        // Positive results are warnings and the handle is usable all the same; negative ones are
        // errors and leave link_type empty.
        if (pcap_activate(handle.get()) >= 0) device.link_type = pcap_datalink(handle.get());
    }
}

// The connection status is a two-bit field and its not-applicable value sets both bits, so the
// field is masked and compared whole; a plain nonzero test would also turn away connected and
// disconnected links.
bool carries_ip_traffic(const PcapDevice& device) {
    if (device.flags & PCAP_IF_LOOPBACK) return true;
    // libpcap's word for a device that is no network link.
    if ((device.flags & PCAP_IF_CONNECTION_STATUS) == PCAP_IF_CONNECTION_STATUS_NOT_APPLICABLE) return false;
    if (!device.network_interface) return false;
    if (!device.link_type) return true;
    switch (*device.link_type) {
        case kLinkNull:
        case kLinkEthernet:
        case kLinkRaw12:
        case kLinkRaw14:
        case kLinkRaw:
        case kLinkLoop:
        case kLinkLinuxSll:
        case kLinkLinuxSll2: return true;
        default: return false;
    }
}

std::string device_label(const PcapDevice& device) { return device.description.value_or(device.name); }

bool is_virtual_adapter(const PcapDevice& device) {
    static const char* const words[] = {"loopback", "bluetooth",  "wan miniport", "vmware",
                                        "hyper-v",  "virtualbox", "virtual"};
    const std::string text =
        core::to_ascii_lower(device.name) + " " + core::to_ascii_lower(device.description.value_or(""));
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

// Each pass covers the whole list before a weaker one starts, so list order decides only between
// matches of the same strength. With eth10 listed before eth1, a request for eth1 gets eth1 from
// the exact pass, where the substring pass would have stopped at eth10.
std::optional<PcapDevice> choose_named_device(const std::vector<PcapDevice>& devices, std::string_view requested) {
    if (requested == "auto") return std::nullopt;
    const std::string_view wanted = core::trim_unicode_whitespace(requested);
    // An empty text is contained in every string, so without this the last pass would return the
    // first device.
    if (wanted.empty()) return std::nullopt;
    for (const auto& d : devices) {
        if (d.name == wanted) return d;
    }
    const std::string wanted_lower = core::to_ascii_lower(wanted);
    for (const auto& d : devices) {
        if (d.description && d.description->size() == wanted.size() &&
            core::to_ascii_lower(*d.description) == wanted_lower) {
            return d;
        }
    }
    // Either text may hold the request: a description that does not contain
    // it still leaves the device's name to be tried.
    for (const auto& d : devices) {
        if (d.description && core::to_ascii_lower(*d.description).find(wanted_lower) != std::string::npos) return d;
        if (core::to_ascii_lower(d.name).find(wanted_lower) != std::string::npos) return d;
    }
    return std::nullopt;
}

std::optional<PcapDevice> device_with_address(const std::vector<PcapDevice>& devices,
                                              std::string_view interface_address) {
    for (const auto& d : devices) {
        if (is_virtual_adapter(d)) continue;
        for (const auto& a : d.addresses) {
            // Addresses are compared as text, so the caller must write them as
            // IpAddress::to_string does, which is how default_route_interface_address makes its
            // result.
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
        // An entry may carry no address at all, so the null test has to come before the family is
        // read. An interface has one entry per address, and its first IPv4 one is returned.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name || *iface != a->ifa_name) continue;
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        return IpAddress::v4(reinterpret_cast<const uint8_t*>(&in4->sin_addr)).to_string();
    }
    return std::nullopt;
}

// A device named in the request is taken even when it is virtual; the two automatic steps pass
// over virtual ones. An empty route_address function is allowed and skips the middle step, as does
// a route address that no listed device has.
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
