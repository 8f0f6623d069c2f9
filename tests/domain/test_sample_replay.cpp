// The sample capture, replayed as the README tells: it holds every event the
// feed sends for traffic, so that a HUD of any domain can be tried on it,
// and the README shows plugin authors one envelope of each and the snapshot
// as the replay sends them. The README test fails when its two generated
// blocks differ from what the replay gives now.
//
// After a deliberate change, rewrite both blocks with
//     LRPM_WRITE_README=1 build/bin/tests_domain --gtest_filter='SampleReplay.*'
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/dispatcher.hpp"
#include "domain/feed.hpp"
#include "domain/trackers/table.hpp"
#include "domain_fixture.hpp"
#include "tool_binaries.hpp"

namespace lrpm::domain {
namespace test_sample_replay {

using nlohmann::ordered_json;

const std::filesystem::path kReadme = LRPM_README_PATH;

// Compact JSON as the pages get it, shortened: an array shows its first
// element and "..." for the rest, a long text its beginning.
void write_short(const ordered_json& value, std::string& out) {
    if (value.is_array()) {
        out += '[';
        if (!value.empty()) write_short(value.front(), out);
        if (value.size() > 1) out += ",...";
        out += ']';
    } else if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            out += ordered_json(key).dump();
            out += ':';
            write_short(member, out);
        }
        out += '}';
    } else if (value.is_string() && value.get_ref<const std::string&>().size() > 100) {
        std::string text = value.get<std::string>();
        std::size_t cut = 80;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        out += ordered_json(text).dump();
        out.insert(out.size() - 1, "...");
    } else {
        out += value.dump();
    }
}

std::string short_text(const ordered_json& value) {
    std::string out;
    write_short(value, out);
    return out;
}

// The sample capture replayed as the README tells: every envelope, then the snapshot.
std::vector<ordered_json> sample_replay() {
    const auto dir = std::filesystem::temp_directory_path() / ("lrpm-readme-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "busy-fight.pcap";
    lrpm::testing::run_and_capture(lrpm::testing::tool_binary("make-sample-capture").string() + " " + file.string());
    const std::string out =
        lrpm::testing::run_and_capture(lrpm::testing::tool_binary("replay").string() +
                                       " --local 192.168.1.20 --include-raw " + file.string() + " 2>/dev/null");
    std::filesystem::remove_all(dir);
    std::vector<ordered_json> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(ordered_json::parse(line, nullptr, false));
    return lines;
}

// What the capture service reports, which no capture file holds.
std::vector<ordered_json> host_envelopes() {
    testing::DomainFixture f;
    f.connect();
    publish_capture_state(f.hub, true, "Capturing on Loopback: captures played on this machine \u00b7 1096 UDP");
    publish_game_focus(f.hub, true);
    std::vector<ordered_json> out;
    for (const std::string& text : f.api_texts()) out.push_back(ordered_json::parse(text));
    return out;
}

// One envelope of each domain and event, domain by domain, one line each:
// of each event the one that shows most (the longest, the first of those),
// a chat line rather than an empty list.
std::string envelopes_block(const std::vector<ordered_json>& replay) {
    static const char* const domains[] = {"protocol", "host",    "combat", "character", "cooldowns", "party",
                                          "world",    "rewards", "market", "chat",      "guild",     "trade"};
    std::vector<ordered_json> envelopes = host_envelopes();
    envelopes.insert(envelopes.end(), replay.begin(), replay.end() - 1);
    std::map<std::string, std::vector<std::string>> events;  // domain -> event names, in order of first sight
    std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::string>> shown;  // length, text
    for (const auto& envelope : envelopes) {
        const std::string domain = envelope.value("domain", ""), event = envelope.value("event", "");
        const std::size_t length = envelope.dump().size();
        auto [at, added] = shown.try_emplace({domain, event}, length, short_text(envelope));
        if (added) {
            events[domain].push_back(event);
        } else if (length > at->second.first) {
            at->second = {length, short_text(envelope)};
        }
    }
    std::string block;
    for (const char* domain : domains) {
        if (!events.count(domain)) continue;
        if (!block.empty()) block += '\n';
        for (const auto& event : events[domain]) block += "    " + shown[{domain, event}].second + '\n';
        events.erase(domain);
    }
    EXPECT_TRUE(events.empty()) << "a domain the README does not list: " << events.begin()->first;
    return block;
}

// The snapshot after the replay, a key a line.
std::string snapshot_block(const ordered_json& snapshot) {
    std::string block;
    for (const auto& [key, value] : snapshot.items()) {
        block += block.empty() ? "    {" : ",\n     ";
        block += ordered_json(key).dump() + ":" + short_text(value);
    }
    return block + "}\n";
}

struct Block {
    std::string name;
    std::string text;
};

// The text between "<!-- generated: NAME -->\n" and "<!-- end of generated NAME -->".
std::string::size_type block_begin(const std::string& readme, const std::string& name) {
    const std::string marker = "<!-- generated: " + name + " -->\n";
    const auto at = readme.find(marker);
    return at == std::string::npos ? at : at + marker.size();
}
std::string end_marker(const std::string& name) { return "<!-- end of generated " + name + " -->"; }

class SampleReplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { replay_ = sample_replay(); }
    static void TearDownTestSuite() { replay_.clear(); }
    void SetUp() override {
        ASSERT_GE(replay_.size(), 2u);
        for (const auto& line : replay_) ASSERT_FALSE(line.is_discarded());
    }
    static std::vector<ordered_json> replay_;
};
std::vector<ordered_json> SampleReplay::replay_;

