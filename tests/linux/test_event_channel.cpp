// The frames that carry a page's events into its web process: what the
// extension reads back out of one must be each event as it was sent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/shared_text.hpp"
#include "core/text.hpp"
#include "platform/linux/event_frame.hpp"
#include "platform/linux/event_channel.hpp"

namespace lrpm::platform::gtk {
namespace test_event_channel {

// UTF-8 to UTF-16 and back, as the page holds text.
std::u16string utf16(std::string_view utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = 0;
        const std::size_t length = core::decode_utf8_at(utf8, i, c);
        EXPECT_GT(length, 0u) << "the frame's texts are valid UTF-8";
        if (length == 0) break;
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += length;
    }
    return out;
}

std::string utf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        core::append_utf8(out, c);
    }
    return out;
}

struct Seen {
    std::string event, text;
    std::optional<std::string> label;
    bool operator==(const Seen&) const = default;
};

// What the page's `_deliver` makes of a frame.
std::vector<Seen> as_the_page_reads(const std::string& frame, std::size_t* text_count = nullptr) {
    const auto size = event_frame_size(frame);
    EXPECT_EQ(size, frame.size());
    const auto read = read_event_frame(frame);
    EXPECT_TRUE(read);
    if (!read) return {};
    const std::u16string texts = utf16(read->texts);
    const auto& index = read->index;
    const auto count = static_cast<std::size_t>(index.at(0));
    if (text_count) *text_count = count;
    EXPECT_EQ(static_cast<std::size_t>(index.at(count)), texts.size());
    std::vector<Seen> out;
    for (std::size_t i = count + 1; i + 2 < index.size(); i += 3) {
        const auto t = static_cast<std::size_t>(index[i]);
        const std::size_t start = t > 0 ? static_cast<std::size_t>(index[t]) : 0;
        Seen seen{std::string(read->names.at(static_cast<std::size_t>(index[i + 1]))),
                  utf8(std::u16string_view(texts).substr(start, static_cast<std::size_t>(index[t + 1]) - start)),
                  std::nullopt};
        if (index[i + 2] >= 0) seen.label = std::string(read->names.at(static_cast<std::size_t>(index[i + 2])));
        out.push_back(seen);
    }
    return out;
}

TEST(EventFrame, ThePageReadsEveryEventAsItWasSentWhateverItsCharacters) {
    // Texts next to one another, so that an end counted in bytes rather
    // than in the page's UTF-16 units would cut the next one wrong.
    const auto envelope = core::shared_text(R"({"domain":"chat","text":"h\u00e9 \ud83d\ude00"})");
    const std::vector<PageEvent> events = {
        {"qz://api", envelope, std::nullopt},
        {"__qz_game_state", envelope, std::nullopt},  // the same text again at once: written once
        {"e", core::shared_text("\"é ☃ 😀 \xe2\x80\xa8\""), std::nullopt},
        {"e", core::shared_text(""), std::string("plugin-a")},
        {"e", core::shared_text_of({R"({"a":)", "\"€\"", "}"}), std::string("plugin-ä")},
        {"qz://api", envelope, std::nullopt},  // not at once: written again
        {"e",
         core::shared_text("\"a\xff"
                           "b\xc3\""),
         std::nullopt},
    };
    std::size_t texts = 0;
    const auto seen = as_the_page_reads(event_batch_frame(events), &texts);
    const std::vector<Seen> expected = {
        {"qz://api", envelope->joined(), std::nullopt},
        {"__qz_game_state", envelope->joined(), std::nullopt},
        {"e", "\"é ☃ 😀 \xe2\x80\xa8\"", std::nullopt},
        {"e", "", "plugin-a"},
        {"e", R"({"a":"€"})", "plugin-ä"},
        {"qz://api", envelope->joined(), std::nullopt},
        // An invalid byte reads as the replacement character.
        {"e",
         "\"a\xef\xbf\xbd"
         "b\xef\xbf\xbd\"",
         std::nullopt},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(texts, 6u);
    EXPECT_TRUE(as_the_page_reads(event_batch_frame({})).empty());
}

TEST(EventFrame, BytesThatAreNotAWholeFrameAreNotReadAsOne) {
    const std::string frame = event_batch_frame(std::vector<PageEvent>{{"e", core::shared_text("[1]"), "w"}});
    // Too short for its size field, then for the size it gives.
    EXPECT_FALSE(event_frame_size(std::string_view(frame).substr(0, 3)));
    EXPECT_EQ(event_frame_size(std::string_view(frame).substr(0, 4)), frame.size());
    // Cut anywhere inside the index or the names: never read past the end.
    for (std::size_t cut = 4; cut < frame.size() - 3; ++cut) {
        std::string cut_frame = frame.substr(0, cut);
        const auto read = read_event_frame(cut_frame);
        if (read) {
            EXPECT_LE(read->texts.data() + read->texts.size(), cut_frame.data() + cut_frame.size());
        }
    }
    // Counts larger than the frame.
    std::string huge = frame;
    huge[4] = huge[5] = huge[6] = huge[7] = '\xff';
    EXPECT_FALSE(read_event_frame(huge));
}

}  // namespace test_event_channel
}  // namespace lrpm::platform::gtk
