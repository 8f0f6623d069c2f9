#pragma once
// Writes a writer's fixed keys into a record's field map in one pass beside
// the map's entries. The writers run for most records (damage on every hit,
// health and mana on every sync), and mostly meet keys the schema decode or
// an earlier writer already holds, often with the very same value: a key
// that is present is reached by stepping forward, keeps its entry and its
// key text, and keeps its value when the new one is the same; only a missing
// key builds a key text.
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"

namespace lrpm::decode {

// Same type and same value, so replacing one by the other changes nothing.
// nlohmann's == alone would also match 3 with 3u or 3.0, which a record
// tells apart.
inline bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
    using json = nlohmann::json;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::null: return true;
        case json::value_t::boolean:
            return *a.get_ptr<const json::boolean_t*>() == *b.get_ptr<const json::boolean_t*>();
        case json::value_t::number_integer:
            return *a.get_ptr<const json::number_integer_t*>() == *b.get_ptr<const json::number_integer_t*>();
        case json::value_t::number_unsigned:
            return *a.get_ptr<const json::number_unsigned_t*>() == *b.get_ptr<const json::number_unsigned_t*>();
        default: return a == b;
    }
}

// Byte order, as the map keeps its keys (below zero: `a` first). Written
// out because the keys are short and mostly share a prefix ("dmg.",
// "sync."), where a call to the library's compare costs more than the
// comparison: eight bytes at a time read as big-endian numbers, whose order
// is the bytes' order, then byte by byte.
inline int key_order(std::string_view a, std::string_view b) noexcept {
    const auto eight_at = [](const char* p) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        return v;
    };
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    std::size_t i = 0;
    for (; i + 8 <= common; i += 8) {
        const uint64_t x = eight_at(a.data() + i);
        const uint64_t y = eight_at(b.data() + i);
        if (x != y) return x < y ? -1 : 1;
    }
    for (; i < common; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The same for two field keys: the same key at once, then their heads,
// then their texts.
// (Templates, so that texts of other types take the text overload.)
template <std::same_as<FieldKey> Key>
[[gnu::always_inline]] inline int key_order(const Key& a, const Key& b) noexcept {
    if (a == b) return 0;
    if (a.head() != b.head()) return a.head() < b.head() ? -1 : 1;
    return key_order(a.view(), b.view());
}
template <std::same_as<FieldKey> Key>
int key_order(const Key& a, std::string_view b) noexcept {
    return key_order(a.view(), b);
}

// Keys are best given in ascending byte order (the map's order), each then
// costs a step or two; a key below the one before starts the walk again, so
// any order gives the same fields. A writer that runs often names its keys
// as FieldKeys made once.
class SortedFieldWriter {
public:
    explicit SortedFieldWriter(FieldMap& fields) : fields_(fields), at_(fields.begin()) {}

    // The value under `key`, or nullptr.
    nlohmann::json* find(std::string_view key) { return seek(key) ? &at_->second : nullptr; }
    template <std::same_as<FieldKey> Key>
    nlohmann::json* find(const Key& key) {
        return seek(key) ? &at_->second : nullptr;
    }

    // `value` under `key`, replacing what was there.
    void put(std::string_view key, nlohmann::json&& value) { put_moved(key, std::move(value)); }
    template <std::same_as<FieldKey> Key>
    void put(const Key& key, nlohmann::json&& value) {
        put_moved(key, std::move(value));
    }

    // The same, taking the key over when it is new.
    void put_taking_key(FieldKey key, nlohmann::json&& value) {
        if (nlohmann::json* held = find(key)) {
            if (!same_json(*held, value)) *held = std::move(value);
            return;
        }
        at_ = fields_.insert_at(at_, std::move(key), std::move(value));
    }

    // The same, copying `value` only when the value held differs.
    void put(std::string_view key, const nlohmann::json& value) { put_copied(key, value); }
    template <std::same_as<FieldKey> Key>
    void put(const Key& key, const nlohmann::json& value) {
        put_copied(key, value);
    }

    // The same for a text, built only when the value held differs.
    void put_text(std::string_view key, std::string_view text) { put_text_at(key, text); }
    template <std::same_as<FieldKey> Key>
    void put_text(const Key& key, std::string_view text) {
        put_text_at(key, text);
    }

private:
    template <class Key>
    void put_moved(const Key& key, nlohmann::json&& value) {
        if (nlohmann::json* held = seek(key) ? &at_->second : nullptr) {
            if (!same_json(*held, value)) *held = std::move(value);
            return;
        }
        at_ = fields_.insert_at(at_, FieldKey(key), std::move(value));
    }
    template <class Key>
    void put_copied(const Key& key, const nlohmann::json& value) {
        if (nlohmann::json* held = seek(key) ? &at_->second : nullptr) {
            if (!same_json(*held, value)) *held = value;
            return;
        }
        at_ = fields_.insert_at(at_, FieldKey(key), nlohmann::json(value));
    }
    template <class Key>
    void put_text_at(const Key& key, std::string_view text) {
        if (nlohmann::json* held = seek(key) ? &at_->second : nullptr) {
            if (!held->is_string() || held->get_ref<const std::string&>() != text) *held = std::string(text);
            return;
        }
        at_ = fields_.insert_at(at_, FieldKey(key), nlohmann::json(std::string(text)));
    }

    // Leaves `at_` on the first entry whose key is not below `key`; true when
    // it is `key`. `at_` stays on the key asked for last, so the next key in
    // order starts from there; a key that may lie further back starts from
    // the beginning. A missing key is then added at `at_` without a search:
    // that is its place.
    template <class Key>
    bool seek(const Key& key) {
        const FieldMap::iterator end = fields_.end();
        if (at_ != end) {
            const int order = key_order(at_->first, key);
            if (order == 0) return true;
            if (order < 0) {
                ++at_;
            } else if (at_ == fields_.begin() || key_order(std::prev(at_)->first, key) < 0) {
                return false;
            } else {
                at_ = fields_.begin();
            }
        } else if (at_ != fields_.begin() && key_order(std::prev(at_)->first, key) >= 0) {
            at_ = fields_.begin();
        }
        for (; at_ != end; ++at_) {
            const int order = key_order(at_->first, key);
            if (order >= 0) return order == 0;
        }
        return false;
    }

    FieldMap& fields_;
    FieldMap::iterator at_;
};

}  // namespace lrpm::decode
