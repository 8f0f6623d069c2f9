#include "platform/linux/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace lrpm::platform::gtk {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Key names (lower case) and their X keysym names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kNamedKeys{{
    {"space", "space"},       {"tab", "Tab"},           {"enter", "Return"},       {"return", "Return"},
    {"escape", "Escape"},     {"esc", "Escape"},        {"backspace", "BackSpace"}, {"delete", "Delete"},
    {"del", "Delete"},        {"insert", "Insert"},     {"home", "Home"},          {"end", "End"},
    {"pageup", "Page_Up"},    {"pagedown", "Page_Down"}, {"up", "Up"},             {"down", "Down"},
    {"left", "Left"},         {"right", "Right"},       {"arrowup", "Up"},         {"arrowdown", "Down"},
    {"arrowleft", "Left"},    {"arrowright", "Right"},  {"plus", "plus"},          {"minus", "minus"},
    {"comma", "comma"},       {"period", "period"},     {"slash", "slash"},        {"backslash", "backslash"},
    {"semicolon", "semicolon"}, {"quote", "apostrophe"}, {"backquote", "grave"},   {"bracketleft", "bracketleft"},
    {"bracketright", "bracketright"}, {"equal", "equal"}, {"printscreen", "Print"}, {"pause", "Pause"},
    {"capslock", "Caps_Lock"}, {"numlock", "Num_Lock"}, {"scrolllock", "Scroll_Lock"}, {"menu", "Menu"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kModifiers{{
    {"ctrl", "<Ctrl>"},      {"control", "<Ctrl>"},   {"cmdorctrl", "<Ctrl>"}, {"commandorcontrol", "<Ctrl>"},
    {"cmdorcontrol", "<Ctrl>"}, {"commandorctrl", "<Ctrl>"}, {"shift", "<Shift>"}, {"alt", "<Alt>"},
    {"option", "<Alt>"},     {"altgr", "<Mod5>"},     {"super", "<Super>"},    {"meta", "<Super>"},
    {"cmd", "<Super>"},      {"command", "<Super>"},  {"win", "<Super>"},      {"windows", "<Super>"},
    {"logo", "<Super>"},
}};

std::optional<std::string> key_name(std::string_view key) {
    std::string k = lower(key);
    if (k.size() == 1) {
        unsigned char c = static_cast<unsigned char>(k[0]);
        if (std::isalnum(c)) return k;
        static constexpr std::pair<char, std::string_view> punct[] = {
            {'+', "plus"}, {'-', "minus"}, {',', "comma"}, {'.', "period"}, {'/', "slash"}, {'\\', "backslash"},
            {';', "semicolon"}, {'\'', "apostrophe"}, {'`', "grave"}, {'[', "bracketleft"}, {']', "bracketright"},
            {'=', "equal"}};
        for (auto& [ch, name] : punct) {
            if (ch == k[0]) return std::string(name);
        }
        return std::nullopt;
    }
    if (k.size() >= 2 && k[0] == 'f') {
        int n = 0;
        bool digits = true;
        for (size_t i = 1; i < k.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(k[i]))) digits = false;
            else n = n * 10 + (k[i] - '0');
        }
        if (digits && k.size() <= 3 && n >= 1 && n <= 24) return "F" + std::to_string(n);
    }
    if (k.size() == 4 && k.rfind("key", 0) == 0 && std::isalpha(static_cast<unsigned char>(k[3]))) {
        return std::string(1, k[3]);  // "KeyH"
    }
    if (k.size() == 6 && k.rfind("digit", 0) == 0 && std::isdigit(static_cast<unsigned char>(k[5]))) {
        return std::string(1, k[5]);
    }
    if (k.size() == 7 && k.rfind("numpad", 0) == 0 && std::isdigit(static_cast<unsigned char>(k[6]))) {
        return "KP_" + std::string(1, k[6]);
    }
    for (auto& [name, sym] : kNamedKeys) {
        if (name == k) return std::string(sym);
    }
    return std::nullopt;
}

}  // namespace

core::Result<std::string> to_gtk_accelerator(std::string_view accelerator) {
    std::vector<std::string_view> tokens;
    std::string_view rest = accelerator;
    // "Ctrl++" names the plus key: an empty token after a '+' stands for '+'.
    while (true) {
        auto cut = rest.find('+');
        if (cut == std::string_view::npos) {
            tokens.push_back(rest);
            break;
        }
        if (cut == 0 && !tokens.empty() && rest.size() == 1) {
            tokens.push_back("+");
            break;
        }
        tokens.push_back(rest.substr(0, cut));
        rest = rest.substr(cut + 1);
    }
    std::string modifiers;
    std::optional<std::string> key;
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string_view token = trim(tokens[i]);
        if (token.empty()) return core::fail("invalid accelerator: " + std::string(accelerator));
        bool last = i + 1 == tokens.size();
        std::optional<std::string_view> modifier;
        for (auto& [name, gtk] : kModifiers) {
            if (name == lower(token)) modifier = gtk;
        }
        if (!last) {
            if (!modifier) return core::fail("invalid accelerator modifier `" + std::string(token) + "` in " + std::string(accelerator));
            if (modifiers.find(*modifier) == std::string::npos) modifiers += *modifier;
            continue;
        }
        key = key_name(token);
        if (!key) return core::fail("invalid accelerator key `" + std::string(token) + "` in " + std::string(accelerator));
    }
    return modifiers + *key;
}

}  // namespace lrpm::platform::gtk
