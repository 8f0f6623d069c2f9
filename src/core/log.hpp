#pragma once
// The one process-wide log line writer: every subsystem's lines go through it.
#include <filesystem>
#include <string_view>

namespace lrpm::core {

enum class LogLevel { Info, Warn, Error };

// Writes one entry: to standard error first, then whole to the log file (when
// one is open) under the log lock. Write errors are ignored.
void write_log_line(LogLevel level, std::string_view message);

inline void log_info(std::string_view message) { write_log_line(LogLevel::Info, message); }
inline void log_warn(std::string_view message) { write_log_line(LogLevel::Warn, message); }
inline void log_error(std::string_view message) { write_log_line(LogLevel::Error, message); }

}  // namespace lrpm::core
