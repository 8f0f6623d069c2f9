// The whole stream a short fight sends to the pages, pinned datagram by
// datagram: every envelope under both event names and the snapshot answer
// after each datagram. The texts are fingerprinted (one line per datagram),
// so a change anywhere in the trackers' or the feed's output, or in its
// order, names the first datagram that differs and shows what it sent.
//
// After a deliberate change of the output, print the new lines with
//     LRPM_PRINT_STREAM_DIGESTS=1 build/bin/tests_domain --gtest_filter='EnvelopeStream.*'
// and replace kExpected below.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "decode/semantic_map.hpp"
#include "domain/commands.hpp"
#include "domain/feed.hpp"
#include "domain/pipeline.hpp"
#include "domain_fixture.hpp"
#include "fight_script.hpp"

namespace lrpm::domain {
namespace test_envelope_stream {

namespace fight = lrpm::test_support::fight;

constexpr int kPlayers = 4;
constexpr int kMonsters = 12;
constexpr int kFightDatagrams = 600;

#include "envelope_stream_expected.inc"

struct Step {
    std::string digest;
    std::string texts;  // what the step sent and answered, for the failure message
};

// Every event since the last step, in order, then the snapshot answer.
Step take_step(testing::DomainFixture& f, std::size_t& seen) {
    const auto events = f.sink->events();
    std::string texts;
    for (; seen < events.size(); ++seen) {
        texts += events[seen].event;
        texts += ' ';
        texts += events[seen].payload_json;
        texts += '\n';
    }
    texts += "snapshot ";
    texts += snapshot_json(read_snapshot(f.hub));
    texts += '\n';
    return {testing::text_digest(texts), texts};
}

TEST(EnvelopeStream, AShortFightSendsTheSameTextsDatagramByDatagram) {
    ASSERT_TRUE(decode::load_network_schema().ok());
    testing::DomainFixture f;
    f.connect();
    fight::FightScript script(kPlayers, kMonsters);
    std::vector<Step> steps;
    std::size_t seen = 0;
    uint32_t tick = 1000;

    set_include_raw(f.hub, true);
    for (const fight::Datagram& d : script.opening(tick)) {
        f.clock.advance(std::chrono::microseconds(300));
        ingest_datagram(f.hub, d.payload, d.direction());
        steps.push_back(take_step(f, seen));
    }
    set_include_raw(f.hub, false);
    for (int i = 0; i < kFightDatagrams; ++i) {
        f.clock.advance(std::chrono::milliseconds(3));
        tick += 1;
        const fight::Datagram d = script.next(tick);
        ingest_datagram(f.hub, d.payload, d.direction());
        if (i % 100 == 99) {
            f.clock.advance(std::chrono::milliseconds(250));
            idle_tick(f.hub);
        }
        if (i == 300) reset_encounter_and_emit(f.hub);
        steps.push_back(take_step(f, seen));
    }
    // A long pause ends the encounter at the next hit.
    f.clock.advance(std::chrono::seconds(16));
    for (int i = 0; i < 50; ++i) {
        f.clock.advance(std::chrono::milliseconds(3));
        const fight::Datagram d = script.next(++tick);
        ingest_datagram(f.hub, d.payload, d.direction());
        steps.push_back(take_step(f, seen));
    }

    if (std::getenv("LRPM_PRINT_STREAM_DIGESTS")) {
        std::printf("constexpr const char* kExpected[] = {\n");
        for (const Step& step : steps) std::printf("    \"%s\",\n", step.digest.c_str());
        std::printf("};\n");
    }

    // The fight is worth pinning only when the meter counted in it.
    std::size_t counted = 0;
    for (const std::string& text : f.api_texts()) {
        counted += text.starts_with(R"({"domain":"combat","event":"encounterChanged")") ? 1 : 0;
    }
    EXPECT_GE(counted, 10u);

    const std::size_t expected = sizeof kExpected / sizeof kExpected[0];
    ASSERT_EQ(steps.size(), expected);
    for (std::size_t i = 0; i < expected; ++i) {
        ASSERT_EQ(steps[i].digest, kExpected[i]) << "datagram " << i << " sent:\n" << steps[i].texts;
    }
}

}  // namespace test_envelope_stream
}  // namespace lrpm::domain
