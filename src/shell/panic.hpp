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

struct PanicInfo {
    std::string location;  // "file:line:column", or "unknown location"
    std::optional<std::string> message;
};

// A failure that carries where it was raised.
class PanicError : public std::runtime_error {
public:
    explicit PanicError(const std::string& message, std::source_location where = std::source_location::current())
        : std::runtime_error(message), where_(where) {}
    std::string location() const;

private:
    std::source_location where_;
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
