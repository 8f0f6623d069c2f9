// The text writers of the busy paths against the JSON tree they stand in
// for: JsonText must give what ordered_json's dump gives for the same
// writer, and the recency list must drop keys in the order of their last
// write, also after it was copied.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/json_text.hpp"
#include "domain/local_character.hpp"
#include "domain/tracked.hpp"
#include "domain/trackers/combat_events.hpp"
#include "domain/trackers/world.hpp"
#include "domain/trackers/skill_records.hpp"

namespace lrpm::domain {
namespace test_json_text {

// Writes the same value twice, through a text writer and through a nlohmann tree, and requires the
// two texts to match byte for byte. JsonText is held against ordered_json, which keeps keys as
// they were added, and SortedJsonText against nlohmann::json, which sorts them. tree_dump and
// sorted_dump give the expected side, compact and with invalid UTF-8 replaced, where the default
// handler would throw. The same writer templates fill both sides, so a difference points at the
// text type, while the append functions are a second route to that text. The last tests cover
// reused buffers and the order in which Recency gives up keys.
std::string tree_dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A character with every kind of value the writer meets: texts to escape
// and invalid UTF-8 from the traffic, numbers at their limits, values that
// are not finite, nested lists and maps filled in hash order.
LocalCharacter busy_character() {
    LocalCharacter c;
    c.displayName = "Ari\"a\\ \x01\t\xC3\xA9\xFF\xE2\x82";
    // The magnitude 2147483648 does not fit an int32_t, so a writer that negates the number before
    // printing it would overflow.
    c.actorId = std::numeric_limits<int32_t>::min();
    c.level = 0;
    c.archetypeId = -7;
    c.classConfirmed = true;
    // JSON has no NaN or infinity, and the tree dumps both as null; -0.0 keeps its sign, and a
    // whole double such as 3.0 keeps its fraction. The last key holds a newline and a lone
    // continuation byte, so keys need the same escaping and replacement as values.
    c.stats = {{"hp", 1087.0},        {"maxHp", 1800.5},
               {"tiny", 1e-300},      {"huge", 1.7976931348623157e308},
               {"nan", std::nan("")}, {"inf", -std::numeric_limits<double>::infinity()},
               {"neg0", -0.0},        {"weird\nkey\x80", 3.0}};
    InventoryItem sword{"sword", "Sword \xF0\x9F\x97\xA1", 1, 12, "equip", {{"atk", 42.25}}};
    InventoryItem empty_stats{"rock", "", -3, 0, "", {}};
    c.equipped = {sword};
    c.bag = {empty_stats, sword};
    // The second aura leaves its three optional members unset, so both forms of them are written.
    c.auras = {AuraInfo{"burn", "Burn", 2, 1500, "s_burn", true, false},
               AuraInfo{"x", "", std::nullopt, std::nullopt, std::nullopt, false, true}};
    // 18446744073709551615 lies above the int64_t range and would come out as -1 if it passed
    // through a signed type.
    c.cast = CastInfo{"fireball", "Fireball", std::numeric_limits<uint64_t>::max(), 0, std::nullopt};
    c.attributes = {{"str", 9}, {"dex", -1}, {"int", std::numeric_limits<int32_t>::max()}};
    c.skills = {SkillRef{"a", "A", 1}};
    c.experience = std::numeric_limits<int64_t>::min();
    c.jobExperience = 0;
    // The empty loadout between two filled ones must still count as an entry, with a comma on both
    // sides.
    c.loadouts = {{sword}, {}, {empty_stats}};
    c.activeLoadout = 2;
    // Above 4294967296, so a cut to 32 bits would change the digits.
    c.playtimeSeconds = 1234567890123;
    return c;
}

TEST(JsonText, WritesWhatTheTreeDumps) {
    // The default character covers members nobody has set, the busy one their filled forms.
    const std::vector<LocalCharacter> characters = {LocalCharacter{}, busy_character()};
    for (const LocalCharacter& c : characters) {
        const std::string tree = tree_dump(character_snapshot_json<nlohmann::ordered_json>(c));
        EXPECT_EQ(character_snapshot_json<JsonText>(c).dump(), tree);
        // The character's own writer, after text already in the buffer.
        std::string text = "[";
        // The false keeps the fields in the order the writer adds them; the sorted test passes
        // true. The bracket already in the buffer must survive, since the function appends and
        // does not start the text anew.
        append_character_text(text, c, false);
        EXPECT_EQ(text, "[" + tree);
    }
    const std::vector<CooldownInfo> cooldowns = {{"slash", "Slash \xFE", 0, 12000, "s1"}, {"", "", 1, 1, std::nullopt}};
    JsonText rows = JsonText::array();
    nlohmann::ordered_json tree = nlohmann::ordered_json::array();
    // An array without rows must read as []. Comparing again after each push shows that dump
    // leaves the array open to further rows, and that a comma stands before the second row but not
    // before the first.
    EXPECT_EQ(rows.dump(), tree_dump(tree));
    for (const CooldownInfo& row : cooldowns) {
        rows.push_back(cooldown_json<JsonText>(row));
        tree.push_back(cooldown_json<nlohmann::ordered_json>(row));
        EXPECT_EQ(rows.dump(), tree_dump(tree));
    }
}

TEST(JsonText, ScalarsAndNullsTurnIntoContainersAsInTheTree) {
    struct Case {
        JsonText text;
        nlohmann::ordered_json tree;
    };
    const std::vector<Case> cases = {
        {JsonText(), nlohmann::ordered_json()},
        {JsonText(nullptr), nlohmann::ordered_json(nullptr)},
        {JsonText(false), nlohmann::ordered_json(false)},
        {JsonText(uint8_t{255}), nlohmann::ordered_json(uint8_t{255})},
        {JsonText(int16_t{-5}), nlohmann::ordered_json(int16_t{-5})},
        {JsonText(0.1f), nlohmann::ordered_json(0.1f)},
        {JsonText(2.0), nlohmann::ordered_json(2.0)},
        {JsonText(""), nlohmann::ordered_json("")},
        {JsonText(std::string("a\0b", 3)), nlohmann::ordered_json(std::string("a\0b", 3))},
        {JsonText::object(), nlohmann::ordered_json::object()},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text.dump(), tree_dump(c.tree));

    // A null written into becomes an object or an array, as in the tree.
    JsonText object;
    object["k"] = JsonText::array();
    // Assigning null stores a member whose value is null and does not remove the key, so the
    // object reads {"k":[],"n":null}.
    object["n"] = nullptr;
    nlohmann::ordered_json object_tree;
    object_tree["k"] = nlohmann::ordered_json::array();
    object_tree["n"] = nullptr;
    EXPECT_EQ(object.dump(), tree_dump(object_tree));
    JsonText list;
    list.push_back(object);
    // A pushed null is an element of its own: the list reads [{"k":[],"n":null},null].
    list.push_back(JsonText());
    nlohmann::ordered_json list_tree;
    list_tree.push_back(object_tree);
    list_tree.push_back(nullptr);
    EXPECT_EQ(list.dump(), tree_dump(list_tree));
}

// The payloads the dispatcher writes as text read as their JSON values' dumps.
TEST(JsonText, PayloadTextsAreTheirValuesDumps) {
    const double nan = std::nan("");
    // The near misses of "Monster", in lower case, with one letter more, or with bytes to escape,
    // would expose a writer that picks ready-made text for a kind on less than an exact match. Set
    // but not finite numbers stand beside unset ones, and 1e21 is dumped with an exponent, as
    // 1e+21.
    const std::vector<EntityEvent> entities = {
        {"upsert", EntityInfo{}},
        {"remove", EntityInfo{-4, "Ogre \"\x02\xFF", "Monster", 1.5, nan, -0.0, 1e21}},
        {"upsert",
         EntityInfo{7, "", "Player", std::nullopt, 3.0, std::nullopt, -std::numeric_limits<double>::infinity()}},
        // The kinds the world writes, and kinds it never writes.
        {"upsert", EntityInfo{8, "Wisp", "Entity", 0.25, 1.0, 2.0, 90.0}},
        {"upsert", EntityInfo{9, "Wisp", "monster", 0.25, 1.0, 2.0, 90.0}},
        {"upsert", EntityInfo{10, "Wisp", "Mon\"ster\x01", 0.25, 1.0, 2.0, 90.0}},
        {"upsert", EntityInfo{11, "Wisp", "Monsters", 0.25, 1.0, 2.0, 90.0}},
    };
    for (const EntityEvent& event : entities)
        EXPECT_EQ(event.text(), event.json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    DamagePayload plain;
    DamagePayload full{-2,
                       true,
                       true,
                       "Fire\tball \xC0",
                       std::numeric_limits<int32_t>::min(),
                       "Aria",
                       500,
                       "Actor 500",
                       std::numeric_limits<uint32_t>::max()};
    // The byte 7F needs no escape in JSON and passes through, unlike the quote after it. The empty
    // text near the end is set, so it must be written as the tree writes a set text and not as an
    // unset one.
    DamagePayload negative{std::numeric_limits<int32_t>::max(), false, false, std::nullopt, -1, "\x7F\"",
                           std::numeric_limits<int32_t>::min(), "",    0};
    for (const DamagePayload& damage : {plain, full, negative}) {
        const std::string tree = damage.json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        EXPECT_EQ(damage.to_json<JsonText>().dump(), tree);
        // to_json<JsonText> builds a text of its own, while append_text writes behind what the
        // buffer holds, here the x; both must give the same bytes.
        std::string text = "x";
        damage.append_text(text);
        EXPECT_EQ(text, "x" + tree);
    }
}

// Written after an envelope's opening in one buffer, a payload reads as the
// envelope the tree would give.
TEST(JsonText, PayloadsWrittenAfterTheEnvelopeHeadReadAsTheEnvelope) {
    // The tree sorts its keys, and domain, event and payload are already in that order, so a head
    // written front to back can match it.
    const auto envelope_dump = [](std::string_view domain, std::string_view event, const nlohmann::json& payload) {
        nlohmann::json envelope = {{"domain", domain}, {"event", event}, {"payload", payload}};
        return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    DamagePayload plain;
    DamagePayload full{7, true, false, "Ice \"lance\" \xFF", 3, "Aria", 0, std::nullopt, 9};
    for (const DamagePayload& damage : {plain, full}) {
        // The room passed to the head must not show in the text, be it 0 or 320.
        for (const std::size_t room : {std::size_t{0}, std::size_t{320}}) {
            // The quote in the event name shows that the head escapes its names as well. The head
            // stops after "payload": with the object still open, so the caller has to append one
            // value and then the closing brace.
            std::string text = envelope_text_head("combat", "da\"mage", room);
            damage.append_text(text);
            text += '}';
            EXPECT_EQ(text, envelope_dump("combat", "da\"mage", damage.json()));
        }
    }

    const EntityEvent event{"upsert", EntityInfo{5, "Ogre \x02", "Monster", 1.5, std::nullopt, -0.0, 2.0}};
    std::string text = envelope_text_head("world", "entity", 0);
    event.append_text(text);
    text += '}';
    EXPECT_EQ(text, envelope_dump("world", "entity", event.json()));
}

// The parameter is nlohmann::json, which holds objects in a std::map, so keys come out sorted by
// their bytes in whatever order they were added.
std::string sorted_dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The envelopes' form: every object's keys in byte order, as nlohmann::json holds them.
TEST(SortedJsonText, WritesWhatTheSortedTreeDumps) {
    // Sorting has to reach nested objects such as the stats too, not just the outermost keys.
    for (const LocalCharacter& c : {LocalCharacter{}, busy_character()}) {
        const std::string tree = sorted_dump(character_snapshot_json<nlohmann::json>(c));
        EXPECT_EQ(character_snapshot_json<SortedJsonText>(c).dump(), tree);
        std::string text;
        append_character_text(text, c, true);
        EXPECT_EQ(text, tree);
    }
    const std::vector<CooldownInfo> cooldowns = {{"slash", "Slash \xFE", 0, 12000, "s1"}, {"", "", 1, 1, std::nullopt}};
    SortedJsonText rows = SortedJsonText::array();
    nlohmann::json tree = nlohmann::json::array();
    EXPECT_EQ(rows.dump(), sorted_dump(tree));
    for (const CooldownInfo& row : cooldowns) {
        rows.push_back(cooldown_json<SortedJsonText>(row));
        tree.push_back(cooldown_json<nlohmann::json>(row));
        EXPECT_EQ(rows.dump(), sorted_dump(tree));
    }
    DamagePayload damage{-2, true, true, "Fire\tball \xC0", 9, "Aria", 0, std::nullopt, 4};
    EXPECT_EQ(damage.to_json<SortedJsonText>().dump(), sorted_dump(damage.json()));
}

// Keys are ordered by their bytes before they are escaped, a repeated key
// keeps its last value in its place by key, and a member never assigned is null.
TEST(SortedJsonText, OrdersKeysAsTheTreeDoes) {
    // The expected order begins "", A, a, a\0, a\n, a!, a", aa, b. Sorted after escaping, a\n
    // would start with 61 5C and fall behind a!, which is 61 21. The keys that start with 7F, C3
    // and FF belong at the end, after the letters; compared as signed chars, C3 and FF would come
    // before A.
    const std::vector<std::string> keys = {"b",        "a\"", "a!",  "a",  "",  "\xFF\xFE",           "\x7F",
                                           "\xC3\xA9", "A",   "a\n", "aa", "b", std::string("a\0", 2)};
    SortedJsonText text = SortedJsonText::object();
    nlohmann::json tree = nlohmann::json::object();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The index is stored as the value, so the text shows which write won: b is written at 0
        // and again at 11, and must appear once, with 11.
        text[keys[i]] = static_cast<int>(i);
        tree[keys[i]] = static_cast<int>(i);
    }
    // Filled as z, y, x and expected as x, y, z, so an object put inside another is sorted in its
    // own right.
    SortedJsonText nested = SortedJsonText::object();
    nested["z"] = "last";
    nested["y"] = SortedJsonText::array();
    nested["x"] = SortedJsonText::object();
    text["nested"] = nested;
    tree["nested"] = {{"z", "last"}, {"y", nlohmann::json::array()}, {"x", nlohmann::json::object()}};
    text["unset"];
    tree["unset"];
    EXPECT_EQ(text.dump(), sorted_dump(tree));

    // The expected text is spelled out here and does not lean on the tree: k is assigned first,
    // yet j must lead.
    SortedJsonText from_null;
    from_null["k"] = nullptr;
    from_null["j"] = false;
    SortedJsonText list;
    list.push_back(from_null);
    list.push_back(SortedJsonText());
    EXPECT_EQ(list.dump(), R"([{"j":false,"k":null},null])");
}

// Texts are written into buffers that earlier texts gave back: none may
// carry anything of the text that had the buffer before.
TEST(JsonText, ABufferGivenBackCarriesNothingIntoTheNextText) {
    // Far longer than the texts that follow, so a buffer handed out without being emptied would
    // show its n's.
    const std::string long_name(3000, 'n');
    // The second and third rounds start with buffers the earlier rounds have given back.
    for (int round = 0; round < 3; ++round) {
        std::string big = envelope_text_head("world", "entity", 0);
        big += long_name;
        TextBuffers::give(std::move(big));
        std::string small = envelope_text_head("combat", "death", 0);
        EXPECT_EQ(small, R"({"domain":"combat","event":"death","payload":)");
        TextBuffers::give(std::move(small));

        // Objects built and dropped while others are built, as the writers do.
        JsonText text = JsonText::object();
        {
            JsonText dropped = JsonText::object();
            dropped["name"] = long_name;
        }
        JsonText inner = JsonText::object();
        inner["n"] = round;
        text["inner"] = inner;
        // The order matters: inner is stored in text and copied before it is moved from, and
        // nothing reads it afterwards. The copy must hold its own text, untouched by the move.
        const JsonText copied = inner;
        JsonText moved = std::move(inner);
        JsonText list = JsonText::array();
        for (int i = 0; i < 3; ++i) {
            JsonText item = JsonText::object();
            item["i"] = i;
            list.push_back(item);
        }
        text["list"] = list;
        const std::string owned = "str";
        text["view"] = std::string_view("vi\"ew");
        text["owned"] = owned;
        text["literal"] = "lit";
        text["copied"] = copied;
        text["moved"] = moved;
        // nlohmann reads a braced list of pairs that begin with a string as an object, so {{"n",
        // round}} is {"n":0} in the first round. The three entries of list are objects and not
        // such pairs, so they form an array.
        nlohmann::ordered_json expected = {{"inner", {{"n", round}}}, {"list", {{{"i", 0}}, {{"i", 1}}, {{"i", 2}}}},
                                           {"view", "vi\"ew"},        {"owned", "str"},
                                           {"literal", "lit"},        {"copied", {{"n", round}}},
                                           {"moved", {{"n", round}}}};
        EXPECT_EQ(text.dump(), tree_dump(expected)) << round;
    }
}

TEST(Recency, DropsTheKeyWrittenLongestAgo) {
    struct Case {
        const char* name;
        std::vector<int> touches;
        std::vector<int> forgets;
        std::vector<int> oldest_first;
    };
    // Touches run first, then forgets. Touching 1, 2, 3, 1 leaves 2, 3, 1; touching 1 to 4 and
    // forgetting 2, 9 and 4 leaves 1, 3, where 9 was never touched and must change nothing.
    const std::vector<Case> cases = {
        {"empty", {}, {}, {}},
        {"in order", {1, 2, 3}, {}, {1, 2, 3}},
        {"a write moves a key to the newest end", {1, 2, 3, 1}, {}, {2, 3, 1}},
        {"writing the newest again keeps the order", {1, 2, 2, 2}, {}, {1, 2}},
        {"forgotten keys go, unknown ones are ignored", {1, 2, 3, 4}, {2, 9, 4}, {1, 3}},
        {"a forgotten key written again is new", {1, 2, 3}, {1}, {2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recency<int> order;
        for (const int key : c.touches) order.touch(key);
        for (const int key : c.forgets) order.forget(key);
        // The copy has an index of its own: writing it leaves the original alone.
        Recency<int> copy = order;
        // No case uses 100, so the copy grows by one. The next touch moves a key it already has
        // and adds none. If the copy's index still led into the original's entries, that touch
        // would reorder the original, and the dropped keys below would differ. The check for an
        // empty list is needed because front() on an empty vector is undefined.
        copy.touch(100);
        if (!c.oldest_first.empty()) copy.touch(c.oldest_first.front());
        EXPECT_EQ(copy.size(), order.size() + 1);
        ASSERT_EQ(order.size(), c.oldest_first.size());
        std::vector<int> dropped;
        // A limit of 0 drops the whole list and reports keys from the oldest on, which makes the
        // full order visible.
        keep_newest(order, 0, [&](int key) { dropped.push_back(key); });
        EXPECT_EQ(dropped, c.oldest_first);
        EXPECT_FALSE(order.oldest().has_value());
    }

    Recency<std::string> a;
    a.touch("x");
    a.touch("y");
    Recency<std::string> b = a;
    EXPECT_TRUE(a == b);
    // The keys still stand as x, y, so equality looks at more than the keys and their order.
    b.touch("y");  // same order, one more write
    EXPECT_FALSE(a == b);
    // The index has to work after a move as well: touching x turns x, y into y, x, which leaves y
    // the oldest.
    Recency<std::string> moved = std::move(b);
    moved.touch("x");
    EXPECT_EQ(moved.oldest(), "y");
    // Copy assignment replaces what the list held. Touching x here must not reach a, whose oldest
    // stays x.
    moved = a;
    moved.touch("x");
    EXPECT_EQ(moved.oldest(), "y");
    EXPECT_EQ(a.oldest(), "x");
}

}  // namespace test_json_text
}  // namespace lrpm::domain
