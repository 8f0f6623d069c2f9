/*
 * Registers host and plugin hotkeys with the desktop and routes presses to actions or page events.
 * Three locked caches in the runtime hold the state: the current host bindings, the refused ones
 * and the plugin hotkeys. A change updates its cache and then rebuilds all registrations, host
 * bindings first; a press is later matched against the same caches. The cache locks are held
 * briefly and released before a rebuild, which takes them again. Capture mode suspends the
 * shortcuts without touching the caches.
 */
#include "plugins/hotkeys.hpp"

#include <stdexcept>
#include <thread>

#include "core/log.hpp"
#include "core/page_events.hpp"
#include "core/poisonable.hpp"
#include "core/text.hpp"
#include "domain/commands.hpp"
#include "plugins/layouts.hpp"
#include "plugins/overlay_visibility.hpp"
#include "plugins/enable.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"

namespace lrpm::plugins {
namespace {

// Like the two helpers below, throws on a poisoned lock, so a cache left half-changed by an
// exception is not read.
core::Poisonable<std::vector<RefusedHotkey>>::Guard lock_refused_cache(Runtime& runtime) {
    auto guard = runtime.refused_bindings.lock();
    if (guard.poisoned()) throw std::runtime_error("refused hotkey cache");
    return guard;
}

core::Poisonable<std::optional<core::HotkeyBindings>>::Guard lock_hotkey_cache(Runtime& runtime) {
    auto guard = runtime.host_bindings.lock();
    if (guard.poisoned()) throw std::runtime_error("hotkey cache");
    return guard;
}

core::Poisonable<std::vector<PluginHotkey>>::Guard lock_plugin_hotkey_cache(Runtime& runtime) {
    auto guard = runtime.plugin_hotkeys.lock();
    if (guard.poisoned()) throw std::runtime_error("plugin hotkey cache");
    return guard;
}

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_whitespace(text)); }

// Compares parsed forms, so two spellings of one combination count as equal. Text that does not
// parse matches nothing.
bool same_shortcut(std::string_view accelerator, const core::Shortcut& shortcut) {
    auto parsed = core::parse_accelerator(accelerator);
    return parsed && *parsed == shortcut;
}

// The key types a character or edits text where the keyboard is focused.
bool types_text(core::KeyCode key) {
    using K = core::KeyCode;
    // The range tests rest on the declaration order of core::KeyCode: a key inserted between two
    // bounds counts as typing text.
    if (key >= K::KeyA && key <= K::Digit9) return true;
    if (key >= K::Backquote && key <= K::Slash) return true;
    if (key >= K::Numpad0 && key <= K::NumpadSubtract) return true;
    switch (key) {
        case K::Backspace:
        case K::Enter:
        case K::Space:
        case K::Tab:
        case K::Delete: return true;
        default: return false;
    }
}

// The folder id of the running plugin an id names; the id itself otherwise.
std::string hotkey_owner(Runtime& runtime, const std::string& id) {
    if (auto running = find_running_plugin(runtime, id)) return running->folder_id;
    return id;
}

void unregister_all_logged(platform::Shell& app) {
    // A failure is only logged, and callers go on to register.
    if (auto cleared = app.shortcuts().unregister_all(); !cleared)
        core::log_error("unregister hotkeys: " + cleared.error());
}

// Registers each non-blank host binding in key order. A refused one does not
// keep the others from the keyboard: every binding is tried, and each refusal
// is answered as "<Label> (<accelerator>): <error>".
std::vector<RefusedHotkey> register_bindings(Runtime& runtime, platform::Shell& app,
                                             const core::HotkeyBindings& bindings) {
    // This list replaces the cached one whole, even when empty, so refused_host_hotkeys answers
    // for the latest rebuild alone.
    std::vector<RefusedHotkey> refused;
    for (const auto& slot : core::hotkey_binding_slots()) {
        const std::string accelerator = trimmed(bindings.*slot.member);
        if (accelerator.empty()) continue;
        if (auto registered = app.shortcuts().register_shortcut(accelerator); !registered)
            refused.push_back(
                {std::string(slot.key), std::string(slot.label) + " (" + accelerator + "): " + registered.error()});
    }
    *lock_refused_cache(runtime) = refused;
    return refused;
}

