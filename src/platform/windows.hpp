#pragma once
// The registry of the application's windows.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/geometry.hpp"
#include "platform/window.hpp"

namespace lrpm::platform {

class WindowManager {
public:
    virtual ~WindowManager() = default;

    // Creates a window and its web view. Main thread only: called from any
    // other thread it fails with "windows are created on the main thread"
    // (post the work with MainThread::post). A label already in use fails
    // with "a window with the label `<label>` already exists".
    virtual core::Result<WindowPtr> create_window(WindowOptions options) = 0;

    // The live window with that label, or nullptr. Any thread.
    virtual WindowPtr find_window(std::string_view label) const = 0;
    // Labels of the live windows, in creation order. Any thread.
    virtual std::vector<std::string> window_labels() const = 0;

    virtual core::Result<std::optional<Monitor>> primary_monitor() const = 0;
    virtual core::Result<std::vector<Monitor>> available_monitors() const = 0;
};

}  // namespace lrpm::platform
