#pragma once
// The Linux desktop services: other programs' windows through X11/EWMH,
// processes and routes through /proc, programs started with an argument
// vector (never through a shell).
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"

namespace lrpm::platform::gtk {

// Parsers of the /proc texts, apart so they can be fed fixtures.
std::vector<RouteEntry> parse_proc_net_route(std::string_view text);
// The executable's file name from a NUL-separated /proc/<pid>/cmdline: the
// last component of argv[0], split at '/' and '\' (Wine programs carry a
// Windows path there); empty when argv[0] is empty.
std::string executable_name_from_cmdline(std::string_view cmdline);
// Every numeric entry of `proc_root` (normally /proc) that can be read.
core::Result<std::vector<ProcessInfo>> list_processes(const std::filesystem::path& proc_root);

class X11Connection;

class LinuxDesktop final : public Desktop {
public:
    LinuxDesktop();
    ~LinuxDesktop() override;

    std::vector<TopLevelWindow> top_level_windows() const override;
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

private:
    // One private X connection for every thread, used under this lock (the
    // toolkit's own connection belongs to the main thread).
    mutable std::mutex x_lock_;
    mutable std::unique_ptr<X11Connection> x_;
    X11Connection* connection() const;  // x_lock_ held; nullptr without a display
    mutable std::mutex env_lock_;
};

}  // namespace lrpm::platform::gtk
