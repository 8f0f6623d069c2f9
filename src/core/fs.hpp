#pragma once
// File helpers. Whole-file writes that a crash must not destroy go through
// write_file_atomic: the bytes go to a temporary file in the same folder,
// are synchronised to disk and then renamed over the target, so a reader
// sees either the old file or the new one, never a torn one.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace lrpm::core {

// The operating system's text for an error, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& error);

// Replaces `path` with `contents` atomically. The folder must exist. On
// failure the target is left as it was and no temporary file remains.
Status write_file_atomic(const std::filesystem::path& path, std::string_view contents);

// The whole file as bytes; failure gives the operating system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates a folder and its missing parents; failure gives the OS text.
Status create_dir_all(const std::filesystem::path& path);

}  // namespace lrpm::core
