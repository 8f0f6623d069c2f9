/*
 * Checks how the shell picks the game's window among the open ones and what it then reports about
 * it. Hand-made window lists go either straight through the search callback, one window at a time,
 * or into a headless desktop that probe_game_window reads. The fixture gives that desktop the same
 * own process id that the search is given, so both ways agree on which windows belong to the
 * program itself.
 */
#include <gtest/gtest.h>

#include "platform/headless/desktop.hpp"
#include "shell/game_window.hpp"

namespace lrpm::shell {
namespace test_game_window {

using platform::ScreenRect;
using platform::TopLevelWindow;

constexpr uint32_t kOwnPid = 100;

TopLevelWindow window(uint64_t id, uint32_t pid, std::optional<std::string> title, bool visible = true) {
    return TopLevelWindow{id, pid, visible, false, std::move(title), ScreenRect{10, 20, 1280, 720}};
}

class GameWindowProbe : public ::testing::Test {
protected:
    GameWindowProbe() { desktop.set_current_process_id(kOwnPid); }
    std::optional<uint64_t> found_id(const std::vector<TopLevelWindow>& windows) {
        // The search carries what it has found from call to call, so the order of the list decides
        // between windows that score the same.
        GameWindowSearch search{kOwnPid, std::nullopt, 0};
        for (const auto& w : windows) find_game_window_proc(w, search);
        if (!search.found) return std::nullopt;
        return search.found->id;
    }
    platform::headless::HeadlessDesktop desktop;
};

TEST_F(GameWindowProbe, ScoresTitlesByTheGameName) {
    // 3 is the whole name in any case, 2 a title that goes on after it, 0 everything else, even a
    // title that has the name further on.
    struct Case {
        const char* title;
        int score;
    } cases[] = {
        {"Lumenreach", 3},  {"LUMENREACH", 3},     {"lumenreach", 3}, {"Lumenreach Launcher", 2},
        {"lumenreach2", 2}, {"The Lumenreach", 0}, {"Lumen", 0},      {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(game_title_score(probe_title(c.title)), c.score) << c.title;
    // White space at the ends does not count, not even the ideographic space U+3000, which a trim
    // for ASCII alone would leave in place.
    EXPECT_EQ(game_title_score(probe_title("  \tLUMENREACH \u3000")), 3);
}

TEST_F(GameWindowProbe, PrefersTheExactNameAndTheFirstOnATie) {
    EXPECT_EQ(found_id({window(1, 7, "Lumenreach"), window(2, 8, "Lumenreach")}), 1u);
    EXPECT_EQ(found_id({window(1, 7, "Lumenreach - Chat"), window(2, 8, "lumenreach")}), 2u);
    // Both titles score 2, so the earlier window stays.
    EXPECT_EQ(found_id({window(1, 7, "Lumenreach - Chat"), window(2, 8, "Lumenreach Map")}), 1u);
}

TEST_F(GameWindowProbe, SkipsOwnInvisibleUntitledAndOwnerlessWindows) {
    EXPECT_FALSE(found_id({window(1, kOwnPid, "Lumenreach"), window(2, 7, "Lumenreach", false),
                           window(3, 0, "Lumenreach"), window(4, 7, std::nullopt), window(5, 7, "")}));
}

TEST_F(GameWindowProbe, ReportsTheClientAreaAndWhetherTheGameHasTheFocus) {
    auto game = window(9, 7, "Lumenreach");
    game.minimized = true;
    desktop.set_windows({window(1, 3, "Editor"), game});
    desktop.set_foreground(platform::ForegroundWindow{1, 3});
    auto info = probe_game_window(desktop);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (GameWindowInfo{10, 20, 1280, 720, 7, true, false}));

    desktop.set_foreground(platform::ForegroundWindow{55, 7});  // another window of the game's process
    EXPECT_TRUE(probe_game_window(desktop)->focused);
    desktop.set_foreground(std::nullopt);
    EXPECT_FALSE(probe_game_window(desktop)->focused);
}

TEST_F(GameWindowProbe, AnEmptyOrUnreadableClientAreaGivesNone) {
    auto empty = window(9, 7, "Lumenreach");
    empty.client_rect = ScreenRect{0, 0, 0, 0};
    desktop.set_windows({empty});
    EXPECT_FALSE(probe_game_window(desktop));
    empty.client_rect.reset();
    desktop.set_windows({empty});
    EXPECT_FALSE(probe_game_window(desktop));
}

TEST_F(GameWindowProbe, TitlesAreCutAt255UnitsAndInvalidTextStillTakesPart) {
    EXPECT_EQ(probe_title(std::string(300, 'a')).size(), 255u);
    // 254 units and then a character outside the basic plane: its half is replaced.
    const std::string long_title = std::string(254, 'a') + "\xF0\x9F\x98\x80" + "tail";
    // 254 units and the first half of a surrogate pair make 255; the lone half becomes U+FFFD, the
    // bytes EF BF BD.
    EXPECT_EQ(probe_title(long_title), std::string(254, 'a') + "\xEF\xBF\xBD");
    EXPECT_EQ(game_title_score(probe_title("Lumenreach \xFF")), 2);
}

}  // namespace test_game_window
}  // namespace lrpm::shell
