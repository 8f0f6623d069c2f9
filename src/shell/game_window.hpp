#pragma once
// Finding the game's top-level window among the desktop's windows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"

namespace lrpm::shell {

struct GameWindowInfo {
    int32_t x = 0;  // client area's top-left corner, screen pixels
    int32_t y = 0;
    int32_t width = 0;   // > 0
    int32_t height = 0;  // > 0
    uint32_t process_id = 0;
    bool minimized = false;
    bool focused = false;  // the foreground window belongs to the game's process
    bool operator==(const GameWindowInfo&) const = default;
};

// The game's name that titles are compared with.
inline constexpr std::string_view kGameTitle = "Lumenreach";

struct GameWindowSearch {
    uint32_t own_process_id = 0;
    std::optional<platform::TopLevelWindow> found;
    int best_score = 0;
};

// 3 for the game's name alone (ASCII case ignored, white space trimmed), 2
// for a title that begins with it, 0 otherwise.
int game_title_score(std::string_view title);
// The title as the probe compares it: at most 255 UTF-16 units, invalid
// UTF-8 replaced, white space trimmed at both ends.
std::string probe_title(std::string_view raw_title);

// The enumeration step for one window: keeps it when it scores strictly
// better than the one kept so far.
void find_game_window_proc(const platform::TopLevelWindow& window, GameWindowSearch& search);

// Enumerates the desktop's windows afresh on every call; none when no window
// qualifies or its client area is unreadable or empty. Any thread.
std::optional<GameWindowInfo> probe_game_window(const platform::Desktop& desktop);
std::optional<GameWindowInfo> probe_game_window();  // the process-wide desktop

}  // namespace lrpm::shell
