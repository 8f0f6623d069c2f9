#pragma once
// Runs a change in a forked child that ends itself with SIGKILL at its n-th
// step point, the way a crash or a killed process stops it, so that a test
// can then look at what the next start finds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "core/testing/step_points.hpp"

namespace lrpm::testing {

inline int steps_before_kill = 0;

// True when the child was killed at its `kill_at`-th step point (counted
// from 1); false when the change ran to its end before reaching it.
inline bool killed_at_step(int kill_at, const std::function<void()>& change) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (child == 0) {
        steps_before_kill = kill_at;
        core::set_step_hook_for_testing([](std::string_view) {
            if (--steps_before_kill == 0) ::raise(SIGKILL);
        });
        change();
        ::_exit(0);  // no destructors: the test's folders belong to the parent
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {}
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        return true;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return false;
}

}  // namespace lrpm::testing
