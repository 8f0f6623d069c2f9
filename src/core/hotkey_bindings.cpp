/*
 * Turns accelerator texts such as "Shift + Alt + K" into a modifier set plus one key, and checks
 * that a full set of bindings can be used together. Parsing trims the text, splits it at each plus
 * sign, upper-cases each part and looks it up first among the modifiers, then in a name table
 * built once. Validation walks the binding slots in order, parses each non-blank text and compares
 * the resulting shortcuts, so different spellings of one combination still clash. The slot list
 * and the JSON record name the same five members in the same order and have to change together.
 */
#include "core/hotkey_bindings.hpp"

#include <unordered_map>
#include <vector>

#include "core/text.hpp"

namespace lrpm::core {
namespace {

// Indexed by the numeric value of KeyCode, so the entries must stand in exactly the enum's order;
// key_code_name reads them by position.
constexpr std::string_view key_names[] = {
    "KeyA",
    "KeyB",
    "KeyC",
    "KeyD",
    "KeyE",
    "KeyF",
    "KeyG",
    "KeyH",
    "KeyI",
    "KeyJ",
    "KeyK",
    "KeyL",
    "KeyM",
    "KeyN",
    "KeyO",
    "KeyP",
    "KeyQ",
    "KeyR",
    "KeyS",
    "KeyT",
    "KeyU",
    "KeyV",
    "KeyW",
    "KeyX",
    "KeyY",
    "KeyZ",
    "Digit0",
    "Digit1",
    "Digit2",
    "Digit3",
    "Digit4",
    "Digit5",
    "Digit6",
    "Digit7",
    "Digit8",
    "Digit9",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "F13",
    "F14",
    "F15",
    "F16",
    "F17",
    "F18",
    "F19",
    "F20",
    "F21",
    "F22",
    "F23",
    "F24",
    "Backquote",
    "Backslash",
    "BracketLeft",
    "BracketRight",
    "Comma",
    "Equal",
    "Minus",
    "Period",
    "Quote",
    "Semicolon",
    "Slash",
    "Backspace",
    "CapsLock",
    "Enter",
    "Space",
    "Tab",
    "Delete",
    "End",
    "Home",
    "Insert",
    "PageDown",
    "PageUp",
    "PrintScreen",
    "ScrollLock",
    "Pause",
    "Escape",
    "ArrowDown",
    "ArrowLeft",
    "ArrowRight",
    "ArrowUp",
    "NumLock",
    "Numpad0",
    "Numpad1",
    "Numpad2",
    "Numpad3",
    "Numpad4",
    "Numpad5",
    "Numpad6",
    "Numpad7",
    "Numpad8",
    "Numpad9",
    "NumpadAdd",
    "NumpadDecimal",
    "NumpadDivide",
    "NumpadEnter",
    "NumpadEqual",
    "NumpadMultiply",
    "NumpadSubtract",
    "AudioVolumeDown",
    "AudioVolumeUp",
    "AudioVolumeMute",
    "MediaPlay",
    "MediaPause",
    "MediaPlayPause",
    "MediaStop",
    "MediaTrackNext",
    "MediaTrackPrevious",
};
// Ties the table's length to the last enumerator, so a key added to only one of the two lists
// stops the build. It checks the count alone: two names swapped within the table would still
// compile and give wrong names. A key added after MediaTrackPrevious must also be named here.
static_assert(std::size(key_names) == static_cast<std::size_t>(KeyCode::MediaTrackPrevious) + 1);

// Relies on the letters, digits, function keys and numpad digits each being consecutive in the
// enum: nth(KeyCode::KeyA, 7) is KeyH. The offset is not range-checked.
KeyCode nth(KeyCode first, int offset) { return static_cast<KeyCode>(static_cast<int>(first) + offset); }

// Every accepted key name, upper case, to its key.
const std::unordered_map<std::string, KeyCode>& key_table() {
    // Built on the first call and only read afterwards; the language makes the initialisation of a
    // local static happen once even when threads race to it.
    static const auto table = [] {
        std::unordered_map<std::string, KeyCode> t;
        for (int i = 0; i < 26; ++i) {
            const std::string letter(1, static_cast<char>('A' + i));
            // Both spellings get the same key: with i = 7, "H" and "KEYH" map to KeyH.
            t[letter] = t["KEY" + letter] = nth(KeyCode::KeyA, i);
        }
        for (int i = 0; i < 10; ++i) {
            const std::string digit(1, static_cast<char>('0' + i));
            // A bare digit means the main row; the numpad key needs its prefix, so "5" is Digit5
            // while "NUM5" and "NUMPAD5" are Numpad5.
            t[digit] = t["DIGIT" + digit] = nth(KeyCode::Digit0, i);
            t["NUMPAD" + digit] = t["NUM" + digit] = nth(KeyCode::Numpad0, i);
        }
        // Names count from 1 but offsets from 0, hence i - 1: "F24" is F1 plus 23.
        for (int i = 1; i <= 24; ++i) t["F" + std::to_string(i)] = nth(KeyCode::F1, i - 1);
        // Names here must be upper case, because the parser upper-cases a part before the lookup
        // and a lower-case entry would never be found. A name containing a plus sign could not
        // match either, since the text is split there first.
        const std::vector<std::pair<std::vector<const char*>, KeyCode>> named = {
            {{"`", "BACKQUOTE"}, KeyCode::Backquote},
            {{"\\", "BACKSLASH"}, KeyCode::Backslash},
            {{"[", "BRACKETLEFT"}, KeyCode::BracketLeft},
            {{"]", "BRACKETRIGHT"}, KeyCode::BracketRight},
            {{",", "COMMA"}, KeyCode::Comma},
            {{"=", "EQUAL"}, KeyCode::Equal},
            {{"-", "MINUS"}, KeyCode::Minus},
            {{".", "PERIOD"}, KeyCode::Period},
            {{"'", "QUOTE"}, KeyCode::Quote},
            {{";", "SEMICOLON"}, KeyCode::Semicolon},
            {{"/", "SLASH"}, KeyCode::Slash},
            {{"BACKSPACE"}, KeyCode::Backspace},
            {{"CAPSLOCK"}, KeyCode::CapsLock},
            {{"ENTER"}, KeyCode::Enter},
            {{"SPACE"}, KeyCode::Space},
            {{"TAB"}, KeyCode::Tab},
            {{"DELETE"}, KeyCode::Delete},
            {{"END"}, KeyCode::End},
            {{"HOME"}, KeyCode::Home},
            {{"INSERT"}, KeyCode::Insert},
            {{"PAGEDOWN"}, KeyCode::PageDown},
            {{"PAGEUP"}, KeyCode::PageUp},
            {{"PRINTSCREEN"}, KeyCode::PrintScreen},
            {{"SCROLLLOCK"}, KeyCode::ScrollLock},
            {{"PAUSE", "PAUSEBREAK"}, KeyCode::Pause},
            {{"ESCAPE", "ESC"}, KeyCode::Escape},
            {{"ARROWDOWN", "DOWN"}, KeyCode::ArrowDown},
            {{"ARROWLEFT", "LEFT"}, KeyCode::ArrowLeft},
            {{"ARROWRIGHT", "RIGHT"}, KeyCode::ArrowRight},
            {{"ARROWUP", "UP"}, KeyCode::ArrowUp},
            {{"NUMLOCK"}, KeyCode::NumLock},
            {{"NUMPADADD", "NUMADD", "NUMPADPLUS", "NUMPLUS"}, KeyCode::NumpadAdd},
            {{"NUMPADDECIMAL", "NUMDECIMAL"}, KeyCode::NumpadDecimal},
            {{"NUMPADDIVIDE", "NUMDIVIDE"}, KeyCode::NumpadDivide},
            {{"NUMPADENTER", "NUMENTER"}, KeyCode::NumpadEnter},
            {{"NUMPADEQUAL", "NUMEQUAL"}, KeyCode::NumpadEqual},
            {{"NUMPADMULTIPLY", "NUMMULTIPLY"}, KeyCode::NumpadMultiply},
            {{"NUMPADSUBTRACT", "NUMSUBTRACT"}, KeyCode::NumpadSubtract},
            {{"AUDIOVOLUMEDOWN", "VOLUMEDOWN"}, KeyCode::AudioVolumeDown},
            {{"AUDIOVOLUMEUP", "VOLUMEUP"}, KeyCode::AudioVolumeUp},
            {{"AUDIOVOLUMEMUTE", "VOLUMEMUTE"}, KeyCode::AudioVolumeMute},
            {{"MEDIAPLAY"}, KeyCode::MediaPlay},
            {{"MEDIAPAUSE"}, KeyCode::MediaPause},
            {{"MEDIAPLAYPAUSE"}, KeyCode::MediaPlayPause},
            {{"MEDIASTOP"}, KeyCode::MediaStop},
            {{"MEDIATRACKNEXT"}, KeyCode::MediaTrackNext},
            {{"MEDIATRACKPREV", "MEDIATRACKPREVIOUS"}, KeyCode::MediaTrackPrevious},
        };
        for (const auto& [names, key] : named)
            for (const char* name : names) t[name] = key;
        return t;
    }();
    return table;
}

// Expects text already upper-cased. An empty answer is no error: it tells the parser to try the
// part as a key. The "CMDOR..." spellings give Ctrl, while plain "CMD" gives the Super bit.
std::optional<Modifier> modifier_named(std::string_view upper) {
    for (std::string_view n : {"CTRL", "CONTROL", "CMDORCTRL", "CMDORCONTROL", "COMMANDORCTRL", "COMMANDORCONTROL"})
        if (upper == n) return ModCtrl;
    if (upper == "ALT" || upper == "OPTION") return ModAlt;
    if (upper == "SHIFT") return ModShift;
    if (upper == "SUPER" || upper == "CMD" || upper == "COMMAND") return ModSuper;
    return std::nullopt;
}

// Full upper-casing as far as it can matter: ASCII letters, plus the few
// non-ASCII letters whose upper case is ASCII (dotless i, long s, sharp s and
// the Latin ligatures). Other characters stay and then match no name.
std::string upper_case(std::string_view text) {
    // The left column holds UTF-8 byte sequences. No replacement is longer than its source (two
    // bytes become at most "SS", three at most "FFI"), so the reserve below always suffices.
    static const std::vector<std::pair<std::string_view, std::string_view>> special = {
        {"\xC4\xB1", "I"},      {"\xC5\xBF", "S"},      {"\xC3\x9F", "SS"},      {"\xEF\xAC\x80", "FF"},
        {"\xEF\xAC\x81", "FI"}, {"\xEF\xAC\x82", "FL"}, {"\xEF\xAC\x83", "FFI"}, {"\xEF\xAC\x84", "FFL"},
        {"\xEF\xAC\x85", "ST"}, {"\xEF\xAC\x86", "ST"},
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // pass for ASCII.
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
            ++i;
            continue;
        }
        bool replaced = false;
        for (const auto& [from, to] : special) {
            // substr shortens itself at the end of the text, so a sequence cut off there simply
            // fails to match.
            if (text.substr(i, from.size()) == from) {
                out += to;
                i += from.size();
                replaced = true;
                break;
            }
        }
        // Copies a single byte, so the rest of an unlisted character passes through the loop byte
        // by byte. Those continuation bytes cannot start a listed sequence, as each of these
        // begins with a lead byte.
        if (!replaced) out.push_back(text[i++]);
    }
    return out;
}

std::string unrecognised_key(std::string_view part) {
    return "Couldn't recognize \"" + std::string(part) +
           "\" as a valid key for hotkey, if you feel like it should be, please report this to " +
           std::string(hotkey_report_url);
}

std::string invalid_format(std::string_view text) {
    return "Invalid hotkey format: \"" + std::string(text) +
           "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";
}

}  // namespace

