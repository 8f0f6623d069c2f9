#pragma once
// System-wide hotkeys. Registration is carried out on the main thread; a
// caller on another thread waits for its outcome.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace lrpm::platform {

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
    // The accelerator text exactly as it was registered (for example "Ctrl+H").
    std::string accelerator;
    ShortcutState state = ShortcutState::Pressed;
};

class Shell;
// Runs on the main thread, once per press and once per release (holding the
// keys down does not repeat).
using ShortcutHandler = std::function<void(Shell& shell, const ShortcutEvent& event)>;

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Registers one accelerator; fails with the system's text (for example
    // when another program holds the combination, or it does not parse).
    virtual core::Status register_shortcut(std::string_view accelerator) = 0;
    // Unregisters every hotkey this application registered.
    virtual core::Status unregister_all() = 0;
    virtual std::vector<std::string> registered() const = 0;
};

}  // namespace lrpm::platform
