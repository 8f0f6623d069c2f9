#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/shared_text.hpp"

namespace lrpm::core {
namespace {

// What every reader of a shared text sees, in one string per way of reading it.
struct ReadBack {
    std::vector<std::string> pieces;
    std::string appended;
    std::string joined;
    std::size_t size = 0;
    std::string first;
};

ReadBack read_back(const SharedText& text) {
    ReadBack seen;
    text.for_each_piece([&](std::string_view piece) { seen.pieces.emplace_back(piece); });
    text.append_to(seen.appended);
    seen.joined = text.joined();
    seen.size = text.size();
    seen.first = std::string(text.first_piece());
    return seen;
}

void expect_one_piece(const SharedText& text, const std::string& expected, const std::string& name) {
    const ReadBack seen = read_back(text);
    EXPECT_EQ(seen.pieces, std::vector<std::string>{expected}) << name;
    EXPECT_EQ(seen.appended, expected) << name;
    EXPECT_EQ(seen.joined, expected) << name;
    EXPECT_EQ(seen.size, expected.size()) << name;
    EXPECT_EQ(seen.first, expected) << name;
}

TEST(SharedText, PartsBuiltInOneStepReadAsTheirJoinedText) {
    const std::string long_part(70'000, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {"no parts", {}},
        {"one empty part", {""}},
        {"one part", {R"({"domain":"combat"})"}},
        {"empty parts among others", {"", "{", "", "\"a\":1", "", "}", ""}},
        {"a part holding a NUL byte", {std::string("a\0b", 3), "c"}},
        {"a long part between short ones", {"[", long_part, "]"}},
    };
    for (const Case& c : cases) {
        std::string expected;
        for (const std::string& part : c.parts) expected += part;
        std::vector<std::string> parts = c.parts;
        std::vector<SharedTextPtr> texts;
        switch (parts.size()) {
            case 0: texts.push_back(shared_text_of({})); break;
            case 1: texts.push_back(shared_text_of({parts[0]})); break;
            case 2: texts.push_back(shared_text_of({parts[0], parts[1]})); break;
            case 3: texts.push_back(shared_text_of({parts[0], parts[1], parts[2]})); break;
            default:
                texts.push_back(shared_text_of({parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]}));
        }
        // The parts are copied: the text stays as it was when they change or go.
        for (std::string& part : parts) part.assign(part.size(), '?');
        parts.clear();
        expect_one_piece(*texts.front(), expected, c.name);
        // Many texts at once each keep their own characters.
        for (int i = 0; i < 50; ++i) texts.push_back(shared_text_of({expected, std::to_string(i)}));
        for (int i = 0; i < 50; ++i) {
            expect_one_piece(*texts[static_cast<std::size_t>(i) + 1], expected + std::to_string(i), c.name);
        }
    }
}

TEST(SharedText, AHandedOverStringReadsTheSameWhetherShortOrLong) {
    for (const std::string& text :
         {std::string(), std::string("null"), std::string(15, 's'), std::string(16, 'l'), std::string(5'000, 'w')}) {
        const SharedTextPtr shared = shared_text(text);
        // A second owner: shared, never copied.
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
        const SharedTextPtr kept = shared;
        expect_one_piece(*kept, text, "size " + std::to_string(text.size()));
        EXPECT_EQ(kept.get(), shared.get());
    }
}

// A text read over its own characters: ranges in any order, one of them
// twice, empty ones, and lasting texts between them.
TEST(SharedText, PartsOverItsOwnCharactersReadInOrder) {
    const std::string rows = "[" + std::string(6'000, 'r') + "]";
    const std::string written = rows + R"(,"rows":)" + "!";
    const std::size_t middle = rows.size();
    const std::size_t tail = written.size() - 1;
    const SharedTextPtr text = shared_text_over(written, {{.lasting = R"({"board":)"},
                                                          {.at = 0, .size = middle},
                                                          {.at = middle, .size = tail - middle},
                                                          {.at = 0, .size = middle},
                                                          {.at = tail, .size = 0},
                                                          {.at = tail, .size = 1}});
    const ReadBack seen = read_back(*text);
    const std::vector<std::string> expected_pieces = {R"({"board":)", rows, R"(,"rows":)", rows, "", "!"};
    EXPECT_EQ(seen.pieces, expected_pieces);
    std::string expected;
    for (const std::string& piece : expected_pieces) expected += piece;
    EXPECT_EQ(seen.joined, expected);
    EXPECT_EQ(seen.appended, expected);
    EXPECT_EQ(seen.size, expected.size());
    EXPECT_EQ(seen.first, R"({"board":)");
}

TEST(SharedText, PiecesAreReadInOrderAndTheOnePieceIsLeftAside) {
    auto text = std::make_shared<SharedText>();
    EXPECT_EQ(text->size(), 0u);
    EXPECT_EQ(text->joined(), "");
    auto piece = [](std::string words) { return std::make_shared<const std::string>(std::move(words)); };
    const auto repeated = piece("[1,2]");
    text->pieces = {piece(R"({"a":)"), repeated, piece(R"(,"b":)"), repeated, piece("}")};
    const ReadBack seen = read_back(*text);
    EXPECT_EQ(seen.pieces, (std::vector<std::string>{R"({"a":)", "[1,2]", R"(,"b":)", "[1,2]", "}"}));
    EXPECT_EQ(seen.joined, R"({"a":[1,2],"b":[1,2]})");
    EXPECT_EQ(seen.appended, seen.joined);
    EXPECT_EQ(seen.size, seen.joined.size());
    EXPECT_EQ(seen.first, R"({"a":)");
}

}  // namespace
}  // namespace lrpm::core
