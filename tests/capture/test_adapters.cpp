/*
 * Checks how capture picks its device: which adapters count as virtual, how a requested name is
 * matched, and what the automatic choice falls back to. Most tests run on hand-built PcapDevice
 * values, so their results do not depend on the machine; the last one asks for the real capture
 * list and needs a loopback device. The fixed device list is shared by the matching and the
 * automatic tests, and both its order and its missing descriptions decide the expected answers.
 */
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <set>

#include "capture/adapters.hpp"
#include "capture/capture.hpp"

namespace lrpm::capture {
namespace {

IpAddress ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[] = {a, b, c, d};
    return IpAddress::v4(bytes);
}

// A description of nullopt differs from an empty text: the name passes below treat a device
// without a description as a case of its own. Flags, link type and the rest keep their defaults.
PcapDevice dev(std::string name, std::optional<std::string> description, std::vector<IpAddress> addresses = {}) {
    PcapDevice device;
    device.name = std::move(name);
    device.description = std::move(description);
    device.addresses = std::move(addresses);
    return device;
}

// The order matters: vboxnet0 stands before eth0, so it is the first usable device once lo is
// passed over, and the fallback tests expect exactly that name. Moving or adding an entry also
// changes the usable count of 5.
const std::vector<PcapDevice> kDevices = {
    dev("lo", "Loopback device", {ip(127, 0, 0, 1)}),
    dev("vboxnet0", std::nullopt, {ip(192, 168, 56, 1)}),
    dev("eth0", "Intel Ethernet", {ip(192, 168, 1, 20)}),
    dev("wlan0", std::nullopt, {ip(10, 0, 0, 5)}),
    dev("autobr", "Bridge for automation"),
    dev("enp3s0", "Realtek PCIe GbE Family Controller"),
};

// Both texts are looked at: the description gives away the Miniport entry, whose name says
// nothing, while "VirtualBox Host-Only" has no description and is recognised by its name alone.
TEST(Adapters, VirtualAdapterWords) {
    EXPECT_TRUE(is_virtual_adapter(dev("lo", "Loopback device")));
    EXPECT_TRUE(is_virtual_adapter(dev("x", "VMware Network Adapter")));
    EXPECT_TRUE(is_virtual_adapter(dev("\\Device\\NPF_{1}", "WAN Miniport (IP)")));
    EXPECT_TRUE(is_virtual_adapter(dev("vboxnet0", std::nullopt)) == false);  // "vbox" is not a word
    EXPECT_TRUE(is_virtual_adapter(dev("VirtualBox Host-Only", std::nullopt)));
    EXPECT_FALSE(is_virtual_adapter(dev("eth0", "Intel Ethernet")));
    // Of the six devices only lo is dropped; vboxnet0 stays in, as the check above requires.
    EXPECT_EQ(usable_adapters(kDevices).size(), 5u);
}

TEST(Adapters, NamedPasses) {
    // A chosen value of nullopt means that no device answers to the request, which leaves the
    // decision to the automatic choice.
    struct Case {
        const char* requested;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"auto", std::nullopt},      // the keyword itself
        {"   ", std::nullopt},       // blank
        {"eth0", "eth0"},            // exact name
        {"  wlan0\t", "wlan0"},      // trimmed
        {"intel ethernet", "eth0"},  // description, any case
        {"ETHER", "eth0"},           // description contains
        {"Auto", "autobr"},          // capital A is not the keyword
        {"wlan", "wlan0"},           // name contains when there is no description
        {"enp3", "enp3s0"},          // name contains although a description exists
        {"nothing-like-this", std::nullopt},
    };
    // The requests go through one list, so each expected name also shows which pass wins. "Auto"
    // finds autobr, while the lower-case keyword in the first case must find nothing, although it
    // is part of that same name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        const auto d = choose_named_device(kDevices, c.requested);
        EXPECT_EQ(d ? std::optional<std::string>(d->name) : std::nullopt, c.chosen);
    }
}

TEST(Adapters, AutomaticChoiceUsesTheDefaultRouteThenTheFirstUsable) {
    auto routed = choose_capture_device(kDevices, "auto", [] { return std::optional<std::string>("192.168.1.20"); });
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->name, "eth0");
    // A default route on a virtual adapter is ignored.
    auto virtual_route =
        choose_capture_device(kDevices, "auto", [] { return std::optional<std::string>("127.0.0.1"); });
    ASSERT_TRUE(virtual_route);
    EXPECT_EQ(virtual_route->name, "vboxnet0");
    // A name that matches nothing is no error: the choice goes on as for "auto", and without a
    // route address it ends at the first usable device.
    auto no_route = choose_capture_device(kDevices, "nothing", [] { return std::optional<std::string>(); });
    ASSERT_TRUE(no_route);
    EXPECT_EQ(no_route->name, "vboxnet0");
}

