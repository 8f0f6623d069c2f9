#pragma once
// DecodedMessage: the one record the decoder produces per FishNet message,
// and the accessors every consumer reads its field map through.
#include <algorithm>
#include <cassert>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <tuple>
#include <type_traits>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/damage_block.hpp"
#include "decode/field_key.hpp"
#include "decode/names.hpp"
#include "decode/wire.hpp"

namespace lrpm::decode {

// Decoded values keyed by field path ("dmg.Value", "items[0]", "settingsHex").
// Keys are case-sensitive and unique; values are JSON. A record holds a
// handful of fields, written once or twice and read by key a few times each,
// so they sit flat: the entries in one vector in the order they were added
// (no node per field; most keys fit a text's own inline buffer), and beside
// it the entries' positions sorted by the keys' bytes, the order a map of
// texts iterates in and the envelope's `fields` object is written in. Keys
// are FieldKeys: one pointer each, compared by their heads before their
// texts. A lookup is a binary search over the positions (a short pass for a
// few entries); an insertion moves positions, not entries. The interface is the part of a map's that the decoder and
// its consumers use; unlike a map's, its iterators do not outlive an insertion or an erasure.
class FieldMap {
public:
    using value_type = std::pair<FieldKey, nlohmann::json>;
    using size_type = std::size_t;

    // Visits the entries in key order.
    template <bool Const>
    class Iterator {
    public:
        using Entry = std::conditional_t<Const, const FieldMap::value_type, FieldMap::value_type>;
        using iterator_category = std::random_access_iterator_tag;
        using value_type = FieldMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = Entry*;
        using reference = Entry&;

        Iterator() = default;
        Iterator(Entry* entries, const uint32_t* at) : entries_(entries), at_(at) {}
        operator Iterator<true>() const { return Iterator<true>(entries_, at_); }

