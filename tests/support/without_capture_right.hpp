#pragma once
// Runs this test program again as a child that lost the capture right
// (CAP_NET_RAW and CAP_NET_ADMIN dropped from every set by setpriv), so the
// behaviour without it is tested for real on a machine that has it.
#include <string>

namespace lrpm::testing {

// Set in the child's environment.
inline constexpr const char* capture_right_dropped_env = "LRPM_CAPTURE_RIGHT_DROPPED";

// True in the child started by run_without_capture_right.
bool is_capture_right_dropped_child();

struct ChildRun {
    bool started = false;  // false: setpriv is missing or the child could not be started (`output` says why)
    int exit_code = -1;    // 128 + signal when it was killed
    std::string output;    // standard output and standard error together
};

// Runs this program with `--gtest_filter=<filter>` and waits for it.
ChildRun run_without_capture_right(const std::string& gtest_filter);

}  // namespace lrpm::testing
