#include "decode/field_key.hpp"

#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace lrpm::decode {
namespace {

FieldKey::Text make_text(std::string_view text) {
    FieldKey::Text made;
    made.text = std::string(text);
    made.member = core::json::dump_compact(nlohmann::json(made.text));
    made.member.push_back(':');
    made.head = FieldKey::head_of(text);
    made.bit = FieldKey::bit_of(text);
    return made;
}

// The process's keys. Never destroyed: records held by other objects that
// live until the process ends may still name them.
class KeptKeys {
public:
    static KeptKeys& instance() {
        static KeptKeys* const keys = new KeptKeys;
        return *keys;
    }
    // The kept text of `text`, or null when no more keys are kept.
    const FieldKey::Text* find_or_keep(std::string_view text) {
        const std::lock_guard lock(mutex_);
        if (auto found = by_text_.find(text); found != by_text_.end()) return found->second;
        if (texts_.size() >= FieldKey::kept_key_limit) return nullptr;
        const FieldKey::Text& kept = texts_.emplace_back(make_text(text));
        by_text_.emplace(kept.text, &kept);
        return &kept;
    }
    const FieldKey::Text* empty() const noexcept { return empty_; }

private:
    KeptKeys() { empty_ = find_or_keep({}); }
    std::mutex mutex_;
    std::deque<FieldKey::Text> texts_;  // stable places
    std::unordered_map<std::string_view, const FieldKey::Text*> by_text_;
    const FieldKey::Text* empty_ = nullptr;
};

const FieldKey::Text* tagged(FieldKey::Text* own) {
    return reinterpret_cast<const FieldKey::Text*>(reinterpret_cast<uintptr_t>(own) | 1u);
}

}  // namespace

uint64_t FieldKey::head_of(std::string_view text) noexcept {
    unsigned char bytes[8] = {};
    if (!text.empty()) std::memcpy(bytes, text.data(), text.size() < 8 ? text.size() : 8);
    uint64_t head;
    std::memcpy(&head, bytes, sizeof head);
    if constexpr (std::endian::native == std::endian::little) head = __builtin_bswap64(head);
    return head;
}

const FieldKey::Text* FieldKey::empty_text() noexcept { return KeptKeys::instance().empty(); }

FieldKey::FieldKey() noexcept : text_(empty_text()) {}

namespace {

// The last eight bytes of a text (all of it when shorter), as a number.
uint64_t tail_of(std::string_view text) noexcept {
    uint64_t tail = 0;
    const std::size_t n = text.size() < 8 ? text.size() : 8;
    if (n > 0) std::memcpy(&tail, text.data() + text.size() - n, n);
    return tail;
}

// The keys this thread met lately, by a hash of their length, head and
// tail: most keys are found here without the process table's lock.
constexpr std::size_t recent_slots = 512;
thread_local const FieldKey::Text* recent[recent_slots] = {};

std::size_t recent_slot(std::string_view text, uint64_t head) noexcept {
    const uint64_t mixed = (head ^ (tail_of(text) * 0x9E3779B97F4A7C15ull) ^ text.size()) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(mixed >> 55) & (recent_slots - 1);
}

}  // namespace

FieldKey::FieldKey(std::string_view text) {
    const std::size_t slot = recent_slot(text, head_of(text));
    const Text* seen = recent[slot];
    if (seen && seen->text.size() == text.size() && std::string_view(seen->text) == text) {
        text_ = seen;
        return;
    }
    const Text* kept = KeptKeys::instance().find_or_keep(text);
    if (kept) {
        recent[slot] = kept;
        text_ = kept;
    } else {
        text_ = tagged(new Text(make_text(text)));
    }
}

void FieldKey::copy_own() { text_ = tagged(new Text(text())); }

FieldKey& FieldKey::operator=(const FieldKey& other) {
    if (this == &other) return *this;
    FieldKey copy(other);
    return *this = std::move(copy);
}

FieldKey& FieldKey::operator=(FieldKey&& other) noexcept {
    if (this == &other) return *this;
    if (owned()) drop();
    text_ = other.text_;
    if (owned()) other.text_ = empty_text();
    return *this;
}

void FieldKey::drop() noexcept { delete &text(); }

}  // namespace lrpm::decode
