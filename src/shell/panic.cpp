/*
 * Turns an exception into a location and a message and writes them as one error log entry. The
 * terminate handler and catch_panic share this path: panic_info_of sorts the exception,
 * panic_description words it and log_panic writes it.
 */
#include "shell/panic.hpp"

#include <atomic>
#include <cstdlib>

#include "core/log.hpp"

namespace lrpm::shell {
namespace {

// Atomic because several threads can reach the terminate handler at once; exchange hands false to
// just one of them.
std::atomic<bool> terminate_reported{false};

[[noreturn]] void on_terminate() {
    // A second terminate (from inside the report) ends without a second entry.
    if (!terminate_reported.exchange(true)) log_panic(panic_info_of(std::current_exception()));
    std::abort();
}

}  // namespace

std::string PanicError::location() const {
    return std::string(where_.file_name()) + ":" + std::to_string(where_.line()) + ":" +
           std::to_string(where_.column());
}

std::string panic_description(const PanicInfo& info) {
    std::string text = "panicked at " + info.location;
    if (info.message) text += ":\n" + *info.message;
    return text;
}

void log_panic(const PanicInfo& info) { core::log_error("panic: " + panic_description(info)); }

PanicInfo panic_info_of(const std::exception_ptr& exception) {
    if (!exception) return {"unknown location", std::string("std::terminate called without an active exception")};
    try {
        // Rethrowing gives access to the type behind the pointer. PanicError must be caught before
        // its base std::exception, or its location would be lost.
        std::rethrow_exception(exception);
    } catch (const PanicError& e) {
        return {e.location(), std::string(e.what())};
    } catch (const std::exception& e) {
        return {"unknown location", std::string(e.what())};
    } catch (...) {
        return {"unknown location", std::string("unknown exception")};
    }
}

void install_panic_hook() { std::set_terminate(on_terminate); }

}  // namespace lrpm::shell
