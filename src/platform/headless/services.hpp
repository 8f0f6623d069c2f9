#pragma once
// In-memory tray, dialogs, global shortcuts and deep links, each recording
// what was asked and failing on demand.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/deep_links.hpp"
#include "platform/dialogs.hpp"
#include "platform/shortcuts.hpp"
#include "platform/tray.hpp"

namespace lrpm::platform::headless {

class HeadlessTray final : public Tray {
public:
    core::Status create_tray_icon(TrayIconOptions options) override;
    bool has_tray_icon(std::string_view id) const override;

    // Test controls.
    void set_failure(std::string text);
    std::optional<TrayIconOptions> icon(std::string_view id) const;
    // A click of the tray icon as the user makes it; answers whether the
    // context menu opened (right click, or left click with menu_on_left_click).
    bool click(std::string_view id, TrayEvent event);
    // Chooses a menu entry of the icon's menu.
    void choose(std::string_view id, std::string_view menu_id);

private:
    mutable std::mutex mutex_;
    std::vector<TrayIconOptions> icons_;
    std::string failure_;
};

// Answers every dialog as cancelled: nothing chosen, "no" asked.
class HeadlessDialogs final : public Dialogs {
public:
    void open(OpenDialogOptions options, std::function<void(std::optional<std::vector<std::string>>)> done) override;
    void save(SaveDialogOptions options, std::function<void(std::optional<std::string>)> done) override;
    void message(std::string text, MessageOptions options, std::function<void()> done) override;
    void ask(std::string text, MessageOptions options, std::function<void(bool)> done) override;
};

class HeadlessShortcuts final : public GlobalShortcuts {
public:
    core::Status register_shortcut(std::string_view accelerator) override;
    core::Status unregister_all() override;
    std::vector<std::string> registered() const override;
    // Ending a suspension drops the registrations refused by then.
    core::Status set_suspended(bool suspended) override;
    bool suspended() const override;

    // Test controls: refuse one accelerator with a text (empty text: accept again),
    // fail unregister_all with a text.
    void refuse(std::string accelerator, std::string text);
    void set_unregister_failure(std::string text);
    // Every registration asked, in order, accepted or not.
    std::vector<std::string> attempts() const;

    // A key going down or up as the system reports it: a key held down sends
    // a press, auto-repeated presses, then the release. Answers what the
    // handler is given: one press per hold (nothing for an auto-repeat) and
    // the release of a held key; nothing for a key that is not registered,
    // nor while suspended.
    std::optional<ShortcutEvent> key_report(std::string accelerator, ShortcutState state);

private:
    HeldKeys held_;
    mutable std::mutex mutex_;
    std::vector<std::string> registered_;
    std::vector<std::string> attempts_;
    std::map<std::string, std::string> refused_;
    std::string unregister_failure_;
    bool suspended_ = false;
};

class HeadlessDeepLinks final : public DeepLinks {
public:
    explicit HeadlessDeepLinks(std::vector<std::string> schemes = {}) : schemes_(std::move(schemes)) {}
    core::Status register_all() override;
    std::vector<std::string> configured_schemes() const override;
    std::optional<std::vector<std::string>> current() const override;
    void set_current(std::vector<std::string> urls) override;

    void set_schemes(std::vector<std::string> schemes);
    void set_register_failure(std::string text);
    int register_calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> schemes_;
    std::optional<std::vector<std::string>> current_;
    std::string register_failure_;
    int register_calls_ = 0;
};

}  // namespace lrpm::platform::headless