// With no usable device there is nothing to fall back to, so the caller gets an error text in
// place of a virtual adapter. The route lookup is null here, and the result must still be an error
// value.
TEST(Adapters, OnlyVirtualAdaptersIsAnError) {
    const std::vector<PcapDevice> only_virtual = {dev("lo", "Loopback"), dev("v", "Hyper-V Virtual Ethernet")};
    auto chosen = choose_capture_device(only_virtual, "auto", nullptr);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), "No libpcap capture devices found.");
}

// The default route is the row whose destination is 00000000. The eth0 row comes first but leads
// to one subnet, so taking the first row would give the wrong answer. A table with only its
// heading, or no text, yields nullopt.
TEST(Adapters, DefaultRouteFromProcNetRoute) {
    const char* table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
    EXPECT_EQ(parse_default_route_interface(table), std::optional<std::string>("wlan0"));
    EXPECT_EQ(parse_default_route_interface("Iface\tDestination\n"), std::nullopt);
    EXPECT_EQ(parse_default_route_interface(""), std::nullopt);
}

// Adds to a bare device what probing it would tell. A link type of nullopt stands for a device
// that could not be opened, so its link is unknown.
PcapDevice probed(std::string name, unsigned flags, bool network_interface, std::optional<int> link_type) {
    PcapDevice device = dev(std::move(name), std::nullopt);
    device.flags = flags;
    device.network_interface = network_interface;
    device.link_type = link_type;
    return device;
}

// No single field settles the answer. ppp0 and any share a link type, but only ppp0 is a network
// interface; can0 is one, yet its link type rules it out; eth1 has no known link type and is still
// offered. lo shows that a connection status of "not applicable" does not exclude a device.
TEST(Adapters, OnlyDevicesThatCarryIpTrafficAreOffered) {
    constexpr unsigned up = PCAP_IF_UP | PCAP_IF_RUNNING;
    constexpr unsigned not_a_link = PCAP_IF_CONNECTION_STATUS_NOT_APPLICABLE;
    struct Case {
        PcapDevice device;
        bool offered;
    };
    const Case cases[] = {
        // libpcap's flags as Linux reports them.
        {probed("lo", up | PCAP_IF_LOOPBACK | not_a_link, true, kLinkEthernet), true},
        {probed("eth0", up | PCAP_IF_CONNECTION_STATUS_CONNECTED, true, kLinkEthernet), true},
        {probed("wlan0", up | PCAP_IF_WIRELESS, true, kLinkEthernet), true},
        {probed("tun0", up, true, kLinkRaw), true},
        {probed("ppp0", up, true, kLinkLinuxSll), true},
        // Down, or not opened for want of the capture right: still a network interface.
        {probed("eth1", PCAP_IF_CONNECTION_STATUS_DISCONNECTED, true, std::nullopt), true},
        // libpcap's pseudo-devices.
        {probed("any", up | not_a_link, false, kLinkLinuxSll), false},
        {probed("nflog", not_a_link, false, std::nullopt), false},
        {probed("nfqueue", not_a_link, false, std::nullopt), false},
        {probed("dbus-system", not_a_link, false, std::nullopt), false},
        {probed("dbus-session", not_a_link, false, std::nullopt), false},
        {probed("bluetooth-monitor", PCAP_IF_WIRELESS | not_a_link, false, std::nullopt), false},
        {probed("usbmon1", not_a_link, false, std::nullopt), false},
        // Bluetooth adapters are flagged wireless with an unknown status.
        {probed("bluetooth0", PCAP_IF_WIRELESS, false, std::nullopt), false},
        // A network interface whose link carries no IP: a CAN bus.
        {probed("can0", up, true, 227), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.name);
        EXPECT_EQ(carries_ip_traffic(c.device), c.offered);
    }
}

// On this machine: the loopback device is offered, named for what it is used
// for, and no pseudo-device is.
TEST(Adapters, TheCaptureListOffersLoopbackAndNoPseudoDevice) {
    const auto list = list_capture_devices();
    ASSERT_TRUE(list) << list.error();
    const std::set<std::string> pseudo = {"any",         "nflog",        "nfqueue",
                                          "dbus-system", "dbus-session", "bluetooth-monitor"};
    bool loopback = false;
    // The automatic entry is in this list too and passes these checks like any other name. The
    // prefixes cover numbered devices such as usbmon1, which a fixed set could not list in full.
    for (const auto& entry : *list) {
        const auto name = entry["name"].get<std::string>();
        EXPECT_FALSE(pseudo.count(name) || name.starts_with("usbmon") || name.starts_with("bluetooth")) << name;
        if (name == "lo") {
            loopback = true;
            EXPECT_EQ(entry["description"], kLoopbackDescription);
        }
    }
    EXPECT_TRUE(loopback) << list->dump();
}

}  // namespace
}  // namespace lrpm::capture
