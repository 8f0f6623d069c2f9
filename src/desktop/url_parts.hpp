#pragma once
// The parts of an absolute URL, parsed by the rules of the WHATWG URL
// Standard as far as the sprite scheme needs them: scheme, host, port, path
// (percent-encoded as the parser leaves it, dot segments resolved), query and
// fragment. Internationalised domain names are not mapped: a special-scheme
// host with non-ASCII characters fails to parse.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lrpm::desktop {

struct UrlParts {
    std::string scheme;  // lower case
    std::optional<std::string> host;  // none when the URL has no authority
    std::optional<uint16_t> port;     // none for the scheme's default port
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// None when the text is not a valid absolute URL.
std::optional<UrlParts> parse_absolute_url(std::string_view text);

}  // namespace lrpm::desktop
