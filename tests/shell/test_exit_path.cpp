// How the process ends when quit_app cannot reach the event loop: the same
// way the program's main ends, never through the exit handlers.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>

#include "platform/headless/shell.hpp"
#include "shell/command_table.hpp"
#include "shell/lifecycle.hpp"
#include "shell/testing/lifecycle.hpp"

namespace lrpm::shell {
namespace test_exit_path {

void exit_handler_ran() { std::fputs("exit handlers ran", stderr); }

// In the child of a death test: pending buffered output, an exit handler
// standing for the static destructors, then the fallback of quit_app with
// the event loop gone.
[[noreturn]] void quit_with_the_loop_gone() {
    static char buffer[256];
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    std::atexit(exit_handler_ran);
    std::fputs("pending output;", stderr);
    platform::headless::HeadlessShell shell;
    shell.headless_main().close();  // request_exit can no longer be delivered
    quit_app(shell, default_command_services().exit_process);
    std::fputs("quit_app returned", stderr);
    std::fflush(stderr);
    std::_Exit(7);
}

TEST(ExitPath, QuitWithoutALoopFlushesOutputAndSkipsExitHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quit_with_the_loop_gone(), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr("pending output;"),
                                 ::testing::Not(::testing::HasSubstr("exit handlers ran")),
                                 ::testing::Not(::testing::HasSubstr("quit_app returned"))));
    reset_quitting_for_testing();
}

}  // namespace test_exit_path
}  // namespace lrpm::shell
