#pragma once
// Plugin pages shaping and moving their own overlay windows: fitting the
// window to the page, an offset drag that follows the page's pointer events,
// the operating system's own move, and a scale gesture that follows the held
// left mouse button and streams a scale factor to the page.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/page_bridge.hpp"
#include "platform/shell.hpp"
#include "platform/window.hpp"

namespace lrpm::plugins {

class Runtime;

// Size limits of resize_plugin_window, logical pixels.
inline constexpr double kMaxOverlayWidth = 3840;
inline constexpr double kMaxOverlayHeight = 2160;
inline constexpr double kMinPartWidth = 80;
inline constexpr double kMinPartHeight = 32;

// resize_plugin_window: the calling plugin window, else the HUD of `id`
// (none: nothing happens). A shift above 0.5 on either axis first moves the
// window by the shift; the size is limited to the window kind's bounds.
core::Status resize_overlay_window(Runtime& runtime, platform::Shell& app, const platform::PageCaller& caller,
                                   const std::string& id, double width, double height, std::optional<double> shift_x,
                                   std::optional<double> shift_y);

// start_plugin_window_drag: with both pointer coordinates an offset drag
// (the session), else the operating system's interactive move.
core::Status start_plugin_window_drag(Runtime& runtime, platform::Shell& app, const platform::PageCaller& caller,
                                      const std::optional<std::string>& id, std::optional<double> screen_x,
                                      std::optional<double> screen_y);
// move_plugin_window_drag: moves the session's window to the pointer minus
// the offset and queues its place; any other window does not move.
core::Status move_plugin_window_drag(Runtime& runtime, platform::Shell& app, const platform::PageCaller& caller,
                                     const std::optional<std::string>& id, double screen_x, double screen_y);
// start_plugin_window_scale: starts the gesture thread and answers at once.
core::Status start_plugin_window_scale(Runtime& runtime, platform::Shell& app, const platform::PageCaller& caller,
                                       const std::optional<std::string>& id, double start_scale);

// One step of the gesture: the start scale moved by the pointer's combined
// travel (200 logical pixels per 1.0), limited to 0.5 ... 2.5.
double scale_for_pointer(double start_scale, int32_t dx, int32_t dy, double dpi);

struct ScaleGesture {
    platform::WindowPtr window;
    std::string folder_id;
    std::optional<std::string> part;
    double dpi = 1.0;
    double start_scale = 1.0;
};
// The gesture's thread body: polls the pointer and the left button.
void scale_drag_loop(Runtime& runtime, platform::Shell& app, const ScaleGesture& gesture);

}  // namespace lrpm::plugins
