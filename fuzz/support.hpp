#pragma once
// What the fuzz targets share: a check that aborts (so that libFuzzer keeps
// the input), private temporary folders that are removed when the process
// ends, cutting one input into several texts, picking one of several text
// checks by the input's first byte, and walking an input of datagrams.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lrpm::fuzz {

inline void require(bool holds) {
    if (!holds) std::abort();
}

// A new, empty folder under the system's temporary folder, its name starting
// with `stem`; removed with everything in it when the process ends.
inline std::filesystem::path make_temp_folder(std::string_view stem) {
    static std::mutex guard;
    static std::vector<std::filesystem::path> made;
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    require(mkdtemp(pattern.data()) != nullptr);
    const std::lock_guard lock(guard);
    if (made.empty()) {
        std::atexit([] {
            for (const auto& folder : made) {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            }
        });
    }
    made.emplace_back(pattern);
    return made.back();
}

// The texts between `separator`s: exactly `count` of them, the last one
// keeping any further separators, missing ones empty.
inline std::vector<std::string_view> split(std::string_view text, char separator, std::size_t count) {
    std::vector<std::string_view> texts;
    while (texts.size() + 1 < count) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) break;
        texts.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    texts.push_back(text);
    while (texts.size() < count) texts.emplace_back();
    return texts;
}

using TextCheck = void (*)(std::string_view);

// The first byte picks one of `checks` (modulo their count); the rest of the
// input is that check's text. An empty input checks nothing.
inline void run_selected(const std::uint8_t* data, std::size_t size, std::initializer_list<TextCheck> checks) {
    if (size == 0) return;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    checks.begin()[data[0] % checks.size()](text);
}

// The datagram records of an input: [clock step byte][u16 LE length][bytes];
// a last record shorter than its length takes the bytes that are left. Each
// datagram is its own copy, so that sanitizers see reads past it.
template <class Visit>
void for_each_datagram(const std::uint8_t* data, std::size_t size, Visit&& visit) {
    const std::span<const std::uint8_t> input(data, size);
    std::size_t pos = 0;
    while (pos + 3 <= input.size()) {
        const std::uint8_t step = input[pos];
        const std::size_t length = input[pos + 1] | (input[pos + 2] << 8);
        pos += 3;
        const std::size_t take = std::min(length, input.size() - pos);
        const std::vector<std::uint8_t> datagram(input.begin() + static_cast<std::ptrdiff_t>(pos),
                                                 input.begin() + static_cast<std::ptrdiff_t>(pos + take));
        pos += take;
        visit(step, datagram);
    }
}

}  // namespace lrpm::fuzz