        reference operator*() const { return entries_[*at_]; }
        pointer operator->() const { return entries_ + *at_; }
        reference operator[](difference_type n) const { return entries_[at_[n]]; }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator was = *this;
            ++at_;
            return was;
        }
        Iterator& operator--() {
            --at_;
            return *this;
        }
        Iterator operator--(int) {
            Iterator was = *this;
            --at_;
            return was;
        }
        Iterator& operator+=(difference_type n) {
            at_ += n;
            return *this;
        }
        Iterator& operator-=(difference_type n) {
            at_ -= n;
            return *this;
        }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) { return a.at_ - b.at_; }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.at_ <=> b.at_; }

    private:
        friend class FieldMap;
        Entry* entries_ = nullptr;
        const uint32_t* at_ = nullptr;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    FieldMap() = default;
    FieldMap(const FieldMap&) = default;
    FieldMap(FieldMap&&) noexcept = default;
    FieldMap& operator=(const FieldMap&) = default;
    FieldMap& operator=(FieldMap&&) noexcept = default;
    // Hands its emptied room to the thread's next record (see add).
    ~FieldMap();
    // Sorted on the way in; of repeated keys the first one stays.
    FieldMap(std::initializer_list<value_type> entries);
    // The members of a JSON object.
    FieldMap(const nlohmann::json::object_t& object);

    iterator begin() noexcept { return {entries_.data(), order_.data()}; }
    iterator end() noexcept { return {entries_.data(), order_.data() + order_.size()}; }
    const_iterator begin() const noexcept { return {entries_.data(), order_.data()}; }
    const_iterator end() const noexcept { return {entries_.data(), order_.data() + order_.size()}; }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void clear() noexcept;
    // clear(), and the room let go when it grew past what a record usually
    // holds.
    void clear_within_usual_room() noexcept;
    void reserve(std::size_t count) {
        entries_.reserve(count);
        order_.reserve(count);
    }

    // Most keys asked for are not held, and the filter answers at once: that
    // part is inline, the search is not.
    iterator find(std::string_view key) noexcept {
        if ((held_ & FieldKey::bit_of(key)) == 0) return end();
        return position(position_of(key));
    }
    const_iterator find(std::string_view key) const noexcept {
        if ((held_ & FieldKey::bit_of(key)) == 0) return end();
        return {entries_.data(), order_.data() + position_of(key)};
    }
    // The same for a FieldKey, found by its pointer.
    template <class Key>
    requires std::same_as<Key, FieldKey> iterator find(const Key& key)
    noexcept { return position(position_of_key(key)); }
    template <class Key>
    requires std::same_as<Key, FieldKey> const_iterator find(const Key& key)
    const noexcept { return {entries_.data(), order_.data() + position_of_key(key)}; }
    bool contains(std::string_view key) const noexcept { return find(key) != end(); }
    template <class Key>
    requires std::same_as<Key, FieldKey>
    bool contains(const Key& key) const noexcept { return find(key) != end(); }
    std::size_t count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
    // The value under `key`; std::out_of_range when there is none.
    nlohmann::json& at(std::string_view key);
    const nlohmann::json& at(std::string_view key) const;

    // The value under `key`, a null one added when there is none.
    nlohmann::json& operator[](std::string_view key);
    // `value` under `key`, replacing what was there.
    nlohmann::json& insert_or_assign(FieldKey key, nlohmann::json&& value);
    // The same, where `hint` is the entry the key is expected to go in front
    // of (checked, so a wrong hint costs a search); returns the entry.
    iterator insert_or_assign(const_iterator hint, FieldKey key, nlohmann::json&& value);
    // `value` under `key` placed at `at`, which the caller knows to be the
    // key's place in key order, with no entry of the key held (a writer that
    // has just walked there, a plan whose keys were ranked when compiled):
    // nothing is compared (but in debug builds, where the neighbours are
    // checked). Returns the entry.
    iterator insert_at(const_iterator at, FieldKey key, nlohmann::json&& value) {
        const auto place = static_cast<std::size_t>(at.at_ - order_.data());
        assert(place <= order_.size());
        assert(place == order_.size() || key < entries_[order_[place]].first);
        assert(place == 0 || entries_[order_[place - 1]].first < key);
        return add(place, std::move(key), std::move(value));
    }
    // Entries whose key order the caller worked out beforehand (a compiled
    // plan's), into a map that holds none: each is added at the end of the
    // added order with nothing compared, then `place_planned` puts the
    // positions in key order. Until then the map is only added to.
    iterator append_unplaced(FieldKey&& key, nlohmann::json&& value) {
        return add(order_.size(), std::move(key), std::move(value));
    }
    // The same with the value made in its entry from what a JSON value is
    // made from (a number, a text, null), with no made value moved in and
    // dropped.
    template <class Made>
    requires(!std::same_as<std::remove_cvref_t<Made>, nlohmann::json>) iterator
        append_unplaced(FieldKey&& key, Made&& made) {
        return add(order_.size(), std::move(key), std::forward<Made>(made));
    }
    // `order` is the key order of the entries when all of them were added;
    // when fewer were, theirs is worked out from their keys.
    void place_planned(std::span<const uint32_t> order);

    // `value` under `key` unless the key is present (then nothing changes).
    template <class Key, class Value>
    std::pair<iterator, bool> emplace(Key&& key, Value&& value) {
        const std::string_view view(key);
        const std::size_t at = lower_bound(view);
        if (at < order_.size() && entries_[order_[at]].first == view) return {position(at), false};
        return {add(at, FieldKey(std::forward<Key>(key)), nlohmann::json(std::forward<Value>(value))), true};
    }

    std::size_t erase(std::string_view key);
    iterator erase(const_iterator at);

    // Equal entries in the same key order.
    friend bool operator==(const FieldMap& a, const FieldMap& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    // The first place in key order whose key is not below `key`.
    std::size_t lower_bound(std::string_view key) const noexcept;
    // The place in key order of `key`, or size() when it is absent (the
    // filter is not asked again).
    std::size_t position_of(std::string_view key) const noexcept;
    std::size_t position_of_key(const FieldKey& key) const noexcept;
    // Both: a short pass over the entries, or a search by `key`'s text,
    // ending on the entry that `same` says holds the key.
    template <class Same>
    std::size_t position_where(std::string_view key, Same same) const noexcept;
    iterator position(std::size_t at) noexcept { return {entries_.data(), order_.data() + at}; }
    // A new entry, placed at `at` in key order. Inline for the usual case,
    // room at hand and a short run of positions to move.
    // `made` is what the value is made from (a JSON value to move in, or a
    // number, text or null to make one of in place).
    template <class Made>
    [[gnu::always_inline]] iterator add(std::size_t at, FieldKey&& key, Made&& made) {
        if (entries_.size() == entries_.capacity() || order_.size() == order_.capacity()) make_room();
        held_ |= key.bit();
        const auto index = static_cast<uint32_t>(entries_.size());
        entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                              std::forward_as_tuple(std::forward<Made>(made)));
        order_.push_back(index);
        uint32_t* const first = order_.data() + at;
        for (uint32_t* place = order_.data() + index; place != first; --place) place[0] = place[-1];
        *first = index;
        return position(at);
    }
    // Room for one more entry in both lists.
    void make_room();

    static constexpr std::size_t first_room = 16;

