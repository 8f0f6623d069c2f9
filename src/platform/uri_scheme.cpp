#include "platform/uri_scheme.hpp"

namespace lrpm::platform {

core::Result<std::string> response_bytes(const UriResponse& response) {
    if (!response.file) return response.body;
    auto file = core::ReadableFile::open(*response.file);
    if (!file) return core::fail(file.error());
    return file->read_all();
}

void serve_on_pool(core::WorkerPool& pool, UriResponderPtr responder,
                   std::function<void(const UriResponderPtr&)> serve) {
    // The job holds the only other reference, so a refused job leaves the
    // responder to be answered here.
    const bool taken = pool.try_post([responder, serve = std::move(serve)] { serve(responder); });
    if (taken) return;
    UriResponse busy;
    busy.status = 503;
    busy.content_type = "text/plain; charset=utf-8";
    busy.body = std::string(kBusyText);
    responder->respond(std::move(busy));
}

}  // namespace lrpm::platform
