#include "domain/json_text.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/spares.hpp"

namespace lrpm::domain {

void SortedJsonText::append_object(std::string& out) const {
    struct Member {
        std::string_view key;
        std::string_view value;  // empty when never assigned
        uint32_t order;
        bool set;
    };
    // Only this function uses the list, and it calls nothing that writes an object.
    core::Spares<std::vector<Member>>::Lease lease;
    std::vector<Member>& members = *lease;
    const auto read_size = [](std::string_view& rest) {
        uint32_t size = 0;
        std::memcpy(&size, rest.data(), sizeof size);
        rest.remove_prefix(sizeof size);
        return size;
    };
    std::string_view rest = text_;
    for (uint32_t order = 0; !rest.empty(); ++order) {
        Member member{};
        member.order = order;
        const uint32_t key_size = read_size(rest);
        member.key = rest.substr(0, key_size);
        rest.remove_prefix(key_size);
        const uint32_t value_size = read_size(rest);
        member.set = value_size != unset_size;
        if (member.set) {
            member.value = rest.substr(0, value_size);
            rest.remove_prefix(value_size);
        }
        members.push_back(member);
    }
    const auto before = [](const Member& a, const Member& b) {
        const int order = a.key.compare(b.key);
        return order != 0 ? order < 0 : a.order < b.order;
    };
    // Most writers set their keys in byte order already.
    if (!std::is_sorted(members.begin(), members.end(), before)) std::sort(members.begin(), members.end(), before);
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // A key set again keeps its last value, in its place by key.
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        if (!first) out += ',';
        first = false;
        core::json::append_string(out, members[i].key);
        out += ':';
        out += members[i].set ? members[i].value : std::string_view("null");
    }
    out += '}';
}

}  // namespace lrpm::domain
