#pragma once
// Custom URI schemes answered asynchronously: the shell hands each request to
// the scheme's handler together with a responder that may be answered later,
// from any thread, exactly once.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/result.hpp"
#include "core/worker_pool.hpp"

namespace lrpm::platform {

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};

struct UriRequest {
    std::string url;  // the whole request URL as text
    std::string method = "GET";
    std::vector<HttpHeader> headers;
    std::string body;
    std::string window_label;  // the window whose page made the request; empty when unknown
};

struct UriResponse {
    int status = 200;
    std::string content_type;
    std::vector<HttpHeader> headers;  // besides Content-Type
    std::string body;
    // When set, the body is this file's bytes instead of `body`: the shell
    // opens it again (refusing another file put at its path since) and
    // streams at most file->size bytes as the page takes them, so no answer
    // holds a file, or its bytes, while it waits.
    std::optional<core::CheckedFile> file;
};

// Answered once; later answers are ignored. A responder dropped without an
// answer answers status 500 with an empty body, so no request hangs.
class UriResponder {
public:
    explicit UriResponder(std::function<void(UriResponse)> deliver) : deliver_(std::move(deliver)) {}
    UriResponder(const UriResponder&) = delete;
    UriResponder& operator=(const UriResponder&) = delete;
    ~UriResponder() {
        if (!answered_.exchange(true) && deliver_) {
            UriResponse dropped;
            dropped.status = 500;
            dropped.content_type = "text/plain; charset=utf-8";
            deliver_(std::move(dropped));
        }
    }

    void respond(UriResponse response) {
        if (answered_.exchange(true)) return;
        if (deliver_) deliver_(std::move(response));
    }
    bool answered() const { return answered_.load(); }

private:
    std::function<void(UriResponse)> deliver_;
    std::atomic<bool> answered_{false};
};

using UriResponderPtr = std::shared_ptr<UriResponder>;

class Shell;
// Called on the main thread; must return at once (answer later, from another thread).
using UriSchemeHandler = std::function<void(Shell& shell, UriRequest request, UriResponderPtr responder)>;

// The Content-Type of a file extension, its ASCII letters compared without
// case; "application/octet-stream" for one not listed.
std::string_view content_type_of_extension(std::string_view extension);

// The Content-Type of a file by the extension of its name: the text after the
// name's last '.'. A name without a '.', or whose only '.' is its first
// character, has none.
std::string mime_type_for_path(const std::filesystem::path& path);

// The bytes a page receives of `response`: the file's when it carries one,
// else its body; a failure gives the read error's text.
core::Result<std::string> response_bytes(const UriResponse& response);

// Scheme handlers answer on a bounded pool of workers: `serve` runs on one
// of `pool`'s threads. When the pool takes no more work (its queue is full,
// or no thread could be started), the responder is answered at once with
// 503 and kBusyText, and `serve` is not run.
inline constexpr std::string_view kBusyText = "Too many requests at once; try again.";
void serve_on_pool(core::WorkerPool& pool, UriResponderPtr responder,
                   std::function<void(const UriResponderPtr&)> serve);

struct UriSchemeRegistration {
    std::string scheme;  // for example "qzplugin"
    UriSchemeHandler handler;
    // Also presented to pages as http://<scheme>.localhost/... (the sprite scheme).
    bool also_as_http_localhost = false;
};

}  // namespace lrpm::platform
