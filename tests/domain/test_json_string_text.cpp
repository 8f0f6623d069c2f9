#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "domain/credentials.hpp"
#include "domain/envelope_text.hpp"

namespace lrpm::domain {
namespace test_json_string_text {

std::string dumped(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `head` followed by the quoted text (built by appending: GCC 12 warns
// falsely about `"literal" + string` here).
std::string dumped_after(std::string_view head, const std::string& text) {
    std::string out(head);
    out += dumped(text);
    return out;
}

// Plain texts are quoted in one piece up to a length and in three from there;
// an escape or a broken sequence anywhere (inside the eight-byte steps or in
// the bytes after the last one) takes the long way. Every length around those
// bounds, with the odd byte at the start, the middle and the end, and the
// text appended after what the buffer already holds.
TEST(JsonStringText, EveryLengthAndPlaceOfAnEscapeIsWrittenAsTheLibraryWritesIt) {
    const std::vector<std::string> odd_bytes = {"\"",   "\\",       "\n",   std::string(1, '\0'),
                                                "\x7f", "\xc3\xa9", "\xff", "\xe2\x82"};
    for (std::size_t length = 0; length <= 140; ++length) {
        const std::string plain(length, 'a');
        std::string out = "prefix:";
        core::json::append_string(out, plain);
        ASSERT_EQ(out, dumped_after("prefix:", plain)) << length;
        for (const std::string& odd : odd_bytes) {
            for (const std::size_t at : {std::size_t{0}, length / 2, length}) {
                std::string text = plain;
                text.insert(at, odd);
                std::string written = "[";
                core::json::append_string(written, text);
                ASSERT_EQ(written, dumped_after("[", text)) << length << " at " << at;
            }
        }
    }
}

// Credential keys: the names themselves and any dotted path ending in them;
// nothing else, whatever its last letter.
TEST(JsonStringText, CredentialKeysAreTheNamesAndPathsEndingInThem) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"admissionId", true},
        {"bindingToken", true},
        {"a.admissionId", true},
        {"x.y.bindingToken", true},
        {"", false},
        {"d", false},
        {"n", false},
        {"Id", false},
        {"xadmissionId", false},
        {"admissionIdCount", false},
        {"bindingTokens", false},
        {".admissionIdd", false},
        {"admissionid", false},
        {"token", false},
        {"uid", false},
        {"mapName", false},
    };
    for (const auto& [key, credential] : cases) EXPECT_EQ(is_credential_key(key), credential) << key;
}

}  // namespace test_json_string_text
}  // namespace lrpm::domain
