#pragma once
// Reading a pcap savefile frame by frame, through the same link-layer and
// UDP extraction as live capture.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "capture/extract.hpp"
#include "core/result.hpp"

namespace lrpm::capture {

struct SavedFrame {
    std::chrono::microseconds timestamp{0};     // since the Unix epoch, as recorded
    std::optional<ExtractedDatagram> datagram;  // nothing for a frame that holds no UDP datagram
};

// Hands every frame of the savefile at `path` to `on_frame`, in the file's
// order, until the file ends or `on_frame` answers false. The datagram's
// payload is a view into libpcap's buffer, valid during the call only.
// Fails with "libpcap error: " and libpcap's text when the file cannot be
// opened or read.
core::Status for_each_saved_frame(const std::string& path, const std::function<bool(const SavedFrame&)>& on_frame);

}  // namespace lrpm::capture
