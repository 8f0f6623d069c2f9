#include "core/log.hpp"
#include "core/testing/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/fs.hpp"
#include "core/poisonable.hpp"
#include "core/timestamp.hpp"

namespace lrpm::core {
namespace {

// An owned descriptor of the open log file.
class LogFile {
public:
    explicit LogFile(int fd) : fd_(fd) {}
    LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LogFile& operator=(LogFile&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { reset(); }
    int fd() const { return fd_; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// The log lock, created on first use and never destroyed, so that entries
// written while static objects are torn down still find it.
Poisonable<std::optional<LogFile>>& log_lock() {
    static auto* lock = new Poisonable<std::optional<LogFile>>();
    return *lock;
}

// Writes all bytes; EINTR is retried, any other error or a zero-byte write
// abandons the rest without a report.
void write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (written == 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

std::string_view log_level_word(LogLevel level) {
    switch (level) {
        case LogLevel::Info: return "INFO";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

std::string format_log_entry(LogLevel level, std::string_view message) {
    std::string entry = log_timestamp_now();
    entry += " [";
    entry += log_level_word(level);
    entry += "] ";
    entry += message;
    entry += '\n';
    return entry;
}

void write_log_line(LogLevel level, std::string_view message) {
    try {
        const std::string entry = format_log_entry(level, message);
        write_fully(STDERR_FILENO, entry);
        auto guard = log_lock().lock();
        if (guard.poisoned()) return;
        if (guard->has_value()) write_fully((*guard)->fd(), entry);
    } catch (...) {
        // Logging never fails towards the caller.
    }
}

void log_info_owned(const std::string& message) { write_log_line(LogLevel::Info, message); }

void open_log_file(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::filesystem::path current = folder / "manager.log";
    const std::filesystem::path older = folder / "manager.1.log";
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(current, size_error);
    if (!size_error && size >= log_rotate_bytes) {
        std::filesystem::remove(older, ignored);
        std::filesystem::rename(current, older, ignored);
    }
    const int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const std::string line = "[Lumenreach] failed to open log file: " + os_error_text(errno) + "\n";
        write_fully(STDERR_FILENO, line);
        return;
    }
    LogFile opened(fd);
    {
        auto guard = log_lock().lock();
        // On a poisoned lock the new handle is not kept; it closes below.
        if (!guard.poisoned()) *guard = std::move(opened);
    }
    write_log_line(LogLevel::Info, "log file opened");
}

void close_log_file() {
    auto guard = log_lock().lock();
    guard->reset();
}

void poison_log_lock_for_testing() { log_lock().mark_poisoned(); }

}  // namespace lrpm::core
