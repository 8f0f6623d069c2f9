#pragma once
// A fixed set of worker threads behind a bounded queue, for short jobs that
// outside requests ask for (a page fetching files): however many requests
// come, the threads and the jobs waiting for them stay within their bounds.
// The workers start with the first job and serve for the life of the process.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lrpm::core {

class WorkerPool {
public:
    // `name` names the threads (at most 15 bytes are shown).
    WorkerPool(std::string name, std::size_t workers, std::size_t queue_limit);
    // Stops taking jobs, drops the queued ones and joins the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job` for the next free worker. False, and `job` is dropped
    // unrun, when `queue_limit` jobs are already waiting or no worker thread
    // could be started.
    bool try_post(std::function<void()> job);

    // Jobs waiting for a worker now.
    std::size_t queued() const;

private:
    void serve();

    const std::string name_;
    const std::size_t worker_limit_;
    const std::size_t queue_limit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace lrpm::core
