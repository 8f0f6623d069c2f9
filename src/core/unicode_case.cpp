/*
 * Splits text at Unicode white space and changes the case of characters. The functions decode with
 * decode_utf8_at and step one byte past anything invalid, so the loops always advance. Case
 * mapping handles ASCII by hand and asks the C library, through one shared locale, about the rest.
 */
#include "core/unicode_case.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "core/text.hpp"

namespace lrpm::core {
namespace {

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Characters whose upper-case form is more than one character.
struct SpecialUpper {
    char32_t from;
    const char* to;
};
// Searched before towupper_l, which can return only one character for one: U+FB01 has to become
// the two letters "FI".
constexpr SpecialUpper special_upper[] = {
    {0x00DF, "SS"},
    {0x0149, "\u02BCN"},
    {0x01F0, "J\u030C"},
    {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"},
    {0x0587, "\u0535\u0552"},
    {0x1E96, "H\u0331"},
    {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"},
    {0x1E99, "Y\u030A"},
    {0x1E9A, "A\u02BE"},
    {0xFB00, "FF"},
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
    {0xFB13, "\u0544\u0546"},
    {0xFB14, "\u0544\u0535"},
    {0xFB15, "\u0544\u053B"},
    {0xFB16, "\u054E\u0546"},
    {0xFB17, "\u0544\u053D"},
};

// Made once, on first use, and never freed. A separate locale object leaves the program's global
// locale alone. The result is null when neither name is installed, and callers then keep non-ASCII
// characters as they are, apart from those in special_upper.
locale_t utf8_locale() {
    static const locale_t locale = [] {
        locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!made) made = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
        return made;
    }();
    return locale;
}

}  // namespace

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t length = decode_utf8_at(text, i, cp);
        if (length != 0 && is_white_space(cp)) {
            // A second white-space character in a row finds current empty and adds nothing, so "a
            // b" gives two pieces.
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it must be cleared before it
            // collects the next piece.
            current.clear();
        } else {
            if (length == 0) length = 1;
            current.append(text.substr(i, length));
        }
        i += length;
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

std::string upper_first_character(std::string_view word) {
    if (word.empty()) return {};
    char32_t cp = 0;
    const std::size_t length = decode_utf8_at(word, 0, cp);
    // A word that starts with an invalid byte comes back unchanged, not repaired.
    if (length == 0) return std::string(word);
    std::string out;
    bool done = false;
    for (const SpecialUpper& special : special_upper) {
        if (special.from == cp) {
            out = special.to;
            done = true;
            break;
        }
    }
    if (!done) {
        char32_t upper = cp;
        if (cp < 0x80) {
            if (cp >= 'a' && cp <= 'z') upper = cp - 'a' + 'A';
        } else if (locale_t locale = utf8_locale()) {
            upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
        }
        append_utf8(out, upper);
    }
    // length counts the bytes of the original character, not of its replacement: "ßa" skips two
    // bytes and gives "SSa".
    out.append(word.substr(length));
    return out;
}

std::string to_unicode_lower(std::string_view text) {
    const locale_t locale = utf8_locale();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0xFFFD;
        std::size_t length = decode_utf8_at(text, i, cp);
        if (length == 0) {
            cp = 0xFFFD;
            length = 1;
        }
        i += length;
        if (cp < 0x80) {
            if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
        } else if (locale) {
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace lrpm::core
