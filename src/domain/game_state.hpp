#pragma once
// The one process-wide game state behind the game-state lock, with the two
// small stores that live beside it (the latest snapshot and the persist
// throttle). Every entry point of this folder takes a GameStateHub; the
// process-wide one is game_state_hub(), and tests build their own.
#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/poisonable.hpp"
#include "decode/state.hpp"
#include "domain/actor_registry.hpp"
#include "domain/local_character.hpp"
#include "domain/persist.hpp"
#include "domain/snapshot.hpp"
#include "domain/tracked.hpp"
#include "domain/trackers/table.hpp"
#include "platform/events.hpp"

namespace lrpm::domain {

struct DispatchTable;

// What the last refresh of the derived state read, and what the clock moved
// in the rows then. The same inputs and the same clock marks give the same
// character.
struct DerivedStateInputs {
    // Everything the refresh reads but the clock and the store's presence,
    // compared as a whole (the pipeline reads them in one place): the newest
    // revision of the skill tracker's fields it reads (the vitals, the
    // statuses and the cast), the local identity flag, the sprite store's
    // generation and the character's revision after the refresh.
    struct Reading {
        uint64_t skillsRevision = 0;
        bool identified = false;
        uint64_t storeGeneration = 0;
        uint64_t characterRevision = 0;
        bool operator==(const Reading&) const = default;
    };
    bool valid = false;
    Reading reading;
    // As the status rows found the store.
    bool storePresent = false;
    // The map places of the shown statuses that count down, ascending.
    std::vector<std::size_t> countdowns;
    // The time left of each of those, then the cast bar's elapsed time when
    // a cast runs, as the clock showed them at `markedAt`.
    std::vector<std::optional<uint64_t>> clockMarks;
    core::MonoTime markedAt{};
};

// The application handle through which envelopes reach every page.
using AppHandle = std::shared_ptr<platform::EventSink>;

// The trackers' records come from their rows in the tracker table: each
// row's slot is a base, so `state.chat`, `state.world` ... are its members.
struct GameState : Trackers::Slots {
    // Decoding and identity.
    decode::NetDecoderState decoder;
    ActorRegistry registry;
    Tracked<std::optional<LocalCharacter>> localCharacter;
    // What the last refresh of the derived state read, so that a refresh
    // whose inputs are all the same again can stop at once.
    DerivedStateInputs derivedInputs;

    // Feed and capture.
    AppHandle appHandle;
    bool capturing = false;
    std::string captureStatus = "Idle";
    bool gameFocused = true;
    bool includeRaw = false;

    // Rendered snapshot keys, reused while their part of the state is unchanged.
    mutable SnapshotCache snapshotCache;
    // When a snapshot was last built and stored (the pipeline stores one at
    // most every snapshot_store_interval).
    std::optional<core::MonoTime> snapshotStoredAt;
};

using GameStateLock = core::Poisonable<GameState>;

// During a burst of datagrams the pipeline stores the latest snapshot at most
// this often: the snapshot command answers from the store only while a
// datagram holds the lock, and a page redraws no faster than this. The idle
// tick and a snapshot command that finds the lock free build one every time.
inline constexpr std::chrono::milliseconds snapshot_store_interval{16};

struct GameStateHub {
    // With the dispatcher's fixed order of trackers.
    GameStateHub();
    // With another tracker table (tests); the table must outlive the hub.
    explicit GameStateHub(const DispatchTable& table);
    GameStateHub(const GameStateHub&) = delete;
    GameStateHub& operator=(const GameStateHub&) = delete;

    GameStateLock state;
    LatestSnapshotStore latest;
    PersistThrottle persist;
    const DispatchTable* dispatch;
};

// The process-wide hub, created on first use (once, whichever thread comes first).
GameStateHub& game_state_hub();
// Creates the process-wide game state if it does not exist yet.
void game_state_init();

// Stores (a copy of) the application handle; from then on envelopes flow.
// A poisoned lock discards the handle.
void store_app_handle(GameStateHub& hub, AppHandle handle);
void store_app_handle(AppHandle handle);

// The include-raw switch; a poisoned lock leaves it unchanged.
void set_include_raw(GameStateHub& hub, bool include_raw);

}  // namespace lrpm::domain
