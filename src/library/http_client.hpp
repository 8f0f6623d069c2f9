#pragma once
// Plain GET requests over https with libcurl: a whole-exchange time-out,
// redirects followed only to https addresses, and the body handed to a
// sink. Plain http is accepted only to a loopback address (local servers).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace lrpm::library {

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::chrono::milliseconds timeout{8000};
    // The most body bytes taken: a longer body (or a Content-Length above
    // it) stops the transfer before a byte past the limit reaches the sink.
    std::uint64_t max_body_bytes = 0;  // 0: no limit
};

// Which stage of the exchange failed.
enum class HttpStage {
    Request,   // connecting, sending, the status line and headers, or a status of 400 or more
    Body,      // reading the body after a good status
    Sink,      // the sink refused the bytes
    TooLarge,  // the body is longer than max_body_bytes
};

struct HttpFailure {
    HttpStage stage = HttpStage::Request;
    std::string text;
};

// Called with each piece of the body; a failure stops the transfer.
using BodySink = std::function<core::Status(std::span<const std::uint8_t>)>;

// Runs the request; none on success.
std::optional<HttpFailure> http_get(const HttpRequest& request, const BodySink& sink);

}  // namespace lrpm::library