HotkeyBindings default_hotkey_bindings() { return HotkeyBindings{}; }

// Validation follows this order, so it decides which binding is reported when several are wrong or
// two clash.
const std::array<HotkeyBindingSlot, 5>& hotkey_binding_slots() {
    static const std::array<HotkeyBindingSlot, 5> slots = {{
        {"unlockHuds", "Unlock HUDs", &HotkeyBindings::unlockHuds},
        {"resetHudPositions", "Reset HUD positions", &HotkeyBindings::resetHudPositions},
        {"reloadPlugins", "Reload plugins", &HotkeyBindings::reloadPlugins},
        {"hideHuds", "Hide HUDs", &HotkeyBindings::hideHuds},
        {"resetEncounter", "Reset encounter", &HotkeyBindings::resetEncounter},
    }};
    return slots;
}

// A value beyond the table yields "Unidentified" instead of reading past its end.
std::string_view key_code_name(KeyCode key) {
    const auto index = static_cast<std::size_t>(key);
    return index < std::size(key_names) ? key_names[index] : std::string_view("Unidentified");
}

Result<Shortcut> parse_accelerator(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return fail("empty hotkey");
    const auto& keys = key_table();

    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = trimmed.find('+', start);
        // The parts are views into the caller's text, not copies. A trailing plus leaves an empty
        // last part: "Ctrl+" gives "Ctrl" and "", which the loop below rejects.
        parts.push_back(trimmed.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }

    // Without a plus the text must be a key by itself, and modifiers are not tried: "Ctrl" alone
    // fails as an unrecognised key, not as an invalid format.
    if (parts.size() == 1) {
        const auto found = keys.find(upper_case(trimmed));
        if (found == keys.end()) return fail(unrecognised_key(trimmed));
        return Shortcut{0, found->second};
    }

    Shortcut shortcut;
    bool have_key = false;
    for (std::string_view raw : parts) {
        const std::string_view part = trim_unicode_whitespace(raw);
        if (part.empty()) return fail("Found empty token while parsing hotkey: " + std::string(trimmed));
        // Once the key is found nothing may follow, so "K+Shift" and "A+B" both fail here. The
        // empty check comes first, so "K+" is reported as an empty token.
        if (have_key) return fail(invalid_format(trimmed));
        const std::string upper = upper_case(part);
        if (auto modifier = modifier_named(upper)) {
            // Order and repetition vanish in the bit set: "Shift + Alt + K" gives 4 | 2 = 6, and
            // "Ctrl+Control+H" equals "Ctrl+H".
            shortcut.modifiers |= *modifier;
            continue;
        }
        const auto found = keys.find(upper);
        if (found == keys.end()) return fail(unrecognised_key(part));
        shortcut.key = found->second;
        have_key = true;
    }
    // Reached when every part was a modifier, as in "Ctrl+Shift".
    if (!have_key) return fail(invalid_format(trimmed));
    return shortcut;
}

