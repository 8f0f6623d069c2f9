#pragma once
// An in-memory desktop: other programs' windows, processes, the pointer and
// the routes as the test sets them; spawned programs and opened targets are
// recorded, never started.
#include <map>
#include <mutex>

#include "platform/desktop.hpp"

namespace lrpm::platform::headless {

class HeadlessDesktop final : public Desktop {
public:
    HeadlessDesktop() = default;
    // Seeds the environment from the process's own.
    static std::unique_ptr<HeadlessDesktop> from_process_environment();

    std::vector<TopLevelWindow> top_level_windows() const override;
    // The ids of the windows the test set, in their order; none after
    // set_stacking_kept(false).
    std::optional<std::vector<NativeWindowId>> stacking_order() const override;
    std::optional<ForegroundWindow> foreground_window() const override;
    uint32_t current_process_id() const override;
    core::Result<std::vector<ProcessInfo>> processes() const override;
    core::Result<uint32_t> spawn(const SpawnRequest& request) override;
    core::Status open_with_default_handler(std::string_view target) override;
    std::optional<std::string> env(std::string_view name) const override;
    core::Status set_env(std::string_view name, std::string_view value) override;
    std::optional<std::filesystem::path> executable_path() const override;
    core::Result<PhysicalPosition> cursor_position() const override;
    bool left_button_down() const override;
    core::Result<std::vector<RouteEntry>> ipv4_routes() const override;

    // Test controls.
    void set_windows(std::vector<TopLevelWindow> windows);  // topmost first
    // Whether the window manager keeps a stacking order (it does by default).
    void set_stacking_kept(bool kept);
    void set_foreground(std::optional<ForegroundWindow> foreground);
    void set_current_process_id(uint32_t pid);
    void set_processes(std::vector<ProcessInfo> processes);
    void set_processes_failure(std::string text);
    void set_spawn_failure(std::string text);
    void set_executable_path(std::optional<std::filesystem::path> path);
    void set_cursor(std::optional<PhysicalPosition> position);
    void set_left_button_down(bool down);
    void set_routes(std::vector<RouteEntry> routes);
    void unset_env(std::string_view name);
    // Every program started (open_with_default_handler records "xdg-open" with the target).
    std::vector<SpawnRequest> spawned() const;

private:
    mutable std::mutex mutex_;
    std::vector<TopLevelWindow> windows_;
    bool stacking_kept_ = true;
    std::optional<ForegroundWindow> foreground_;
    uint32_t pid_ = 4242;
    std::vector<ProcessInfo> processes_;
    std::string processes_failure_;
    std::string spawn_failure_;
    std::optional<std::filesystem::path> executable_;
    std::optional<PhysicalPosition> cursor_{PhysicalPosition{0, 0}};
    bool left_down_ = false;
    std::vector<RouteEntry> routes_;
    std::map<std::string, std::string, std::less<>> env_;
    std::vector<SpawnRequest> spawned_;
    uint32_t next_pid_ = 10000;
};

}  // namespace lrpm::platform::headless
