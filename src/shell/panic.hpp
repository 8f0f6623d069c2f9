#pragma once
// The panic hook: an exception escaping a thread, or std::terminate, becomes
// one ERROR log entry "panic: panicked at <file>:<line>:<column>" followed,
// when there is a message, by ":", a line break and the message.
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace lrpm::shell {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// A standard library without std::source_location for this compiler (clang 14
// with libstdc++ 12, the lint tree's): the same from the compiler's builtins.
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                            unsigned column = __builtin_COLUMN()) noexcept {
        return {file, line, column};
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return column_; }
    const char* file_ = "";
    unsigned line_ = 0;
    unsigned column_ = 0;
};
#endif

struct PanicInfo {
    std::string location;  // "file:line:column", or "unknown location"
    std::optional<std::string> message;
};

// A failure that carries where it was raised.
class PanicError : public std::runtime_error {
public:
    explicit PanicError(const std::string& message, SourceLocation where = SourceLocation::current())
        : std::runtime_error(message), where_(where) {}
    std::string location() const;

private:
    SourceLocation where_;
};

std::string panic_description(const PanicInfo& info);
// Writes the ERROR entry "panic: " + panic_description(info).
void log_panic(const PanicInfo& info);
// The panic information of an exception (nullptr: terminate without one).
PanicInfo panic_info_of(const std::exception_ptr& exception);

// Installs log_panic for std::terminate (and so for an exception escaping any
// thread). The process then aborts, as before.
void install_panic_hook();

// Runs `work`; an exception leaving it is logged as a panic and swallowed.
// Answers whether `work` finished normally.
template <class F>
bool catch_panic(F&& work) {
    try {
        work();
        return true;
    } catch (...) {
        log_panic(panic_info_of(std::current_exception()));
        return false;
    }
}

}  // namespace lrpm::shell
