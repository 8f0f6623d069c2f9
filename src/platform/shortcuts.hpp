#pragma once
// System-wide hotkeys. Registration is carried out on the main thread; a
// caller on another thread waits for its outcome.
#include <functional>
#include <mutex>
#include <set>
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
// keys down does not repeat: see HeldKeys).
using ShortcutHandler = std::function<void(Shell& shell, const ShortcutEvent& event)>;

// What a keyboard reports for a held key (a press, auto-repeated presses,
// then a release) turned into one press and one release: a key that goes
// down while it is already down is an auto-repeat. Every facility passes its
// raw key reports through one of these before the handler sees them.
class HeldKeys {
public:
    // True for a new press, false for an auto-repeat.
    bool press(const std::string& key) {
        std::lock_guard lock(mutex_);
        return held_.insert(key).second;
    }
    // True when the key was held.
    bool release(const std::string& key) {
        std::lock_guard lock(mutex_);
        return held_.erase(key) > 0;
    }
    bool is_held(const std::string& key) const {
        std::lock_guard lock(mutex_);
        return held_.count(key) > 0;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> held_;
};

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Registers one accelerator; fails with the system's text (for example
    // when another program holds the combination, or it does not parse).
    virtual core::Status register_shortcut(std::string_view accelerator) = 0;
    // Unregisters every hotkey this application registered.
    virtual core::Status unregister_all() = 0;
    virtual std::vector<std::string> registered() const = 0;

    // While suspended the registered hotkeys hold no key: every press goes
    // to the focused window as though nothing were registered. Registering
    // and unregistering go on meanwhile (a registration is answered as the
    // system answers it now) and take hold when the suspension ends. Ending
    // it takes every key back; a key another program took meanwhile is
    // dropped from the registrations, and the failure names each one.
    virtual core::Status set_suspended(bool suspended) = 0;
    virtual bool suspended() const = 0;
};

}  // namespace lrpm::platform
