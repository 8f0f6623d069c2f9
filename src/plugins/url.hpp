#pragma once
// A URL parser for the absolute addresses the plugin runtime builds and
// receives (scheme://host[:port]/path?query#fragment), following the WHATWG
// URL Standard for those forms: the scheme and a special scheme's host are
// lower-cased, the path keeps its percent-escapes as written and escapes the
// characters of the path percent-encode set, '\' separates path segments of
// special schemes only. Failure texts are the parser's own ("relative URL
// without a base", "empty host", "invalid port number", ...).
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace lrpm::plugins {

struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username;
    std::string password;
    std::string host;    // empty for a URL without authority
    std::optional<uint16_t> port;
    std::string path;    // as serialised, e.g. "/my-hud/index.html"
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'
    bool has_authority = false;

    // The serialised URL.
    std::string href() const;
};

core::Result<Url> parse_url(std::string_view text);

}  // namespace lrpm::plugins
