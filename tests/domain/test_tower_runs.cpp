// Tower runs: entering, floors, titles, instanced maps and leaving.
#include <gtest/gtest.h>

#include <string>

#include "decode/record.hpp"
#include "domain/trackers/tower_runs.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_tower_runs {

// Feeds hand-built messages to tower_on_message and checks both its return value and the
// TowerRunInfo left in the Tracked wrapper. The two helpers build a bare named message and a
// DrawTitle message with its text, and the tests add other fields by hand. Apart from the title
// table, which starts each case afresh, the messages of a test share one tracker, so their order
// matters: later checks rest on the floor, map id or source that earlier messages stored. The last
// test takes no message and only serialises a run filled in by hand.
decode::DecodedMessage tower_rpc(std::string name, uint32_t tick = 20) {
    return test_support::decoded().rpc(std::move(name)).tick(tick);
}

decode::DecodedMessage title(std::string text) {
    decode::DecodedMessage m = tower_rpc("DrawTitle");
    m.fields["title"] = std::move(text);
    return m;
}

TEST(TowerRuns, DrawTitleReadsTheTowerAndTheFloor) {
    struct Case {
        const char* text;
        std::optional<int32_t> floor;  // none: rejected
        const char* name;
    };
    // The floor line loses its outer blanks, while the name keeps its own, even the carriage
    // return. One sign is allowed and the number must fit 32 bits, so 2147483647 passes and
    // 2147483648 does not. A second newline rejects the title even when nothing follows it.
    const Case cases[] = {
        {"Spire of Dawn\nFloor 12", 12, "Spire of Dawn"},
        {"Spire of Dawn \r\n  Floor +7 ", 7, "Spire of Dawn \r"},
        {"Spire\nFloor -3", -3, "Spire"},
        {"Spire\nFloor 2147483647", 2147483647, "Spire"},
        {"Spire\nFloor 2147483648", std::nullopt, nullptr},
        {"Spire\nFloor 12a", std::nullopt, nullptr},
        {"Spire\nFloor +-3", std::nullopt, nullptr},
        {"Spire\nFloor ", std::nullopt, nullptr},
        {"Spire\nFloor 3\nMore", std::nullopt, nullptr},
        {"Spire\nFloor 3\n", std::nullopt, nullptr},
        {"Spire\nfloor 3", std::nullopt, nullptr},
        {"Spire Floor 3", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        Tracked<TowerRunInfo> tower;
        const bool accepted = tower_on_message(tower, title(c.text));
        EXPECT_EQ(accepted, c.floor.has_value()) << c.text;
        if (!c.floor) {
            // The whole struct is compared with a default one, so a name stored before the floor
            // failed to parse would show up here.
            EXPECT_EQ(*tower, TowerRunInfo{}) << c.text;
            continue;
        }
        EXPECT_EQ(tower->floor, c.floor);
        EXPECT_EQ(tower->towerName, c.name);
        EXPECT_EQ(tower->source, "DrawTitle");
        EXPECT_TRUE(tower->known && tower->inTower);
        EXPECT_EQ(tower->updatedTick, 20u);
    }
}

TEST(TowerRuns, EnterUpdateAdvanceFinishLeave) {
    Tracked<TowerRunInfo> tower;
    EXPECT_TRUE(tower_on_message(tower, tower_rpc("ETEnter", 1)));
    EXPECT_EQ(tower->source, "ETEnter");

    decode::DecodedMessage update = tower_rpc("ETUpdateRun", 2);
    // The update carries its floor under "match.Floor", the advance below under plain "floor";
    // both end up in the same field.
    update.fields["match.Floor"] = 4;
    EXPECT_TRUE(tower_on_message(tower, update));
    EXPECT_EQ(tower->floor, 4);

    decode::DecodedMessage advance = tower_rpc("ETAdvanceFloor", 3);
    advance.fields["floor"] = 5;
    advance.fields["finished"] = "true";  // not a boolean: not finished
    EXPECT_TRUE(tower_on_message(tower, advance));
    EXPECT_TRUE(tower->inTower);
    advance.fields["finished"] = true;
    // With the floor removed, finishing has to keep the 5 stored by the previous call.
    advance.fields.erase("floor");
    EXPECT_TRUE(tower_on_message(tower, advance));
    EXPECT_FALSE(tower->inTower);
    EXPECT_TRUE(tower->known);
    EXPECT_EQ(tower->floor, 5);
    EXPECT_EQ(tower->source, "ETAdvanceFloor");

    EXPECT_TRUE(tower_on_message(tower, tower_rpc("ETLeave", 9)));
    // Leaving resets everything except the tick, so floor 5 and the source must be gone as well.
    TowerRunInfo left;
    left.updatedTick = 9;
    EXPECT_EQ(*tower, left);
}

TEST(TowerRuns, InstancedMapsEnterOrEndTheRun) {
    Tracked<TowerRunInfo> tower;
    decode::DecodedMessage other_slot = tower_rpc("ClientInstancedMapReady", 1);
    other_slot.fields["bindingSlot"] = "dungeon";
    EXPECT_FALSE(tower_on_message(tower, other_slot));  // no run known: nothing

    // This name merely contains "InstancedMapReady" and is still accepted. The stored source is
    // the fixed ClientInstancedMapReady, not the name that arrived.
    decode::DecodedMessage ready = tower_rpc("SomeInstancedMapReadyNotice", 2);
    ready.fields["bindingSlot"] = "et";
    ready.fields["localMapInstanceId"] = 77;
    ready.fields["instancedMapId"] = "et_floor";
    EXPECT_TRUE(tower_on_message(tower, ready));
    EXPECT_EQ(tower->instanceId, 77);
    EXPECT_EQ(tower->instancedMapId, "et_floor");
    EXPECT_EQ(tower->source, "ClientInstancedMapReady");

    // Into the tower again without ids: the stored id goes, the map id stays.
    decode::DecodedMessage bare;
    // Built without the RPC helper: a sync message whose binding slot is "et" is enough to count
    // as being in the tower.
    bare.tick = 3;
    bare.packetName = "syncType";
    bare.fields["bindingSlot"] = "et";
    EXPECT_TRUE(tower_on_message(tower, bare));
    EXPECT_EQ(tower->instanceId, std::nullopt);
    EXPECT_EQ(tower->instancedMapId, "et_floor");

    // The message that was ignored at the start now ends the run, because a run is known. Its tick
    // 1 is older than the stored 3, which does not hold it back.
    EXPECT_TRUE(tower_on_message(tower, other_slot));
    EXPECT_FALSE(tower->known);
    EXPECT_EQ(tower->instancedMapId, std::nullopt);
}

TEST(TowerRuns, OnlyThePlayerControllerOrNoBehaviour) {
    Tracked<TowerRunInfo> tower;
    decode::DecodedMessage enter = tower_rpc("ETEnter");
    enter.networkBehaviourType = "MonsterController";
    EXPECT_FALSE(tower_on_message(tower, enter));
    EXPECT_FALSE(tower->known);
    enter.networkBehaviourType = "PlayerController";
    EXPECT_TRUE(tower_on_message(tower, enter));
    EXPECT_FALSE(tower_on_message(tower, tower_rpc("SomethingElse")));
}

TEST(TowerRuns, EventPayloadKeysInByteOrder) {
    TowerRunInfo run;
    run.known = true;
    run.floor = 3;
    EXPECT_EQ(tower_event_json(run).dump(),
              R"({"floor":3,"inTower":false,"instanceId":null,"instancedMapId":null,"known":true,)"
              R"("source":null,"towerName":null,"updatedTick":null})");
}

}  // namespace test_tower_runs
}  // namespace lrpm::domain
