#include "shell/dispatcher.hpp"

#include <atomic>

#include "core/thread_name.hpp"
#include "shell/acl.hpp"
#include "shell/panic.hpp"

namespace lrpm::shell {
namespace {

// Numbered under each dispatcher's queue lock, so a queue holds its calls in
// the order of their numbers.
std::atomic<uint64_t> arrival_count{0};

}  // namespace

Dispatcher::Dispatcher(CommandTable table, std::shared_ptr<plugins::Runtime> plugins)
    : table_(std::move(table)), plugins_(std::move(plugins)) {
    worker_ = std::thread([this] {
        core::name_this_thread("commands");
        command_thread();
    });
}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::invoke(platform::Shell& shell, platform::InvokeRequest request) {
    if (!request.reply) return;
    if (auto allowed = table_.check_permission(request.caller, request.command); !allowed) {
        request.reply->fail(allowed.error());
        return;
    }
    const CommandRow* row = table_.find(request.command);
    if (!row) {
        request.reply->fail("Command " + request.command + " not found");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(Job{&shell, row, std::move(request), ++arrival_count});
            changed_.notify_all();
            return;
        }
    }
    // After stop the call is dropped; its reply answers the failure.
}

uint64_t Dispatcher::arrivals() { return arrival_count.load(); }

void Dispatcher::stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    changed_.notify_all();
    dropped.clear();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void Dispatcher::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

namespace {

// Every plugin id of the call names the calling window's own plugin (any,
// for the main window); the first that does not refuses the call. A plugin
// window's ids are then its own folder id, whatever spelling the page used.
core::Status check_plugin_ids(plugins::Runtime& plugins, const CommandRow& row, const platform::PageCaller& caller,
                              Args& args) {
    const auto& specs = row.args();
    for (size_t i = 0; i < specs.size(); ++i) {
        const ArgKind kind = specs[i].kind;
        const std::string* id = nullptr;
        if (kind == ArgKind::PluginId) {
            id = &std::get<std::string>(args[i]);
        } else if (kind == ArgKind::OptionalPluginId) {
            if (const auto& given = std::get<std::optional<std::string>>(args[i])) id = &*given;
        }
        if (!id) continue;
        auto own = check_plugin_id(plugins, caller, *id);
        if (!own) return core::fail(own.error());
        if (kind == ArgKind::PluginId) args.replace(i, std::move(own).value());
        else args.replace(i, std::optional<std::string>(std::move(own).value()));
    }
    return {};
}

}  // namespace

void Dispatcher::run_job(Job& job) {
    auto& reply = *job.request.reply;
    auto args = read_args(job.row->name(), job.row->args(), job.request.args);
    if (!args) {
        reply.fail(args.error());
        return;
    }
    if (auto own = check_plugin_ids(*plugins_, *job.row, job.request.caller, *args); !own) {
        reply.fail(own.error());
        return;
    }
    CommandCall call{*job.shell, *plugins_, job.request.caller, *args, job.arrival};
    reply.send(job.row->run(call));
}

void Dispatcher::command_thread() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping
            job = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        // A body that throws is a panic of this call alone: logged, and its
        // reply (dropped unanswered) fails; the thread goes on with the next call.
        catch_panic([&] { run_job(job); });
        job = Job{};
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        changed_.notify_all();
    }
}

}  // namespace lrpm::shell
