/*
 * Splits an absolute URL into the fields of Url and joins them again. The parser cleans the input,
 * reads the scheme, then peels the fragment and the query off the end, so that only authority and
 * path are left to split from the front. Whether the scheme is in the special table steers nearly
 * every later step: backslashes as separators, host rules, default ports and the shortest path.
 * Whatever escaping a part gets happens while parsing; serialising only concatenates the stored
 * pieces. No state is kept between calls, and bad input comes back as a failed Result.
 */
#include "plugins/url.hpp"

#include <array>
#include <vector>

#include "core/text.hpp"

namespace lrpm::plugins {
namespace {

// default_port is empty for "file", so no written port compares equal to it and gets dropped as
// the default.
struct SpecialScheme {
    std::string_view name;
    std::optional<uint16_t> default_port;
};

constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// The comparison is exact, so the scheme must already be lower case. The pointer leads into the
// static table and stays valid; null means "not special", which parse_url uses as a flag
// throughout.
const SpecialScheme* special_scheme(std::string_view scheme) {
    for (const auto& s : kSpecialSchemes)
        if (s.name == scheme) return &s;
    return nullptr;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The byte is unsigned because a negative char would give a negative table index after the shift.
// High half first: 0x20 becomes "%20".
void percent_encode_byte(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0x0F]);
}

// The fragment, path and userinfo sets each build on this one. Bytes above 0x7E are in it, so
// non-ASCII text is escaped byte by byte: C3 A9 becomes "%C3%A9". '%' is in none of the sets,
// which keeps existing escapes from being encoded twice.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_path_set(unsigned char c) { return in_fragment_set(c) || c == '#' || c == '?' || c == '{' || c == '}'; }
// The apostrophe counts for special schemes only: "a'b" becomes "a%27b" in an http query and stays
// as it is in others.
bool in_query_set(unsigned char c, bool special) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
           (special && c == '\'');
}

template <class InSet>
std::string encode(std::string_view text, InSet in_set) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c)) percent_encode_byte(out, c);
        else out.push_back(ch);
    }
    return out;
}

// Segments are compared before any decoding, so the escaped spelling of a dot has to be matched
// here as well, in either case.
bool is_single_dot(std::string_view segment) {
    return segment == "." || core::equals_ignore_ascii_case(segment, "%2e");
}
bool is_double_dot(std::string_view segment) {
    return segment == ".." || core::equals_ignore_ascii_case(segment, ".%2e") ||
           core::equals_ignore_ascii_case(segment, "%2e.") || core::equals_ignore_ascii_case(segment, "%2e%2e");
}

// The path of a URL with a host: segments after the leading separator, dot
// segments resolved, each segment escaped.
std::string parse_path(std::string_view text, bool special) {
    std::vector<std::string> segments;
    size_t start = 0;
    if (!text.empty() && (text[0] == '/' || (special && text[0] == '\\'))) start = 1;
    // A separator at the very end leaves one more, empty segment, which keeps the trailing slash.
    // "/a/../b/." pushes "a", pops it, pushes "b" and ends with an empty segment: "/b/".
    while (true) {
        size_t end = start;
        while (end < text.size() && !(text[end] == '/' || (special && text[end] == '\\'))) ++end;
        const std::string_view segment = text.substr(start, end - start);
        const bool last = end >= text.size();
        if (is_double_dot(segment)) {
            // At the root there is nothing to pop, so "/../a" gives "/a".
            if (!segments.empty()) segments.pop_back();
            // A dot segment in last place still names a directory; the empty segment makes
            // "/a/b/.." end as "/a/" instead of "/a".
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode(segment, in_path_set));
        }
        if (last) break;
        start = end + 1;
    }
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    return path;
}

core::Result<std::string> parse_host(std::string_view text, bool special) {
    if (!text.empty() && text.front() == '[') {
        // A text that passes this has at least two characters, so the size() - 2 below cannot
        // wrap. The brackets stay in the host, which lets href append ":port" directly.
        if (text.back() != ']') return core::fail("invalid IPv6 address");
        for (char c : text.substr(1, text.size() - 2))
            if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
                return core::fail("invalid IPv6 address");
        return core::to_ascii_lower(text);
    }
    if (!special) {
        // The length is spelled out because the list begins with a NUL; built from the bare
        // literal, the view would be empty.
        static constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
        for (char c : text)
            if (forbidden.find(c) != std::string_view::npos) return core::fail("invalid domain character");
        return encode(text, in_c0_control_set);
    }
    if (text.empty()) return core::fail("empty host");
    std::string host;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Escapes are decoded before the character check, so a hidden delimiter is still caught:
        // "a%2Fb" becomes "a/b" and fails. A '%' without two hex digits after it is kept and then
        // refused by the list below, which contains '%'.
        if (c == '%' && i + 2 < text.size()) {
            const auto hex = [](char h) -> int {
                if (is_digit(h)) return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        }
        host.push_back(c);
    }
    static constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|%", 18};
    for (char c : host) {
        const auto u = static_cast<unsigned char>(c);
        // There is no conversion of international names; they have to arrive in their ASCII form
        // ("xn--...").
        if (u >= 0x80) return core::fail("invalid international domain name");
        if (u < 0x20 || u == 0x7F || forbidden.find(c) != std::string_view::npos)
            return core::fail("invalid domain character");
    }
    return core::to_ascii_lower(host);
}

}  // namespace

