// Costs that grow with a long session: the damage meter's order when many
// totals tie, and the known-actor list while a crowded scene keeps writing
// the registry. Each iteration is what one counted hit asks for.
#include <benchmark/benchmark.h>

#include <string>

#include "core/clock.hpp"
#include "domain/actor_registry.hpp"
#include "domain/known_actors.hpp"
#include "domain/trackers/combat.hpp"
#include "domain/trackers/leaderboard.hpp"

namespace {

using namespace lrpm;

std::string player_name(int i) {
    std::string name = "Pl";
    for (int n = i; n > 0 || name.size() < 5; n /= 26) name.push_back(static_cast<char>('a' + n % 26));
    return name;
}

// A meter of `rows` players whose totals all tie, their names far from row
// order; each iteration one player lands a hit of 1 and the board is built.
void BM_LeaderboardWithTiedTotals(benchmark::State& bench) {
    const int rows = static_cast<int>(bench.range(0));
    domain::ActorRegistry registry = domain::actor_registry_new();
    domain::EncounterState encounter;
    encounter.start = core::clock().monotonic_now();
    for (int i = 0; i < rows; ++i) {
        const int32_t id = 1000 + i;
        domain::ActorDamageRow& row = encounter.rows[id];
        row.actor_id = id;
        row.name = player_name((i * 7919) % rows);
        row.total_damage = 100;
        row.hits = 1;
        row.skills["slash"] = domain::SkillDamageRow{"slash", "slash", 100, 1, 0};
    }
    domain::build_leaderboard(encounter, registry);
    int next = 0;
    for ([[maybe_unused]] auto _ : bench) {
        domain::ActorDamageRow& row = encounter.rows[1000 + next];
        row.total_damage += 1;
        row.hits += 1;
        row.skills["slash"].total_damage += 1;
        next = (next + 1) % rows;
        domain::build_leaderboard(encounter, registry);
        benchmark::DoNotOptimize(encounter.leaderboard.get().data());
    }
}
BENCHMARK(BM_LeaderboardWithTiedTotals)->Arg(300)->Arg(3000);

// A scene of `players` named players with classes among 22,000 named
// monsters; each iteration a hit votes for an attacker's class (as every
// counted hit does) and the list is asked for, as the snapshot and the
// settings compare ask after every datagram.
void BM_KnownActorsAfterAHit(benchmark::State& bench) {
    const int players = static_cast<int>(bench.range(0));
    domain::ActorRegistry registry = domain::actor_registry_new();
    for (int i = 0; i < players; ++i) {
        domain::registry_upsert_player(registry, 100 + i, player_name(i), true);
        domain::registry_update_player(registry, 100 + i, 1 + i % 6, 20, false);
    }
    for (int i = 0; i < 22000; ++i) domain::registry_upsert_player(registry, 100000 + i, "Cave Troll", false);
    int next = 0;
    for ([[maybe_unused]] auto _ : bench) {
        registry.classVotes[100 + next][1 + next % 6] += 1;
        next = (next + 1) % players;
        benchmark::DoNotOptimize(domain::known_actors_list(registry).size());
    }
}
BENCHMARK(BM_KnownActorsAfterAHit)->Arg(20)->Arg(2000);

}  // namespace
