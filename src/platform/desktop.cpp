/*
 * Keeps the pointer to the process-wide desktop and the fallback that answers while none is
 * installed. desktop() loads the pointer on each call and returns either the installed object or a
 * static empty one, so callers have no null to check. set_desktop() swaps the pointer atomically
 * and takes no ownership. The title search is built on the virtual top_level_windows(), so an
 * implementation gets it without code of its own.
 */
#include "platform/desktop.hpp"

#include <atomic>

namespace lrpm::platform {
namespace {

// Stands in until a real desktop is installed: nothing to see, nothing starts.
class EmptyDesktop final : public Desktop {
public:
    std::vector<TopLevelWindow> top_level_windows() const override { return {}; }
    std::optional<std::vector<NativeWindowId>> stacking_order() const override { return std::nullopt; }
    std::optional<ForegroundWindow> foreground_window() const override { return std::nullopt; }
    uint32_t current_process_id() const override { return 0; }
    core::Result<std::vector<ProcessInfo>> processes() const override { return core::fail("no desktop installed"); }
    core::Result<uint32_t> spawn(const SpawnRequest&) override { return core::fail("no desktop installed"); }
    core::Status open_with_default_handler(std::string_view) override { return core::fail("no desktop installed"); }
    std::optional<std::string> env(std::string_view) const override { return std::nullopt; }
    core::Status set_env(std::string_view, std::string_view) override { return core::fail("no desktop installed"); }
    std::optional<std::filesystem::path> executable_path() const override { return std::nullopt; }
    core::Result<PhysicalPosition> cursor_position() const override { return core::fail("no desktop installed"); }
    bool left_button_down() const override { return false; }
    core::Result<std::vector<RouteEntry>> ipv4_routes() const override { return core::fail("no desktop installed"); }
};

EmptyDesktop empty_desktop;
std::atomic<Desktop*> installed{nullptr};

}  // namespace

std::vector<TopLevelWindow> Desktop::top_level_windows_titled(
    const std::function<bool(std::string_view title, uint32_t process_id)>& wanted) const {
    std::vector<TopLevelWindow> out;
    for (TopLevelWindow& window : top_level_windows()) {
        // A window whose title could not be read is dropped before `wanted` is asked. The list
        // belongs to this call, so accepted entries are moved, not copied.
        if (window.title && wanted(*window.title, window.process_id)) out.push_back(std::move(window));
    }
    return out;
}

Desktop& desktop() {
    // Pairs with the release store in set_desktop: a thread that sees the new pointer also sees
    // the object as it was built before.
    Desktop* d = installed.load(std::memory_order_acquire);
    return d ? *d : empty_desktop;
}

void set_desktop(Desktop* replacement) {
    // The empty desktop is stored as null, so saving the result of desktop() and putting it back
    // later restores the uninstalled state.
    installed.store(replacement == &empty_desktop ? nullptr : replacement, std::memory_order_release);
}

}  // namespace lrpm::platform
