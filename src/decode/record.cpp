/*
 * Stores what the decoder finds in a message and lets other code read it back by key. A FieldMap
 * keeps its pairs in entries_ and, in order_, the indices of those pairs sorted by key, so an
 * insertion moves small integers and not JSON values. start_message_record fills a fresh record
 * with its header and bytes, and the record_get functions later convert fields that may be numbers
 * or text. When records are destroyed or reset, their emptied lists are kept, up to set sizes, in
 * spares or in the record itself, and the next records take them up again.
 */
#include "decode/record.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "core/spares.hpp"

namespace lrpm::decode {
namespace {

// Optional sign, then ASCII digits only, within signed 32 bits.
std::optional<int64_t> parse_decimal_i32(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Testing after each digit also keeps the sum far from overflowing 64 bits, however long
        // the text is. 2147483648 itself must pass here, since with a minus sign it is the lowest
        // 32-bit value; without one the range check below refuses it.
        if (value > int64_t{1} << 31) return std::nullopt;  // past any 32-bit value
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return value;
}

// Optional sign, digits, optional fraction, optional exponent; the whole text.
std::optional<double> parse_decimal_f64(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto digit = [&](std::size_t at) { return at < n && text[at] >= '0' && text[at] <= '9'; };
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (digit(i)) ++i, ++int_digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (digit(i)) ++i, ++frac_digits;
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, while ".", "+" and the empty
    // text end here. The empty text must not get further, because front() is called on it below.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        // An exponent mark needs at least one digit, so "1e" and "1e+" are refused.
        if (!digit(i)) return std::nullopt;
        while (digit(i)) ++i;
    }
    if (i != n) return std::nullopt;
    // The grammar is checked above; strtod reads it (locale-free for this form
    // under the "C" locale the program runs in).
    std::string copy(text.front() == '+' ? text.substr(1) : text);
    double value = 0;
    // from_chars accepts a leading minus but no plus, which is why the copy leaves a plus out.
    auto [ptr, ec] = std::from_chars(copy.data(), copy.data() + copy.size(), value);
    if (ptr != copy.data() + copy.size()) return std::nullopt;
    // from_chars does not store a value when the number is out of range, so strtod supplies one:
    // "1e999" becomes infinity and a number too small comes out as zero or close to it.
    if (ec == std::errc::result_out_of_range) return std::strtod(copy.c_str(), nullptr);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// The order of the keys is their priority. A key that is held but does not convert is passed over:
// if the first holds "abc" and the second 7, an integer lookup answers 7.
template <class T, class Convert>
std::optional<T> first_qualifying(const DecodedMessage& record, std::span<const std::string_view> keys,
                                  Convert convert) {
    for (std::string_view key : keys) {
        auto it = record.fields.find(key);
        if (it == record.fields.end()) continue;
        if (auto v = convert(it->second)) return v;
    }
    return std::nullopt;
}

}  // namespace

FieldMap::FieldMap(std::initializer_list<value_type> entries) {
    reserve(entries.size());
    for (const value_type& entry : entries) emplace(entry.first, entry.second);
}

// The JSON object is already sorted by key in the same byte order, so the entries are copied as
// they come and order_ is simply 0, 1, 2 and so on. The held_ bits are gathered here because the
// entries are not added one by one.
FieldMap::FieldMap(const nlohmann::json::object_t& object) : entries_(object.begin(), object.end()) {
    order_.resize(entries_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) {
        order_[i] = static_cast<uint32_t>(i);
        held_ |= entries_[i].first.bit();
    }
}

namespace {

// Byte order of a held key and a text whose head is `b_head`; most keys
// differ in their first eight bytes, which the heads compare at once.
bool key_less(const FieldKey& a, std::string_view b, uint64_t b_head) noexcept {
    // The full comparison is needed only when the heads tie, as for "spawnLocalX" and
    // "spawnLocalY", which share their first eight bytes.
    const uint64_t a_head = a.head();
    if (a_head != b_head) return a_head < b_head;
    return a.view() < b;
}
// The same order with the sides exchanged, for the hinted insertion, which must test a key against
// both neighbours.
bool key_less(std::string_view a, uint64_t a_head, const FieldKey& b) noexcept {
    const uint64_t b_head = b.head();
    if (a_head != b_head) return a_head < b_head;
    return a < b.view();
}

// Consumers mostly ask for keys a record does not hold: up to this many
// entries, a pass that compares lengths first answers sooner than a search.
constexpr std::size_t scan_limit = 16;

}  // namespace

// Answers a place in order_, not in entries_, and order_.size() when the key is not held. `same`
// has to agree with equality of the key's text, since the larger maps are searched by that text
// first.
template <class Same>
std::size_t FieldMap::position_where(std::string_view key, Same same) const noexcept {
    if (entries_.size() <= scan_limit) {
        for (std::size_t entry = 0; entry < entries_.size(); ++entry) {
            if (same(entries_[entry].first)) {
                // The scan finds an index into entries_, which has to be turned into its sorted
                // place: with order_ {2, 0, 1}, entry 0 is at place 1.
                return static_cast<std::size_t>(std::find(order_.begin(), order_.end(), entry) - order_.begin());
            }
        }
        return order_.size();
    }
    const std::size_t at = lower_bound(key);
    return at < order_.size() && same(entries_[order_[at]].first) ? at : order_.size();
}

std::size_t FieldMap::position_of(std::string_view key) const noexcept {
    return position_where(key, [key](const FieldKey& held) { return held.size() == key.size() && held.view() == key; });
}

std::size_t FieldMap::position_of_key(const FieldKey& key) const noexcept {
    // A clear bit proves that the key is absent. A set bit proves nothing, as erase leaves bits
    // behind and different keys may share one, so the search still has to follow.
    if ((held_ & key.bit()) == 0) return order_.size();
    return position_where(key.view(), [&key](const FieldKey& held) { return held == key; });
}

// The first place whose key is not less than `key`, or order_.size() if there is none; this is
// also where a new key belongs. Among "a", "c", "e", looking for "d" tests "c" and moves low to 2,
// then tests "e" and moves high to 2, and answers 2.
std::size_t FieldMap::lower_bound(std::string_view key) const noexcept {
    const uint64_t head = FieldKey::head_of(key);
    std::size_t low = 0, high = order_.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (key_less(entries_[order_[middle]].first, key, head)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

namespace {

// The emptied room of records that have gone, kept by this thread for the
// next ones: the decoder makes a few records per datagram and drops them
// after the datagram, so in steady state a record's field list and byte
// copies cost no allocation. Only a little room of a typical size is kept.
struct FieldRoom {
    FieldMap::EntryList entries;
    std::vector<uint32_t> order;
    void clear() {
        entries.clear();
        order.clear();
    }
};
// A record's destructor gives its room back only up to this capacity.
constexpr std::size_t kept_field_capacity = 64;
struct FieldRoomKind {
    static constexpr std::size_t limit = 32;
};
using FieldRoomSpares = core::Spares<FieldRoom, FieldRoomKind>;

constexpr std::size_t kept_byte_capacity = 2048;
struct RecordBytesKind {
    static constexpr std::size_t limit = 64;
    // A list without capacity would take up a place among the spares and save no allocation.
    static bool keeps(const std::vector<uint8_t>& bytes) {
        return bytes.capacity() != 0 && bytes.capacity() <= kept_byte_capacity;
    }
};
using RecordBytesSpares = core::Spares<std::vector<uint8_t>, RecordBytesKind>;

// Lists of a field's usual size, emptied; a large one is let go.
constexpr std::size_t kept_list_capacity = 16;
struct JsonListKind {
    static constexpr std::size_t limit = 32;
    // get_ref throws for anything but an array, so only arrays may be given to these spares.
    static bool keeps(const nlohmann::json& value) {
        return value.get_ref<const nlohmann::json::array_t&>().capacity() <= kept_list_capacity;
    }
};
using JsonListSpares = core::Spares<nlohmann::json, JsonListKind>;

// A field's list or object, whose room goes back to the spares.
void give_value_room(nlohmann::json& value) noexcept {
    if (value.is_array()) {
        // Emptied first, as below, in case the spares are full.
        value.clear();
        // Clearing a JSON array leaves it an array and keeps its capacity, which is what the next
        // taker gains.
        JsonListSpares::give(std::move(value));
    } else if (value.is_object()) {
        // nlohmann's destructor of an object first moves its members to a
        // stack it allocates; emptying the members beforehand spares that.
        value.clear();
    }
}

}  // namespace

nlohmann::json take_json_list() {
    nlohmann::json list;
    // A default json is null, so without a spare an array has to be made for the caller to receive
    // a list in either case.
    if (!JsonListSpares::take(list)) list = nlohmann::json::array();
    return list;
}

void give_record_bytes(std::vector<uint8_t>& bytes) {
    bytes.clear();
    RecordBytesSpares::give(std::move(bytes));
}

void copy_record_bytes(std::vector<uint8_t>& bytes, Bytes from) {
    // A record that was reset still has its own room and uses that. If no spare is to be had, the
    // assignment below allocates as usual.
    if (bytes.capacity() == 0) RecordBytesSpares::take(bytes);
    // `from` must not point into `bytes`, which is overwritten here.
    bytes.assign(from.begin(), from.end());
}

void FieldMap::clear() noexcept {
    for (value_type& entry : entries_) {
        // Only lists and objects have room worth handling; other values are simply destroyed with
        // the entries.
        if (entry.second.is_structured()) give_value_room(entry.second);
    }
    entries_.clear();
    order_.clear();
    // Also drops the bits that erased keys left set.
    held_ = 0;
}

void FieldMap::clear_within_usual_room() noexcept {
    // A map that one unusual message made large is replaced by a new one, so a record kept for
    // reuse does not hold on to that memory.
    if (entries_.capacity() > kept_field_capacity || order_.capacity() > kept_field_capacity) {
        *this = FieldMap();
        return;
    }
    clear();
}

FieldMap::~FieldMap() {
    const std::size_t capacity = entries_.capacity();
    // A map without room has nothing to give, and one past the limit is freed in the normal way by
    // its members' destructors.
    if (capacity == 0 || capacity > kept_field_capacity) return;
    // Empties the lists before they are handed on, so their next owner starts with no entries, and
    // gives the values' own room back first.
    clear();
    FieldRoomSpares::give(FieldRoom{std::move(entries_), std::move(order_)});
}

// Only the byte lists are handed back here. The fields follow by themselves, as FieldMap's
// destructor runs after this body.
DecodedMessage::~DecodedMessage() {
    give_record_bytes(rawBytes);
    give_record_bytes(body);
    if (syncData) give_record_bytes(*syncData);
}

namespace {

// Empties `bytes`, letting its room go past the size kept for a record.
void empty_within_usual_room(std::vector<uint8_t>& bytes) noexcept {
    if (bytes.capacity() > kept_byte_capacity) {
        // clear() would keep the capacity; swapping with a temporary frees it.
        std::vector<uint8_t>().swap(bytes);
    } else {
        bytes.clear();
    }
}

}  // namespace

// Must return every member to its initial state, because a reused record is handed out as a fresh
// one. A member added to DecodedMessage and forgotten here would carry its value from one message
// into a later one.
void DecodedMessage::reset() noexcept {
    tick = 0;
    packetId = 0;
    packetName.clear_keeping_room();
    empty_within_usual_room(rawBytes);
    empty_within_usual_room(body);
    networkBehaviourType.reset();
    rpcName.reset();
    rpcHash.reset();
    rpcResolution.reset();
    syncName.reset();
    syncIndex.reset();
    // Resetting the optional destroys the list inside it, so its room is given away first.
    if (syncData) give_record_bytes(*syncData);
    syncData.reset();
    broadcastName.reset();
    objectId.reset();
    componentIndex.reset();
    ownerId.reset();
    spawnPrefabId.reset();
    spawnCollectionId.reset();
    spawnLocalX.reset();
    spawnLocalY.reset();
    spawnLocalZ.reset();
    spawnHeading.reset();
    networkTransform = NetworkTransform{};
    rpcLinkId.reset();
    linkFound.reset();
    identityAbsent = false;
    rpcLeftover = RpcLeftover::none;
    damage.reset();
    fields.clear_within_usual_room();
}

void DecodedMessageList::clear() noexcept {
    // Only the records in use need this; those past size_ were reset when they were last given up.
    // It keeps the rule that whatever lies past size_ is ready for use.
    for (std::size_t i = 0; i < size_; ++i) records_[i].reset();
    if (records_.size() > kept_records) records_.erase(records_.begin() + kept_records, records_.end());
    size_ = 0;
}

// To be called before an entry is added: afterwards both lists can take one more without growing.
// They are handled together, since each entry needs an index.
void FieldMap::make_room() {
    // Room for a typical record at once, rather than growing step by step:
    // a gone record's room when the thread has one.
    if (entries_.capacity() == 0) {
        FieldRoom room;
        // The spare's order list replaces this one, which is only right while no indices are held.
        if (order_.empty() && FieldRoomSpares::take(room)) {
            entries_ = std::move(room.entries);
            order_ = std::move(room.order);
        }
        if (entries_.capacity() == 0) reserve(first_room);
    }
    const std::size_t wanted = entries_.size() + 1;
    if (entries_.capacity() < wanted || order_.capacity() < wanted) {
        // Doubling keeps the number of moves low over many additions: with 16 entries in room for
        // 16, wanted is 17 and the new room is 32. Counting both capacities brings a lagging list
        // up to the other.
        reserve(std::max({wanted, 2 * entries_.size(), entries_.capacity(), order_.capacity()}));
    }
}

nlohmann::json& FieldMap::at(std::string_view key) {
    auto found = find(key);
    // Unlike operator[], a missing key is an error here and adds nothing.
    if (found == end()) throw std::out_of_range("no field " + std::string(key));
    return found->second;
}

const nlohmann::json& FieldMap::at(std::string_view key) const {
    auto found = find(key);
    if (found == end()) throw std::out_of_range("no field " + std::string(key));
    return found->second;
}

// A missing key is added with a null value at its sorted place. The reference points into
// entries_, so adding or erasing another key may leave it invalid.
nlohmann::json& FieldMap::operator[](std::string_view key) {
    const std::size_t at = lower_bound(key);
    if (at < order_.size() && entries_[order_[at]].first == key) return entries_[order_[at]].second;
    return add(at, FieldKey(key), nlohmann::json())->second;
}

nlohmann::json& FieldMap::insert_or_assign(FieldKey key, nlohmann::json&& value) {
    const std::size_t at = lower_bound(key.view());
    // A key already held keeps its entry and its place; only the value changes.
    if (at < order_.size() && entries_[order_[at]].first == key) {
        return entries_[order_[at]].second = std::move(value);
    }
    return add(at, std::move(key), std::move(value))->second;
}

FieldMap::iterator FieldMap::insert_or_assign(const_iterator hint, FieldKey key, nlohmann::json&& value) {
    const std::string_view view(key);
    const uint64_t head = key.head();
    // The hint is an iterator of this map and is turned into a place in order_, where the key is
    // expected to go just before it.
    const auto hinted = static_cast<std::size_t>(hint.at_ - order_.data());
    const auto key_at = [&](std::size_t at) -> const FieldKey& { return entries_[order_[at]].first; };
    // The hint is right when the key at it is not less than the new key and the key before it is
    // not greater. Both tests let equality through. A wrong hint costs only a search.
    const bool not_after_hint = hinted == order_.size() || !key_less(key_at(hinted), view, head);
    const bool after_previous = hinted == 0 || !key_less(view, head, key_at(hinted - 1));
    std::size_t at = not_after_hint && after_previous ? hinted : lower_bound(view);
    // An equal key may sit just before the hint. With "a" and "c" held and the end as hint, "c"
    // passes both tests at place 2, and this steps back to 1 so that the value is replaced and not
    // added twice. After lower_bound the key before is less, so nothing changes.
    if (at > 0 && key_at(at - 1) == key) --at;
    if (at < order_.size() && key_at(at) == key) {
        entries_[order_[at]].second = std::move(value);
        return position(at);
    }
    return add(at, std::move(key), std::move(value));
}

// `order` is the sorted order worked out beforehand for the complete set of entries. Only its
// length is checked, so the caller must have written exactly those entries in the planned
// sequence.
void FieldMap::place_planned(std::span<const uint32_t> order) {
    if (order.size() == order_.size()) {
        std::copy(order.begin(), order.end(), order_.begin());
        return;
    }
    // A walk that stopped early: the few entries it wrote, sorted.
    std::sort(order_.begin(), order_.end(),
              [this](uint32_t a, uint32_t b) { return entries_[a].first < entries_[b].first; });
}

FieldMap::iterator FieldMap::erase(const_iterator it) {
    const auto at = static_cast<std::size_t>(it.at_ - order_.data());
    const uint32_t removed = order_[at];
    entries_.erase(entries_.begin() + removed);
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(at));
    // Removing an entry shifts the later ones down by one, and their indices must follow. With
    // order_ {2, 0, 1}, erasing place 1 removes entry 0 and leaves {2, 1}, which becomes {1, 0}.
    for (uint32_t& place : order_) {
        if (place > removed) --place;
    }
    // After the removal the same place holds the next key in order, or is the end.
    return position(at);
}

std::size_t FieldMap::erase(std::string_view key) {
    auto found = find(key);
    if (found == end()) return 0;
    erase(found);
    return 1;
}

void to_json(nlohmann::json& out, const FieldMap& fields) {
    nlohmann::json::object_t object;
    // The fields are walked in key order, so each one belongs at the end of the object and the
    // hint saves a search.
    for (const auto& [key, value] : fields) object.emplace_hint(object.end(), key, value);
    out = std::move(object);
}

void from_json(const nlohmann::json& in, FieldMap& fields) {
    fields.clear();
    // Anything but an object gives an empty map, not an error.
    if (!in.is_object()) return;
    fields = FieldMap(in.get_ref<const nlohmann::json::object_t&>());
}

std::optional<int64_t> field_int_value(const nlohmann::json& value) {
    // nlohmann reports unsigned numbers as integers too, so they are excluded here and get their
    // own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        // From 2^63 up the value has no signed form, and it is refused rather than turned
        // negative.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    // Text is held to 32 bits although numbers may use all 64. Floating-point values are not
    // rounded to integers; they give no answer.
    if (value.is_string()) return parse_decimal_i32(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> field_f64_value(const nlohmann::json& value) {
    // Has to come before the integer test, which is also true for unsigned numbers and would read
    // the largest ones as negative. Integers beyond 2^53 may lose their lowest digits in a double.
    if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
    if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
    if (value.is_number_float()) return value.get<double>();
    if (value.is_string()) return parse_decimal_f64(value.get_ref<const std::string&>());
    return std::nullopt;
}

namespace {

// All of start_message_record but the body; where the message's bytes stop.
std::size_t start_record_head(DecodedMessage& record, Bytes packet, std::size_t start, std::size_t end, uint32_t tick,
                              uint16_t packet_id, std::string_view kind_name) {
    record.tick = tick;
    record.packetId = packet_id;
    set_packet_name(record, kind_name);
    // An end past the packet is cut back to its size, and the caller gets the corrected value for
    // taking the body.
    const std::size_t stop = std::min(end, packet.size());
    // With an empty range rawBytes is left as it is, which is one reason the record must be fresh
    // or reset.
    if (start < stop) copy_record_bytes(record.rawBytes, packet.subspan(start, stop - start));
    return stop;
}

}  // namespace

void start_message_record(DecodedMessage& record, Bytes packet, std::size_t start, std::size_t end, uint32_t tick,
                          uint16_t packet_id, std::string_view kind_name) {
    const std::size_t stop = start_record_head(record, packet, start, end, tick, packet_id, kind_name);
    // The body is what follows the two bytes of the packet id. More than two raw bytes means start
    // + 2 lies before stop, so the subtraction cannot wrap: from 4 to 10 there are 6 raw bytes and
    // a body of 4, starting at 6.
    if (record.rawBytes.size() > 2) copy_record_bytes(record.body, packet.subspan(start + 2, stop - start - 2));
}

void start_message_record(DecodedMessage& record, Bytes packet, std::size_t start, std::size_t end, uint32_t tick,
                          uint16_t packet_id, std::string_view kind_name, Bytes body) {
    start_record_head(record, packet, start, end, tick, packet_id, kind_name);
    // The given body is taken as it is; no id is cut off, and it is not compared with the raw
    // bytes.
    copy_record_bytes(record.body, body);
}

DecodedMessage make_message_record(Bytes packet, std::size_t start, std::size_t end, uint32_t tick, uint16_t packet_id,
                                   std::string_view kind_name) {
    DecodedMessage record;
    start_message_record(record, packet, start, end, tick, packet_id, kind_name);
    return record;
}

std::optional<int64_t> record_get_int(const DecodedMessage& record, std::span<const std::string_view> keys) {
    return first_qualifying<int64_t>(record, keys, field_int_value);
}

std::optional<int64_t> record_get_int(const DecodedMessage& record, std::initializer_list<std::string_view> keys) {
    // The list's array lives until the caller's full expression ends, so the span over it stays
    // valid throughout this call.
    return record_get_int(record, std::span<const std::string_view>(keys.begin(), keys.size()));
}

std::optional<int32_t> record_get_int32(const DecodedMessage& record, std::initializer_list<std::string_view> keys) {
    const std::optional<int64_t> value = record_get_int(record, keys);
    if (!value) return std::nullopt;
    // A value outside 32 bits is not refused but reduced, so an empty answer means that no key
    // gave an integer.
    return low_32_bits(*value);
}

std::optional<double> record_get_f64(const DecodedMessage& record, std::span<const std::string_view> keys) {
    return first_qualifying<double>(record, keys, field_f64_value);
}

std::optional<double> record_get_f64(const DecodedMessage& record, std::initializer_list<std::string_view> keys) {
    return record_get_f64(record, std::span<const std::string_view>(keys.begin(), keys.size()));
}

std::optional<std::string> record_get_str(const DecodedMessage& record, std::string_view key) {
    auto it = record.fields.find(key);
    // A number is not turned into text: for this getter it counts as absent.
    if (it == record.fields.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
}

std::optional<std::string> record_get_str(const DecodedMessage& record, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        // An empty string counts as found and ends the search.
        if (auto text = record_get_str(record, key)) return text;
    }
    return std::nullopt;
}

std::string to_hex(Bytes bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // The high half comes first, so 0x0A gives "0a" and the text is exactly twice as long as
        // the bytes.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace lrpm::decode
