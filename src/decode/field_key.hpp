#pragma once
// FieldKey: the key of one decoded field ("dmg.Value", "items[0]"). A record
// holds a handful of fields, and the same few hundred keys come back in
// every record of a kind, so each key text is kept once per process, with
// what readers and writers ask of it ready beside it: its JSON member text
// (`"key":`), its first bytes as a number and a bit for the field map's
// filter. A key is then one pointer: copying, moving and dropping it touch
// no text, and two keys are the same key when they point at the same text.
//
// Keys read off the wire (list indices) are bounded by the decoder's limits,
// but the process keeps at most `kept_key_limit` of them: past that a key
// carries its own copy of the text and is compared by its bytes.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace lrpm::decode {

class FieldKey {
public:
    // The text and what is derived from it once.
    struct Text {
        std::string text;
        std::string member;  // the key as a JSON object member's head: "key":
        uint64_t head = 0;   // the first eight bytes, big-endian, zero-padded
        uint64_t bit = 0;    // FieldMap's filter bit of the key
    };

    FieldKey() noexcept;
    FieldKey(std::string_view text);
    FieldKey(const std::string& text) : FieldKey(std::string_view(text)) {}
    FieldKey(const char* text) : FieldKey(std::string_view(text)) {}
    // Inline: most keys are kept ones, copied as their pointer.
    FieldKey(const FieldKey& other) : text_(other.text_) {
        if (owned()) copy_own();
    }
    FieldKey(FieldKey&& other) noexcept : text_(other.text_) {
        if (owned()) other.text_ = empty_text();
    }
    FieldKey& operator=(const FieldKey& other);
    FieldKey& operator=(FieldKey&& other) noexcept;
    ~FieldKey() {
        if (owned()) drop();
    }

    const std::string& str() const noexcept { return text().text; }
    operator const std::string&() const noexcept { return text().text; }
    operator std::string_view() const noexcept { return text().text; }
    std::string_view view() const noexcept { return text().text; }
    const char* data() const noexcept { return text().text.data(); }
    std::size_t size() const noexcept { return text().text.size(); }
    bool empty() const noexcept { return text().text.empty(); }
    // `"key":`, escaped as the envelope writer escapes texts.
    std::string_view member() const noexcept { return text().member; }
    uint64_t head() const noexcept { return text().head; }
    uint64_t bit() const noexcept { return text().bit; }

    // The eight-byte head of any text, as `head` is for a key's.
    static uint64_t head_of(std::string_view text) noexcept;
    // FieldMap's filter bit of any text, as `bit` is for a key's.
    static uint64_t bit_of(std::string_view text) noexcept {
        if (text.empty()) return 1;
        const auto first = static_cast<unsigned char>(text.front());
        const auto last = static_cast<unsigned char>(text.back());
        return uint64_t{1} << ((text.size() + 7u * first + 13u * last) & 63u);
    }

    friend bool operator==(const FieldKey& a, const FieldKey& b) noexcept {
        if (a.text_ == b.text_) return true;
        // Kept keys are unique by text: two of them differ when they differ.
        if (!a.owned() && !b.owned()) return false;
        return a.str() == b.str();
    }
    friend bool operator==(const FieldKey& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const FieldKey& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const FieldKey& a, const char* b) noexcept { return a.view() == std::string_view(b); }
    friend std::strong_ordering operator<=>(const FieldKey& a, const FieldKey& b) noexcept {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const FieldKey& a, std::string_view b) noexcept { return a.view() <=> b; }
    friend std::string operator+(const FieldKey& a, std::string_view b) {
        std::string out(a.view());
        out.append(b);
        return out;
    }
    friend std::string operator+(std::string_view a, const FieldKey& b) {
        std::string out(a);
        out.append(b.view());
        return out;
    }
    friend std::ostream& operator<<(std::ostream& out, const FieldKey& key) { return out << key.view(); }

    // How many keys the process keeps; later new keys carry their own text.
    static constexpr std::size_t kept_key_limit = 1 << 16;

private:
    // The low bit of the pointer marks a text of the key's own.
    bool owned() const noexcept { return (reinterpret_cast<uintptr_t>(text_) & 1u) != 0; }
    const Text& text() const noexcept {
        return *reinterpret_cast<const Text*>(reinterpret_cast<uintptr_t>(text_) & ~uintptr_t{1});
    }
    void drop() noexcept;
    // Replaces the pointer to another key's own text by one to a copy.
    void copy_own();
    static const Text* empty_text() noexcept;

    const Text* text_;
};

// A key text written in the code, as a template argument.
template <std::size_t N>
struct FieldName {
    char text[N]{};
    constexpr FieldName(const char (&name)[N]) { std::copy_n(name, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The key of a field the code names, made on its first use and the same
// key for the rest of the process (the way a dissector registers its fields
// once): a reader asks by `"dmg.Value"_field`, and the field map finds it by
// its pointer instead of comparing texts.
template <FieldName Name>
const FieldKey& field_id() {
    static const FieldKey key(Name.view());
    return key;
}

inline namespace field_literals {
template <FieldName Name>
const FieldKey& operator""_field() {
    return field_id<Name>();
}
}  // namespace field_literals

}  // namespace lrpm::decode
