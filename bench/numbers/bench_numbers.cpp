// Number texts per second: the doubles a busy leaderboard writes on every
// counted hit (damage per second like 2997.3248528274494, shares like
// 0.05464071393275124, crit rates and totals that are often whole, like 1.0
// and 379827.0), and integers, each through the writer and, for scale,
// through the library's dump. The tables are seeded, so two builds (this
// one and another commit's) measure the same values.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace {

namespace json = lrpm::core::json;

constexpr std::size_t table_size = 4096;

// Damage over fight time and its share of the party's.
std::vector<double> rates_and_shares() {
    std::mt19937_64 random(43);
    std::vector<double> values;
    values.reserve(table_size);
    while (values.size() < table_size) {
        const double damage = static_cast<double>(random() % 2000000);
        const double seconds = 1.0 + static_cast<double>(random() % 600000) / 1000.0;
        const double party = damage + static_cast<double>(1 + random() % 20000000);
        values.push_back(damage / seconds);
        values.push_back(damage / party);
    }
    return values;
}

// Totals and the crit rates of players who crit on every hit or none.
std::vector<double> whole_values() {
    std::mt19937_64 random(44);
    std::vector<double> values;
    values.reserve(table_size);
    while (values.size() < table_size) {
        values.push_back(static_cast<double>(random() % 5000000));
        values.push_back(static_cast<double>(random() % 2));
    }
    return values;
}

// A board row's four: dps, share, crit rate and total.
std::vector<double> board_rows() {
    const std::vector<double> rates = rates_and_shares();
    const std::vector<double> wholes = whole_values();
    std::vector<double> values;
    values.reserve(2 * table_size);
    for (std::size_t i = 0; i + 1 < table_size; i += 2) {
        values.insert(values.end(), {rates[i], rates[i + 1], wholes[i + 1], wholes[i]});
    }
    return values;
}

std::vector<int64_t> integers() {
    std::mt19937_64 random(45);
    std::vector<int64_t> values;
    values.reserve(table_size);
    for (std::size_t i = 0; i < table_size; ++i) {
        // Ids, counts and levels (small), ticks and damage (middling), hashes (large).
        const uint64_t r = random();
        values.push_back(i % 4 == 0 ? static_cast<int64_t>(r)
                                    : static_cast<int64_t>(r % (i % 4 == 1 ? 100 : 10000000)));
    }
    return values;
}

// Texts without the kept-text cache: the rate writer's path.
void put_doubles(benchmark::State& state, const std::vector<double>& values) {
    char text[json::double_room];
    for (auto _ : state) {
        for (double value : values) {
            benchmark::DoNotOptimize(json::put_double(text, value));
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

// Appended to a string: doubles through the cache of the last texts.
template <class Number, void (*append)(std::string&, Number)>
void append_all(benchmark::State& state, const std::vector<Number>& values) {
    std::string out;
    out.reserve(64 * values.size());
    for (auto _ : state) {
        out.clear();
        for (Number value : values) append(out, value);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

void dump_doubles(benchmark::State& state, const std::vector<double>& values) {
    for (auto _ : state) {
        for (double value : values) benchmark::DoNotOptimize(nlohmann::json(value).dump());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

void BM_PutRatesAndShares(benchmark::State& state) { put_doubles(state, rates_and_shares()); }
void BM_PutWholeValues(benchmark::State& state) { put_doubles(state, whole_values()); }
void BM_PutBoardRows(benchmark::State& state) { put_doubles(state, board_rows()); }
void BM_AppendBoardRows(benchmark::State& state) { append_all<double, json::append_double>(state, board_rows()); }
void BM_DumpBoardRows(benchmark::State& state) { dump_doubles(state, board_rows()); }

void BM_AppendIntegers(benchmark::State& state) { append_all<int64_t, json::append_integer>(state, integers()); }

BENCHMARK(BM_PutRatesAndShares);
BENCHMARK(BM_PutWholeValues);
BENCHMARK(BM_PutBoardRows);
BENCHMARK(BM_AppendBoardRows);
BENCHMARK(BM_DumpBoardRows);
BENCHMARK(BM_AppendIntegers);

}  // namespace
