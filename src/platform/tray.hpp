#pragma once
// The tray icon and its context menu.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/geometry.hpp"

namespace lrpm::platform {

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Down, Up };

struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;         // Click and DoubleClick
    MouseButtonState state = MouseButtonState::Up;  // Click: press or release
    PhysicalPosition position;
};

struct TrayIconOptions {
    std::string id;
    Icon icon;
    std::string tooltip;
    std::vector<MenuItem> menu;
    // False: the menu opens on a right click only.
    bool menu_on_left_click = false;
    // Both handlers run on the main thread.
    std::function<void(std::string_view menu_id)> on_menu;
    std::function<void(const TrayEvent& event)> on_event;
};

class Tray {
public:
    virtual ~Tray() = default;
    // Main thread. Builds the icon with its menu; the error text on failure.
    virtual core::Status create_tray_icon(TrayIconOptions options) = 0;
    virtual bool has_tray_icon(std::string_view id) const = 0;
};

}  // namespace lrpm::platform
