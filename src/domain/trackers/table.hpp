#pragma once
// Every tracker, one row each, in the order the dispatcher offers them a
// message. A row names the tracker's unit and the state it keeps in
// GameState; everything else the dispatcher, the feed and the snapshot know
// of a tracker is read off its unit.
//
// Adding a tracker: a file pair in this folder with its slot, its unit and
// its offer, and one row below.
#include "domain/identity_unit.hpp"
#include "domain/tracker_unit.hpp"
#include "domain/trackers/chat.hpp"
#include "domain/trackers/combat.hpp"
#include "domain/trackers/gravestones.hpp"
#include "domain/trackers/guild.hpp"
#include "domain/trackers/instance.hpp"
#include "domain/trackers/live_skill_state.hpp"
#include "domain/trackers/loot.hpp"
#include "domain/trackers/market.hpp"
#include "domain/trackers/party.hpp"
#include "domain/trackers/rewards.hpp"
#include "domain/trackers/tower_runs.hpp"
#include "domain/trackers/trade.hpp"
#include "domain/trackers/world.hpp"

namespace lrpm::domain {

using Trackers = TrackerTable<                  //
    TrackerRow<NoSlot, identity_unit>,          // offered nothing
    TrackerRow<PositionsSlot, positions_unit>,  //
    TrackerRow<WorldSlot, world_unit>,          //
    TrackerRow<PartySlot, party_unit>,          //
    TrackerRow<CombatSlot, combat_unit>,        //
    TrackerRow<RewardsSlot, rewards_unit>,      //
    TrackerRow<MarketSlot, market_unit>,        //
    TrackerRow<ChatSlot, chat_unit>,            //
    TrackerRow<GuildSlot, guild_unit>,          //
    TrackerRow<TradeSlot, trade_unit>,          //
    TrackerRow<LootSlot, loot_unit>,            //
    TrackerRow<TowerRunSlot, tower_unit>,       //
    TrackerRow<InstanceSlot, instance_unit>,    //
    TrackerRow<GravestoneSlot, gravestones_unit>,
    TrackerRow<SkillsSlot, skills_unit>  // last: sees what every other tracker did
    >;

}  // namespace lrpm::domain
