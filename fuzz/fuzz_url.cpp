// Feeds untrusted text to the URL parser that reads plugin page addresses and
// the request addresses of the plugin and sprite schemes. What parses must
// write out as an address that parses again to the same address, and the
// written form must be plain: no controls or bytes outside ASCII (a blank
// may stay only inside an opaque path such as "sc:a b").
//
// Input: the address text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/url.hpp"

#include "support.hpp"

namespace {

using lrpm::fuzz::require;

bool is_plain_ascii(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lrpm;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = core::parse_url(text);
    if (!first) {
        require(!first.error().empty());
        return 0;
    }
    const std::string href = first->href();
    require(is_plain_ascii(href));
    if (first->has_authority || first->path.starts_with('/')) require(href.find(' ') == std::string::npos);
    require(href.starts_with(first->scheme + ":"));
    auto second = core::parse_url(href);
    require(second.ok());
    require(second->href() == href);
    require(second->scheme == first->scheme && second->host == first->host && second->port == first->port &&
            second->path == first->path && second->query == first->query && second->fragment == first->fragment);
    return 0;
}
