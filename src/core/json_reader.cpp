#include "core/json_reader.hpp"

#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace lrpm::core::json {

// Linear scan in stored order, so with repeated keys the first one wins: for {"a":1,"a":2} this
// returns 1, while to_dom ends up with 2. The pointer refers into members and is valid only while
// that vector is unchanged.
const Value* Value::find(std::string_view key) const {
    for (const Member& member : members) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

std::string Error::text() const {
    // Lines count from 1 in parsed text, so 0 can only mean that no position was recorded.
    if (at.line == 0) return message;
    return message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

namespace {

// A recursive-descent parser over the bytes of one text. Recursion is bounded
// by max_depth, so hostile nesting cannot exhaust the stack.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // On success `error` is left untouched. Whitespace is skipped on both sides of the root value
    // because parse_value expects the cursor to be on the first byte of a value already.
    bool parse_root(Value& out, Error& error) {
        skip_whitespace();
        if (!parse_value(out, max_depth)) {
            error = std::move(error_);
            return false;
        }
        skip_whitespace();
        // A literal or number stops at its own last byte without looking further, so input such as
        // "nullx" is only rejected here.
        if (pos_ < text_.size()) {
            peek_error("trailing characters");
            error = std::move(error_);
            return false;
        }
        return true;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // Requires !at_end(). The cast keeps bytes from 0x80 up positive, which the range comparisons
    // in parse_string depend on.
    unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

    // All cursor movement goes through here; changing pos_ directly would leave line_ and column_
    // behind. Columns count bytes, so a two-byte UTF-8 character adds 2.
    void advance() {
        if (text_[pos_] == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
        ++pos_;
    }

    Position here() const { return Position{line_, column_}; }

    // An error about the byte under the cursor (which counts as read).
    bool peek_error(const char* message) {
        Position at = here();
        // Counting the offending byte makes "[1,]" report column 4, the bracket itself. A newline
        // is left out, since reading it would move the position to the next line.
        if (!at_end() && text_[pos_] != '\n') ++at.column;
        error_ = Error{message, at};
        return false;
    }
    // An error at what has been read so far (end of text, bad literal).
    bool error(const char* message) {
        error_ = Error{message, here()};
        return false;
    }

    void skip_whitespace() {
        while (!at_end()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            advance();
        }
    }

    // `depth` is the number of array or object levels that may still be opened. It is tested only
    // when one opens, so a scalar inside the innermost allowed level is accepted at depth 0.
    bool parse_value(Value& out, int depth) {
        if (at_end()) return error("EOF while parsing a value");
        switch (peek()) {
            case 'n': return parse_literal("null", out, Kind::Null, false);
            case 't': return parse_literal("true", out, Kind::Bool, true);
            case 'f': return parse_literal("false", out, Kind::Bool, false);
            case '"':
                out.kind = Kind::String;
                if (!parse_string(out.text, "EOF while parsing a string")) return false;
                // Each branch has to record the end position itself, because later type errors
                // point at it.
                out.end = here();
                return true;
            case '[': return parse_array(out, depth);
            case '{': return parse_object(out, depth);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out);
                return peek_error("expected value");
        }
    }

    bool parse_literal(std::string_view word, Value& out, Kind kind, bool truth) {
        // The caller chose the word by its first letter, so comparison starts at index 1. "nulx"
        // fails on its fourth byte, while "nul" reports the end of the text.
        advance();  // first letter, already known
        for (std::size_t i = 1; i < word.size(); ++i) {
            if (at_end()) return error("EOF while parsing a value");
            if (text_[pos_] != word[i]) return peek_error("expected ident");
            advance();
        }
        out.kind = kind;
        out.boolean = truth;
        out.end = here();
        return true;
    }

    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    // Checks the JSON grammar by hand while adding up the integer part, then picks the narrowest
    // fitting kind: Unsigned, Negative, or Float. The grammar check comes first because from_chars
    // accepts forms that JSON forbids, such as "1." or leading zeros.
    bool parse_number(Value& out) {
        // Keeps the sign inside the token, so the whole number can be converted again as a float.
        const std::size_t start = pos_;
        const bool negative = peek() == '-';
        if (negative) {
            advance();
            if (at_end()) return error("EOF while parsing a value");
            if (!is_digit(peek())) return peek_error("invalid number");
        }
        bool integral = true;
        bool overflow = false;
        std::uint64_t magnitude = 0;
        if (peek() == '0') {
            advance();
            // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
            if (!at_end() && is_digit(peek())) return peek_error("invalid number");
        } else {
            while (!at_end() && is_digit(peek())) {
                const unsigned digit = peek() - '0';
                // Tests before multiplying, so the sum never wraps. With magnitude
                // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, while a
                // digit 6 lowers the limit to 1844674407370955160 and sets the flag. The flag
                // stays set, and the digits are still consumed to find the end of the token.
                if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
                else magnitude = magnitude * 10 + digit;
                advance();
            }
        }
        if (!at_end() && peek() == '.') {
            // A fraction or exponent makes the number a Float even if its value is whole, so 1e2
            // does not become an integer.
            integral = false;
            advance();
            if (at_end()) return error("EOF while parsing a value");
            if (!is_digit(peek())) return peek_error("invalid number");
            while (!at_end() && is_digit(peek())) advance();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (at_end()) return error("EOF while parsing a value");
            if (!is_digit(peek())) return peek_error("invalid number");
            while (!at_end() && is_digit(peek())) advance();
        }
        out.end = here();
        // An integer that fits neither branch falls through to the float conversion, so
        // 18446744073709551616 is accepted, though possibly rounded.
        if (integral && !overflow) {
            if (!negative) {
                out.kind = Kind::Unsigned;
                out.unsigned_number = magnitude;
                return true;
            }
            // Negative integers reach one further than positive ones: INT64_MIN has magnitude
            // 9223372036854775808, which int64_t cannot hold. That value is assigned directly,
            // because negating the cast magnitude would overflow. "-0" also lands here, as
            // Negative with value 0.
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                out.kind = Kind::Negative;
                out.negative_number = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                                          ? INT64_MIN
                                          : -static_cast<std::int64_t>(magnitude);
                return true;
            }
        }
        // Fractions, exponents and integers too large for 64 bits are floats.
        const std::string_view digits = text_.substr(start, pos_ - start);
        double number = 0.0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        (void)ptr;
        // from_chars reports too large and too small with the same code and leaves `number` unset,
        // so the two are told apart here. 1e-400 becomes 0.0 and -1e-400 becomes -0.0, but 1e400
        // is an error.
        if (ec == std::errc::result_out_of_range) {
            if (underflows(digits)) {
                number = negative ? -0.0 : 0.0;
            } else {
                error_ = Error{"number out of range", out.end};
                return false;
            }
        } else if (ec != std::errc()) {
            error_ = Error{"invalid number", out.end};
            return false;
        }
        out.kind = Kind::Float;
        out.float_number = number;
        return true;
    }

    // Whether an out-of-range number is tiny rather than huge: its decimal
    // magnitude (integer digits plus exponent) is negative.
    static bool underflows(std::string_view digits) {
        // Worked through: 1e-400 has one integer digit, so 1 - 400 = -399 and it underflows; 1e400
        // gives 1 + 400 = 401 and does not. The text must already have passed the grammar check in
        // parse_number.
        std::size_t i = 0;
        if (i < digits.size() && digits[i] == '-') ++i;
        long long magnitude = 0;
        bool leading = true;
        bool fraction = false;
        for (; i < digits.size() && digits[i] != 'e' && digits[i] != 'E'; ++i) {
            if (digits[i] == '.') {
                fraction = true;
                continue;
            }
            // Zeros ahead of the first significant digit count only after the point, one power of
            // ten each: 0.001 gives -2.
            if (leading && digits[i] == '0') {
                if (fraction) --magnitude;
                continue;
            }
            leading = false;
            // The first nonzero digit after the point settles the magnitude, so the remaining
            // fraction digits are skipped.
            if (!fraction) ++magnitude;
            else break;
        }
        while (i < digits.size() && digits[i] != 'e' && digits[i] != 'E') ++i;
        long long exponent = 0;
        bool exponent_negative = false;
        if (i < digits.size()) {
            ++i;
            if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) exponent_negative = digits[i++] == '-';
            for (; i < digits.size(); ++i) {
                // Stops accumulating once the exponent reaches 100000, which caps it at 999999 and
                // keeps a very long exponent from overflowing.
                if (exponent < 100000) exponent = exponent * 10 + (digits[i] - '0');
            }
        }
        return magnitude + (exponent_negative ? -exponent : exponent) < 0;
    }

    // Returns -1 for a non-digit, so callers must test the sign before using the result.
    static int hex_value(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four digits, most significant first: "00e9" runs through 0, 0, 14 and 14 * 16
    // + 9 = 233. On success the cursor is past the last digit.
    bool parse_hex4(unsigned& out, const char* eof_message) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return error(eof_message);
            const int h = hex_value(peek());
            if (h < 0) return peek_error("invalid escape");
            out = out * 16 + static_cast<unsigned>(h);
            advance();
        }
        return true;
    }

    // Length of the UTF-8 sequence at the cursor, or 0 when it is not valid.
    std::size_t utf8_sequence_length() const {
        const Utf8Step step = next_utf8(text_, pos_);
        return step.code_point ? step.length : 0;
    }

    // Serves both string values and object keys. Expects the cursor on the opening quote and
    // leaves it after the closing one; `out` receives the decoded bytes without quotes.
    bool parse_string(std::string& out, const char* eof_message) {
        advance();  // opening quote
        out.clear();
        while (true) {
            if (at_end()) return error(eof_message);
            const unsigned char c = peek();
            if (c == '"') {
                advance();
                return true;
            }
            // Raw control bytes, newlines included, are refused inside strings and must be written
            // as escapes.
            if (c < 0x20) return peek_error("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                advance();
                if (at_end()) return error(eof_message);
                const char escape = text_[pos_];
                switch (escape) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    case 'u': {
                        advance();
                        unsigned cp = 0;
                        if (!parse_hex4(cp, eof_message)) return false;
                        // The digits have been consumed by now, so the error is placed at what has
                        // been read, not at the next byte.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (at_end()) return error(eof_message);
                            if (peek() != '\\') return peek_error("lone leading surrogate in hex escape");
                            advance();
                            if (at_end()) return error(eof_message);
                            if (peek() != 'u') return peek_error("lone leading surrogate in hex escape");
                            advance();
                            unsigned low = 0;
                            if (!parse_hex4(low, eof_message)) return false;
                            if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        core::append_utf8(out, static_cast<char32_t>(cp));
                        continue;  // the hex digits are already read
                    }
                    // The cursor is still on the letter after the backslash, so the reported
                    // column names that letter.
                    default: return peek_error("invalid escape");
                }
                // Steps over the single-letter escape for every case that left the switch with
                // break.
                advance();
                continue;
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                advance();
                continue;
            }
            // The sequence is checked as a whole before it is copied, so an invalid one adds
            // nothing to `out`.
            const std::size_t length = utf8_sequence_length();
            if (length == 0) return peek_error("invalid unicode code point");
            out.append(text_.substr(pos_, length));
            // Moves byte by byte to keep column_ in step with pos_.
            for (std::size_t i = 0; i < length; ++i) advance();
        }
    }

    bool parse_array(Value& out, int depth) {
        // With a starting depth of 128, the 128th nested container sees 1 and is accepted; the
        // 129th sees 0 and fails.
        if (depth == 0) return peek_error("recursion limit exceeded");
        advance();  // [
        out.kind = Kind::Array;
        skip_whitespace();
        if (at_end()) return error("EOF while parsing a list");
        if (peek() == ']') {
            advance();
            out.end = here();
            return true;
        }
        while (true) {
            // The element is created first and parsed in place, which avoids moving finished
            // subtrees. The reference from back() holds during the recursion because nested
            // parsing grows only the element's own vectors, not this one.
            out.items.emplace_back();
            if (!parse_value(out.items.back(), depth - 1)) return false;
            skip_whitespace();
            if (at_end()) return error("EOF while parsing a list");
            if (peek() == ']') {
                advance();
                out.end = here();
                return true;
            }
            if (peek() != ',') return peek_error("expected `,` or `]`");
            advance();
            skip_whitespace();
            if (at_end()) return error("EOF while parsing a value");
            // Checked here so that "[1,]" gets its own message; parse_value would only say
            // "expected value".
            if (peek() == ']') return peek_error("trailing comma");
        }
    }

    bool parse_object(Value& out, int depth) {
        if (depth == 0) return peek_error("recursion limit exceeded");
        advance();  // {
        out.kind = Kind::Object;
        skip_whitespace();
        if (at_end()) return error("EOF while parsing an object");
        if (peek() == '}') {
            advance();
            out.end = here();
            return true;
        }
        while (true) {
            // Both ways into the loop have checked for the end of the text, so peek() is valid
            // here.
            if (peek() != '"') return peek_error("key must be a string");
            // Repeats are not looked for at this point: every member is appended, and readers of
            // the tree decide what a duplicate means.
            out.members.emplace_back();
            Member& member = out.members.back();
            if (!parse_string(member.key, "EOF while parsing a string")) return false;
            // Taken before whitespace is skipped, so a duplicate-key error points right after the
            // closing quote.
            member.key_end = here();
            skip_whitespace();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() != ':') return peek_error("expected `:`");
            advance();
            skip_whitespace();
            // If the text ends after the colon, parse_value is the one that reports it, as an
            // unfinished value.
            if (!parse_value(member.value, depth - 1)) return false;
            skip_whitespace();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() == '}') {
                advance();
                out.end = here();
                return true;
            }
            if (peek() != ',') return peek_error("expected `,` or `}`");
            advance();
            skip_whitespace();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() == '}') return peek_error("trailing comma");
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    std::uint32_t column_ = 0;
    Error error_;
};

