/*
 * Answers a request for a sprite image by reducing its address to a key, finding that key in the
 * sprite store and replying with the file's bytes or a 404 text. The handler gives each request a
 * detached thread of its own, so the calling thread does not wait for the disk. The store lock is
 * held only while the path is looked up, and the file is read after it is released.
 */
#include "desktop/sprite_scheme.hpp"

#include <thread>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread_name.hpp"
#include "core/url.hpp"
#include "desktop/sprite_resolve.hpp"
#include "desktop/sprite_store.hpp"

namespace lrpm::desktop {
namespace {

constexpr std::string_view kSpriteHost = "qzsprites.localhost";
constexpr std::string_view kLocalhostPrefix = "localhost/";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that passed is_hex. Setting bit 0x20 lowers a letter, so 'B' becomes 'b' and
// gives 11.
unsigned hex_value(char c) {
    return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// An address that parses yields its path without leading slashes. Other text is cut up by hand, so
// it can still name a key.
std::string path_text_of(std::string_view uri) {
    if (auto url = core::parse_url(uri)) {
        std::string_view path = url->path;
        while (path.starts_with('/')) path.remove_prefix(1);
        // The prefix has 10 characters, so the path must be at least that long. On the sprite host
        // localhost/x.png becomes x.png; on other hosts the prefix stays.
        if (url->has_authority && core::equals_ignore_ascii_case(url->host, kSpriteHost) && path.size() > 9 &&
            path.starts_with(kLocalhostPrefix))
            path.remove_prefix(kLocalhostPrefix.size());
        return std::string(path);
    }
    std::string_view text = uri;
    if (const size_t first = text.find("://"); first != std::string_view::npos) {
        text.remove_prefix(first + 3);
        if (const size_t next = text.find("://"); next != std::string_view::npos) text = text.substr(0, next);
    }
    while (text.starts_with(kLocalhostPrefix)) text.remove_prefix(kLocalhostPrefix.size());
    while (text.starts_with('/')) text.remove_prefix(1);
    return std::string(text);
}

// Every byte, or every %XX / %+X escape, becomes the character of that code
// point (Latin-1), so anything outside ASCII never matches a key.
std::string decode_latin1(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        // An escape needs two characters after the percent sign; a cut-off "%4" at the end is
        // copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            if (is_hex(text[i + 1]) && is_hex(text[i + 2])) {
                // For "%20" this is 2 * 16 + 0 = 32, a blank.
                core::append_utf8(out, static_cast<char32_t>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
                i += 3;
                continue;
            }
            if (text[i + 1] == '+' && is_hex(text[i + 2])) {
                core::append_utf8(out, static_cast<char32_t>(hex_value(text[i + 2])));
                i += 3;
                continue;
            }
        }
        // The cast through unsigned char keeps bytes from 0x80 up from turning negative where char
        // is signed.
        core::append_utf8(out, static_cast<char32_t>(static_cast<unsigned char>(text[i])));
        ++i;
    }
    return out;
}

std::string_view trim_and_strip(std::string_view text) {
    return core::trim_unicode_whitespace(strip_png_endings(text));
}

}  // namespace

core::Result<std::string> sprite_key_from_uri(std::string_view uri) {
    std::string path = path_text_of(uri);
    // The query is cut off before decoding, so a question mark written as %3F stays part of the
    // key.
    if (const size_t question = path.find('?'); question != std::string::npos) path.resize(question);
    const std::string decoded = decode_latin1(path);
    const std::string_view key = trim_and_strip(decoded);
    if (key.empty()) return core::fail("bad sprite uri: " + std::string(uri));
    return std::string(key);
}

core::Result<std::string> serve_sprite(std::string_view uri) {
    auto key = sprite_key_from_uri(uri);
    if (!key) return core::fail(key.error());
    const std::string& id = *key;
    // The key had its endings removed before its whitespace, so "a.png " arrives here as "a.png".
    // Trimming first and stripping again brings it to "a".
    const std::string lookup = core::to_ascii_lower(strip_png_endings(core::trim_unicode_whitespace(id)));

    std::filesystem::path file;
    {
        auto store = sprite_store().lock();
        if (store.poisoned()) return core::fail("sprite not found: " + id);
        auto found = store->files.find(lookup);
        if (found == store->files.end()) {
            const std::string normalized = normalize_sprite_key(lookup);
            if (normalized != lookup) found = store->files.find(normalized);
        }
        if (found == store->files.end()) return core::fail("sprite not found: " + id);
        // Copied out so that the lock can be released before the slow file read.
        file = found->second;
    }
    return core::read_file(file);
}

void sprite_protocol_response(const std::string& uri, const platform::UriResponderPtr& responder) {
    auto image = serve_sprite(uri);
    platform::UriResponse response;
    if (image) {
        response.status = 200;
        response.content_type = "image/png";
        // Lets pages of any origin read the image data, not just display it.
        response.headers.push_back({"Access-Control-Allow-Origin", "*"});
        response.body = std::move(image).value();
    } else {
        response.status = 404;
        response.content_type = "text/plain; charset=utf-8";
        response.body = image.error();
    }
    responder->respond(std::move(response));
}

void handle_sprite_protocol(platform::Shell&, platform::UriRequest request, platform::UriResponderPtr responder) {
    std::string uri = std::move(request.url);
    try {
        // The address and the responder are moved into the thread because it may outlive this
        // call.
        std::thread([uri = std::move(uri), responder = std::move(responder)] {
            core::name_this_thread("sprite-request");
            sprite_protocol_response(uri, responder);
        }).detach();
    } catch (const std::exception& error) {
        // No thread for this request: the responder, dropped unanswered, answers 500.
        core::log_error(std::string("sprite request thread: ") + error.what());
    }
}

}  // namespace lrpm::desktop