public:
    // The entries' allocator. It ends an entry whose value holds nothing to
    // free (a number, a flag, null) without nlohmann's destructor, which is
    // an out-of-line call that does nothing for those; a record's reset
    // ends a dozen of them per message.
    template <class T>
    struct EntryAllocator : std::allocator<T> {
        EntryAllocator() = default;
        template <class U>
        EntryAllocator(const EntryAllocator<U>&) noexcept {}
        template <class U>
        struct rebind {
            using other = EntryAllocator<U>;
        };
        template <class U>
        void destroy(U* entry) noexcept {
            if constexpr (std::is_same_v<U, value_type>) {
                switch (entry->second.type()) {
                    case nlohmann::json::value_t::null:
                    case nlohmann::json::value_t::boolean:
                    case nlohmann::json::value_t::number_integer:
                    case nlohmann::json::value_t::number_unsigned:
                    case nlohmann::json::value_t::number_float:
                    case nlohmann::json::value_t::discarded: std::destroy_at(&entry->first); return;
                    default: break;
                }
            }
            std::destroy_at(entry);
        }
    };
    // The entries as they are kept (a gone map's room is kept as one).
    using EntryList = std::vector<value_type, EntryAllocator<value_type>>;

private:
    EntryList entries_;            // in the order they were added
    std::vector<uint32_t> order_;  // entries_ positions, in key order
    // One bit per key ever added since the last clear, chosen by its length
    // and end bytes: a key whose bit is not set is not held, which answers
    // most lookups (consumers mostly ask for keys a record lacks) at once.
    uint64_t held_ = 0;
};

// A JSON object of the fields, and the fields of a JSON object (anything
// else gives none).
void to_json(nlohmann::json& out, const FieldMap& fields);
void from_json(const nlohmann::json& in, FieldMap& fields);

// Position and heading decoded from a transform RPC.
struct NetworkTransform {
    std::optional<float> x;
    std::optional<float> y;
    std::optional<float> z;
    std::optional<float> heading;
    bool operator==(const NetworkTransform&) const = default;
};

// A name a record carries (its packet kind, behaviour type or RPC name) and
// the id that name is listed as (names.hpp), kept together: the decoder's
// setters below store the id with the text, and any other write of the text
// (an assignment, as tests and tools write records) drops it, so that a
// stored id always names the text. Reads are the text's own; writes other
// than assignment are not offered.
template <class Text, class Id>
class ListedName : public Text {
public:
    ListedName() = default;
    ListedName(const ListedName&) = default;
    ListedName(ListedName&&) noexcept = default;
    ListedName& operator=(const ListedName&) = default;
    ListedName& operator=(ListedName&&) noexcept = default;
    ~ListedName() = default;
    template <class From>
    requires(!std::same_as<std::remove_cvref_t<From>, ListedName> && std::assignable_from<Text&, From>) ListedName&
    operator=(From&& text) {
        Text::operator=(std::forward<From>(text));
        id_ = Id::uncached;
        return *this;
    }

    const Text& text() const noexcept { return *this; }

