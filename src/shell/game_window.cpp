#include "shell/game_window.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace lrpm::shell {
namespace {

// Decodes one code point of valid UTF-8 at `i`; answers its byte length.
size_t utf8_sequence(std::string_view text, size_t i, uint32_t& code_point) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        code_point = b;
        return 1;
    }
    const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    code_point = b & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < length && i + k < text.size(); ++k)
        code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return std::min(length, text.size() - i);
}

}  // namespace

std::string probe_title(std::string_view raw_title) {
    const std::string valid = core::to_valid_utf8(raw_title);
    // The title buffer holds 255 UTF-16 units; a pair cut in half reads as
    // one replacement character.
    std::string cut;
    size_t units = 0;
    for (size_t i = 0; i < valid.size();) {
        uint32_t cp = 0;
        const size_t length = utf8_sequence(valid, i, cp);
        const size_t needed = cp >= 0x10000 ? 2 : 1;
        if (units + needed > 255) {
            if (units < 255) cut += "\xEF\xBF\xBD";
            break;
        }
        cut.append(valid, i, length);
        units += needed;
        i += length;
    }
    return std::string(core::trim_unicode_whitespace(cut));
}

int game_title_score(std::string_view title) {
    if (core::equals_ignore_ascii_case(title, kGameTitle)) return 3;
    if (core::to_ascii_lower(title).starts_with("lumenreach")) return 2;
    return 0;
}

namespace {

// How much a window of this title and process looks like the game's: 0 for
// our own, one of no known process, or a title unlike the game's.
int candidate_score(std::string_view title, uint32_t process_id, uint32_t own_process_id) {
    if (process_id == 0 || process_id == own_process_id || title.empty()) return 0;
    return game_title_score(probe_title(title));
}

}  // namespace

void find_game_window_proc(const platform::TopLevelWindow& window, GameWindowSearch& search) {
    if (!window.visible || !window.title) return;
    const int score = candidate_score(*window.title, window.process_id, search.own_process_id);
    if (score == 0) return;
    if (!search.found || score > search.best_score) {
        search.found = window;
        search.best_score = score;
    }
}

std::optional<GameWindowInfo> probe_game_window(const platform::Desktop& desktop) {
    GameWindowSearch search;
    search.own_process_id = desktop.current_process_id();
    // Only windows that could be the game's (another process's, titled like
    // the game) are read further: our own main window's title begins with
    // the game's name too.
    const uint32_t own = search.own_process_id;
    const auto candidates = desktop.top_level_windows_titled(
        [own](std::string_view title, uint32_t process_id) { return candidate_score(title, process_id, own) > 0; });
    for (const auto& window : candidates) find_game_window_proc(window, search);
    if (!search.found || !search.found->client_rect) return std::nullopt;
    const auto& rect = *search.found->client_rect;
    if (rect.width <= 0 || rect.height <= 0) return std::nullopt;
    const auto foreground = desktop.foreground_window();
    const uint32_t foreground_pid = foreground ? foreground->process_id : 0;
    return GameWindowInfo{rect.x,
                          rect.y,
                          rect.width,
                          rect.height,
                          search.found->process_id,
                          search.found->minimized,
                          foreground_pid == search.found->process_id};
}

std::optional<GameWindowInfo> probe_game_window() { return probe_game_window(platform::desktop()); }

}  // namespace lrpm::shell
