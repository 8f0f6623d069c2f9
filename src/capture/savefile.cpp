/*
 * Walks a pcap savefile through libpcap and passes each frame, with its timestamp and any UDP
 * datagram found in it, to a callback that can end the walk early, which still counts as success.
 */
#include "capture/savefile.hpp"

#include <pcap/pcap.h>

#include <memory>

namespace lrpm::capture {

core::Status for_each_saved_frame(const std::string& path, const std::function<bool(const SavedFrame&)>& on_frame) {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    std::unique_ptr<pcap_t, decltype(&pcap_close)> pcap(pcap_open_offline(path.c_str(), errbuf), &pcap_close);
    if (!pcap) return core::fail(std::string("libpcap error: ") + errbuf);
    const int link_type = pcap_datalink(pcap.get());
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int result;
    // For a savefile, pcap_next_ex answers 1 for a packet, -2 at the end and -1 on a read error,
    // so only -1 is turned into a failure.
    while ((result = pcap_next_ex(pcap.get(), &header, &data)) == 1) {
        SavedFrame frame;
        frame.timestamp = std::chrono::seconds(header->ts.tv_sec) + std::chrono::microseconds(header->ts.tv_usec);
        frame.datagram = extract_from_frame(link_type, {data, header->caplen});
        if (!on_frame(frame)) return {};
    }
    if (result == -1) return core::fail(std::string("libpcap error: ") + pcap_geterr(pcap.get()));
    return {};
}

}  // namespace lrpm::capture
