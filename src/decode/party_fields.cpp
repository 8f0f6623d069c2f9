// Party member text: the party update RPC carries a serialised party whose
// member list appears in the bytes as JSON-like text. Network text is parsed
// only with the strict reader (bounded depth), never with a recursive parser
// that a hostile payload could drive into a stack overflow.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "decode/heuristics.hpp"
#include "decode/wire.hpp"

namespace lrpm::decode {

namespace {

nlohmann::json json_int(int64_t value) {
    if (value >= 0) return nlohmann::json(static_cast<uint64_t>(value));
    return nlohmann::json(value);
}

// The candidate is accepted when it is one complete JSON value: a non-empty
// array whose first element is an object naming a character.
bool is_member_array(std::string_view candidate) {
    core::json::Value root;
    core::json::Error error;
    if (!core::json::parse(candidate, root, error)) return false;
    if (!root.is_array() || root.items.empty()) return false;
    const core::json::Value& first = root.items.front();
    if (!first.is_object()) return false;
    return first.find("CharacterName") != nullptr || first.find("displayName") != nullptr;
}

// From `open` up to and including the last ']' of the text.
std::optional<std::string_view> span_to_last_bracket(std::string_view text, std::size_t open) {
    const std::size_t close = text.rfind(']');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    return text.substr(open, close - open + 1);
}

std::optional<std::string_view> members_first_form(std::string_view text) {
    std::size_t open = text.find("[{");
    if (open == std::string_view::npos) open = text.find("[\r\n{");
    if (open == std::string_view::npos) return std::nullopt;
    auto candidate = span_to_last_bracket(text, open);
    if (!candidate || !is_member_array(*candidate)) return std::nullopt;
    return candidate;
}

std::optional<std::string_view> members_second_form(std::string_view text) {
    for (std::string_view key : {"\"Members\":", "\"members\":"}) {
        const std::size_t at = text.find(key);
        if (at == std::string_view::npos) continue;
        const std::size_t open = text.find('[', at + key.size());
        if (open == std::string_view::npos) continue;
        auto candidate = span_to_last_bracket(text, open);
        if (candidate && is_member_array(*candidate)) return candidate;
    }
    return std::nullopt;
}

// One optional leading minus sign, then digits; within signed 32 bits.
std::optional<int32_t> parse_i32_decimal(std::string_view run) {
    bool negative = false;
    if (!run.empty() && run.front() == '-') {
        negative = true;
        run.remove_prefix(1);
    }
    if (run.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : run) {
        if (c < '0' || c > '9') return std::nullopt;  // a misplaced minus sign
        value = value * 10 + (c - '0');
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<int32_t> find_party_id(std::string_view text) {
    for (std::string_view key : {"\"PartyId\":", "\"partyId\":"}) {
        const std::size_t at = text.find(key);
        if (at == std::string_view::npos) continue;
        std::size_t end = at + key.size();
        while (end < text.size() && (text[end] == '-' || (text[end] >= '0' && text[end] <= '9'))) ++end;
        if (auto id = parse_i32_decimal(text.substr(at + key.size(), end - at - key.size()))) return id;
    }
    return std::nullopt;
}

}  // namespace

void infer_party_fields(DecodedMessage& record) {
    Bytes bytes = record.body;
    if (!bytes.empty() && bytes.front() == 1) {
        record.fields["party"] = nullptr;
        return;
    }
    if (!bytes.empty() && bytes.front() == 0) bytes = bytes.subspan(1);
    const std::string text = utf8_lossy(bytes);

    auto members = members_first_form(text);
    if (!members) members = members_second_form(text);
    if (members) record.fields["membersJson"] = std::string(*members);
    if (const auto party_id = find_party_id(text)) record.fields["partyId"] = json_int(*party_id);
}

}  // namespace lrpm::decode
