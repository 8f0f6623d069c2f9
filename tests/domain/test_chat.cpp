// Chat: which messages become lines, where the text comes from, the 50-line
// history and the payload and snapshot forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/record.hpp"
#include "domain/trackers/chat.hpp"
#include "domain/dispatcher.hpp"
#include "domain/snapshot.hpp"
#include "domain_fixture.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_chat {

// Builds a message at tick 12, the tick expected in the JSON below. Fields and raw payload are
// given separately, so a test can supply either source of text.
decode::DecodedMessage rpc(std::string name, decode::FieldMap fields = {}, std::string_view payload = {}) {
    return test_support::decoded().rpc(std::move(name)).tick(12).fields(std::move(fields)).payload(payload);
}

TEST(Chat, KindsByExactName) {
    // Names match exactly, including case and suffix: "receivechat" and "ReceiveChat_T" give no
    // line. A null kind marks the names that must be ignored.
    const std::pair<const char*, const char*> kinds[] = {
        {"ReceiveChat", "chat"},
        {"ReceiveAnnouncement", "announcement"},
        {"ReceiveSystemMessageLoc_T", "system"},
        {"ChatRoomMessage_T", "room"},
        {"BroadcastChat", "broadcast"},
        {"receivechat", nullptr},
        {"ReceiveChat_T", nullptr},
        {"", nullptr},
    };
    for (const auto& [name, kind] : kinds) {
        SCOPED_TRACE(name);
        ChatHistory history;
        const auto entry = chat_on_message(history, rpc(name, {{"msg", "hi"}}));
        EXPECT_EQ(entry.has_value(), kind != nullptr);
        if (entry) {
            EXPECT_EQ(entry->kind, kind);
        }
    }
}

TEST(Chat, TextSources) {
    struct Case {
        const char* label;
        decode::FieldMap fields;
        std::string_view payload;
        std::optional<std::string> text;
    };
    // The first text field present settles the matter, so a blank "msg" yields no line even though
    // "message" has words; a number does not count as present. In the raw payload the text runs
    // from the first quote to the next, and a backslash does not protect a quote, which leaves
    // "say \\" in the fourth case. An empty first run ends the search.
    const Case cases[] = {
        {"first present field decides", {{"msg", "   "}, {"message", "words"}}, "", std::nullopt},
        {"non-text field is absent", {{"msg", 5}, {"text", "from text"}}, "", "from text"},
        {"blanks kept as received", {{"content", "  hi there \t"}}, "", "  hi there \t"},
        {"payload quoted run", {}, "\x03\x10\"say \\\"hi\" tail\"", "say \\"},
        {"single quote in payload", {}, "\x03\"abc", std::nullopt},
        {"empty run", {}, "\"\"x\"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ChatHistory history;
        const auto entry = chat_on_message(history, rpc("BroadcastChat", c.fields, c.payload));
        EXPECT_EQ(entry ? std::optional<std::string>(entry->text) : std::nullopt, c.text);
        // A message without text must leave no trace in the history, not even an empty line.
        EXPECT_EQ(history.size(), c.text ? 1u : 0u);
    }
}

TEST(Chat, ChannelAndSenderFallbacks) {
    ChatHistory history;
    auto entry = chat_on_message(history, rpc("ReceiveChat", {{"msg", "a"}, {"roomId", "r1"}, {"author", "Zed"}}));
    ASSERT_TRUE(entry);
    EXPECT_EQ(chat_entry_json(*entry).dump(), R"({"channel":"r1","kind":"chat","sender":"Zed","text":"a","tick":12})");
    // "channel" wins over "roomId" when both are present; the message before shows "roomId"
    // standing in.
    entry = chat_on_message(history,
                            rpc("ReceiveChat", {{"msg", "b"}, {"channel", "c"}, {"roomId", "r"}, {"senderName", "Y"}}));
    EXPECT_EQ(entry->channel, "c");
    EXPECT_EQ(entry->sender, "Y");
    // Missing channel and sender are written as null, so both keys are present in every form of
    // the line.
    entry = chat_on_message(history, rpc("ReceiveChat", {{"msg", "c"}}));
    EXPECT_EQ(chat_entry_json(*entry).dump(), R"({"channel":null,"kind":"chat","sender":null,"text":"c","tick":12})");
}

TEST(Chat, HistoryKeepsTheLatestFifty) {
    ChatHistory history;
    std::optional<ChatEntry> last;
    // The 51st line pushes out the oldest, so the history runs from "2" to "51".
    for (int line = 1; line <= 51; ++line)
        last = chat_on_message(history, rpc("ReceiveChat", {{"msg", std::to_string(line)}}));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, "51");
    ASSERT_EQ(history.size(), 50u);
    EXPECT_EQ(history.front().text, "2");
    EXPECT_EQ(history.back().text, "51");
}

TEST(ChatFeed, EnvelopeAndSnapshot) {
    testing::DomainFixture f;
    f.connect();
    // The state stays locked from here to the end, because both the dispatch and the snapshot work
    // on the guarded state.
    auto guard = f.hub.state.lock();
    apply_message(*guard, f.sink, rpc("ReceiveChat", {{"msg", " hi "}, {"sender", "Ann"}}));
    bool sent = false;
    // Other envelopes are sent for the same message, so the chat one is searched for by domain and
    // event instead of by position.
    for (const std::string& text : f.api_texts()) {
        const auto envelope = nlohmann::json::parse(text);
        if (envelope["domain"] == "chat" && envelope["event"] == "message")
            sent = envelope["payload"]["text"] == " hi ";
    }
    EXPECT_TRUE(sent);
    // The snapshot writes the same values in a different key order from chat_entry_json, and this
    // text comparison depends on that order. The blanks around "hi" are kept.
    EXPECT_NE(snapshot_json(build_snapshot(*guard))
                  .find(R"("chat":[{"tick":12,"channel":null,"sender":"Ann","text":" hi ","kind":"chat"}])"),
              std::string::npos);
}

}  // namespace test_chat
}  // namespace lrpm::domain