Status validate_hotkey_bindings(const HotkeyBindings& bindings) {
    std::vector<Shortcut> seen;
    for (const HotkeyBindingSlot& slot : hotkey_binding_slots()) {
        const std::string_view text = trim_unicode_whitespace(bindings.*slot.member);
        // Blank bindings are left out of the comparison, so several actions may go without a
        // hotkey.
        if (text.empty()) continue;
        auto shortcut = parse_accelerator(text);
        if (!shortcut) return fail(std::string(slot.label) + ": " + shortcut.error());
        for (const Shortcut& earlier : seen) {
            // Compares parsed shortcuts, not texts: "control + h" clashes with "Ctrl+H". The
            // message quotes the later of the two, trimmed but otherwise as entered.
            if (earlier == *shortcut) return fail(std::string(text) + " is already used by another action");
        }
        seen.push_back(*shortcut);
    }
    return {};
}

// The unnamed pointer only selects this overload by type; its value is not read. The array form
// goes by position, so reordering the fields would change which action each text belongs to.
const json::Record<HotkeyBindings>& json_record(const HotkeyBindings*) {
    static const json::Record<HotkeyBindings> record(
        "HotkeyBindings", {
                              json::field("unlockHuds", &HotkeyBindings::unlockHuds),
                              json::field("resetHudPositions", &HotkeyBindings::resetHudPositions),
                              json::field("reloadPlugins", &HotkeyBindings::reloadPlugins),
                              json::field("hideHuds", &HotkeyBindings::hideHuds),
                              json::field("resetEncounter", &HotkeyBindings::resetEncounter),
                          });
    return record;
}

}  // namespace lrpm::core
