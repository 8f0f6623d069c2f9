#include "core/log.hpp"

#include <cstdio>
#include <string>

namespace lrpm::core {

void write_log_line(LogLevel level, std::string_view message) {
    const char* name = level == LogLevel::Info ? "INFO" : level == LogLevel::Warn ? "WARN" : "ERROR";
    std::string line = std::string("[") + name + "] " + std::string(message) + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace lrpm::core
