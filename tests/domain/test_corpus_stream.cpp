// Every text the pipeline sends for the replay corpus (fuzz/corpus/pipeline),
// pinned input by input: each datagram's envelopes under every event name,
// the snapshot answer after it, and at the end the skill breakdowns the
// pipeline target asks for. The corpus holds the odd inputs the decoder and
// the trackers were hardened against (malformed and merged packets, splits,
// links, broadcasts, social and market traffic), which a fight does not
// reach; a rewrite of the decoded record or the envelope writers must leave
// every one of these texts as it was.
//
// After a deliberate change of the output, print the new table with
//     LRPM_PRINT_CORPUS_DIGESTS=1 build/bin/tests_domain --gtest_filter='CorpusStream.*'
// and replace kCorpusExpected below; LRPM_PRINT_CORPUS_TEXTS=1 prints the texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode/semantic_map.hpp"
#include "domain/commands.hpp"
#include "domain/feed.hpp"
#include "domain/pipeline.hpp"
#include "domain_fixture.hpp"
#include "fuzz/support.hpp"

namespace lrpm::domain {
namespace test_corpus_stream {

struct Expected {
    const char* file;
    const char* digest;
};

#include "corpus_stream_expected.inc"

// The input fed as the pipeline fuzz target feeds it, every text written down.
std::string stream_of(const std::vector<uint8_t>& input) {
    testing::DomainFixture f;
    f.connect();
    bool include_raw = false;
    std::size_t seen = 0;
    std::string texts;
    auto take_events = [&] {
        const auto events = f.sink->events();
        for (; seen < events.size(); ++seen) {
            texts += events[seen].event;
            texts += ' ';
            texts += events[seen].payload_json;
            texts += '\n';
        }
    };
    fuzz::for_each_datagram(input.data(), input.size(), [&](uint8_t step, const std::vector<uint8_t>& datagram) {
        f.clock.advance(std::chrono::milliseconds(50) * step);
        if (step == 255) {
            include_raw = !include_raw;
            set_include_raw(f.hub, include_raw);
        }
        if (step >= 200) idle_tick(f.hub);
        ingest_datagram(f.hub, datagram, static_cast<core::DatagramDirection>(step % 3));
        take_events();
        texts += "snapshot ";
        texts += api_get_snapshot(f.hub);
        texts += '\n';
    });
    texts += "breakdown ";
    texts += api_get_skill_breakdown(f.hub, 0, std::nullopt).dump();
    texts += '\n';
    take_events();
    return texts;
}

TEST(CorpusStream, EveryCorpusInputSendsTheSameTexts) {
    ASSERT_TRUE(decode::load_network_schema().ok());
    const std::filesystem::path folder = std::filesystem::path(LRPM_PIPELINE_CORPUS_DIR);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << folder;

    const bool print_digests = std::getenv("LRPM_PRINT_CORPUS_DIGESTS") != nullptr;
    const bool print_texts = std::getenv("LRPM_PRINT_CORPUS_TEXTS") != nullptr;
    if (print_digests) std::printf("constexpr Expected kCorpusExpected[] = {\n");
    std::vector<std::string> names;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string texts = stream_of(input);
        const std::string digest = testing::text_digest(texts);
        const std::string name = path.filename().string();
        names.push_back(name);
        if (print_digests) std::printf("    {\"%s\", \"%s\"},\n", name.c_str(), digest.c_str());
        if (print_texts) std::printf("== %s\n%s", name.c_str(), texts.c_str());

        const auto* expected = std::find_if(std::begin(kCorpusExpected), std::end(kCorpusExpected),
                                            [&](const Expected& e) { return name == e.file; });
        if (expected == std::end(kCorpusExpected)) {
            ADD_FAILURE() << "no pinned texts for the corpus input " << name;
            continue;
        }
        EXPECT_EQ(digest, expected->digest) << name << " now sends:\n" << texts.substr(0, 20000);
    }
    if (print_digests) std::printf("};\n");
    // A pinned input that went missing from the corpus is a lost case, not a pass.
    for (const Expected& e : kCorpusExpected) {
        EXPECT_NE(std::find(names.begin(), names.end(), e.file), names.end()) << e.file << " is gone from the corpus";
    }
}

}  // namespace test_corpus_stream
}  // namespace lrpm::domain
