// Plugin pages reading large files of their own folder, in the program's own
// shell (compiled-in configuration, real dispatcher, plugin runtime and
// schemes) on a real X session: the program's memory and its answers to
// other pages while they do.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "plugin_app_data.hpp"
#include "shell/app_config.hpp"
#include "shell/run.hpp"
#include "shell_fixture.hpp"

namespace lrpm::platform::gtk::test {
namespace test_streamed_assets {

using nlohmann::json;

// This process's resident memory in KiB (the program's shell runs in it).
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The largest resident size seen while it runs, sampled every 20 ms.
class PeakMemory {
public:
    PeakMemory()
        : sampler_([this] {
              while (!done_) {
                  peak_ = std::max(peak_.load(), resident_kib());
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~PeakMemory() { stop(); }
    long stop() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
        return peak_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<long> peak_{0};
    std::thread sampler_;
};

// A file of `size` bytes that takes almost no disk: zeros, with a block of
// varied bytes every 8 MiB and at the end, so that a lost or repeated piece
// shows in the digest.
void write_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    std::string block(4096, '\0');
    for (std::uint64_t at = 0; at + block.size() <= size; at += 8u << 20) {
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((at >> 20) + i * 13 + 1);
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)), static_cast<ssize_t>(block.size()));
    }
    ASSERT_EQ(::pwrite(fd, "end", 3, static_cast<off_t>(size - 3)), 3);
    ::close(fd);
}

// The page's digest of a file: h = h * 31 + byte over every byte, in 32 bits.
std::uint32_t page_digest(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    std::uint32_t h = 0;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) h = h * 31u + static_cast<unsigned char>(buffer[i]);
    }
    return h;
}

// On "test-fetch" it reads its file `count` times at once, each as a stream,
// and reports each answer's status, length and digest; "test-abandon" drops
// reads half way.
constexpr const char* kReadingHud =
    R"HTML(<!doctype html><html><body><div style="width:100px;height:20px"></div><script>
  const B = window.__LRPM__;
  const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
  async function readWhole(url) {
    const r = await fetch(url);
    const reader = r.body.getReader();
    let length = 0, h = 0;
    for (;;) {
      const {done, value} = await reader.read();
      if (done) break;
      for (let i = 0; i < value.length; i++) h = (Math.imul(h, 31) + value[i]) | 0;
      length += value.length;
    }
    return {status: r.status, length, digest: h >>> 0};
  }
  // Starts `count` reads, takes a piece of each and drops them all: what
  // they held must not keep the page's next file from coming.
  async function abandon(count) {
    const reads = [];
    for (let i = 0; i < count; i++) {
      const stop = new AbortController();
      reads.push(fetch('big.bin?dropped' + i, {signal: stop.signal}).then(async r => {
        await r.body.getReader().read();
        stop.abort();
      }));
    }
    await Promise.all(reads);
    const next = await fetch('index.html');
    return {status: next.status, length: (await next.text()).length};
  }
  Promise.all([
    B.listen('test-fetch', async e => {
      const reads = [];
      for (let i = 0; i < e.payload.count; i++) reads.push(readWhole('big.bin?' + i).catch(error => ({error: String(error)})));
      report('fetched', {results: await Promise.all(reads)});
    }),
    B.listen('test-abandon', async e => report('abandoned', {next: await abandon(e.payload.count)})),
  ]).then(() => report('ready'));
</script></body></html>)HTML";

// Calls a command every 100 ms and keeps the slowest answer since it was
// last asked; "test-beat" asks, and the report is named after its payload.
constexpr const char* kHeartbeatHud =
    R"HTML(<!doctype html><html><body><div style="width:100px;height:20px"></div><script>
  const B = window.__LRPM__;
  const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
  let slowest = 0, beats = 0;
  async function beat() {
    const start = performance.now();
    try { await B.invoke('api_get_snapshot'); } catch (e) {}
    slowest = Math.max(slowest, performance.now() - start);
    beats++;
    setTimeout(beat, 100);
  }
  B.listen('test-beat', e => {
    report('beats-' + e.payload, {slowest, beats});
    slowest = 0;
    beats = 0;
  }).then(() => { beat(); report('ready'); });