// Copies an nlohmann tree recursively under the same nesting rule as the parser. `out` must be a
// fresh Value, because items and members are appended, not replaced.
template <class Json>
bool convert(const Json& source, Value& out, Error& error, int depth) {
    using T = nlohmann::json::value_t;
    switch (source.type()) {
        case T::null:
        case T::discarded: out.kind = Kind::Null; return true;
        case T::boolean:
            out.kind = Kind::Bool;
            out.boolean = source.template get<bool>();
            return true;
        case T::number_unsigned:
            out.kind = Kind::Unsigned;
            out.unsigned_number = source.template get<std::uint64_t>();
            return true;
        case T::number_integer: {
            const auto n = source.template get<std::int64_t>();
            // Signed storage does not imply a negative number, so 5 held as a signed integer
            // becomes Unsigned, the same kind the parser gives the text "5".
            if (n >= 0) {
                out.kind = Kind::Unsigned;
                out.unsigned_number = static_cast<std::uint64_t>(n);
            } else {
                out.kind = Kind::Negative;
                out.negative_number = n;
            }
            return true;
        }
        case T::number_float:
            out.kind = Kind::Float;
            out.float_number = source.template get<double>();
            return true;
        case T::string:
            out.kind = Kind::String;
            out.text = source.template get_ref<const std::string&>();
            return true;
        case T::binary:
            // JSON has no binary type, so the bytes become an array of unsigned integers. It holds
            // only scalars and does not use up a nesting level.
            out.kind = Kind::Array;
            for (auto byte : source.get_binary()) {
                Value item;
                item.kind = Kind::Unsigned;
                item.unsigned_number = byte;
                out.items.push_back(std::move(item));
            }
            return true;
        case T::array:
            if (depth == 0) {
                error = Error{"recursion limit exceeded", {}};
                return false;
            }
            out.kind = Kind::Array;
            out.items.reserve(source.size());
            for (const auto& item : source) {
                out.items.emplace_back();
                if (!convert(item, out.items.back(), error, depth - 1)) return false;
            }
            return true;
        case T::object:
            if (depth == 0) {
                error = Error{"recursion limit exceeded", {}};
                return false;
            }
            out.kind = Kind::Object;
            out.members.reserve(source.size());
            // Members follow the source's iteration order: sorted by key for nlohmann::json,
            // insertion order for ordered_json.
            for (auto it = source.begin(); it != source.end(); ++it) {
                out.members.emplace_back();
                out.members.back().key = it.key();
                if (!convert(it.value(), out.members.back().value, error, depth - 1)) return false;
            }
            return true;
    }
    out.kind = Kind::Null;
    return true;
}