// The refusals together, joined by "; ".
core::Status refusals_status(const std::vector<RefusedHotkey>& refused) {
    if (refused.empty()) return {};
    std::string text;
    for (const auto& refusal : refused) {
        if (!text.empty()) text += "; ";
        text += refusal.text;
    }
    return core::fail(text);
}

void send_hotkey(platform::Shell& app, const core::page_events::Hotkey& event) {
    app.events().emit_all(core::page_events::kHotkey, core::page_events::hotkey(event));
}

// Window actions never run inside the press handler: a short thread hands
// them to the main thread as jobs of their own.
void spawn_hotkey_action(Runtime& runtime, platform::Shell& app,
                         std::function<void(Runtime&, platform::Shell&)> action) {
    // The thread may end before the posted job runs, so the job gets its own copy of `action`. The
    // runtime and shell are held by reference and must outlive both.
    run_detached(runtime, [&runtime, &app, action = std::move(action)] {
        auto posted = app.main_thread().post([&runtime, &app, action] { action(runtime, app); });
        if (!posted) core::log_error("run_on_main_thread failed: " + posted.error());
    });
}

void hotkey_toggle_interactive(Runtime& runtime, platform::Shell& app) {
    // Read before the change, so the event can report the new state as the opposite of this one.
    const bool was = runtime.huds_interactive.load();
    set_huds_interactive(runtime, app, !was);
    send_hotkey(app, {.key = "hud-interactive", .interactive = !was});
}

void hotkey_reset_positions(Runtime& runtime, platform::Shell& app) {
    const uint32_t moved = reset_overlay_positions(runtime, app);
    send_hotkey(app, {.key = "reset-positions", .interactive = true, .moved = moved});
}

void hotkey_toggle_overlays(Runtime& runtime, platform::Shell& app) {
    const bool hidden = toggle_overlays(runtime, app);
    send_hotkey(app, {.key = "toggle-overlays", .hidden = hidden});
}

}  // namespace

core::HotkeyBindings current_hotkey_bindings(Runtime& runtime) {
    // The lock ends with this function: callers get a copy and may take the cache again.
    auto cache = lock_hotkey_cache(runtime);
    return cache->value_or(core::default_hotkey_bindings());
}

// The bindings become the current ones once they are valid, refused members
// or not: presses are matched against what is registered now.
std::vector<RefusedHotkey> refused_host_hotkeys(Runtime& runtime) { return *lock_refused_cache(runtime); }

core::Result<std::vector<RefusedHotkey>> register_host_hotkeys_each(Runtime& runtime, platform::Shell& app,
                                                                    const core::HotkeyBindings& bindings) {
    // Validation comes before anything is cleared, so invalid bindings leave the registrations and
    // the cached bindings as they were.
    if (auto valid = core::validate_hotkey_bindings(bindings); !valid) return core::fail(valid.error());
    unregister_all_logged(app);
    auto refused = register_bindings(runtime, app, bindings);
    *lock_hotkey_cache(runtime) = bindings;
    // Plugin hotkeys come after the host's, which gives the host the first claim on a combination.
    // They must be registered again here because the clearing above dropped them too.
    register_cached_plugin_hotkeys(runtime, app);
    return refused;
}

core::Status register_host_hotkeys(Runtime& runtime, platform::Shell& app, const core::HotkeyBindings& bindings) {
    auto refused = register_host_hotkeys_each(runtime, app, bindings);
    if (!refused) return core::fail(refused.error());
    return refusals_status(*refused);
}

// Rebuilds from the caches without changing the host bindings. The status speaks of refused host
// bindings; refused plugin hotkeys go to the log.
core::Status reregister_all_hotkeys(Runtime& runtime, platform::Shell& app) {
    unregister_all_logged(app);
    auto refused = register_bindings(runtime, app, current_hotkey_bindings(runtime));
    register_cached_plugin_hotkeys(runtime, app);
    return refusals_status(refused);
}

