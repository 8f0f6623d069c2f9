#pragma once
// The one parser of absolute URLs in the program: the page addresses of plugin
// windows and the request addresses of the plugin and sprite schemes. It
// follows the WHATWG URL Standard, which is what the web views themselves
// apply, for input without a base URL:
// - leading and trailing C0 controls and spaces are trimmed, tabs and line
//   breaks removed everywhere;
// - the scheme is lower-cased; http, https, ws, wss, ftp and file are the
//   special schemes, and a special scheme's default port is dropped;
// - special schemes take '\' as '/', skip any number of slashes before the
//   host, and always have a path (at least "/");
// - a special host is percent-decoded, lower-cased and checked for forbidden
//   characters; one that ends in a number is an IPv4 address (decimal, 0x hex
//   or 0 octal numbers, the last one filling the remaining bytes) and is
//   written in dotted decimal; [..] hosts are IPv6 addresses, written in
//   their shortest form; other hosts are kept opaque, percent-encoding only
//   controls and non-ASCII bytes;
// - dot segments ("." "..", also as %2e) are resolved; path, query, fragment
//   and credentials are percent-encoded with their own sets; existing escapes
//   are left as written.
// Internationalised domain names are not mapped: a special-scheme host with
// non-ASCII characters (raw or percent-encoded) fails with "invalid
// international domain name", and "xn--" labels are kept as written, not
// checked. Input bytes are taken as UTF-8 and escaped byte by byte.
// Failure texts are the parser's own: "relative URL without a base", "empty
// host", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid domain character", "invalid international domain name".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace lrpm::core {

struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username;
    std::string password;
    std::string host;                     // empty for a URL without authority (and for file URLs on this machine)
    std::optional<uint16_t> port;         // none when absent or the scheme's default
    std::string path;                     // as serialised, e.g. "/my-hud/index.html"; the whole text of an opaque path
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'
    bool has_authority = false;           // "//" and a host (possibly empty) were given; always true for file URLs

    // The serialised URL.
    std::string href() const;
};

core::Result<Url> parse_url(std::string_view text);

}  // namespace lrpm::core