std::string Url::href() const {
    std::string out = scheme + ":";
    if (has_authority) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

core::Result<Url> parse_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    text.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

    Url url;
    size_t colon = 0;
    if (text.empty() || !is_alpha(text[0])) return core::fail("relative URL without a base");
    while (colon < text.size() &&
           (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' || text[colon] == '-' ||
            text[colon] == '.'))
        ++colon;
    if (colon >= text.size() || text[colon] != ':') return core::fail("relative URL without a base");
    url.scheme = core::to_ascii_lower(std::string_view(text).substr(0, colon));
    const SpecialScheme* special = special_scheme(url.scheme);
    // rest and the views cut from it point into the local text, so anything stored in url must be
    // a copy.
    std::string_view rest = std::string_view(text).substr(colon + 1);

    // Fragment and query come off the end first.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        // The fragment must go before the query, since it may hold a '?': "#a?b" is one fragment
        // and no query.
        url.fragment = encode(rest.substr(hash + 1), in_fragment_set);
        rest = rest.substr(0, hash);
    }
    std::optional<std::string_view> raw_query;
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        raw_query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    if (raw_query)
        url.query = encode(*raw_query, [special](unsigned char c) { return in_query_set(c, special != nullptr); });

    const auto is_separator = [special](char c) { return c == '/' || (special && c == '\\'); };
    bool authority = false;
    if (special) {
        while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
        authority = true;
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        authority = true;
    }

    if (!authority) {
        // An opaque path ("mailto:x") or a path without a host ("x:/a/b").
        if (!rest.empty() && rest.front() == '/') url.path = parse_path(rest, false);
        else url.path = encode(rest, in_c0_control_set);
        return url;
    }

    size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string_view host_port = rest.substr(0, end);
    const std::string_view path_text = rest.substr(end);
    url.has_authority = true;

    // The last '@' ends the userinfo; earlier ones belong to it and are escaped. "a@b@h" gives
    // username "a%40b" and host "h".
    if (auto at = host_port.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = host_port.substr(0, at);
        host_port = host_port.substr(at + 1);
        const auto userinfo_set = [](unsigned char c) {
            return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
        };
        // Only the first ':' splits, so "u:p:q" gives the password "p%3Aq". Without a colon,
        // substr(0, npos) takes the whole text as the username.
        const auto split = userinfo.find(':');
        url.username = encode(userinfo.substr(0, split), userinfo_set);
        if (split != std::string_view::npos) url.password = encode(userinfo.substr(split + 1), userinfo_set);
        if (host_port.empty()) return core::fail("empty host");
    }

    std::string_view host_text = host_port;
    const size_t bracket = host_port.rfind(']');
    const size_t port_colon = host_port.rfind(':');
    // A colon before the closing bracket belongs to an IPv6 address. In "[::1]:8080" the bracket
    // is at 4 and the last colon at 5, so a port follows; in "[::1]" the last colon is at 2.
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host_text = host_port.substr(0, port_colon);
        const std::string_view port_text = host_port.substr(port_colon + 1);
        // A colon with nothing after it is accepted and means no port.
        if (!port_text.empty()) {
            uint32_t port = 0;
            for (char c : port_text) {
                if (!is_digit(c)) return core::fail("invalid port number");
                port = port * 10 + static_cast<uint32_t>(c - '0');
                // Checked after each digit, so port is at most 655359 here and cannot overflow
                // however long the text is.
                if (port > 65535) return core::fail("invalid port number");
            }
            // A scheme's default port is left unset: 443 is dropped for https but kept for http.
            if (!special || special->default_port != static_cast<uint16_t>(port))
                url.port = static_cast<uint16_t>(port);
        }
        if (host_text.empty()) return core::fail("empty host");
    }

    if (special && special->name == "file") {
        // An empty host is allowed here, where parse_host would refuse it, and "localhost" is
        // stored as empty too.
        url.host = host_text == "localhost" ? "" : std::string(host_text);
    } else {
        auto host = parse_host(host_text, special != nullptr);
        if (!host) return core::fail(host.error());
        url.host = std::move(host).value();
    }

    if (special) url.path = path_text.empty() ? "/" : parse_path(path_text, true);
    else if (!path_text.empty()) url.path = parse_path(path_text, false);
    return url;
}

}  // namespace lrpm::plugins
