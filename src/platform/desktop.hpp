#pragma once
// Desktop services that are not tied to the application's own windows: other
// programs' top-level windows, processes, starting programs, the environment,
// the pointer and the network routes. Every method may be called from any
// thread and never waits for the main thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/geometry.hpp"

namespace lrpm::platform {

using NativeWindowId = uint64_t;

// One top-level window of the desktop, as enumerated.
struct TopLevelWindow {
    NativeWindowId id = 0;
    uint32_t process_id = 0;  // 0 when unknown
    bool visible = false;
    bool minimized = false;
    // UTF-8 text (invalid sequences replaced); none when it cannot be read.
    std::optional<std::string> title;
    // The client area in screen coordinates; none when it cannot be read.
    std::optional<ScreenRect> client_rect;
};

struct ForegroundWindow {
    NativeWindowId id = 0;
    uint32_t process_id = 0;  // 0 when unknown
};

struct ProcessInfo {
    uint32_t pid = 0;
    std::string executable_name;  // the executable's file name, for example "Lumenreach.exe"
};

struct SpawnRequest {
    std::string program;            // looked up on PATH when it has no '/'
    std::vector<std::string> args;  // passed as they are, never through a shell
    std::optional<std::filesystem::path> working_dir;
};

// One IPv4 route of the routing table.
struct RouteEntry {
    std::string destination;  // dotted, for example "0.0.0.0"
    std::string gateway;      // dotted
    std::string interface_name;
    std::optional<std::string> interface_address;  // dotted IPv4 of the interface, when known
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // Top-level windows, topmost first.
    virtual std::vector<TopLevelWindow> top_level_windows() const = 0;
    // Those of them whose title and process `wanted` accepts, topmost first,
    // each with the same facts as the full list gives. A watcher that looks
    // for one program's window several times a second needs the other facts
    // (state, geometry) only for its few candidates.
    virtual std::vector<TopLevelWindow> top_level_windows_titled(
        const std::function<bool(std::string_view title, uint32_t process_id)>& wanted) const;
    // The ids of the top-level windows in the window manager's stacking
    // order, topmost first (this program's own windows among them); none
    // when the window manager keeps no such list. Cheaper than the full list:
    // one question to the window system.
    virtual std::optional<std::vector<NativeWindowId>> stacking_order() const = 0;
    virtual std::optional<ForegroundWindow> foreground_window() const = 0;
    virtual uint32_t current_process_id() const = 0;

    // Fails with the system's text when the list cannot be taken.
    virtual core::Result<std::vector<ProcessInfo>> processes() const = 0;

    // Starts a program without waiting for it; its pid, or the system's error text.
    virtual core::Result<uint32_t> spawn(const SpawnRequest& request) = 0;
    // Hands one URL or path to the desktop's default handler ("xdg-open"
    // started with an argument vector); does not wait. The system's error text
    // when the handler cannot be started.
    virtual core::Status open_with_default_handler(std::string_view target) = 0;

    virtual std::optional<std::string> env(std::string_view name) const = 0;
    virtual core::Status set_env(std::string_view name, std::string_view value) = 0;
    virtual std::optional<std::filesystem::path> executable_path() const = 0;

    // The pointer in physical screen pixels; the error text when unreadable.
    virtual core::Result<PhysicalPosition> cursor_position() const = 0;
    virtual bool left_button_down() const = 0;

    virtual core::Result<std::vector<RouteEntry>> ipv4_routes() const = 0;
};

// The process-wide desktop (a desktop with no windows, no processes and no
// programs until one is installed). Code that has no application handle (the
// capture thread, the focus watcher) reaches the desktop here.
Desktop& desktop();
// Installs a desktop; nullptr restores the empty one. The caller keeps it
// alive while it is installed.
void set_desktop(Desktop* replacement);

}  // namespace lrpm::platform
