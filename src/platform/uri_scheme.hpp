#pragma once
// Custom URI schemes answered asynchronously: the shell hands each request to
// the scheme's handler together with a responder that may be answered later,
// from any thread, exactly once.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
// Called on the main thread; must return at once (answer later from a thread of its own).
using UriSchemeHandler = std::function<void(Shell& shell, UriRequest request, UriResponderPtr responder)>;

struct UriSchemeRegistration {
    std::string scheme;  // for example "qzplugin"
    UriSchemeHandler handler;
    // Also presented to pages as http://<scheme>.localhost/... (the sprite scheme).
    bool also_as_http_localhost = false;
};

}  // namespace lrpm::platform
