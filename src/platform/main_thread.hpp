#pragma once
// Posting work to the main (event-loop) thread, which runs the windows.
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/result.hpp"

namespace lrpm::platform {

class MainThread {
public:
    virtual ~MainThread() = default;
    // Queues a task to run on the main thread; never runs it inline and never
    // waits. Fails when the event loop is gone ("event loop closed").
    virtual core::Status post(std::function<void()> task) = 0;
    virtual bool is_main_thread() const = 0;
};

// Runs `task` on the main thread and waits for its value: inline when called
// on the main thread, else posted. Fails with the posting error, or with
// "main thread dropped the task" when the loop ended before running it.
template <class F>
auto run_on_main_and_wait(MainThread& main, F&& task) -> core::Result<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<T>, "return a value (for example bool) from the task");
    if (main.is_main_thread()) return core::Result<T>(task());
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // Only the task holds the promise, so a task dropped unrun breaks it.
    auto status =
        main.post([promise = std::move(promise), fn = std::forward<F>(task)]() mutable { promise->set_value(fn()); });
    if (!status) return core::fail(status.error());
    try {
        return core::Result<T>(future.get());
    } catch (const std::future_error&) {
        return core::fail("main thread dropped the task");
    }
}

}  // namespace lrpm::platform
