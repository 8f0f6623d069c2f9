/*
 * Keeps cooldown timers and turns them into the rows pages show. A timer holds the seconds left at
 * a given moment; remaining_now works out the present value without changing it, so code that
 * writes a new remaining must also move startedAt. Casts, reductions and animation delays arrive
 * through apply_cast_cooldown, reduce_cooldown and start_animation_delay, and expire_cooldowns
 * drops what has run out. Grenade labels are folded onto one key, so they share one timer.
 * cooldown_list reads the clock once and gives each row at least the animation delay's time left.
 */
#include "domain/trackers/skill_cooldowns.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "domain/keyed_fields.hpp"
#include "domain/trackers/live_skill_state.hpp"
#include "domain/sprite_lookups.hpp"

namespace lrpm::domain {

namespace {

constexpr float ms_per_second = 1000.0f;

// max(value, 0) where NaN also gives 0.
float at_least_zero(float value) { return value > 0 ? value : 0.0f; }

// The fallback stands in only for a value keyed_f64 does not find; a zero that was sent stays
// zero.
float field_f32(const decode::DecodedMessage& message, const decode::FieldKey& key, float fallback) {
    const std::optional<double> value = keyed_f64(message, key);
    return value ? static_cast<float>(*value) : fallback;
}

std::optional<float> optional_field_f32(const decode::DecodedMessage& message, const decode::FieldKey& key) {
    const std::optional<double> value = keyed_f64(message, key);
    if (!value) return std::nullopt;
    return static_cast<float>(*value);
}

// Length of the Unicode white-space character encoded at `i`, or 0.
std::size_t white_space_length(std::string_view s, std::size_t i) {
    // Reading past the end gives 0, which none of the tests below accept, so a sequence cut off by
    // the end of the text is not white space.
    const auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned char lead = byte(0);
    if ((lead >= 0x09 && lead <= 0x0D) || lead == 0x20) return 1;
    if (lead == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (lead == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
    if (lead == 0xE2 && byte(1) == 0x80) {
        const unsigned char last = byte(2);
        if ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF) return 3;  // U+2000..
    }
    if (lead == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
    if (lead == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Drops white space everywhere, not only at the ends: "Launcher Boost" becomes "LauncherBoost".
// Other characters are copied byte by byte, which is harmless in UTF-8 because a continuation byte
// is never one of the lead bytes tested above.
std::string without_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t skip = white_space_length(text, i)) {
            i += skip;
            continue;
        }
        out += text[i++];
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// With nothing remaining, a fresh timer counts as run out, so the grenade rule lets it start at
// once.
CooldownTimer fresh_timer(core::MonoTime now) { return CooldownTimer{now, 0.0f, 0.0f, 1.0f}; }

}  // namespace

float elapsed_seconds(core::MonoTime since, core::MonoTime now) {
    if (now <= since) return 0.0f;
    const auto span = now - since;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole);
    return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

// With 10 seconds remaining, a rate of 2 and 3 seconds passed, 4 are left. A NaN rate fails the
// comparison and counts as 1 too.
float remaining_now(const CooldownTimer& timer, core::MonoTime now) {
    const float rate = timer.recoveryRate > cooldown_rate_floor ? timer.recoveryRate : 1.0f;
    return at_least_zero(timer.remaining - elapsed_seconds(timer.startedAt, now) * rate);
}

uint64_t seconds_to_ms(float seconds) {
    const float ms = seconds * ms_per_second;
    // Written as a negated test so that NaN, which fails every comparison, also ends here. Casting
    // NaN or an out-of-range float to an integer is undefined, so both checks must come before the
    // cast.
    if (!(ms > 0)) return 0;
    // 2^64 is exactly representable; anything at or above it saturates.
    if (ms >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(ms);
}

// "NPC_" and "gamemaster" are matched as prefixes, the other two as whole ids: "npc_bite" is
// ignored, while "Mounted" is kept.
bool is_ignored_skill_id(std::string_view id) {
    if (id.size() >= 4 && starts_with(core::to_ascii_upper(id), "NPC_")) return true;
    if (id.size() == 5 && core::equals_ignore_ascii_case(id, "mount")) return true;
    if (id.size() == 10 && core::equals_ignore_ascii_case(id, "autoattack")) return true;
    return id.size() >= 10 && starts_with(core::to_ascii_lower(id), "gamemaster");
}

// The grenade's id may stand anywhere in the label, but the boost skill must be the whole of it:
// "Explosive Grenade II" matches, "Launcher Boost II" does not.
bool is_grenade_label(std::string_view label) {
    const std::string compact = without_white_space(label);
    if (core::to_ascii_lower(compact).find(core::to_ascii_lower(grenade_cooldown_id)) != std::string::npos) return true;
    return compact.size() == grenade_boost_skill_id.size() &&
           core::equals_ignore_ascii_case(compact, grenade_boost_skill_id);
}

// Bytes are compared as unsigned, so non-ASCII letters sort after all ASCII ones whether or not
// char is signed.
bool name_less(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return static_cast<unsigned char>(core::to_ascii_lower(c)); };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return lower(x) < lower(y); });
}

// Other ids keep their case and spacing, so two spellings of one skill would get two timers.
std::string cooldown_key(std::string_view id) {
    return is_grenade_label(id) ? std::string(grenade_cooldown_id) : std::string(id);
}

std::optional<CooldownInfo> map_skill_to_sprite(std::string_view skill_id, const CooldownTimer& cooldown,
                                                core::MonoTime now, float floor_seconds) {
    // With 0.4 seconds of its own left and a floor of 1.2, the row shows 1.2. A timer that has run
    // out but is still listed therefore shows the delay's time; only when both are zero is there
    // no row, and then no sprite is looked up.
    const float own = remaining_now(cooldown, now);
    const float shown = std::max(floor_seconds, own);
    if (!(shown > 0)) return std::nullopt;
    SkillSpriteInfo sprite = resolve_skill_sprite(skill_id);
    // A NaN duration stays NaN here and so gives 0 ms below, which then
    // takes the remaining time.
    float total = std::isnan(cooldown.duration) ? cooldown.duration : std::max(cooldown.duration, shown);
    if (total < 0) total = 0;
    CooldownInfo row;
    row.skillId = std::string(skill_id);
    row.name = std::move(sprite.displayName);
    row.remainingMs = seconds_to_ms(shown);
    row.durationMs = seconds_to_ms(total);
    if (row.durationMs == 0) row.durationMs = row.remainingMs;
    row.spriteId = std::move(sprite.spriteId);
    return row;
}

void restart_grenade_cooldown(LiveSkillState& state, core::MonoTime now) {
    const auto found = state.cooldowns.find(std::string(grenade_cooldown_id));
    // A new timer has nothing left: it always (re)starts.
    if (found != state.cooldowns.end() && remaining_now(found->second, now) > grenade_restart_window) return;
    // An existing timer is kept, not replaced, so a full length above the minimum that an earlier
    // cast set survives the restart.
    CooldownTimer& timer =
        state.cooldowns.edit().try_emplace(std::string(grenade_cooldown_id), fresh_timer(now)).first->second;
    // A timer of 4 seconds with 0.3 left restarts as 6 of 6; with 0.6 left it would have been left
    // alone above.
    if (timer.duration < grenade_minimum_duration) timer.duration = grenade_minimum_duration;
    timer.remaining = timer.duration > cooldown_rate_floor ? timer.duration : grenade_minimum_duration;
    if (timer.recoveryRate < grenade_rate_floor) timer.recoveryRate = 1.0f;
    timer.startedAt = now;
}

void start_animation_delay(LiveSkillState& state, const decode::DecodedMessage& message, core::MonoTime now) {
    const float delay = field_f32(message, "delay"_field, 0.0f);
    // A delay this short leaves the one running in place. A longer one replaces it outright, even
    // when the old one had more time left.
    if (!(delay > animation_delay_floor)) return;
    // A new delay counts even when it repeats the one running.
    state.animationDelay.edit() = CooldownTimer{now, delay, delay, 1.0f};
}

// Picks the full length, updates a copy of the timer, then decides whether the countdown restarts.
// A grenade restarts only near its end and from its full length; another skill restarts on each
// cast that carries a usable time.
void apply_cast_cooldown(LiveSkillState& state, const decode::DecodedMessage& message, core::MonoTime now) {
    std::optional<std::string> skill = keyed_str(message, {"dto.Id"_field, "skillId"_field});
    if (!skill || is_ignored_skill_id(*skill)) return;

    const float current = field_f32(message, "dto.CurrentCooldown"_field, 0.0f);
    const float cooldown = field_f32(message, "dto.Cooldown"_field, 0.0f);
    const std::optional<float> given = optional_field_f32(message, "dto.Duration"_field);
    const float rate = field_f32(message, "dto.CooldownRecoveryRate"_field, 1.0f);

    float full = 0.0f;
    // The duration field counts only when neither cooldown value is usable. With current 3 and
    // cooldown 0, full stays 0 here and the length is taken from current further down.
    if (cooldown > cooldown_rate_floor || current > cooldown_rate_floor) {
        full = cooldown;
    } else {
        full = given.value_or(0.0f);
    }
    const bool grenade = is_grenade_label(*skill);
    // No usable time was sent. An ordinary skill's timer stays as it is, while a grenade still
    // starts, from its known length or the minimum.
    if (current <= cooldown_rate_floor && full <= cooldown_rate_floor) {
        if (grenade) restart_grenade_cooldown(state, now);
        return;
    }

    // Worked out on a copy: the list changes only where the timer does.
    std::string key = cooldown_key(*skill);
    const auto found = state.cooldowns.find(key);
    CooldownTimer timer = found != state.cooldowns.end() ? found->second : fresh_timer(now);
    // A (re)start counts even when it repeats the timer running.
    const auto restart = [&] { state.cooldowns.edit().insert_or_assign(std::move(key), timer); };
    if (full > cooldown_rate_floor) {
        timer.duration = full;
    } else if (current > cooldown_rate_floor) {
        timer.duration = current;
    }
    // A rate at or below the floor keeps the timer's earlier one. For a running grenade the new
    // rate is applied before the check below, so the time already passed is measured with it.
    if (rate > cooldown_rate_floor) timer.recoveryRate = rate;

    if (grenade) {
        // The current value sent is not used as the time left: a grenade restarts from its whole
        // length, at least 6 seconds.
        if (remaining_now(timer, now) <= grenade_restart_window) {
            if (timer.duration < grenade_minimum_duration) timer.duration = grenade_minimum_duration;
            timer.remaining = at_least_zero(timer.duration);
            timer.startedAt = now;
            restart();
            return;
        }
        // Not restarted: its new length and rate are kept without announcing
        // them (the page counts the running cooldown down as it was sent).
        state.cooldowns.edit_unannounced().insert_or_assign(std::move(key), timer);
        return;
    }
    // The time left is preferred over the full length: current 3 with cooldown 8 counts down from
    // 3 against a total of 8.
    const float value = current > cooldown_rate_floor ? current : timer.duration;
    if (value > cooldown_rate_floor) {
        timer.remaining = value;
        timer.startedAt = now;
        restart();
        return;
    }
    state.cooldowns.assign(std::move(key), timer);
}

void reduce_cooldown(LiveSkillState& state, const decode::DecodedMessage& message, core::MonoTime now) {
    const std::optional<std::string> skill = keyed_str(message, "skillId"_field);
    if (!skill) return;
    const float amount = field_f32(message, "value"_field, 0.0f);
    // Only a reduction: a negative amount would lengthen the cooldown (to
    // years, from a stray value), and zero changes nothing.
    if (!(amount > 0.0f)) return;
    const std::string key = cooldown_key(*skill);
    // Looked up before edit(), which counts as a change, so a reduction for an unknown skill
    // announces nothing.
    if (!state.cooldowns.contains(key)) return;
    // Counts as a change even when the reduction leaves the time shown.
    CooldownTimer& timer = state.cooldowns.edit().find(key)->second;
    // The time left must be read before startedAt moves. With 10 seconds set, 4 passed at rate 1
    // and a reduction of 2, remaining becomes 4 counted from now; keeping the old start would
    // subtract the 4 passed seconds twice. The amount is not scaled by the rate.
    timer.remaining = at_least_zero(remaining_now(timer, now) - amount);
    timer.startedAt = now;
}

void expire_cooldowns(LiveSkillState& state, core::MonoTime now) {
    // Running cooldowns count down, so the list changes on every pass while
    // anything runs: pages count down with it.
    if (!state.cooldowns.empty()) {
        auto& cooldowns = state.cooldowns.edit();
        // Judged by the timer's own time alone, so a finished cooldown goes even while the
        // animation delay is still running.
        std::erase_if(cooldowns, [&](const auto& entry) { return remaining_now(entry.second, now) <= 0; });
    }
    if (state.animationDelay) {
        if (remaining_now(*state.animationDelay, now) <= 0) {
            state.animationDelay.reset();
        } else {
            // Called only to mark a change; the delay itself stays the same.
            state.animationDelay.edit();
        }
    }
}

std::vector<CooldownInfo> cooldown_list(const LiveSkillState& state) {
    // Read once, so that all rows and the floor are measured at the same moment.
    const core::MonoTime now = core::clock().monotonic_now();
    const float floor_seconds = state.animationDelay ? remaining_now(*state.animationDelay, now) : 0.0f;
    std::vector<CooldownInfo> rows;
    rows.reserve(state.cooldowns.size());
    for (const auto& [key, timer] : state.cooldowns) {
        if (auto row = map_skill_to_sprite(key, timer, now, floor_seconds)) rows.push_back(std::move(*row));
    }
    // Rows whose names are equal apart from case keep the order in which state.cooldowns gave
    // them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const CooldownInfo& a, const CooldownInfo& b) { return name_less(a.name, b.name); });
    return rows;
}

}  // namespace lrpm::domain