void register_cached_plugin_hotkeys(Runtime& runtime, platform::Shell& app) {
    // Copied under the lock so that the calls into the desktop's shortcuts run without holding it.
    std::vector<PluginHotkey> entries;
    {
        auto cache = lock_plugin_hotkey_cache(runtime);
        entries = *cache;
    }
    for (const auto& entry : entries) {
        if (core::is_blank(entry.accelerator)) continue;
        if (auto registered = app.shortcuts().register_shortcut(entry.accelerator); !registered)
            core::log_error("plugin hotkey " + entry.action + " (" + entry.accelerator +
                            ") register failed: " + registered.error());
    }
}

// All checks run before the cache is altered, so a request refused by one of them leaves the
// action's earlier hotkey in place.
core::Status register_plugin_hotkey(Runtime& runtime, platform::Shell& app, const std::string& id,
                                    const std::string& action, const std::string& accelerator) {
    const std::string wanted = trimmed(accelerator);
    const std::string action_name = trimmed(action);
    if (wanted.empty()) return core::fail("empty hotkey");
    if (action_name.empty()) return core::fail("empty action");
    auto shortcut = core::parse_accelerator(wanted);
    if (!shortcut) return core::fail(shortcut.error());
    // Shift alone still types: Shift+A is "A".
    if (types_text(shortcut->key) && !(shortcut->modifiers & (core::ModCtrl | core::ModAlt | core::ModSuper)))
        return core::fail(wanted + " types text: a plugin hotkey on this key needs Ctrl, Alt or Super");

    // Blank host bindings are skipped below: an unset action blocks no combination.
    const core::HotkeyBindings host = current_hotkey_bindings(runtime);
    for (const auto& slot : core::hotkey_binding_slots()) {
        const std::string text = trimmed(host.*slot.member);
        if (!text.empty() && same_shortcut(text, *shortcut))
            return core::fail(wanted + " conflicts with host action: " + std::string(slot.label));
    }

    const std::string owner = hotkey_owner(runtime, id);
    {
        auto cache = lock_plugin_hotkey_cache(runtime);
        // Counts the owner's other actions. With 8 stored, registering one of those actions again
        // finds 7 and passes, while a ninth action finds 8 and is refused. The same loop refuses a
        // combination held by another action, even one of the same plugin.
        size_t held = 0;
        for (const auto& entry : *cache) {
            if (entry.pluginId == owner && entry.action == action_name) continue;  // replaced below
            if (same_shortcut(entry.accelerator, *shortcut))
                return core::fail(wanted + " is already used by another plugin action");
            if (entry.pluginId == owner) ++held;
        }
        if (held >= kMaxHotkeysPerPlugin)
            return core::fail("a plugin may hold at most " + std::to_string(kMaxHotkeysPerPlugin) + " hotkeys");
        // Erasing before adding keeps one entry per owner and action; a changed hotkey moves to
        // the end of the list.
        std::erase_if(*cache, [&](const PluginHotkey& e) { return e.pluginId == owner && e.action == action_name; });
        cache->push_back(PluginHotkey{owner, action_name, wanted});
    }
    // Called after the block above has released the cache lock, since the rebuild locks that cache
    // itself.
    return reregister_all_hotkeys(runtime, app);
}

core::Status unregister_plugin_hotkeys(Runtime& runtime, platform::Shell& app, const std::string& id) {
    // Any name of a running plugin is turned into its folder id here; release_plugin_hotkeys does
    // no lookup and so also serves a plugin that is no longer running.
    return release_plugin_hotkeys(runtime, app, hotkey_owner(runtime, id));
}

core::Status release_plugin_hotkeys(Runtime& runtime, platform::Shell& app, const std::string& folder_id) {
    {
        auto cache = lock_plugin_hotkey_cache(runtime);
        std::erase_if(*cache, [&](const PluginHotkey& e) { return e.pluginId == folder_id; });
    }
    // The rebuild runs even when nothing was removed.
    return reregister_all_hotkeys(runtime, app);
}

namespace {

void suspend_hotkeys(platform::Shell& app, bool suspended) {
    if (auto changed = app.shortcuts().set_suspended(suspended); !changed)
        core::log_error("hotkeys after the hotkey field: " + changed.error());
}

}  // namespace

