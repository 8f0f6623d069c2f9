/*
 * Splits an absolute URL into scheme, host, port, path, query and fragment, or gives none when a
 * part breaks the rules. parse_absolute_url makes one cleaned copy of the text and then shortens a
 * view of it: the scheme comes off the front, the fragment and query off the back, and what is
 * left is the authority and the path. The scheme steers the rest, since a special scheme gets a
 * checked, lower-cased domain and reads a backslash as a slash. parse_host and parse_path keep no
 * state and return new strings, so the result does not depend on the working copy.
 */
#include "desktop/url_parts.hpp"

#include <vector>

#include "core/text.hpp"

namespace lrpm::desktop {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned char byte_of(char c) { return static_cast<unsigned char>(c); }
// Callers test is_hex first; another character would give a meaningless value. Setting bit 0x20
// lower-cases a letter: 'B' (0x42) becomes 'b' (0x62), so the result is 1 + 10 = 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// None means the scheme has no default, so parse_absolute_url keeps whatever port such a URL
// names.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// A scheme with a default port is special; "file" has none and must be named apart.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

void percent_encode_byte(std::string& out, unsigned char b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
}

// Bytes above 0x7E include those of UTF-8 sequences, so non-ASCII text is encoded byte by byte.
bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }

// '%' is left out on purpose of the set's use: escapes already present pass through instead of
// being encoded twice. "a b" becomes "a%20b", and "a%20b" stays as it is.
bool in_path_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' ||
           b == '`' || b == '{' || b == '}' || b == '^';
}

std::string percent_encode(std::string_view text, bool (*in_set)(unsigned char)) {
    std::string out;
    for (char c : text) {
        if (in_set(byte_of(c))) {
            percent_encode_byte(out, byte_of(c));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands, so decoding cannot fail:
        // "%41" gives "A", while "%4" and "%zz" come out unchanged.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool is_forbidden_host_byte(unsigned char b) {
    switch (b) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default: return false;
    }
}

bool is_forbidden_domain_byte(unsigned char b) {
    return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. None when it is not a number.
std::optional<uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    // The length tests leave a lone "0" as decimal zero instead of an octal prefix with nothing
    // after it.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // A bare "0x" has no digits left and counts as zero.
    if (part.empty()) return 0;
    uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (is_digit(c)) digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        // Refuses "09", for example: the leading zero set the radix to 8.
        if (digit >= radix) return std::nullopt;
        value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
        // Capping on each digit keeps the next multiplication within 64 bits however long the part
        // is, and the cap still lies above the largest limit parse_ipv4 allows (2^32).
        if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // stays out of range
    }
    return value;
}

// Gives one part more than there are separators, so even an empty text yields one empty part and
// callers may use back() unchecked. The parts borrow from the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t cut = text.find(separator, start);
        parts.push_back(text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return parts;
}

