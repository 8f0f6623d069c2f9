/*
 * Turns a shortcut into the accelerator text GTK reads, such as "<Ctrl>h". The overload taking
 * text parses it with the core grammar and hands the parsed shortcut to the other overload, which
 * writes the modifier tags and then takes the key's X keysym name from the table. A parse error
 * leaves through the text overload; the other two functions have no failure result. Nothing is
 * kept between calls, so they can be made in whatever order.
 */
#include "platform/linux/accelerator.hpp"

namespace lrpm::platform::gtk {

// The returned views point at string literals, so they stay valid for the life of the program.
// Spelling and case matter: X keysym names are case-sensitive, so "BackSpace" and "Page_Up" must
// keep exactly this form to be recognised.
std::string_view x_keysym_name(core::KeyCode key) {
    using K = core::KeyCode;
    // A switch, so that a key added to the grammar without a keysym here is
    // a compiler warning. X has one play/pause key: "MediaPlay" and
    // "MediaPlayPause" are both XF86AudioPlay.
    switch (key) {
        // Letters use the lower-case keysym, the one the key gives without Shift; "A" is a
        // different keysym. Shift is told by its own tag, so KeyH with ModShift becomes
        // "<Shift>h".
        case K::KeyA: return "a";
        case K::KeyB: return "b";
        case K::KeyC: return "c";
        case K::KeyD: return "d";
        case K::KeyE: return "e";
        case K::KeyF: return "f";
        case K::KeyG: return "g";
        case K::KeyH: return "h";
        case K::KeyI: return "i";
        case K::KeyJ: return "j";
        case K::KeyK: return "k";
        case K::KeyL: return "l";
        case K::KeyM: return "m";
        case K::KeyN: return "n";
        case K::KeyO: return "o";
        case K::KeyP: return "p";
        case K::KeyQ: return "q";
        case K::KeyR: return "r";
        case K::KeyS: return "s";
        case K::KeyT: return "t";
        case K::KeyU: return "u";
        case K::KeyV: return "v";
        case K::KeyW: return "w";
        case K::KeyX: return "x";
        case K::KeyY: return "y";
        case K::KeyZ: return "z";
        case K::Digit0: return "0";
        case K::Digit1: return "1";
        case K::Digit2: return "2";
        case K::Digit3: return "3";
        case K::Digit4: return "4";
        case K::Digit5: return "5";
        case K::Digit6: return "6";
        case K::Digit7: return "7";
        case K::Digit8: return "8";
        case K::Digit9: return "9";
        case K::F1: return "F1";
        case K::F2: return "F2";
        case K::F3: return "F3";
        case K::F4: return "F4";
        case K::F5: return "F5";
        case K::F6: return "F6";
        case K::F7: return "F7";
        case K::F8: return "F8";
        case K::F9: return "F9";
        case K::F10: return "F10";
        case K::F11: return "F11";
        case K::F12: return "F12";
        case K::F13: return "F13";
        case K::F14: return "F14";
        case K::F15: return "F15";
        case K::F16: return "F16";
        case K::F17: return "F17";
        case K::F18: return "F18";
        case K::F19: return "F19";
        case K::F20: return "F20";
        case K::F21: return "F21";
        case K::F22: return "F22";
        case K::F23: return "F23";
        case K::F24: return "F24";
        // Punctuation goes by keysym name and not by the character itself: Comma gives "comma",
        // Quote gives "apostrophe".
        case K::Backquote: return "grave";
        case K::Backslash: return "backslash";
        case K::BracketLeft: return "bracketleft";
        case K::BracketRight: return "bracketright";
        case K::Comma: return "comma";
        case K::Equal: return "equal";
        case K::Minus: return "minus";
        case K::Period: return "period";
        case K::Quote: return "apostrophe";
        case K::Semicolon: return "semicolon";
        case K::Slash: return "slash";
        case K::Backspace: return "BackSpace";
        case K::CapsLock: return "Caps_Lock";
        case K::Enter: return "Return";
        case K::Space: return "space";
        case K::Tab: return "Tab";
        case K::Delete: return "Delete";
        case K::End: return "End";
        case K::Home: return "Home";
        case K::Insert: return "Insert";
        case K::PageDown: return "Page_Down";
        case K::PageUp: return "Page_Up";
        case K::PrintScreen: return "Print";
        case K::ScrollLock: return "Scroll_Lock";
        case K::Pause: return "Pause";
        case K::Escape: return "Escape";
        case K::ArrowDown: return "Down";
        case K::ArrowLeft: return "Left";
        case K::ArrowRight: return "Right";
        case K::ArrowUp: return "Up";
        case K::NumLock: return "Num_Lock";
        // The keypad has keysyms of its own: Numpad1 is "KP_1" while Digit1 is "1", so the two
        // keys stay distinct in the result.
        case K::Numpad0: return "KP_0";
        case K::Numpad1: return "KP_1";
        case K::Numpad2: return "KP_2";
        case K::Numpad3: return "KP_3";
        case K::Numpad4: return "KP_4";
        case K::Numpad5: return "KP_5";
        case K::Numpad6: return "KP_6";
        case K::Numpad7: return "KP_7";
        case K::Numpad8: return "KP_8";
        case K::Numpad9: return "KP_9";
        case K::NumpadAdd: return "KP_Add";
        case K::NumpadDecimal: return "KP_Decimal";
        case K::NumpadDivide: return "KP_Divide";
        case K::NumpadEnter: return "KP_Enter";
        case K::NumpadEqual: return "KP_Equal";
        case K::NumpadMultiply: return "KP_Multiply";
        case K::NumpadSubtract: return "KP_Subtract";
        case K::AudioVolumeDown: return "XF86AudioLowerVolume";
        case K::AudioVolumeUp: return "XF86AudioRaiseVolume";
        case K::AudioVolumeMute: return "XF86AudioMute";
        case K::MediaPlay: return "XF86AudioPlay";
        case K::MediaPause: return "XF86AudioPause";
        case K::MediaPlayPause: return "XF86AudioPlay";
        case K::MediaStop: return "XF86AudioStop";
        case K::MediaTrackNext: return "XF86AudioNext";
        case K::MediaTrackPrevious: return "XF86AudioPrev";
    }
    // Reached for a value that matches no case. The empty name adds nothing in to_gtk_accelerator,
    // which then returns the modifier tags alone.
    return {};
}

std::string to_gtk_accelerator(const core::Shortcut& shortcut) {
    std::string out;
    // Each bit is tested on its own and in a fixed order, so equal modifier sets give equal text.
    // ModShift and ModCtrl with Space give "<Ctrl><Shift>space"; F2 without modifiers gives just
    // "F2".
    if (shortcut.modifiers & core::ModCtrl) out += "<Ctrl>";
    if (shortcut.modifiers & core::ModAlt) out += "<Alt>";
    if (shortcut.modifiers & core::ModShift) out += "<Shift>";
    if (shortcut.modifiers & core::ModSuper) out += "<Super>";
    out += x_keysym_name(shortcut.key);
    return out;
}

core::Result<std::string> to_gtk_accelerator(std::string_view accelerator) {
    auto shortcut = core::parse_accelerator(accelerator);
    // The parser's error is passed on unchanged. This check must come before the dereference
    // below, since a failed parse holds no shortcut.
    if (!shortcut) return core::fail(shortcut.error());
    // Picks the overload that takes a core::Shortcut, so this is not a recursion.
    return to_gtk_accelerator(*shortcut);
}

}  // namespace lrpm::platform::gtk
