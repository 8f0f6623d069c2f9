#pragma once
// The Linux desktop services: other programs' windows through X11/EWMH,
// processes and routes through /proc, programs started with an argument
// vector (never through a shell).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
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

// The processes of a /proc folder, remembered from one scan to the next.
// Reading a process's command line is what costs (the kernel reads it out of
// the process's memory), and the game-running check runs several times a
// second, on several threads; so a scan reads only the processes it has not
// seen, and a list taken less than `share_time` ago is the answer to
// whoever asks next. A process is known by its pid and its folder entry's
// inode, which a pid taken again by a new process does not keep. A process
// is read again on every scan until `settle_time` after it was first seen:
// a program may still exec or rename itself as it starts (Wine writes the
// Windows program's path over its argv[0]).
//
// Listing the folder costs the kernel a look-up per process, so it is not
// listed while two marks tell what changed: the system's count of
// processes (the folder's link count, a fixed number plus one per process)
// and the pid given out last (loadavg's last field). Every task started
// since takes a pid between the last one seen and the new one, so a scan
// looks only at those: the ones that lead a process are the processes
// started. When the count is then what the known processes and those make,
// none ended; otherwise, or when the pids went round or too many tasks
// started, the folder is listed. Threads, which start and end far more
// often than processes, thus cost a look at their ids at most. Safe for any
// thread.
class ProcessTable {
public:
    // The focus watcher lists every quarter of a second; the capture thread's
    // check and the page's running check take its list.
    static constexpr std::chrono::milliseconds share_time{250};
    static constexpr std::chrono::seconds settle_time{2};

    explicit ProcessTable(std::filesystem::path proc_root);

    // Fails with the system's text when the folder cannot be listed.
    core::Result<std::vector<ProcessInfo>> scan();
    // How many processes' names were read from their files so far.
    uint64_t names_read() const;

private:
    struct Known {
        uint64_t entry = 0;  // the folder entry's inode number
        std::string name;
        core::MonoTime first_seen;
    };
    struct Marks {
        uint64_t processes = 0;  // the folder's link count
        uint32_t last_pid = 0;
    };
    // More tasks than this started since the last scan: listing is cheaper.
    static constexpr uint32_t most_started = 64;

    std::optional<Marks> marks() const;  // none when they cannot be read
    // Brings the list up to date from the marks alone; false when the folder
    // must be listed.
    bool follow_without_listing(const Marks& now_marks, core::MonoTime now);
    mutable std::mutex mutex_;
    std::filesystem::path root_;
    std::unordered_map<uint32_t, Known> known_;
    std::vector<ProcessInfo> listed_;
    std::optional<core::MonoTime> listed_at_;
    // The marks the list stands for; none when they could not be read
    // (then every scan lists).
    std::optional<Marks> marks_;
    uint64_t names_read_ = 0;
};

class X11Connection;

class LinuxDesktop final : public Desktop {
public:
    LinuxDesktop();
    ~LinuxDesktop() override;

    std::vector<TopLevelWindow> top_level_windows() const override;
    std::vector<TopLevelWindow> top_level_windows_titled(
        const std::function<bool(std::string_view title, uint32_t process_id)>& wanted) const override;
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

private:
    // One private X connection for every thread, used under this lock (the
    // toolkit's own connection belongs to the main thread).
    mutable std::mutex x_lock_;
    mutable std::unique_ptr<X11Connection> x_;
    X11Connection* connection() const;  // x_lock_ held; nullptr without a display
    mutable std::mutex env_lock_;
    // One table for every caller: the focus watcher and the capture thread
    // both ask whether the game runs, and share what the scans have read.
    mutable ProcessTable process_table_{"/proc"};
};

}  // namespace lrpm::platform::gtk
