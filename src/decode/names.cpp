#include "decode/names.hpp"

#include <algorithm>
#include <bit>

namespace lrpm::decode {

namespace {

// Where the search for a text starts: from its length and four of its bytes
// (the first two, the middle one, the last), which set the listed names apart
// well enough that a search looks at a place or two (bounded below).
constexpr uint64_t name_place(std::string_view text) {
    const std::size_t size = text.size();
    uint64_t mixed = size;
    if (size != 0) {
        const auto byte = [&](std::size_t at) { return uint64_t{static_cast<unsigned char>(text[at])}; };
        mixed =
            (((mixed * 131 + byte(0)) * 131 + byte(size > 1 ? 1 : 0)) * 131 + byte(size / 2)) * 131 + byte(size - 1);
    }
    return (mixed * 0x9E3779B97F4A7C15ull) >> 40;
}

// An open-addressed table of the ids of one list, built at compile time and
// at most a quarter full.
template <std::size_t Count>
class NameTable {
public:
    constexpr explicit NameTable(const std::array<std::string_view, Count>& texts) : texts_(texts) {
        for (std::size_t id = 1; id < Count; ++id) {
            std::size_t at = name_place(texts[id]) & mask;
            std::size_t steps = 1;
            while (slots_[at] != 0) {
                if (texts[slots_[at]] == texts[id]) unique_ = false;
                at = (at + 1) & mask;
                ++steps;
            }
            slots_[at] = static_cast<uint16_t>(id);
            longest_ = std::max(longest_, steps);
        }
    }

    // A listed text lies within `longest_` places of where its search
    // starts, so a search stops there.
    constexpr uint16_t find(std::string_view text) const noexcept {
        std::size_t at = name_place(text) & mask;
        for (std::size_t step = 0; step < longest_; ++step) {
            const uint16_t id = slots_[at];
            if (id == 0) return 0;
            if (texts_[id] == text) return id;
            at = (at + 1) & mask;
        }
        return 0;
    }

    constexpr bool unique() const { return unique_; }
    constexpr std::size_t longest_search() const { return longest_; }

private:
    static constexpr std::size_t slot_count = std::bit_ceil(Count * 4);
    static constexpr std::size_t mask = slot_count - 1;
    std::array<std::string_view, Count> texts_;
    std::array<uint16_t, slot_count> slots_{};  // id values; 0 marks a free place
    std::size_t longest_ = 0;
    bool unique_ = true;
};

constexpr NameTable rpc_table(rpc_names);
constexpr NameTable behaviour_table(behaviour_names);
constexpr NameTable packet_kind_table(packet_kind_names);

static_assert(rpc_table.unique() && behaviour_table.unique() && packet_kind_table.unique(), "a name is listed twice");
static_assert(rpc_table.longest_search() <= 2 && behaviour_table.longest_search() <= 2 &&
                  packet_kind_table.longest_search() <= 2,
              "the names crowd together: change name_place");
static_assert(rpc_table.find("Recover_C") == static_cast<uint16_t>(RpcId::Recover_C) &&
              rpc_table.find("Recover_") == 0 && rpc_table.find("") == 0);

}  // namespace

RpcId lookup_rpc_id(std::string_view name) noexcept { return static_cast<RpcId>(rpc_table.find(name)); }

BehaviourId lookup_behaviour_id(std::string_view name) noexcept {
    return static_cast<BehaviourId>(behaviour_table.find(name));
}

PacketKind lookup_packet_kind(std::string_view name) noexcept {
    return static_cast<PacketKind>(packet_kind_table.find(name));
}

}  // namespace lrpm::decode
