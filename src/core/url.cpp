/*
 * Parses an absolute URL into normalised parts and joins them back into text. parse_url cleans the
 * input, reads the scheme, cuts fragment and query off the end, and hands the rest to parse_file,
 * to parse_authority and parse_path, or to a plain path. The parts are stored already escaped, so
 * href only has to put the delimiters back. The first error ends the parsing and is passed up as a
 * failed result.
 */
#include "core/url.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace lrpm::core {
namespace {

struct SpecialScheme {
    std::string_view name;
    std::optional<uint16_t> default_port;
};

// Being in this table changes the parsing: a backslash separates like a slash, the host is read as
// a domain or IPv4 address, and the path is never empty. A file URL has no default port.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{
    {{"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// The comparison is exact, so the scheme must already be lower-cased. The pointer refers to the
// static table and stays valid; null means an ordinary scheme.
const SpecialScheme* special_scheme(std::string_view scheme) {
    for (const auto& s : kSpecialSchemes)
        if (s.name == scheme) return &s;
    return nullptr;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed is_hex. Setting bit 0x20 lower-cases a letter, so 'F' and 'f' both
// give 15.
unsigned hex_value(char c) {
    return is_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Percent-encode sets, each a superset of the one before it.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// Takes '#' where the fragment set takes '`', so a backquote stays literal in a query.
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
           c == '|';
}

// None of the sets contains '%', so escapes already in the text pass through and "%20" does not
// become "%2520".
std::string encode(std::string_view text, bool (*in_set)(unsigned char)) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c)) {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is kept as it stands, so decoding cannot fail.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool is_forbidden_host_char(unsigned char c) {
    // The length is given because the list starts with a NUL, at which a view made from the bare
    // literal would end.
    static constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Gives at least one label, even for empty text, so callers may use back() at once. The labels
// point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> labels;
    while (true) {
        const size_t dot = text.find('.');
        labels.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return labels;
}

// One number of an IPv4 address: decimal, "0x" hex or "0" octal. Values are
// capped just above 2^32 so that out-of-range labels stay out of range.
std::optional<uint64_t> ipv4_number(std::string_view label) {
    if (label.empty()) return std::nullopt;
    unsigned radix = 10;
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        radix = 16;
        label.remove_prefix(2);
    } else if (label.size() >= 2 && label[0] == '0') {
        radix = 8;
        label.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : label) {
        // The radix test also refuses digits that are too large for the prefix, such as the 8 in
        // "08". A bare "0x" has no digits left and counts as 0.
        if (!is_hex(c) || hex_value(c) >= radix) return std::nullopt;
        value = std::min<uint64_t>(value * radix + hex_value(c), uint64_t{1} << 33);
    }
    return value;
}

// A domain whose last label is a number is meant as an IPv4 address, and must
// then parse as one: "1.2.3.256" fails instead of becoming a name.
bool ends_in_number(std::string_view domain) {
    auto labels = split_dots(domain);
    // One trailing dot is allowed, so "1.2.3.4." is still judged by its 4.
    if (labels.back().empty()) {
        if (labels.size() == 1) return false;
        labels.pop_back();
    }
    const std::string_view last = labels.back();
    // All-digit labels count even if ipv4_number would refuse them: "a.09" is sent to parse_ipv4
    // and fails there.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last);
}

core::Result<std::string> parse_ipv4(std::string_view domain) {
    auto labels = split_dots(domain);
    if (labels.back().empty() && labels.size() > 1) labels.pop_back();
    if (labels.size() > 4) return core::fail("invalid IPv4 address");
    std::vector<uint64_t> numbers;
    for (std::string_view label : labels) {
        auto number = ipv4_number(label);
        if (!number) return core::fail("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return core::fail("invalid IPv4 address");
    // The last number fills the bytes the others left: "1.2.65535" is 1.2.255.255.
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return core::fail("invalid IPv4 address");
    // The last number is added whole and each earlier one is shifted to its own byte from the
    // left. For "1.2.65535" that is 1 << 24 plus 2 << 16 plus 65535.
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

core::Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view text) {
    const auto failure = [] { return core::fail("invalid IPv6 address"); };
    std::array<uint16_t, 8> groups{};
    size_t group = 0;
    // The index of the first group after "::". The "::" itself takes up one group, left at zero,
    // so it stands for at least one.
    std::optional<size_t> compress;
    size_t i = 0;
    // Reads as NUL past the end, which matches no digit or delimiter, so looking ahead needs no
    // bounds check.
    const auto at = [&](size_t k) { return k < text.size() ? text[k] : '\0'; };
    if (at(0) == ':') {
        if (at(1) != ':') return failure();
        i = 2;
        compress = ++group;
    }
    while (i < text.size()) {
        if (group == 8) return failure();
        if (text[i] == ':') {
            if (compress) return failure();
            ++i;
            compress = ++group;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && i < text.size() && is_hex(text[i])) {
            value = value * 16 + hex_value(text[i]);
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            // An embedded IPv4 address fills the last two groups.
            if (length == 0 || group > 6) return failure();
            // The digits were read as hex above, so step back and read them again as decimal.
            i -= length;
            int numbers_seen = 0;
            while (i < text.size()) {
                if (numbers_seen > 0) {
                    if (text[i] != '.' || numbers_seen >= 4) return failure();
                    ++i;
                }
                if (!is_digit(at(i))) return failure();
                std::optional<unsigned> number;
                while (is_digit(at(i))) {
                    const auto digit = static_cast<unsigned>(text[i] - '0');
                    if (!number) number = digit;
                    else if (*number == 0) return failure();  // no leading zeros
                    else number = *number * 10 + digit;
                    if (*number > 255) return failure();
                    ++i;
                }
                // Two numbers share a group: 192 and then 168 give 192 * 256 + 168, or 0xC0A8. The
                // group is complete after the second and the fourth number.
                groups[group] = static_cast<uint16_t>(groups[group] * 0x100 + *number);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++group;
            }
            if (numbers_seen != 4) return failure();
            break;
        }
        if (at(i) == ':') {
            ++i;
            // A single ':' at the end is an error. In "1::" the second ':' is still to come here,
            // so that form passes.
            if (i >= text.size()) return failure();
        } else if (i < text.size()) {
            return failure();
        }
        groups[group++] = static_cast<uint16_t>(value);
    }
    if (compress) {
        // Moves the groups read after "::" to the end, last one first, and leaves zeros in the
        // gap. "1::2" is read as 1, 0, 2 with compress at 2, so one swap takes the 2 from group 2
        // to group 7.
        size_t swaps = group - *compress;
        for (size_t last = 7; last != 0 && swaps > 0; --last, --swaps)
            std::swap(groups[last], groups[*compress + swaps - 1]);
    } else if (group != 8) {
        return failure();
    }
    return groups;
}

// Lower-case hex groups, the first longest run of two or more zero groups as "::".
std::string serialise_ipv6(const std::array<uint16_t, 8>& groups) {
    std::optional<size_t> compress;
    // Starting at 1 keeps a lone zero group from being shortened, and the strict comparison below
    // keeps the first of two equally long runs.
    size_t best = 1;
    for (size_t start = 0; start < 8;) {
        size_t end = start;
        while (end < 8 && groups[end] == 0) ++end;
        if (end - start > best) {
            best = end - start;
            compress = start;
        }
        start = end == start ? start + 1 : end;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    for (size_t i = 0; i < 8; ++i) {
        if (compress && i >= *compress && i < *compress + best) {
            // The group before the run has already written its ':', so one more completes the
            // "::"; a run at the very start has to write both.
            if (i == *compress) out += i == 0 ? "::" : ":";
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (groups[i] >> shift) & 0xF;
            // Leading zeros are skipped, but the last digit is always written, so a zero group
            // outside the run prints as "0".
            if (digit != 0 || started || shift == 0) {
                out.push_back(digits[digit]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

core::Result<std::string> parse_host(std::string_view text, bool special) {
    if (text.starts_with('[')) {
        if (text.size() < 2 || !text.ends_with(']')) return core::fail("invalid IPv6 address");
        auto address = parse_ipv6(text.substr(1, text.size() - 2));
        if (!address) return core::fail(address.error());
        return serialise_ipv6(*address);
    }
    if (!special) {
        for (char c : text)
            if (is_forbidden_host_char(static_cast<unsigned char>(c))) return core::fail("invalid domain character");
        // Hosts of other schemes keep their case and their escapes, and digits in them are not
        // read as an IPv4 address. An empty one is accepted.
        return encode(text, in_c0_control_set);
    }
    // Decoding comes before the checks, so an escaped delimiter is refused like a plain one:
    // "a%2Fb" turns into "a/b" and fails on the slash.
    const std::string decoded = percent_decode(text);
    for (char c : decoded)
        if (static_cast<unsigned char>(c) >= 0x80) return core::fail("invalid international domain name");
    const std::string domain = core::to_ascii_lower(decoded);
    if (domain.empty()) return core::fail("empty host");
    for (char c : domain)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return core::fail("invalid domain character");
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

// "C:" or "C|": a file path's drive, kept out of reach of "..".
bool is_drive_letter(std::string_view segment) {
    return segment.size() == 2 && is_alpha(segment[0]) && (segment[1] == ':' || segment[1] == '|');
}

// A hierarchical path: one leading separator is optional, dot segments are
// resolved, each segment escaped, the result written as "/a/b".
std::string parse_path(std::string_view text, bool special, bool file) {
    const auto is_separator = [special](char c) { return c == '/' || (special && c == '\\'); };
    std::vector<std::string> segments;
    size_t start = !text.empty() && is_separator(text[0]) ? 1 : 0;
    // Each way through the final segment adds an entry, so the result always starts with '/', even
    // for empty text. Empty segments in the middle are kept as well.
    while (true) {
        size_t end = start;
        while (end < text.size() && !is_separator(text[end])) ++end;
        const std::string_view segment = text.substr(start, end - start);
        const bool last = end >= text.size();
        if (is_double_dot(segment)) {
            const bool keeps_drive = file && segments.size() == 1 && is_drive_letter(segments[0]);
            if (!segments.empty() && !keeps_drive) segments.pop_back();
            // A final dot segment names a directory, and the empty entry gives it its trailing
            // slash: "/a/b/.." becomes "/a/".
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            std::string encoded = encode(segment, in_path_set);
            // The path set leaves '|' alone, so the encoded segment still has two characters and
            // "C|" can be rewritten as "C:".
            if (file && segments.empty() && is_drive_letter(encoded)) encoded[1] = ':';
            segments.push_back(std::move(encoded));
        }
        if (last) break;
        start = end + 1;
    }
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    return path;
}

core::Result<uint16_t> parse_port(std::string_view text) {
    uint32_t port = 0;
    for (char c : text) {
        if (!is_digit(c)) return core::fail("invalid port number");
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Checking after each digit keeps port far from overflowing, however many digits follow.
        // Leading zeros are accepted.
        if (port > 65535) return core::fail("invalid port number");
    }
    return static_cast<uint16_t>(port);
}

// userinfo@host:port of a scheme other than file.
core::Status parse_authority(std::string_view authority, const SpecialScheme* special, Url& url) {
    // The last '@' ends the userinfo and earlier ones belong to it, escaped: "a@b@host" gives the
    // user name "a%40b".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        // Only the first ':' divides name from password; later ones are escaped into the password.
        const size_t colon = userinfo.find(':');
        url.username = encode(userinfo.substr(0, colon), in_userinfo_set);
        if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), in_userinfo_set);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return core::fail("empty host");
    }
    // The port starts at the first ':' outside an IPv6 literal.
    size_t colon = std::string_view::npos;
    // In "[::1]:8080" the colons inside the brackets are passed over and the port's colon is found
    // at index 5.
    bool in_brackets = false;
    for (size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
        if (authority[i] == '[') in_brackets = true;
        else if (authority[i] == ']') in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) colon = i;
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (special || colon != std::string_view::npos)) return core::fail("empty host");
    auto host = parse_host(host_text, special != nullptr);
    if (!host) return core::fail(host.error());
    url.host = std::move(host).value();
    // A ':' with nothing after it counts as no port, so parse_port is never given empty text.
    if (colon != std::string_view::npos && colon + 1 < authority.size()) {
        auto port = parse_port(authority.substr(colon + 1));
        if (!port) return core::fail(port.error());
        if (!special || special->default_port != *port) url.port = *port;
    }
    return {};
}

// file: URLs always have a host, empty for this machine; a drive letter
// where the host would be is the start of the path.
core::Status parse_file(std::string_view rest, Url& url) {
    const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    url.has_authority = true;
    if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
        rest.remove_prefix(2);
        size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        const std::string_view host_text = rest.substr(0, end);
        // For "//C:/x" only the two slashes are removed and "C:" stays in rest, which makes the
        // path "/C:/x".
        if (!is_drive_letter(host_text)) {
            if (!host_text.empty()) {
                // The whole text goes to parse_host, which refuses '@' and ':' in a domain, so a
                // file URL cannot carry userinfo or a port.
                auto host = parse_host(host_text, true);
                if (!host) return core::fail(host.error());
                // "localhost" means this machine, so host is left empty and both spellings give
                // the same URL.
                if (*host != "localhost") url.host = std::move(host).value();
            }
            rest.remove_prefix(end);
        }
    }
    url.path = parse_path(rest, true, true);
    return {};
}

}  // namespace

std::string Url::href() const {
    std::string out = scheme + ":";
    if (has_authority) {
        out += "//";
        // A password without a user name is possible and is written as ":password@".
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.starts_with("//")) {
        out += "/.";  // so that the path is not read back as an authority
    }
    out += path;
    // A query that is present but empty still writes its '?', and a fragment its '#', so "x:a?"
    // and "x:a" stay distinct.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

core::Result<Url> parse_url(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    text.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

    if (text.empty() || !is_alpha(text[0])) return core::fail("relative URL without a base");
    size_t colon = 1;
    while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                   text[colon] == '-' || text[colon] == '.'))
        ++colon;
    if (colon >= text.size() || text[colon] != ':') return core::fail("relative URL without a base");

    Url url;
    url.scheme = core::to_ascii_lower(std::string_view(text).substr(0, colon));
    const SpecialScheme* special = special_scheme(url.scheme);
    // rest is a view into the local text, while the parts of url are strings of their own and
    // outlive it.
    std::string_view rest = std::string_view(text).substr(colon + 1);

    // '#' ends every other component and '?' every one before the query, so
    // both come off the end first.
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = encode(rest.substr(hash + 1), in_fragment_set);
        rest = rest.substr(0, hash);
    }
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        url.query = encode(rest.substr(question + 1), special ? in_special_query_set : in_query_set);
        rest = rest.substr(0, question);
    }

    if (special && special->name == "file") {
        if (auto parsed = parse_file(rest, url); !parsed) return core::fail(parsed.error());
        return url;
    }

    const auto is_separator = [special](char c) { return c == '/' || (special && c == '\\'); };
    if (special) {
        while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        // No authority: a path ("x:/a/b") or an opaque path ("mailto:x").
        url.path = rest.starts_with('/') ? parse_path(rest, false, false) : encode(rest, in_c0_control_set);
        return url;
    }

    size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    url.has_authority = true;
    if (auto parsed = parse_authority(rest.substr(0, end), special, url); !parsed) return core::fail(parsed.error());
    const std::string_view path_text = rest.substr(end);
    if (special || !path_text.empty()) url.path = parse_path(path_text, special != nullptr, false);
    return url;
}

}  // namespace lrpm::core
