#pragma once
// The one process-wide log line writer: every subsystem's lines go through it.
//
// An entry is "<UTC timestamp> [LEVEL] message\n", the timestamp in the form
// 2025-03-09T07:05:01.042Z. It goes to standard error first, then, under the
// log lock, whole to manager.log once open_log_file has opened it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace lrpm::core {

enum class LogLevel { Info, Warn, Error };

// Writes one entry: to standard error first, then whole to the log file (when
// one is open) under the log lock. Write errors are ignored.
void write_log_line(LogLevel level, std::string_view message);

inline void log_info(std::string_view message) { write_log_line(LogLevel::Info, message); }
inline void log_warn(std::string_view message) { write_log_line(LogLevel::Warn, message); }
inline void log_error(std::string_view message) { write_log_line(LogLevel::Error, message); }

// An INFO entry for a text the caller builds for it.
void log_info_owned(const std::string& message);

// "INFO", "WARN" or "ERROR".
std::string_view log_level_word(LogLevel level);
// The entry text of one line, line feed included.
std::string format_log_entry(LogLevel level, std::string_view message);

// The rotation threshold: a manager.log this large at start becomes manager.1.log.
inline constexpr std::uintmax_t log_rotate_bytes = 2u * 1024u * 1024u;

// Rotates and opens manager.log in `folder`, then logs INFO "log file
// opened". Called once at start-up with the logs folder. When the file cannot
// be opened, says so on standard error and logging stays on standard error.
void open_log_file(const std::filesystem::path& folder);

// Drops the open file handle, so entries go to standard error only (tests,
// and a test that opens the log in another folder).
void close_log_file();

}  // namespace lrpm::core
