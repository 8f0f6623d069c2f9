// Replays a pcap savefile through the same link-layer extraction and datagram
// pipeline as live capture. Prints every envelope as one JSON line (the text
// pages receive as `qz://api`) and, last, the snapshot answer. The clock
// follows the capture's own timestamps, so a replay always gives the same output.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "capture/extract.hpp"
#include "capture/replay_clock.hpp"
#include "capture/savefile.hpp"
#include "decode/semantic_map.hpp"
#include "domain/commands.hpp"
#include "domain/feed.hpp"
#include "domain/game_state.hpp"
#include "domain/pipeline.hpp"
#include "platform/events.hpp"

namespace {

using namespace lrpm;

class PrintingSink final : public platform::EventSink {
public:
    // Quiet mode suppresses the printing alone; the count still rises, so the closing summary
    // gives the same figure either way.
    explicit PrintingSink(bool quiet) : quiet_(quiet) {}
    void emit_all(std::string_view event, std::string payload_json) override {
        if (event != "qz://api") return;  // each envelope is sent twice; print it once
        ++envelopes;
        if (quiet_) return;
        std::fwrite(payload_json.data(), 1, payload_json.size(), stdout);
        std::fputc('\n', stdout);
    }
    // Same filter and count as emit_all, for text that arrives in pieces. The pieces are written
    // back to back and the newline follows the last one, so an envelope stays on one line.
    void emit_all_shared(std::string_view event, const core::SharedTextPtr& payload_json) override {
        if (event != "qz://api") return;
        ++envelopes;
        if (quiet_) return;
        payload_json->for_each_piece(
            [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
        std::fputc('\n', stdout);
    }
    // Events addressed to a single target are dropped, neither printed nor counted.
    void emit_to(std::string_view, std::string_view, std::string) override {}
    size_t envelopes = 0;

private:
    bool quiet_;
};

std::optional<capture::IpAddress> parse_address(const char* text) {
    // Sixteen bytes hold an IPv6 address; an IPv4 one fills the first four.
    uint8_t bytes[16];
    if (inet_pton(AF_INET, text, bytes) == 1) return capture::IpAddress::v4(bytes);
    if (inet_pton(AF_INET6, text, bytes) == 1) return capture::IpAddress::v6(bytes);
    return std::nullopt;
}

int usage() {
    std::fprintf(stderr,
                 "usage: replay [--local ADDRESS]... [--include-raw] [--quiet] FILE.pcap\n"
                 "  --local ADDRESS  an address of this machine: datagrams from it are outbound, to it inbound\n"
                 "  --include-raw    also a protocol/raw envelope for every datagram, as api_set_include_raw asks\n"
                 "  --quiet          count envelopes instead of printing them\n");
    // Status 2 means a bad command line; 1 is kept for a schema or capture that fails to load.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    capture::LocalAddresses local;
    const char* path = nullptr;
    bool quiet = false;
    bool include_raw = false;
    for (int i = 1; i < argc; ++i) {
        // A trailing --local with no value fails this test and ends in the usage branch below,
        // because it starts with a dash.
        if (std::strcmp(argv[i], "--local") == 0 && i + 1 < argc) {
            auto address = parse_address(argv[++i]);
            if (!address) {
                std::fprintf(stderr, "replay: not an IP address: %s\n", argv[i]);
                return 2;
            }
            local.insert(*address);
        } else if (std::strcmp(argv[i], "--quiet") == 0) {
            quiet = true;
        } else if (std::strcmp(argv[i], "--include-raw") == 0) {
            include_raw = true;
        } else if (argv[i][0] == '-' || path) {
            // Reached by an unknown option or by a second file name, since one run replays one
            // capture.
            return usage();
        } else {
            path = argv[i];
        }
    }
    if (!path) return usage();

    // Static because stdout may still use the buffer after main returns, when exit flushes it.
    // setvbuf has to come before the first write to the stream.
    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

    capture::ReplayClock replay_clock;

    if (auto schema = decode::load_network_schema(); !schema) {
        std::fprintf(stderr, "replay: %s\n", schema.error().c_str());
        return 1;
    }
    domain::game_state_init();
    // Held here as well as handed to the domain, so the envelope count can be read at the end.
    auto sink = std::make_shared<PrintingSink>(quiet);
    domain::store_app_handle(sink);
    if (include_raw) (void)domain::api_set_include_raw(true);

    size_t datagrams = 0;
    const auto read = capture::for_each_saved_frame(path, [&](const capture::SavedFrame& frame) {
        // Time moves before the datagram is ingested, and also for frames that carry none, so
        // quiet stretches of the capture still advance the clock.
        replay_clock.advance_to(frame.timestamp, [] { domain::idle_tick(); });
        if (!frame.datagram) return true;
        const auto& datagram = *frame.datagram;
        ++datagrams;
        domain::ingest_datagram(datagram.payload, capture::direction_of(datagram, local));
        return true;
    });
    if (!read) {
        // Pushes out the envelopes gathered before the failure, ahead of the error text. No
        // snapshot follows in this case.
        std::fflush(stdout);
        std::fprintf(stderr, "replay: %s\n", read.error().c_str());
        return 1;
    }
    // Written even with --quiet and not counted: three envelopes give four lines on stdout
    // normally, one when quiet.
    const std::string snapshot = domain::api_get_snapshot();
    std::fwrite(snapshot.data(), 1, snapshot.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // The summary goes to stderr so that stdout carries nothing but JSON lines.
    std::fprintf(stderr, "replay: %zu datagrams, %zu envelopes\n", datagrams, sink->envelopes);
    return 0;
}
