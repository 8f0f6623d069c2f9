/*
 * Pins down how a panic is worded and that a failure reaches the log as one. The wording is
 * checked directly on hand-made values and on a PanicError turned back into its location and
 * message. Logging is checked through catch_panic, which reports a throw by returning false, and
 * through install_panic_hook in a child process that is expected to die.
 */
#include <gtest/gtest.h>

#include <thread>

#include "shell/panic.hpp"

namespace lrpm::shell {
namespace test_panic {

TEST(PanicText, NamesTheLocationAndTheMessageOnItsOwnLine) {
    EXPECT_EQ(panic_description({"src/a.cpp:10:5", std::string("boom")}), "panicked at src/a.cpp:10:5:\nboom");
    EXPECT_EQ(panic_description({"src/a.cpp:10:5", std::nullopt}), "panicked at src/a.cpp:10:5");
    const PanicError raised("bad state");
    const auto info = panic_info_of(std::make_exception_ptr(raised));
    EXPECT_NE(info.location.find("test_panic.cpp:"), std::string::npos) << info.location;
    EXPECT_EQ(info.message, "bad state");
}

TEST(PanicHook, CatchPanicLogsOneErrorEntry) {
    ::testing::internal::CaptureStderr();
    const bool finished = catch_panic([] { throw std::runtime_error("worker failed"); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(finished);
    EXPECT_NE(err.find("[ERROR] panic: panicked at unknown location:\nworker failed\n"), std::string::npos) << err;
    // The second search starts one past the first hit, so npos means the entry was logged once.
    EXPECT_EQ(err.find("panic:", err.find("panic:") + 1), std::string::npos);
}

TEST(PanicHookDeathTest, AnExceptionEscapingAThreadIsLoggedAsAPanic) {
    // The threadsafe style runs the test binary again for the dying child, so the hook and the
    // thread exist only there and not in the test process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            install_panic_hook();
            std::thread([] { throw PanicError("thread failed"); }).join();
        },
        "\\[ERROR\\] panic: panicked at .*test_panic\\.cpp:[0-9]+:[0-9]+:\nthread failed");
}

TEST(PanicHookDeathTest, TerminateIsLoggedAsAPanic) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            install_panic_hook();
            std::terminate();
        },
        "\\[ERROR\\] panic: panicked at ");
}

}  // namespace test_panic
}  // namespace lrpm::shell