// Whether the last label of a domain is numeric, so the domain is read as IPv4.
bool ends_in_number(std::string_view domain) {
    auto parts = split(domain, '.');
    // One trailing dot is ignored: "1.2.3.4." is judged by its "4". A domain that is nothing but
    // an empty label is not a number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    uint64_t limit = 1;
    for (size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        // An IPv6 literal: kept as written (lower case) when its characters fit.
        if (!input.ends_with(']') || input.size() < 3) return std::nullopt;
        for (char c : input.substr(1, input.size() - 2)) {
            if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
        }
        return core::to_ascii_lower(input);
    }
    if (!special) {
        for (char c : input) {
            if (is_forbidden_host_byte(byte_of(c))) return std::nullopt;
        }
        // The host of a non-special scheme keeps its letter case and its escapes; nothing is
        // decoded or read as IPv4.
        return percent_encode(input, in_c0_control_set);
    }
    // Decoding comes before the check, so an escaped delimiter such as "%2F" is refused like a
    // plain one. It runs once: "%2541" becomes "%41", and the '%' still in it is refused too.
    const std::string domain = core::to_ascii_lower(percent_decode(input));
    if (domain.empty()) return std::nullopt;
    for (char c : domain) {
        if (byte_of(c) >= 0x80 || is_forbidden_domain_byte(byte_of(c))) return std::nullopt;
    }
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

bool is_single_dot(std::string_view segment) {
    return segment == "." || core::equals_ignore_ascii_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
    return segment == ".." || core::equals_ignore_ascii_case(segment, ".%2e") ||
           core::equals_ignore_ascii_case(segment, "%2e.") || core::equals_ignore_ascii_case(segment, "%2e%2e");
}

// Path segments with dot segments resolved, written as "/a/b".
std::string parse_path(std::string_view input, bool special) {
    std::vector<std::string> segments;
    size_t start = 0;
    // A backslash separates segments for special schemes; elsewhere it is an ordinary character.
    const auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };
    if (!input.empty() && is_separator(input[0])) start = 1;
    while (true) {
        size_t end = start;
        while (end < input.size() && !is_separator(input[end])) ++end;
        const std::string_view segment = input.substr(start, end - start);
        const bool last = end >= input.size();
        if (is_double_dot(segment)) {
            // A double dot at the root has nothing to remove and is dropped, so a path cannot
            // climb above "/".
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves an empty segment to keep the closing slash:
            // "/a/b/.." gives "/a/", while "/a/b/../c" gives "/a/c".
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(percent_encode(segment, in_path_set));
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (const std::string& segment : segments) out += "/" + segment;
    return out;
}

}  // namespace

std::optional<UrlParts> parse_absolute_url(std::string_view raw) {
    // Leading and trailing C0 controls and blanks go; tabs and line breaks go everywhere.
    while (!raw.empty() && byte_of(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && byte_of(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string text;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    }
    // The view borrows from the cleaned text, so whatever goes into the result must be copied out
    // of it.
    std::string_view rest(text);

    if (rest.empty() || !is_alpha(rest[0])) return std::nullopt;
    size_t colon = 1;
    while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' ||
                                   rest[colon] == '-' || rest[colon] == '.'))
        ++colon;
    if (colon >= rest.size() || rest[colon] != ':') return std::nullopt;
    UrlParts url;
    url.scheme = core::to_ascii_lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
    const bool special = is_special(url.scheme);

    // Fragment and query first: neither takes part in the authority or the path.
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        // The first '#' ends everything before it, so a later '?' belongs to the fragment:
        // "x:p?a#b?c" has the query "a" and the fragment "b?c". Both are stored as written, and a
        // bare '#' or '?' gives an empty text, not none.
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    // Special schemes other than "file" have an authority even without slashes: "http:a/b" has the
    // host "a" and the path "/b". Other schemes need two slashes.
    const bool has_authority =
        (special && url.scheme != "file") || (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]));
    if (has_authority) {
        if (special) {
            while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
        } else {
            rest.remove_prefix(2);
        }
        size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        // User name and password are dropped, since the result has no place for them. The last '@'
        // counts, so one inside the password does not end up in the host.
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view host_text = authority;
        std::string_view port_text;
        const size_t bracket = authority.rfind(']');
        const size_t port_colon = authority.rfind(':');
        // A colon before the closing bracket belongs to an IPv6 literal: "[::1]" has no port,
        // "[::1]:8080" has port 8080.
        if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
            host_text = authority.substr(0, port_colon);
            port_text = authority.substr(port_colon + 1);
        }
        if (url.scheme == "file") {
            // The control byte stands for failure and cannot be mistaken for a host, because
            // parse_host refuses it for special schemes.
            url.host = host_text.empty() ? std::string() : parse_host(host_text, true).value_or("\x01");
            if (url.host == "\x01") return std::nullopt;
            if (url.host == "localhost") url.host = "";
        } else {
            if (special && host_text.empty()) return std::nullopt;
            if (host_text.empty() && !port_text.empty()) return std::nullopt;
            auto host = host_text.empty() ? std::optional<std::string>("") : parse_host(host_text, special);
            if (!host) return std::nullopt;
            url.host = std::move(host);
        }
        if (!port_text.empty()) {
            if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
            uint32_t port = 0;
            for (char c : port_text) {
                port = port * 10 + static_cast<uint32_t>(c - '0');
                // Testing after each digit stops a long number before it can overflow.
                if (port > 65535) return std::nullopt;
            }
            // A scheme without a default compares unequal to every number, so its port is kept;
            // "http" with port 80, or "0080", leaves none.
            if (default_port(url.scheme) != static_cast<uint16_t>(port)) url.port = static_cast<uint16_t>(port);
        }
        url.path = (special || !rest.empty()) ? parse_path(rest, special) : std::string();
        if (special && url.path.empty()) url.path = "/";
        return url;
    }
    if (special) {
        url.path = parse_path(rest, true);  // file: without an authority
        if (url.path.empty()) url.path = "/";
    } else if (!rest.empty() && rest[0] == '/') {
        url.path = parse_path(rest, false);
    } else {
        // Dot segments are not resolved here: "x:a/../b" keeps the path "a/../b".
        url.path = percent_encode(rest, in_c0_control_set);  // an opaque path
    }
    return url;
}

}  // namespace lrpm::desktop