// Has no depth limit of its own; the recursion goes as deep as the tree, which parse and
// from_nlohmann keep within max_depth.
template <class Json>
Json to_dom(const Value& value) {
    switch (value.kind) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return value.boolean;
        case Kind::Unsigned: return value.unsigned_number;
        case Kind::Negative: return value.negative_number;
        case Kind::Float: return value.float_number;
        case Kind::String: return value.text;
        case Kind::Array: {
            Json out = Json::array();
            for (const Value& item : value.items) out.push_back(to_dom<Json>(item));
            return out;
        }
        case Kind::Object: {
            Json out = Json::object();
            // Assigning through operator[] makes the last repeat win, so {"a":1,"a":2} yields a
            // single "a" with value 2.
            for (const Member& member : value.members) out[member.key] = to_dom<Json>(member.value);
            return out;
        }
    }
    return nullptr;
}

std::string format_float(double number) {
    // JSON text cannot produce NaN or infinity here, but a converted nlohmann float can.
    if (std::isnan(number)) return "NaN";
    if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
    char buffer[64];
    // Without a precision argument to_chars writes the shortest digits that read back to the same
    // double, which fits well within the buffer.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    if (ec != std::errc()) return "?";
    std::string text(buffer, end);
    // Keeps a float recognisable as one: 5.0 comes out of to_chars as "5" and is returned as
    // "5.0". Text with an exponent is left as it is.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

// Escapes a text the way serde prints it in "string \"...\"".
std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test;
        // the cast lets UTF-8 bytes through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                    out += buffer;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += "\"";
    return out;
}

}  // namespace

