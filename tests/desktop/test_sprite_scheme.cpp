/*
 * Checks how a sprite URL becomes file contents or a failure text, first by calling serve_sprite
 * directly and then through handle_sprite_protocol with a headless shell. Each test writes its
 * images with add_png before init, because init builds the index that requests are looked up in.
 * The parameterized cases share one set of images and differ only in the URL. Protocol answers
 * arrive on other threads, so a small locked collector gathers them before anything is checked.
 */
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "desktop/sprite_scheme.hpp"
#include "desktop_fixture.hpp"
#include "platform/headless/shell.hpp"

namespace lrpm::desktop {
namespace test_sprite_scheme {

using testing::SpriteStoreFixture;

class SpriteSchemeTest : public SpriteStoreFixture {};

struct ServeCase {
    const char* name;
    const char* uri;
    const char* expected;  // the bytes served, or the failure text
    // Decides how expected is read: true compares it with the file's bytes, false with the whole
    // error text.
    bool served;
};

class SpriteServeTest : public SpriteStoreFixture, public ::testing::WithParamInterface<ServeCase> {};

// The content of each image repeats its own name, so a passing case shows which file was chosen
// and not merely that one was found. Both icon.png and localhosticon.png exist so that a wrongly
// kept or dropped "localhost" prefix serves the other file's bytes.
TEST_P(SpriteServeTest, Serves) {
    add_png("fireball.png", "FIREBALL");
    add_png("icon.png", "ICON");
    add_png("localhosticon.png", "LOCALHOSTICON");
    add_png("jab.png", "JAB");
    add_png("\xC3\xA9.png", "E-ACUTE");
    add_png("x.png", "X");
    init();
    const auto& c = GetParam();
    const auto result = serve_sprite(c.uri);
    if (c.served) {
        ASSERT_TRUE(result) << result.error();
        auto file = core::ReadableFile::open(*result);
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(file->read_all().value_or("unreadable"), c.expected);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
    }
}

// Traced examples: "Fire%20Ball" decodes to "Fire Ball", whose lower-cased form matches no file,
// while the normalized "fireball" does. On another host the path "localhost/icon" keeps its prefix
// and normalizes to "localhosticon". "%+A" reads as the value 10, a line feed, and is trimmed from
// both ends. "%C3%A9" becomes two characters, one per byte, so it differs from the file's two-byte
// name.
INSTANTIATE_TEST_SUITE_P(
    Requests, SpriteServeTest,
    ::testing::Values(
        ServeCase{"NormalizedAfterLowerCased", "http://qzsprites.localhost/Fire%20Ball.png?v=2", "FIREBALL", true},
        ServeCase{"SchemeFormOfTheShell", "qzsprites://qzsprites.localhost/FireBall.PNG", "FIREBALL", true},
        ServeCase{"NotFoundNamesTheDecodedKey", "http://qzsprites.localhost/Ice%20Bolt.png?v=2",
                  "sprite not found: Ice Bolt", false},
        ServeCase{"LocalhostPrefixOnTheSpriteHost", "http://qzsprites.localhost/localhost/icon.png", "ICON", true},
        ServeCase{"LocalhostPrefixStaysOnOtherHosts", "http://example.test/localhost/icon.png", "LOCALHOSTICON", true},
        ServeCase{"EmptyPath", "http://qzsprites.localhost/", "bad sprite uri: http://qzsprites.localhost/", false},
        ServeCase{"OnlyAnExtension", "http://qzsprites.localhost/.png",
                  "bad sprite uri: http://qzsprites.localhost/.png", false},
        ServeCase{"TwoHexDigits", "http://qzsprites.localhost/%4Aab.png", "JAB", true},
        ServeCase{"PlusAndOneHexDigitIsTrimmedWhiteSpace", "http://qzsprites.localhost/%+Aicon%+A.png", "ICON", true},
        ServeCase{"BadEscapeStaysLiteral", "http://qzsprites.localhost/%G1x.png", "sprite not found: %G1x", false},
        ServeCase{"PercentNearTheEnd", "http://qzsprites.localhost/icon%4", "sprite not found: icon%4", false},
        ServeCase{"NonAsciiNeverMatches", "http://qzsprites.localhost/%C3%A9.png", "sprite not found: \xC3\x83\xC2\xA9",
                  false},
        ServeCase{"PngEndingBeforeEncodedBlanks", "http://qzsprites.localhost/x.png%20%20", "X", true},
        ServeCase{"DotSegmentsResolve", "http://qzsprites.localhost/a/../icon.png", "ICON", true},
        ServeCase{"UnparsedFallsBackToTheTextAfterTheScheme", "http://:99999/icon.png", "sprite not found: :99999/icon",
                  false},
        ServeCase{"NoSchemeAtAll", "localhost/localhost//icon.png", "ICON", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The key stays in the index after the file is removed, so the lookup succeeds and the failure
// comes from reading. That is why the answer is not "sprite not found".
TEST_F(SpriteSchemeTest, DeletedImageAnswersTheReadError) {
    add_png("gone.png");
    init();
    std::filesystem::remove(sprites() / "gone.png");
    const auto result = serve_sprite("http://qzsprites.localhost/gone.png");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("No such file or directory"), std::string::npos) << result.error();
}

// The image is indexed before the store is poisoned, so the miss can only come from the poisoning.
// The message still carries the key as requested, with its capital letter.
TEST_F(SpriteSchemeTest, PoisonedStoreFindsNothing) {
    add_png("icon.png");
    init();
    store_.mark_poisoned();
    EXPECT_EQ(serve_sprite("http://qzsprites.localhost/Icon.png").error(), "sprite not found: Icon");
}

// Collects the answers of requests that are answered on other threads.
class Answers {
public:
    // The responder keeps a pointer to this object, which must therefore outlive every request
    // given one. Notifying under the lock keeps the waiter from returning before notify_all is
    // done.
    platform::UriResponderPtr responder() {
        return std::make_shared<platform::UriResponder>([this](platform::UriResponse response) {
            std::lock_guard lock(mutex_);
            responses_.push_back(std::move(response));
            changed_.notify_all();
        });
    }
    // Waits without a time limit, so count must not exceed the number of requests made. The
    // condition also holds for answers that came before the call, and the caller gets a copy taken
    // under the lock.
    std::vector<platform::UriResponse> wait_for(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return responses_.size() >= count; });
        return responses_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<platform::UriResponse> responses_;
};

TEST_F(SpriteSchemeTest, EachRequestIsAnsweredFromTheSchemesWorkers) {
    add_png("icon.png", "\x89PNG-bytes");
    init();
    platform::headless::HeadlessShell shell;
    Answers answers;
    for (int i = 0; i < 2; ++i) {
        platform::UriRequest request;
        request.url = "http://qzsprites.localhost/icon.png";
        handle_sprite_protocol(shell, request, answers.responder());
    }
    platform::UriRequest missing;
    missing.url = "http://qzsprites.localhost/nothing.png";
    handle_sprite_protocol(shell, missing, answers.responder());

    // The workers may answer in any order, so the loop tells responses apart by status. With three
    // answers and two served, exactly one has gone through the 404 checks.
    const auto responses = answers.wait_for(3);
    int served = 0;
    for (const auto& response : responses) {
        if (response.status == 200) {
            ++served;
            EXPECT_EQ(response.content_type, "image/png");
            EXPECT_EQ(response.headers, (std::vector<platform::HttpHeader>{{"Access-Control-Allow-Origin", "*"}}));
            EXPECT_EQ(platform::response_bytes(response).value_or("unreadable"), "\x89PNG-bytes");
        } else {
            EXPECT_EQ(response.status, 404);
            EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
            EXPECT_TRUE(response.headers.empty());
            EXPECT_EQ(response.body, "sprite not found: nothing");
        }
    }
    EXPECT_EQ(served, 2);
}

}  // namespace test_sprite_scheme
}  // namespace lrpm::desktop
