#pragma once
// The command dispatcher: the road of one page call. The permission test and
// the name lookup answer at once on the calling (main) thread; argument
// reading and the body run on the dispatcher's one command thread, one call
// at a time in arrival order, so that a slow body never freezes the windows.
// Every body is handed the plugin runtime the dispatcher was made with.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/page_bridge.hpp"
#include "platform/shell.hpp"
#include "plugins/runtime.hpp"
#include "shell/command_table.hpp"

namespace lrpm::shell {

class Dispatcher {
public:
    Dispatcher(CommandTable table, std::shared_ptr<plugins::Runtime> plugins);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // The shell's entry for every page call. Exactly one answer goes to the
    // call's reply, now (refused, not found) or from the command thread.
    void invoke(platform::Shell& shell, platform::InvokeRequest request);

    // Stops taking calls; queued calls are dropped (their replies fail), the
    // running body finishes and the thread is joined.
    void stop();
    // Waits until every queued call has been answered (tests).
    void wait_idle();
    // How many calls the process's dispatchers have queued so far: a call's
    // number in that count is its CommandCall::arrival.
    static uint64_t arrivals();

    const CommandTable& table() const { return table_; }

private:
    struct Job {
        platform::Shell* shell;
        const CommandRow* row;
        platform::InvokeRequest request;
        uint64_t arrival = 0;
    };
    void command_thread();
    void run_job(Job& job);

    CommandTable table_;
    const std::shared_ptr<plugins::Runtime> plugins_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace lrpm::shell
