/*
 * Plays the tray, dialogs, shortcuts and deep links in memory. Tests set failures as texts, where
 * an empty text means none, and feed in user input through click, choose and key_report. The tray,
 * shortcut and deep-link classes guard their lists and texts with a mutex, and tray handlers are
 * called on a copy of the icon after it is released. The dialogs keep nothing and answer at once
 * as if the user had cancelled.
 */
#include "platform/headless/services.hpp"

#include <algorithm>

namespace lrpm::platform::headless {

core::Status HeadlessTray::create_tray_icon(TrayIconOptions options) {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return core::fail(failure_);
    for (const auto& icon : icons_)
        if (icon.id == options.id) return core::fail("a tray icon with the id `" + options.id + "` already exists");
    icons_.push_back(std::move(options));
    return {};
}

bool HeadlessTray::has_tray_icon(std::string_view id) const { return icon(id).has_value(); }

void HeadlessTray::set_failure(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

std::optional<TrayIconOptions> HeadlessTray::icon(std::string_view id) const {
    std::lock_guard lock(mutex_);
    for (const auto& icon : icons_)
        if (icon.id == id) return icon;
    return std::nullopt;
}

bool HeadlessTray::click(std::string_view id, TrayEvent event) {
    // icon() returns a copy and lets go of the mutex, so the handler may call back into the tray.
    auto found = icon(id);
    if (!found) return false;
    if (found->on_event) found->on_event(event);
    // The handler has heard of the event by now; the result depends on the release of a button
    // alone. A right press gives false and a right release true, while a left release gives true
    // only with menu_on_left_click.
    const bool is_release_click = event.kind == TrayEvent::Kind::Click && event.state == MouseButtonState::Up;
    if (!is_release_click) return false;
    return event.button == MouseButton::Right || (event.button == MouseButton::Left && found->menu_on_left_click);
}

void HeadlessTray::choose(std::string_view id, std::string_view menu_id) {
    auto found = icon(id);
    if (!found || !found->on_menu) return;
    // An id that is unknown or belongs to a disabled item is ignored without calling the handler.
    const bool listed = std::any_of(found->menu.begin(), found->menu.end(),
                                    [&](const MenuItem& item) { return item.id == menu_id && item.enabled; });
    if (listed) found->on_menu(menu_id);
}

void HeadlessDialogs::open(OpenDialogOptions, std::function<void(std::optional<std::vector<std::string>>)> done) {
    // The callback runs on the calling thread before open returns, so a caller must not hold a
    // lock that the callback takes.
    if (done) done(std::nullopt);
}

void HeadlessDialogs::save(SaveDialogOptions, std::function<void(std::optional<std::string>)> done) {
    if (done) done(std::nullopt);
}

void HeadlessDialogs::message(std::string, MessageOptions, std::function<void()> done) {
    if (done) done();
}

void HeadlessDialogs::ask(std::string, MessageOptions, std::function<void(bool)> done) {
    if (done) done(false);
}

core::Status HeadlessShortcuts::register_shortcut(std::string_view accelerator) {
    std::lock_guard lock(mutex_);
    std::string text(accelerator);
    // Noted before any check, so attempts() also lists refused and duplicate requests.
    attempts_.push_back(text);
    // Refusal is tested before duplication: an accelerator that is registered and was refused
    // later reports the refusal text.
    if (auto it = refused_.find(text); it != refused_.end()) return core::fail(it->second);
    if (std::find(registered_.begin(), registered_.end(), text) != registered_.end())
        return core::fail("HotKey already registered");
    registered_.push_back(std::move(text));
    return {};
}

core::Status HeadlessShortcuts::unregister_all() {
    std::lock_guard lock(mutex_);
    // On failure the registered list is left as it was.
    if (!unregister_failure_.empty()) return core::fail(unregister_failure_);
    registered_.clear();
    return {};
}

std::vector<std::string> HeadlessShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

core::Status HeadlessShortcuts::set_suspended(bool suspended) {
    std::lock_guard lock(mutex_);
    // Only a change of state does anything; resuming when not suspended succeeds without looking
    // at refusals.
    if (suspended_ == suspended) return {};
    suspended_ = suspended;
    if (suspended) return {};
    std::string refused;
    // Resuming drops the accelerators that are refused by now and joins their texts: two refused
    // with "a" and "b" fail with "a; b". The rest stay registered, and the suspension is over even
    // when this fails. refuse() stores no empty text, so an empty `refused` means that nothing was
    // dropped.
    std::erase_if(registered_, [&](const std::string& accelerator) {
        auto it = refused_.find(accelerator);
        if (it == refused_.end()) return false;
        if (!refused.empty()) refused += "; ";
        refused += it->second;
        return true;
    });
    if (!refused.empty()) return core::fail(refused);
    return {};
}

bool HeadlessShortcuts::suspended() const {
    std::lock_guard lock(mutex_);
    return suspended_;
}

void HeadlessShortcuts::refuse(std::string accelerator, std::string text) {
    std::lock_guard lock(mutex_);
    // An empty text lifts the refusal. An accelerator already registered stays so until the next
    // resume or unregister_all.
    if (text.empty()) refused_.erase(accelerator);
    else refused_[std::move(accelerator)] = std::move(text);
}

void HeadlessShortcuts::set_unregister_failure(std::string text) {
    std::lock_guard lock(mutex_);
    unregister_failure_ = std::move(text);
}

std::vector<std::string> HeadlessShortcuts::attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

std::optional<ShortcutEvent> HeadlessShortcuts::key_report(std::string accelerator, ShortcutState state) {
    // Releases are handled before the checks for suspension and registration, so a key that went
    // down earlier can still report its release after either has changed.
    if (state == ShortcutState::Released) {
        if (!held_.release(accelerator)) return std::nullopt;
        return ShortcutEvent{std::move(accelerator), state};
    }
    // suspended() and registered() each lock the mutex, so it must not be held here.
    if (suspended()) return std::nullopt;
    const auto live = registered();
    if (std::find(live.begin(), live.end(), accelerator) == live.end()) return std::nullopt;
    if (!held_.press(accelerator)) return std::nullopt;
    return ShortcutEvent{std::move(accelerator), state};
}

core::Status HeadlessDeepLinks::register_all() {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so failed calls are included.
    ++register_calls_;
    if (!register_failure_.empty()) return core::fail(register_failure_);
    return {};
}
std::vector<std::string> HeadlessDeepLinks::configured_schemes() const {
    std::lock_guard lock(mutex_);
    return schemes_;
}
std::optional<std::vector<std::string>> HeadlessDeepLinks::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}
void HeadlessDeepLinks::set_current(std::vector<std::string> urls) {
    std::lock_guard lock(mutex_);
    // Replaces the earlier links. An empty list is stored as a list without URLs, which current()
    // does not report as none.
    current_ = std::move(urls);
}
void HeadlessDeepLinks::set_schemes(std::vector<std::string> schemes) {
    std::lock_guard lock(mutex_);
    schemes_ = std::move(schemes);
}
void HeadlessDeepLinks::set_register_failure(std::string text) {
    std::lock_guard lock(mutex_);
    register_failure_ = std::move(text);
}
int HeadlessDeepLinks::register_calls() const {
    std::lock_guard lock(mutex_);
    return register_calls_;
}

}  // namespace lrpm::platform::headless
