/*
 * Answers every desktop query from fields in memory, which the setters fill and one mutex guards,
 * so a test can change them while other threads ask. Getters hand out copies, so a result stays as
 * it was when a setter runs later. Starting a program only records the request and makes up a pid,
 * and opening a target goes through the same path. The real process is looked at only in
 * from_process_environment, which copies its variables and pid once; later changes stay in the
 * map.
 */
#include "platform/headless/desktop.hpp"

#include <unistd.h>

extern char** environ;

namespace lrpm::platform::headless {

std::unique_ptr<HeadlessDesktop> HeadlessDesktop::from_process_environment() {
    auto desktop = std::make_unique<HeadlessDesktop>();
    // `environ` can itself be null, for example after clearenv(); otherwise a null entry ends the
    // array.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // Splits at the first '=', so the value may hold more of them: "OPTS=a=b" becomes name
        // "OPTS" and value "a=b". An entry without '=' is skipped.
        const auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        desktop->env_[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    }
    desktop->pid_ = static_cast<uint32_t>(::getpid());
    return desktop;
}

std::vector<TopLevelWindow> HeadlessDesktop::top_level_windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
}
std::optional<std::vector<NativeWindowId>> HeadlessDesktop::stacking_order() const {
    std::lock_guard lock(mutex_);
    // None says that no order is kept; an empty list says that one is kept but there are no
    // windows.
    if (!stacking_kept_) return std::nullopt;
    std::vector<NativeWindowId> ids;
    for (const auto& w : windows_) ids.push_back(w.id);
    return ids;
}
std::optional<ForegroundWindow> HeadlessDesktop::foreground_window() const {
    std::lock_guard lock(mutex_);
    return foreground_;
}
uint32_t HeadlessDesktop::current_process_id() const {
    std::lock_guard lock(mutex_);
    return pid_;
}
core::Result<std::vector<ProcessInfo>> HeadlessDesktop::processes() const {
    std::lock_guard lock(mutex_);
    // An empty text stands for no failure, so set_processes_failure("") makes the call succeed
    // again with the list that was set before.
    if (!processes_failure_.empty()) return core::fail(processes_failure_);
    return processes_;
}
core::Result<uint32_t> HeadlessDesktop::spawn(const SpawnRequest& request) {
    std::lock_guard lock(mutex_);
    // A refused start is neither recorded nor given a pid. Successful ones count up from the
    // initial value: 10000, then 10001.
    if (!spawn_failure_.empty()) return core::fail(spawn_failure_);
    spawned_.push_back(request);
    return next_pid_++;
}
core::Status HeadlessDesktop::open_with_default_handler(std::string_view target) {
    // spawn locks the mutex itself, and std::mutex is not recursive, so it must not be held here.
    // A text set with set_spawn_failure makes this call fail too.
    auto started = spawn(SpawnRequest{"xdg-open", {std::string(target)}, std::nullopt});
    if (!started) return core::fail(started.error());
    return {};
}
std::optional<std::string> HeadlessDesktop::env(std::string_view name) const {
    std::lock_guard lock(mutex_);
    // The map's std::less<> lets find compare the string_view directly, without building a string
    // for the key.
    if (auto it = env_.find(name); it != env_.end()) return it->second;
    return std::nullopt;
}
core::Status HeadlessDesktop::set_env(std::string_view name, std::string_view value) {
    // An environment entry is split at its first '=', so a name holding one could not be told from
    // its value. An empty value is accepted and differs from an unset variable, for which env
    // gives none.
    if (name.empty() || name.find('=') != std::string_view::npos)
        return core::fail("invalid environment variable name");
    std::lock_guard lock(mutex_);
    env_[std::string(name)] = std::string(value);
    return {};
}
std::optional<std::filesystem::path> HeadlessDesktop::executable_path() const {
    std::lock_guard lock(mutex_);
    return executable_;
}
core::Result<PhysicalPosition> HeadlessDesktop::cursor_position() const {
    std::lock_guard lock(mutex_);
    // The pointer starts at (0, 0), so this fails only after set_cursor was given none.
    if (!cursor_) return core::fail("cursor position unavailable");
    return *cursor_;
}
bool HeadlessDesktop::left_button_down() const {
    std::lock_guard lock(mutex_);
    return left_down_;
}
core::Result<std::vector<RouteEntry>> HeadlessDesktop::ipv4_routes() const {
    std::lock_guard lock(mutex_);
    return routes_;
}

void HeadlessDesktop::set_windows(std::vector<TopLevelWindow> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
}
void HeadlessDesktop::set_stacking_kept(bool kept) {
    std::lock_guard lock(mutex_);
    stacking_kept_ = kept;
}
void HeadlessDesktop::set_foreground(std::optional<ForegroundWindow> foreground) {
    std::lock_guard lock(mutex_);
    foreground_ = foreground;
}
void HeadlessDesktop::set_current_process_id(uint32_t pid) {
    std::lock_guard lock(mutex_);
    pid_ = pid;
}
void HeadlessDesktop::set_processes(std::vector<ProcessInfo> processes) {
    std::lock_guard lock(mutex_);
    processes_ = std::move(processes);
}
void HeadlessDesktop::set_processes_failure(std::string text) {
    std::lock_guard lock(mutex_);
    processes_failure_ = std::move(text);
}
void HeadlessDesktop::set_spawn_failure(std::string text) {
    std::lock_guard lock(mutex_);
    spawn_failure_ = std::move(text);
}
void HeadlessDesktop::set_executable_path(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    executable_ = std::move(path);
}
void HeadlessDesktop::set_cursor(std::optional<PhysicalPosition> position) {
    std::lock_guard lock(mutex_);
    cursor_ = position;
}
void HeadlessDesktop::set_left_button_down(bool down) {
    std::lock_guard lock(mutex_);
    left_down_ = down;
}
void HeadlessDesktop::set_routes(std::vector<RouteEntry> routes) {
    std::lock_guard lock(mutex_);
    routes_ = std::move(routes);
}
void HeadlessDesktop::unset_env(std::string_view name) {
    std::lock_guard lock(mutex_);
    // Removing a name that is not set does nothing.
    if (auto it = env_.find(name); it != env_.end()) env_.erase(it);
}
std::vector<SpawnRequest> HeadlessDesktop::spawned() const {
    std::lock_guard lock(mutex_);
    return spawned_;
}

}  // namespace lrpm::platform::headless
