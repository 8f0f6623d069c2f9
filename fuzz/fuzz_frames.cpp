// Feeds captured frames to the link-layer and IP readers, the way the
// capture thread hands each pcap record to them.
//
// Input: [link type selector][frame bytes]. The selector picks one of the
// link types the reader knows (and one it does not, which takes the
// Ethernet path).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "capture/extract.hpp"

namespace {

using namespace lrpm::capture;

constexpr int kLinkTypes[] = {kLinkNull, kLinkEthernet, kLinkRaw12,     kLinkRaw14, kLinkRaw,
                              kLinkLoop, kLinkLinuxSll, kLinkLinuxSll2, 147};

bool within(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
    if (part.empty()) return true;
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check(const std::optional<ExtractedDatagram>& datagram, std::span<const uint8_t> frame) {
    if (!datagram) return;
    // A view that leaves the frame would hand the decoder bytes nobody captured.
    if (!within(datagram->payload, frame)) std::abort();
    unsigned sum = 0;
    for (uint8_t b : datagram->payload) sum += b;
    (void)sum;
    if (datagram->source.family != 4 && datagram->source.family != 6) std::abort();
    (void)datagram->source.to_string();
    (void)datagram->destination.to_string();
    (void)IpAddressHash{}(datagram->destination);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int link_type = kLinkTypes[data[0] % (sizeof(kLinkTypes) / sizeof(kLinkTypes[0]))];
    // Own copy of exactly the frame, so that sanitizers see reads past it.
    const std::vector<uint8_t> bytes(data + 1, data + size);
    const std::span<const uint8_t> frame(bytes);

    if (auto ip = find_ip_header(link_type, frame)) {
        if (*ip > frame.size()) std::abort();
        check(extract_udp_datagram(frame.subspan(*ip)), frame);
    }
    check(extract_udp_datagram(frame), frame);
    check(extract_from_frame(link_type, frame), frame);
    return 0;
}