TEST_F(SampleReplay, HoldsEveryEventTheFeedSendsForTraffic) {
    std::set<std::pair<std::string, std::string>> expected;
    for (const TrackerUnit* unit : Trackers::units()) {
        for (const EmitEvent& sent : unit->events) {
            if (!sent.name.event.empty()) expected.emplace(sent.name.domain, sent.name.event);
        }
    }
    for (const char* kind : {"searchRequest", "searchPage", "overview", "stallStatus", "stallUpsert", "stallRemove",
                             "collectResult", "stalls", "stallListings"}) {
        expected.emplace("market", kind);
    }
    std::set<std::pair<std::string, std::string>> seen;
    for (std::size_t i = 0; i + 1 < replay_.size(); ++i) {
        seen.emplace(replay_[i].value("domain", ""), replay_[i].value("event", ""));
    }
    for (const auto& [domain, event] : expected) EXPECT_TRUE(seen.count({domain, event})) << domain << "/" << event;
    // A kill of the local player's own earned what followed it.
    bool attributed_kill = false;
    for (const auto& line : replay_) {
        attributed_kill |= line.value("event", "") == "kill" && line["payload"].value("attributed", false);
    }
    EXPECT_TRUE(attributed_kill);
}

TEST_F(SampleReplay, TheReadmeShowsWhatItSends) {
    const auto& replay = replay_;
    const std::vector<Block> blocks = {{"envelopes", envelopes_block(replay)},
                                       {"snapshot", snapshot_block(replay.back())}};

    std::ifstream in(kReadme);
    ASSERT_TRUE(in) << kReadme;
    std::stringstream whole;
    whole << in.rdbuf();
    std::string readme = whole.str();
    const bool rewrite = std::getenv("LRPM_WRITE_README") != nullptr;
    for (const Block& block : blocks) {
        const auto begin = block_begin(readme, block.name);
        ASSERT_NE(begin, std::string::npos) << "no generated " << block.name << " block in " << kReadme;
        const auto end = readme.find(end_marker(block.name), begin);
        ASSERT_NE(end, std::string::npos) << "the generated " << block.name << " block has no end";
        const std::string shown = "\n" + block.text + "\n";
        if (rewrite) {
            readme.replace(begin, end - begin, shown);
            continue;
        }
        EXPECT_EQ(readme.substr(begin, end - begin), shown)
            << "the README's " << block.name << " differ from the replay; rewrite them with "
            << "LRPM_WRITE_README=1 build/bin/tests_domain --gtest_filter='SampleReplay.*'";
    }
    if (rewrite) std::ofstream(kReadme, std::ios::trunc) << readme;
}

}  // namespace test_sample_replay
}  // namespace lrpm::domain