    // Compared as the text. An optional name needs its own: the optional's
    // compare-with-a-value form would take it and find two empty names unequal.
    friend bool operator==(const ListedName& a, const ListedName& b) { return a.text() == b.text(); }
    friend bool operator==(const ListedName& a, const Text& b) requires requires(const Text& t) { t.has_value(); }
    { return a.text() == b; }
    // Against anything else the text compares with (a literal, a view):
    // an exact match here, where the text's own forms would need the
    // conversion to the base and leave the compiler two equal choices.
    template <class Other>
    requires(!std::derived_from<std::remove_cvref_t<Other>, Text> && !std::same_as<std::remove_cvref_t<Other>, Text> &&
             requires(const Text& t, const Other& o) { t == o; }) friend bool
    operator==(const ListedName& a, const Other& b) {
        return a.text() == b;
    }
    // The id stored with the text; `uncached` when the text was written
    // without one (read the id through packet_kind(), behaviour_id() and
    // rpc_id(), which then look the text up).
    Id stored_id() const noexcept { return id_; }
    // The text and its id (`uncached`: look it up when asked), together.
    void set(Text text, Id id) {
        Text::operator=(std::move(text));
        id_ = id;
    }
    // No text again. An optional text's room is kept for the next assign:
    // the decoder names most messages, and names longer than a text's
    // inline buffer would otherwise be allocated for each one.
    void reset() noexcept requires requires(Text& t) { t.reset(); }
    {
        if (Text::has_value()) {
            room_ = std::move(Text::operator*());
            room_.clear();
        }
        Text::reset();
        id_ = Id::uncached;
    }
    // A text's empty form again, keeping the text's room.
    void clear_keeping_room() noexcept requires requires(Text& t) { t.clear(); }
    {
        Text::clear();
        id_ = Id::uncached;
    }
    // The same as set, written into the text's room.
    void assign(std::string_view text, Id id) requires requires(Text& t) { t.assign(text); }
    {
        Text::assign(text);
        id_ = id;
    }
    // The same for an optional text, into the room its last text left.
    void assign(std::string_view text, Id id) requires requires(Text& t) { t->assign(text); }
    {
        if (Text::has_value()) {
            Text::operator*().assign(text);
        } else {
            room_.assign(text);
            Text::operator=(std::move(room_));
        }
        id_ = id;
    }

    // Only the reading forms of the accessors that could write the text.
    decltype(auto) operator*() const requires requires(const Text& t) { *t; }
    { return *text(); }
    auto operator->() const requires requires(const Text& t) { t.operator->(); }
    { return text().operator->(); }
    decltype(auto) value() const requires requires(const Text& t) { t.value(); }
    { return text().value(); }
    decltype(auto) operator[](std::size_t at) const requires requires(const Text& t) { t[at]; }
    { return text()[at]; }
    auto begin() const requires requires(const Text& t) { t.begin(); }
    { return text().begin(); }
    auto end() const requires requires(const Text& t) { t.end(); }
    { return text().end(); }
    auto data() const requires requires(const Text& t) { t.data(); }
    { return text().data(); }
    template <class... A>
    void emplace(A&&...) = delete;
    template <class... A>
    void append(A&&...) = delete;
    template <class... A>
    void insert(A&&...) = delete;
    template <class... A>
    void erase(A&&...) = delete;
    template <class... A>
    void replace(A&&...) = delete;
    template <class... A>
    void resize(A&&...) = delete;
    template <class... A>
    void push_back(A&&...) = delete;
    template <class A>
    ListedName& operator+=(A&&) = delete;
    void pop_back() = delete;
    void clear() = delete;
    void swap(ListedName&) = delete;

private:
    // What reset keeps of an optional text (always empty); nothing for a
    // plain one, which keeps its own room.
    struct NoRoom {};
    template <class T>
    struct RoomOf {
        using type = NoRoom;
    };
    template <class T>
    struct RoomOf<std::optional<T>> {
        using type = T;
    };

    Id id_ = Id::uncached;
    [[no_unique_address]] typename RoomOf<Text>::type room_;
};

// What the RPC decode left to the heuristics step (heuristics.hpp), which
// reads it from the payload's bytes by hand.
enum class RpcLeftover : uint8_t {
    none,
    arguments,     // named from the schema, whose parameters did not decode them
    name,          // a framed RPC the schema does not name
    unlinkedName,  // an rpc link of no known link
};

struct DecodedMessage {
    DecodedMessage() = default;
    DecodedMessage(const DecodedMessage&) = default;
    DecodedMessage(DecodedMessage&&) noexcept = default;
    DecodedMessage& operator=(const DecodedMessage&) = default;
    DecodedMessage& operator=(DecodedMessage&&) noexcept = default;
    // Hands its emptied byte copies to the thread's next record.
    ~DecodedMessage();

    // Makes the record equal to a fresh one for the next message, keeping the
    // room of its byte copies and field list up to the sizes a record usually
    // needs (larger room is let go, so one huge message pins nothing). Every
    // member below is emptied here.
    void reset() noexcept;

    // Equal in every member (the tests' check that a reused record decodes
    // as a fresh one).
    friend bool operator==(const DecodedMessage&, const DecodedMessage&) = default;

