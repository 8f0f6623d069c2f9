/*
 * Runs the current test program again as a child without the network capture capabilities, limited
 * to the tests a filter selects, and collects its output and exit code. An environment variable
 * marks the child, so that the same test code can tell which side it is on.
 */
#include "without_capture_right.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

extern char** environ;

namespace lrpm::testing {

// Only the variable's presence counts, not its value.
bool is_capture_right_dropped_child() { return std::getenv(capture_right_dropped_env) != nullptr; }

ChildRun run_without_capture_right(const std::string& gtest_filter) {
    ChildRun run;
    const char* setpriv = "/usr/bin/setpriv";
    if (::access(setpriv, X_OK) != 0) {
        run.output = "setpriv is not installed";
        return run;
    }
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // The bounding set limits what exec can grant, even to root, but inheritable capabilities can
    // pass around it, so both are reduced.
    std::vector<std::string> argv = {
        setpriv, "--inh-caps=-all", "--bounding-set=-net_raw,-net_admin", "--", self, "--gtest_filter=" + gtest_filter};
    // These pointers refer to the strings in argv, which must stay unchanged until the spawn. The
    // closing null ends the list for exec.
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        // GCC 12 at -O2 takes the moved result of `+` for an overflow of the
        // string's inline buffer (a known false positive of these three warnings).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
    env_text.push_back(std::string(capture_right_dropped_env) + "=1");
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    // Built only once env_text is complete, because growing that vector would move its strings and
    // leave the pointers dangling.
    std::vector<char*> env;
    env.reserve(env_text.size() + 1);
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) {
        run.output = "pipe failed";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error share one pipe, so run.output holds both.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end must be closed before this loop, or read would never see end of file.
    // Reading before waitpid keeps a child with much output from blocking on a full pipe.
    char buffer[4096];
    ssize_t n;
    while (spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
    ::close(out[0]);
    if (spawned != 0) {
        run.output = "setpriv could not be started";
        return run;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return run;
    run.started = true;
    // A death by signal follows the shell's convention: signal 9 gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace lrpm::testing
