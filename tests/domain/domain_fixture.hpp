#pragma once
// A private game state with virtual time and a recording event sink, so each
// test starts from a fresh state and reads the envelopes as the pages get them.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/siphash.hpp"
#include "domain/dispatcher.hpp"
#include "domain/game_state.hpp"
#include "platform/headless/recording_events.hpp"

namespace lrpm::domain::testing {

struct DomainFixture {
    DomainFixture() = default;
    explicit DomainFixture(const DispatchTable& table) : hub(table) {}

    core::ManualClock clock;
    core::ScopedClock scoped_clock{clock};
    std::shared_ptr<platform::headless::RecordingEventSink> sink =
        std::make_shared<platform::headless::RecordingEventSink>();
    GameStateHub hub;

    void connect() { store_app_handle(hub, sink); }

    // Every envelope text as pages see it under `qz://api`.
    std::vector<std::string> api_texts() const {
        std::vector<std::string> texts;
        for (const auto& event : sink->named("qz://api")) texts.push_back(event.payload_json);
        return texts;
    }
};

// Holds the game-state lock on another thread for the life of the object, as
// the capture thread does during a datagram.
class HeldLock {
public:
    explicit HeldLock(GameStateHub& hub) {
        holder_ = std::thread([this, &hub] {
            auto guard = hub.state.lock();
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return release_; });
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    ~HeldLock() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        changed_.notify_all();
        holder_.join();
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool release_ = false;
    std::thread holder_;
};

inline constexpr const char* default_character_ordered =
    R"({"displayName":null,"characterId":null,"actorId":null,"level":null,"className":null,)"
    R"("archetypeId":null,"classConfirmed":false,"stats":{},"equipped":[],"bag":[],"auras":[],"cast":null,)"
    R"("attributes":{},"skills":[],"jobLevel":null,"experience":null,"jobExperience":null,"assignedSkills":[],)"
    R"("loadouts":[],"activeLoadout":null,"currentWeight":null,"playtimeSeconds":null,"monsterKills":null,)"
    R"("bossKills":null,"deaths":null})";

inline constexpr const char* default_character_sorted =
    R"({"activeLoadout":null,"actorId":null,"archetypeId":null,"assignedSkills":[],"attributes":{},"auras":[],)"
    R"("bag":[],"bossKills":null,"cast":null,"characterId":null,"classConfirmed":false,"className":null,)"
    R"("currentWeight":null,"deaths":null,"displayName":null,"equipped":[],"experience":null,)"
    R"("jobExperience":null,"jobLevel":null,"level":null,"loadouts":[],"monsterKills":null,)"
    R"("playtimeSeconds":null,"skills":[],"stats":{}})";

// The snapshot keys after `character` while their trackers hold nothing.
inline constexpr const char* empty_tail =
    R"("party":{"members":[],"partyId":null,"inParty":false},)"
    R"("world":{"mapName":null,"channel":null,"entities":[],"loot":[],"towerRun":null,"gravestones":[],"instance":null},)"
    R"("cooldowns":[],"rewards":{"balance":null,"experience":null,"level":null,"jobExperience":null,"jobLevel":null},)"
    R"("market":{"listings":[],"stalls":[],"searchQuery":null,"lastMessage":null,"nextCursor":null,"hasMore":null},)"
    R"("chat":[],"guild":{"inGuild":false,"guildId":null,"name":null,"members":[],"pendingInvite":null,"updatedTick":null},)"
    R"("trade":{"active":false,"partnerName":null,"partnerId":null,"phase":null,"updatedTick":null},"knownActors":[]})";

// The same keys of a fresh game state: the world view always carries the
// tower-run and instance records, with `known` false.
inline constexpr const char* fresh_tail =
    R"("party":{"members":[],"partyId":null,"inParty":false},)"
    R"("world":{"mapName":null,"channel":null,"entities":[],"loot":[],)"
    R"("towerRun":{"known":false,"inTower":false,"floor":null,"towerName":null,"instanceId":null,)"
    R"("instancedMapId":null,"source":null,"updatedTick":null},"gravestones":[],)"
    R"("instance":{"known":false,"mapName":null,"instanceId":null,"playerCount":null,"maxPlayers":null,)"
    R"("status":null,"updatedTick":null}},)"
    R"("cooldowns":[],"rewards":{"balance":null,"experience":null,"level":null,"jobExperience":null,"jobLevel":null},)"
    R"("market":{"listings":[],"stalls":[],"searchQuery":null,"lastMessage":null,"nextCursor":null,"hasMore":null},)"
    R"("chat":[],"guild":{"inGuild":false,"guildId":null,"name":null,"members":[],"pendingInvite":null,"updatedTick":null},)"
    R"("trade":{"active":false,"partnerName":null,"partnerId":null,"phase":null,"updatedTick":null},"knownActors":[]})";

// A short fingerprint of a text (16 hex digits), for pinning long streams of
// envelopes in a test without keeping their texts.
inline std::string text_digest(const std::string& text) {
    core::SipHasher<1, 3> hasher;
    hasher.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hasher.finish()));
    return out;
}

}  // namespace lrpm::domain::testing