</script></body></html>)HTML";

class AssetReadsTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (IsSkipped()) return;
        app_data_ = use_fresh_app_data("asset-reads-app-data-");
    }

    // HUD plugins by folder id, each with its page.
    void install(const std::vector<std::pair<std::string, std::string>>& plugins) {
        std::vector<std::pair<std::string, std::string>> named;
        for (const auto& [id, page] : plugins) {
            named.emplace_back(id, id + " HUD");
            write_file(app_data_ / "plugins" / id / "index.html", page);
        }
        install_test_plugins(app_data_, named);
    }

    std::filesystem::path app_data_;
};

TEST_F(AssetReadsTest, ParallelReadsOfALargeFileStreamItWholeInBoundedMemoryWhileOtherPagesGetAnswers) {
    install({{"reader", kReadingHud}, {"beat", kHeartbeatHud}});
    constexpr std::uint64_t kSize = 150'000'000;
    // Two more than a web view streams at once: those wait their turn.
    constexpr int kReads = 8;
    const auto big = app_data_ / "plugins" / "reader" / "big.bin";
    write_sparse_file(big, kSize);
    const std::uint32_t digest = page_digest(big);

    const auto scenario = [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("plugin-reader", "ready")) << "the reading HUD never reported";
        ASSERT_TRUE(reports_->wait("plugin-beat", "ready")) << "the heartbeat HUD never reported";
        shell.events().emit_to("plugin-beat", "test-beat", "\"before\"");
        ASSERT_TRUE(reports_->wait("plugin-beat", "beats-before"));

        const long before = resident_kib();
        PeakMemory peak;
        shell.events().emit_to("plugin-reader", "test-fetch", json{{"count", kReads}}.dump());
        auto fetched = reports_->wait("plugin-reader", "fetched", std::chrono::seconds(240));
        const long highest = peak.stop();
        ASSERT_TRUE(fetched) << "the reads never ended";
        shell.events().emit_to("plugin-beat", "test-beat", "\"during\"");
        auto beats = reports_->wait("plugin-beat", "beats-during");
        ASSERT_TRUE(beats);

        const auto& results = (*fetched)["results"];
        ASSERT_EQ(results.size(), static_cast<size_t>(kReads)) << fetched->dump();
        for (const auto& read : results) {
            EXPECT_EQ(read.value("status", 0), 200) << read.dump();
            EXPECT_EQ(read.value("length", std::uint64_t{0}), kSize) << read.dump();
            EXPECT_EQ(read.value("digest", std::uint32_t{0}), digest) << read.dump();
        }
        // Whole files in memory would be gigabytes; the pieces the web
        // process had not taken yet, hundreds of megabytes.
        const long grown_mib = (highest - before) / 1024;
        std::cout << "resident before " << before / 1024 << " MiB, highest " << highest / 1024 << " MiB while "
                  << kReads << " reads took " << kSize / 1'000'000 << " MB each\n";
        EXPECT_LT(grown_mib, 128) << "the program grew by " << grown_mib << " MiB";
        // The other page's calls kept being answered all along.
        EXPECT_GT((*beats)["beats"].get<int>(), 5) << beats->dump();
        EXPECT_LT((*beats)["slowest"].get<double>(), 1000) << beats->dump();

        // Reads dropped half way give their turn back.
        shell.events().emit_to("plugin-reader", "test-abandon", json{{"count", kReads}}.dump());
        auto abandoned = reports_->wait("plugin-reader", "abandoned");
        ASSERT_TRUE(abandoned) << "the page's next file never came";
        EXPECT_EQ((*abandoned)["next"]["status"], 200) << abandoned->dump();
        EXPECT_EQ((*abandoned)["next"]["length"], std::string(kReadingHud).size()) << abandoned->dump();
    };
    auto outcome = run(shell::app_config(), program_handlers(), scenario);
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Exited);
}

}  // namespace test_streamed_assets
}  // namespace lrpm::platform::gtk::test