void set_hotkey_capture(Runtime& runtime, platform::Shell& app, bool listening, uint64_t sent) {
    (void)platform::run_on_main_and_wait(app.main_thread(), [&runtime, &app, listening, sent] {
        // Once the page's end was recorded with 7, a request to listen numbered 7 or lower is
        // ignored and 8 is taken. A request to stop listening is carried out whatever its number,
        // as giving the keys back late does no harm.
        if (!listening || sent > runtime.capture_calls_over.load()) suspend_hotkeys(app, listening);
        return true;
    });
}

void end_hotkey_capture(Runtime& runtime, platform::Shell& app, uint64_t last_sent) {
    (void)platform::run_on_main_and_wait(app.main_thread(), [&runtime, &app, last_sent] {
        // The mark only rises, so an end reported out of order cannot let older requests back in.
        // Reading and then storing needs no atomic exchange, because both steps run in one job on
        // the main thread.
        if (last_sent > runtime.capture_calls_over.load()) runtime.capture_calls_over.store(last_sent);
        // Resumes without asking whether listening was on, so a page that vanished in the middle
        // of it cannot keep the hotkeys suspended.
        suspend_hotkeys(app, false);
        return true;
    });
}

HotkeyAction match_host_hotkey(Runtime& runtime, std::string_view shortcut) {
    auto pressed = core::parse_accelerator(shortcut);
    if (!pressed) return HotkeyAction::None;
    // Paired by position with core::hotkey_binding_slots(): slot 0 gives UnlockHuds, slot 3
    // HideHuds. A slot added or moved there needs the same change here, or presses run the wrong
    // action or read past the array.
    static constexpr HotkeyAction actions[] = {HotkeyAction::UnlockHuds, HotkeyAction::ResetHudPositions,
                                               HotkeyAction::ReloadPlugins, HotkeyAction::HideHuds,
                                               HotkeyAction::ResetEncounter};
    const core::HotkeyBindings bindings = current_hotkey_bindings(runtime);
    const auto& slots = core::hotkey_binding_slots();
    for (size_t i = 0; i < slots.size(); ++i) {
        const std::string text = trimmed(bindings.*slots[i].member);
        if (!text.empty() && same_shortcut(text, *pressed)) return actions[i];
    }
    return HotkeyAction::None;
}

std::optional<PluginHotkeyMatch> match_plugin_hotkey(Runtime& runtime, std::string_view shortcut) {
    auto pressed = core::parse_accelerator(shortcut);
    if (!pressed) return std::nullopt;
    auto cache = lock_plugin_hotkey_cache(runtime);
    // The first match wins. The answer holds copies of the strings, so it stays valid after the
    // lock is gone.
    for (const auto& entry : *cache) {
        if (core::is_blank(entry.accelerator)) continue;
        if (same_shortcut(entry.accelerator, *pressed)) return PluginHotkeyMatch{entry.pluginId, entry.action};
    }
    return std::nullopt;
}

void on_global_hotkey(Runtime& runtime, platform::Shell& app, const platform::ShortcutEvent& event) {
    // Releases are dropped, so one press and release acts once.
    if (event.state != platform::ShortcutState::Pressed) return;
    switch (match_host_hotkey(runtime, event.accelerator)) {
        case HotkeyAction::UnlockHuds: spawn_hotkey_action(runtime, app, hotkey_toggle_interactive); return;
        case HotkeyAction::ResetHudPositions: spawn_hotkey_action(runtime, app, hotkey_reset_positions); return;
        // Called straight from the handler, unlike the window actions around it, which go through
        // spawn_hotkey_action.
        case HotkeyAction::ReloadPlugins: start_reload_plugins(runtime, app); return;
        case HotkeyAction::HideHuds: spawn_hotkey_action(runtime, app, hotkey_toggle_overlays); return;
        case HotkeyAction::ResetEncounter:
            domain::reset_encounter_and_emit();
            send_hotkey(app, {.key = "resetEncounterHotkey"});
            return;
        case HotkeyAction::None: break;
    }
    // Reached only when no host binding matched, so the host wins a shared combination. The event
    // carries the action as its key and the folder id beside it, which tells apart two plugins
    // that use the same action name.
    if (auto match = match_plugin_hotkey(runtime, event.accelerator))
        send_hotkey(app, {.key = match->action, .plugin_id = match->pluginId});
}

}  // namespace lrpm::plugins
