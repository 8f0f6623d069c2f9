/*
 * Chooses the Content-Type for a served file, turns a response into its bytes and hands the
 * answering of requests to worker threads. A path is reduced to its extension, which is then
 * looked up in a constant table. Nothing else is kept between calls.
 */
#include "platform/uri_scheme.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"

namespace lrpm::platform {

std::string_view content_type_of_extension(std::string_view extension) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
    }};
    // Extensions are listed without their dot, so "PNG" finds image/png but ".png" falls through
    // to the default.
    for (const auto& [listed, type] : types)
        if (core::equals_ignore_ascii_case(listed, extension)) return type;
    return "application/octet-stream";
}

std::string mime_type_for_path(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // "a.min.js" gives "js"; ".html" (dot at 0) and "name." both give an empty extension, hence
    // the default type.
    const auto dot = name.rfind('.');
    // An extension that is not UTF-8 matches no listed one, so it needs no test of its own.
    const std::string_view extension =
        dot == std::string::npos || dot == 0 ? std::string_view() : std::string_view(name).substr(dot + 1);
    return std::string(content_type_of_extension(extension));
}

core::Result<std::string> response_bytes(const UriResponse& response) {
    // A set file wins: any body beside it is ignored.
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
    // From here the job owns the answer; the first answer wins, so a 503 sent now could displace
    // the real one.
    if (taken) return;
    UriResponse busy;
    busy.status = 503;
    busy.content_type = "text/plain; charset=utf-8";
    busy.body = std::string(kBusyText);
    responder->respond(std::move(busy));
}

}  // namespace lrpm::platform