    uint32_t tick = 0;
    uint16_t packetId = 0;
    // Three names with their ids (names.hpp), stored by the decoder through
    // the setters below.
    ListedName<std::string, PacketKind> packetName;
    std::vector<uint8_t> rawBytes;  // from the first id byte to the message end
    std::vector<uint8_t> body;      // rawBytes without the id, or the part's own body
    ListedName<std::optional<std::string>, BehaviourId> networkBehaviourType;
    ListedName<std::optional<std::string>, RpcId> rpcName;
    std::optional<uint32_t> rpcHash;
    std::optional<std::string> rpcResolution;  // "verified" or "ambiguous"
    std::optional<std::string> syncName;
    std::optional<uint32_t> syncIndex;
    std::optional<std::vector<uint8_t>> syncData;
    std::optional<std::string> broadcastName;
    std::optional<int32_t> objectId;
    std::optional<uint8_t> componentIndex;
    std::optional<int32_t> ownerId;
    std::optional<int32_t> spawnPrefabId;
    std::optional<uint16_t> spawnCollectionId;
    std::optional<float> spawnLocalX;
    std::optional<float> spawnLocalY;
    std::optional<float> spawnLocalZ;
    std::optional<float> spawnHeading;
    NetworkTransform networkTransform;
    std::optional<uint16_t> rpcLinkId;
    std::optional<bool> linkFound;
    // Set by the decoder when it read `body` for an identity block
    // (parse_character_identity) and found none: a reader of the same body
    // need not look again. Unset says nothing.
    bool identityAbsent = false;
    RpcLeftover rpcLeftover = RpcLeftover::none;
    // The damage block at the start of `body`, kept by the decoder when it
    // read one for a damage or death RPC, so that the trackers need not read
    // the same bytes again. Unset says nothing: a reader then reads `body`.
    std::optional<DamageBlock> damage;
    FieldMap fields;
};

// The id of the record's name: the one stored with it, else the text's;
// `other` for a name that is absent or not listed.
inline PacketKind packet_kind(const DecodedMessage& record) noexcept {
    const PacketKind stored = record.packetName.stored_id();
    return stored != PacketKind::uncached ? stored : lookup_packet_kind(record.packetName);
}
inline BehaviourId behaviour_id(const DecodedMessage& record) noexcept {
    if (!record.networkBehaviourType) return BehaviourId::other;
    const BehaviourId stored = record.networkBehaviourType.stored_id();
    return stored != BehaviourId::uncached ? stored : lookup_behaviour_id(*record.networkBehaviourType);
}
inline RpcId rpc_id(const DecodedMessage& record) noexcept {
    if (!record.rpcName) return RpcId::other;
    const RpcId stored = record.rpcName.stored_id();
    return stored != RpcId::uncached ? stored : lookup_rpc_id(*record.rpcName);
}

// The decoder's name setters: the text and its id together. An id passed
// beside a text is that text's, worked out once (the schema's RPCs when it
// is indexed; checked in debug builds), or `uncached`; a listed id alone
// brings its own text.
inline void set_packet_name(DecodedMessage& record, std::string_view name) {
    record.packetName.assign(name, lookup_packet_kind(name));
}
inline void set_behaviour_type(DecodedMessage& record, std::string_view type, BehaviourId id) {
    assert(id == BehaviourId::uncached || id == lookup_behaviour_id(type));
    record.networkBehaviourType.assign(type, id);
}
inline void set_behaviour_type(DecodedMessage& record, std::string_view type) {
    set_behaviour_type(record, type, lookup_behaviour_id(type));
}
inline void set_behaviour_type(DecodedMessage& record, BehaviourId id) { set_behaviour_type(record, name_of(id), id); }
// Moves the text in (or none).
inline void take_behaviour_type(DecodedMessage& record, std::optional<std::string>&& type) {
    const BehaviourId id = type ? lookup_behaviour_id(*type) : BehaviourId::uncached;
    record.networkBehaviourType.set(std::move(type), id);
}
inline void set_rpc_name(DecodedMessage& record, std::string_view name, RpcId id) {
    assert(id == RpcId::uncached || id == lookup_rpc_id(name));
    record.rpcName.assign(name, id);
}
inline void set_rpc_name(DecodedMessage& record, RpcId id) { set_rpc_name(record, name_of(id), id); }

// rawBytes = packet[start, min(end, packet size)) (empty when start lies at
// or past that point); body = rawBytes without its first two bytes; tick,
// packetId and packetName set; everything else empty. Never fails.
DecodedMessage make_message_record(Bytes packet, std::size_t start, std::size_t end, uint32_t tick, uint16_t packet_id,
                                   std::string_view kind_name);
