#pragma once
// The tools of tools/ as tests run them: built beside the test programs, in
// bin/, and run through the shell with their standard output read back.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace lrpm::testing {

inline std::filesystem::path tool_binary(const std::string& name) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path("bin") : self.parent_path()) / name;
}

// A shell command's standard output, whole.
inline std::string run_and_capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

}  // namespace lrpm::testing
