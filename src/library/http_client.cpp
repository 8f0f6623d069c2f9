#include "library/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

namespace lrpm::library {
namespace {

struct Transfer {
    const BodySink* sink = nullptr;
    std::uint64_t max_body_bytes = 0;  // 0: no limit
    std::uint64_t received = 0;
    bool too_large = false;
    bool body_started = false;
    std::optional<std::string> sink_error;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->body_started = true;
    const size_t length = size * count;
    // A body larger than announced or allowed stops here, before the piece
    // that would cross the limit is handed on.
    if (transfer->max_body_bytes != 0 && length > transfer->max_body_bytes - transfer->received) {
        transfer->too_large = true;
        return 0;
    }
    transfer->received += length;
    auto sent = (*transfer->sink)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length));
    if (!sent) {
        transfer->sink_error = sent.error();
        return 0;  // makes curl stop with a write error
    }
    return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    // The blank line ends one response's headers; a redirect starts another.
    if (length <= 2 && (length == 0 || data[0] == '\r' || data[0] == '\n')) transfer->body_started = true;
    else if (length >= 5 && std::string_view(data, 5) == "HTTP/") transfer->body_started = false;
    return length;
}

// A host that is an IP address of this computer's loopback interface
// (127.0.0.0/8 or ::1), written as an address: names are not trusted,
// since resolving them is up to whoever answers the lookup.
bool is_loopback_literal(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// The schemes a request to `url` may use: https, and plain http only to a
// loopback address (a local test server). None when the address is not
// one of these.
std::optional<const char*> allowed_protocols(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return std::nullopt;
    std::optional<const char*> allowed;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string_view scheme_text(scheme);
        if (scheme_text == "https") allowed = "https";
        else if (scheme_text == "http" && is_loopback_literal(host)) allowed = "http,https";
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(parsed);
    return allowed;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<HttpFailure> http_get(const HttpRequest& request, const BodySink& sink) {
    global_init();
    // What is fetched here is installed or started: it must come over an
    // authenticated channel, and so must every address it redirects to.
    const auto protocols = allowed_protocols(request.url);
    if (!protocols) return HttpFailure{HttpStage::Request, "only https addresses are fetched (" + request.url + ")"};
    CURL* curl = curl_easy_init();
    if (!curl) return HttpFailure{HttpStage::Request, "could not start the HTTP client"};
    Transfer transfer;
    transfer.sink = &sink;
    transfer.max_body_bytes = request.max_body_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, *protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // Refused at once when the server announces a longer body.
    if (request.max_body_bytes != 0)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(std::min<std::uint64_t>(request.max_body_bytes, INT64_MAX)));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    std::optional<HttpFailure> failure;
    if (code != CURLE_OK) {
        std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        long redirects = 0;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
        char* refused = nullptr;
        if (code == CURLE_UNSUPPORTED_PROTOCOL) curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &refused);
        if (transfer.sink_error) failure = HttpFailure{HttpStage::Sink, *transfer.sink_error};
        else if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
            failure = HttpFailure{HttpStage::TooLarge,
                                  "response body is larger than " + std::to_string(request.max_body_bytes) + " bytes"};
        else if (code == CURLE_UNSUPPORTED_PROTOCOL && (redirects > 0 || refused))
            failure =
                HttpFailure{HttpStage::Request, std::string("a redirect to an address that is not https was refused") +
                                                    (refused ? std::string(" (") + refused + ")" : std::string())};
        else if (code == CURLE_HTTP_RETURNED_ERROR)
            failure = HttpFailure{HttpStage::Request, text + " for url (" + request.url + ")"};
        else failure = HttpFailure{transfer.body_started ? HttpStage::Body : HttpStage::Request, text};
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return failure;
}

}  // namespace lrpm::library
