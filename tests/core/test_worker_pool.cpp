#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/worker_pool.hpp"

namespace test_worker_pool {

using lrpm::core::WorkerPool;

// Holds the jobs that reach it until it is opened.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void wait_for_arrivals(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return arrived_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

TEST(WorkerPool, RunsJobsOnAtMostItsWorkersAndRefusesWhatItsQueueCannotHold) {
    WorkerPool pool("test-pool", 2, 3);
    Gate gate;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0};
    const auto job = [&] {
        {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        gate.pass();
        ++done;
    };
    // Two run and wait at the gate, three wait in the queue, the sixth is refused.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.try_post(job));
    gate.wait_for_arrivals(2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.try_post(job));
    EXPECT_EQ(pool.queued(), 3u);
    bool refused_ran = false;
    EXPECT_FALSE(pool.try_post([&] { refused_ran = true; }));

    gate.open();
    while (done.load() < 5) std::this_thread::yield();
    EXPECT_FALSE(refused_ran);
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    // Room again once the queue has drained.
    EXPECT_TRUE(pool.try_post([] {}));
}

TEST(WorkerPool, WhatAJobHoldsGoesWhenItEndsAndAQueuedJobIsDroppedUnrunAtTheEnd) {
    auto held = std::make_shared<int>(0);
    auto pool = std::make_unique<WorkerPool>("test-pool", 1, 4);
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool->try_post([held, &ran] { ran = true; }));
    while (!ran.load() || held.use_count() > 1) std::this_thread::yield();

    Gate gate;
    ASSERT_TRUE(pool->try_post([&gate] { gate.pass(); }));
    gate.wait_for_arrivals(1);
    std::atomic<bool> late_ran{false};
    ASSERT_TRUE(pool->try_post([held, &late_ran] { late_ran = true; }));
    EXPECT_EQ(held.use_count(), 2);
    // The end drops the queued job before it waits for the busy worker.
    std::thread ender([&pool] { pool.reset(); });
    while (held.use_count() > 1) std::this_thread::yield();
    gate.open();
    ender.join();
    EXPECT_FALSE(late_ran.load());
}

}  // namespace test_worker_pool
