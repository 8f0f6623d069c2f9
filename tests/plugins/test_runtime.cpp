// The plugin runtime's own lifetime: its short threads may outlast the code
// that started them.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "plugins/overlay_visibility.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"

namespace lrpm::plugins {
namespace {

// The application lets go of its runtime at exit while a short thread (a
// scheduled enable, a late re-show) may still be waiting to use it.
TEST(RuntimeLifetime, AShortThreadKeepsASharedRuntimeAliveUntilItIsDone) {
    auto runtime = std::make_shared<Runtime>();
    const std::weak_ptr<Runtime> watch = runtime;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::promise<size_t> answer;
    auto running = answer.get_future();
    run_detached(*runtime, [&kept = *runtime, released, &answer] {
        released.wait();
        answer.set_value(plugin_map(kept)->size());
    });
    runtime.reset();
    EXPECT_FALSE(watch.expired()) << "the waiting thread holds the runtime";
    go.set_value();
    EXPECT_EQ(running.get(), 0u);
}

}  // namespace
}  // namespace lrpm::plugins
