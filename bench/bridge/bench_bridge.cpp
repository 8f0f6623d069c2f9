// The main loop's time for one page message, in the bridge's reader (the
// same in every shell; the command answers at once, so the time is the
// reading and the reply): a plugin's ordinary
// call, messages refused for their length or their nesting, and the main
// page's largest message, a config file of 4 MiB saved from the editor.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/headless/shell.hpp"
#include "platform/page_messages.hpp"

namespace {

using namespace lrpm::platform;

const PageCaller kMain{"main", std::string(kAppPageOrigin)};
const PageCaller kPlugin{"plugin-hud", "qzplugin://localhost"};

struct Bridge {
    headless::HeadlessShell shell;
    AppHandlers handlers;
    PageMessages reader{shell, handlers};
    PageChannel channel{"0123456789abcdef0123456789abcdef", false};

    Bridge() {
        handlers.message_bounds = [](const PageCaller& caller) {
            return caller.window_label == "main" ? kAppPageMessageBounds : kPluginPageMessageBounds;
        };
        handlers.invoke = [](Shell&, InvokeRequest request) { request.reply->ok(nullptr); };
    }
    std::string message(const std::string& rest) const {
        return R"({"token":")" + channel.token + R"(","id":1,"kind":"invoke","name":"x",)" + rest + "}";
    }
};

void run(benchmark::State& state, const PageCaller& caller, const std::string& rest) {
    Bridge bridge;
    const std::string text = bridge.message(rest);
    std::string reply;
    for (auto _ : state) {
        bridge.reader.receive(bridge.channel, caller, text,
                              [&reply](std::string answer) { reply = std::move(answer); });
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(reply.substr(0, 60));
}

void BM_PluginCall(benchmark::State& state) {
    run(state, kPlugin, R"("args":{"id":"my-hud","width":320,"height":140,"shiftX":0,"shiftY":null})");
}
BENCHMARK(BM_PluginCall);

void BM_PluginTextOverItsLength(benchmark::State& state) {
    run(state, kPlugin, R"("args":{"t":")" + std::string(20u << 20, 'x') + "\"}");
}
BENCHMARK(BM_PluginTextOverItsLength);

void BM_MainPageNestedAMillionDeep(benchmark::State& state) {
    run(state, kMain, "\"args\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']'));
}
BENCHMARK(BM_MainPageNestedAMillionDeep);

void BM_MainPageSavesA4MiBConfigFile(benchmark::State& state) {
    std::string contents;
    while (contents.size() < (4u << 20)) contents += "[Section]\\n\\tKey = \\\"C:\\\\Games\\\"\\n";
    run(state, kMain, R"("args":{"name":"big.cfg","contents":")" + contents + "\"}");
}
BENCHMARK(BM_MainPageSavesA4MiBConfigFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