// `text` must not point into `out`, because `out` is reset before reading starts. Standard
// exceptions such as a failed allocation are turned into an Error without a position.
bool parse(std::string_view text, Value& out, Error& error) {
    try {
        out = Value{};
        Parser parser(text);
        return parser.parse_root(out, error);
    } catch (const std::exception& ex) {
        error = Error{ex.what(), {}};
        return false;
    }
}

// Folds message and position into one string, so a caller that needs the position separately
// should use the other overload.
Result<Value> parse(std::string_view text) {
    Value root;
    Error error;
    if (!parse(text, root, error)) return fail(error.text());
    return root;
}

bool from_nlohmann(const nlohmann::json& source, Value& out, Error& error) {
    // Clears earlier content, which convert would otherwise append to.
    out = Value{};
    try {
        return convert(source, out, error, max_depth);
    } catch (const std::exception& ex) {
        error = Error{ex.what(), {}};
        return false;
    }
}

bool from_nlohmann(const nlohmann::ordered_json& source, Value& out, Error& error) {
    out = Value{};
    try {
        return convert(source, out, error, max_depth);
    } catch (const std::exception& ex) {
        error = Error{ex.what(), {}};
        return false;
    }
}

// The nlohmann::json form sorts object keys; the ordered form below keeps them in tree order, a
// repeated key staying at its first place.
nlohmann::json to_nlohmann(const Value& value) { return to_dom<nlohmann::json>(value); }
nlohmann::ordered_json to_ordered_json(const Value& value) { return to_dom<nlohmann::ordered_json>(value); }

// Scalars are shown with their value, while arrays and objects are only named, which keeps
// messages short whatever the size of the container.
std::string describe(const Value& found) {
    switch (found.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return found.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(found.unsigned_number) + "`";
        case Kind::Negative: return "integer `" + std::to_string(found.negative_number) + "`";
        case Kind::Float: return "floating point `" + format_float(found.float_number) + "`";
        case Kind::String: return "string " + quote_text(found.text);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

Error invalid_type(const Value& found, std::string_view expected) {
    return Error{"invalid type: " + describe(found) + ", expected " + std::string(expected), found.end};
}

Error invalid_value(const Value& found, std::string_view expected) {
    return Error{"invalid value: " + describe(found) + ", expected " + std::string(expected), found.end};
}

}  // namespace lrpm::core::json