// The same into `record`, which is fresh (or reset).
void start_message_record(DecodedMessage& record, Bytes packet, std::size_t start, std::size_t end, uint32_t tick,
                          uint16_t packet_id, std::string_view kind_name);
// The same with `body` as the record's body: a message whose body is a part
// of its own (arguments, sync data) has it copied once, not first as the
// whole rest of the message.
void start_message_record(DecodedMessage& record, Bytes packet, std::size_t start, std::size_t end, uint32_t tick,
                          uint16_t packet_id, std::string_view kind_name, Bytes body);

// The records of one datagram, decoded into the same list datagram after
// datagram: clear() resets the records it holds instead of destroying them,
// and add() hands the next one out again, so a record's byte copies, field
// list and texts keep their room instead of being made and torn down for
// every message. Bounded: at most `kept_records` records stay between uses.
class DecodedMessageList {
public:
    using iterator = std::vector<DecodedMessage>::iterator;
    using const_iterator = std::vector<DecodedMessage>::const_iterator;

    static constexpr std::size_t kept_records = 64;

    // A fresh record at the end of the list.
    DecodedMessage& add() {
        if (size_ == records_.size()) records_.emplace_back();
        return records_[size_++];
    }
    // Resets the records (see DecodedMessage::reset), keeping up to `kept_records`.
    void clear() noexcept;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    DecodedMessage& operator[](std::size_t at) noexcept { return records_[at]; }
    const DecodedMessage& operator[](std::size_t at) const noexcept { return records_[at]; }
    DecodedMessage& back() noexcept { return records_[size_ - 1]; }
    iterator begin() noexcept { return records_.begin(); }
    iterator end() noexcept { return records_.begin() + static_cast<std::ptrdiff_t>(size_); }
    const_iterator begin() const noexcept { return records_.begin(); }
    const_iterator end() const noexcept { return records_.begin() + static_cast<std::ptrdiff_t>(size_); }

private:
    std::vector<DecodedMessage> records_;  // the first size_ in use, the rest reset
    std::size_t size_ = 0;
};

// The decoder's byte copies (a record's bytes, a packet's payload) are made
// in room that earlier ones on this thread gave back: in steady state they
// cost no allocation. `bytes` = a copy of `from`, in such room when there is
// some; give_record_bytes hands the room of `bytes` back (and empties it).
void copy_record_bytes(std::vector<uint8_t>& bytes, Bytes from);
void give_record_bytes(std::vector<uint8_t>& bytes);

// The room of the JSON lists a record's fields held, kept by the thread for
// the next record's values (the schema decode makes a few per message:
// positions and directions): an empty list, in kept room when there is
// some. The field map gives its lists' room back when it is cleared.
nlohmann::json take_json_list();

// What record_get_int and record_get_f64 make of one field's value (none
// when it does not qualify), for readers that found the field themselves.
std::optional<int64_t> field_int_value(const nlohmann::json& value);
std::optional<double> field_f64_value(const nlohmann::json& value);

// First key (in order) whose value is an integer number (unsigned ones up to
// INT64_MAX) or a text holding a decimal 32-bit integer ("+12", "-7").
// Floats never qualify, not even 3.0.
std::optional<int64_t> record_get_int(const DecodedMessage& record, std::span<const std::string_view> keys);
std::optional<int64_t> record_get_int(const DecodedMessage& record, std::initializer_list<std::string_view> keys);

// A value the decoder hands over as 64 bits that is 32 bits on the wire: its
// low 32 bits.
constexpr int32_t low_32_bits(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// record_get_int taken as 32 bits (its low bits).
std::optional<int32_t> record_get_int32(const DecodedMessage& record, std::initializer_list<std::string_view> keys);

// First key whose value is any number, or a text that parses completely as a
// decimal floating-point number.
std::optional<double> record_get_f64(const DecodedMessage& record, std::span<const std::string_view> keys);
std::optional<double> record_get_f64(const DecodedMessage& record, std::initializer_list<std::string_view> keys);

// The text under `key`; any other value or a missing key gives nothing.
std::optional<std::string> record_get_str(const DecodedMessage& record, std::string_view key);
// The text under the first key (in order) that holds one.
std::optional<std::string> record_get_str(const DecodedMessage& record, std::initializer_list<std::string_view> keys);

// Lower-case hexadecimal text of bytes ("settingsHex" and friends).
std::string to_hex(Bytes bytes);

}  // namespace lrpm::decode
