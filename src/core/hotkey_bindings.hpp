#pragma once
// The host's five hotkey bindings and the accelerator grammar ("Ctrl+H",
// "Shift + Alt + K", "F2"): modifiers first, exactly one key last, names
// compared without letter case.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/result.hpp"

namespace lrpm::core {

// Accelerator texts, stored exactly as entered; an empty or white-space text
// means the action has no hotkey. Field order is the order of validation,
// registration, matching and writing.
struct HotkeyBindings {
    std::string unlockHuds = "F2";
    std::string resetHudPositions = "F3";
    std::string reloadPlugins = "F4";
    std::string hideHuds = "Ctrl+H";
    std::string resetEncounter = "Ctrl+R";

    bool operator==(const HotkeyBindings&) const = default;
};

HotkeyBindings default_hotkey_bindings();

// One binding of the record, in key order, with its label for messages.
struct HotkeyBindingSlot {
    std::string_view key;    // "unlockHuds"
    std::string_view label;  // "Unlock HUDs"
    std::string HotkeyBindings::*member;
};
const std::array<HotkeyBindingSlot, 5>& hotkey_binding_slots();

// Modifier bits of a shortcut.
enum Modifier : std::uint8_t {
    ModCtrl = 1,
    ModAlt = 2,
    ModShift = 4,
    ModSuper = 8,  // the Windows key
};

// The keys an accelerator can name. Their canonical names (key_code_name)
// follow the W3C key codes: "KeyA", "Digit0", "F1", "ArrowUp", "Numpad0"...
enum class KeyCode : std::uint16_t {
    KeyA,
    KeyB,
    KeyC,
    KeyD,
    KeyE,
    KeyF,
    KeyG,
    KeyH,
    KeyI,
    KeyJ,
    KeyK,
    KeyL,
    KeyM,
    KeyN,
    KeyO,
    KeyP,
    KeyQ,
    KeyR,
    KeyS,
    KeyT,
    KeyU,
    KeyV,
    KeyW,
    KeyX,
    KeyY,
    KeyZ,
    Digit0,
    Digit1,
    Digit2,
    Digit3,
    Digit4,
    Digit5,
    Digit6,
    Digit7,
    Digit8,
    Digit9,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    F13,
    F14,
    F15,
    F16,
    F17,
    F18,
    F19,
    F20,
    F21,
    F22,
    F23,
    F24,
    Backquote,
    Backslash,
    BracketLeft,
    BracketRight,
    Comma,
    Equal,
    Minus,
    Period,
    Quote,
    Semicolon,
    Slash,
    Backspace,
    CapsLock,
    Enter,
    Space,
    Tab,
    Delete,
    End,
    Home,
    Insert,
    PageDown,
    PageUp,
    PrintScreen,
    ScrollLock,
    Pause,
    Escape,
    ArrowDown,
    ArrowLeft,
    ArrowRight,
    ArrowUp,
    NumLock,
    Numpad0,
    Numpad1,
    Numpad2,
    Numpad3,
    Numpad4,
    Numpad5,
    Numpad6,
    Numpad7,
    Numpad8,
    Numpad9,
    NumpadAdd,
    NumpadDecimal,
    NumpadDivide,
    NumpadEnter,
    NumpadEqual,
    NumpadMultiply,
    NumpadSubtract,
    AudioVolumeDown,
    AudioVolumeUp,
    AudioVolumeMute,
    MediaPlay,
    MediaPause,
    MediaPlayPause,
    MediaStop,
    MediaTrackNext,
    MediaTrackPrevious,
};

std::string_view key_code_name(KeyCode key);

// What an accelerator denotes: two texts are the same shortcut when their
// modifier sets and keys are equal, however they are spelled.
struct Shortcut {
    std::uint8_t modifiers = 0;  // Modifier bits
    KeyCode key = KeyCode::KeyA;

    bool operator==(const Shortcut&) const = default;
};

// The web address named at the end of the unrecognised-key text.
inline constexpr std::string_view hotkey_report_url = "https://github.com/lumenreach-pm/plugin-manager/issues";

// Parses an accelerator text. Failure texts: "empty hotkey", "Couldn't
// recognize \"<part>\" as a valid key for hotkey, ...", "Found empty token
// while parsing hotkey: <text>", "Invalid hotkey format: \"<text>\", ...".
Result<Shortcut> parse_accelerator(std::string_view text);

// The five bindings in key order: each non-blank text must parse, and no two
// may denote the same shortcut. Failure texts: "<Label>: <parse error>" or
// "<text> is already used by another action".
Status validate_hotkey_bindings(const HotkeyBindings& bindings);

// JSON form: an object of the five keys (absent ones keep their defaults),
// or an array of the texts in key order.
const json::Record<HotkeyBindings>& json_record(const HotkeyBindings*);

}  // namespace lrpm::core
