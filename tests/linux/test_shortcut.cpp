// Global shortcuts on a real X server: every key the accelerator grammar
// names can be grabbed and fires, and a key held down fires once.
#include <atomic>
#include <mutex>
#include <thread>

#include "core/hotkey_bindings.hpp"
#include "platform/linux/accelerator.hpp"
#include "shell_fixture.hpp"
#include "x_client.hpp"

namespace lrpm::platform::gtk::test {
namespace test_shortcut {

// Shortcut reports as the handler saw them, in order.
struct Seen {
    std::mutex mutex;
    std::vector<ShortcutEvent> events;

    size_t count(const std::string& accelerator, ShortcutState state) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& e : events) n += e.accelerator == accelerator && e.state == state;
        return n;
    }
};

// The key presses the X server sends this process's root window, where the
// grabs get them (auto-repeats of a held key included), counted on the main
// thread beside the program's own handling.
class RootPresses {
public:
    explicit RootPresses(Shell& shell) : shell_(shell) {
        (void)run_on_main_and_wait(shell_.main_thread(), [this] {
            gdk_window_add_filter(gdk_get_default_root_window(), &RootPresses::count, this);
            return true;
        });
    }
    ~RootPresses() {
        (void)run_on_main_and_wait(shell_.main_thread(), [this] {
            gdk_window_remove_filter(gdk_get_default_root_window(), &RootPresses::count, this);
            return true;
        });
    }
    RootPresses(const RootPresses&) = delete;
    RootPresses& operator=(const RootPresses&) = delete;
    int seen() const { return presses_.load(); }

private:
    static GdkFilterReturn count(GdkXEvent* native, GdkEvent*, gpointer self) {
        if (static_cast<XEvent*>(native)->type == KeyPress) ++static_cast<RootPresses*>(self)->presses_;
        return GDK_FILTER_CONTINUE;
    }
    Shell& shell_;
    std::atomic<int> presses_{0};
};

AppHandlers recording(const std::shared_ptr<Seen>& seen, const std::string& page_script) {
    AppHandlers handlers;
    handlers.uri_schemes.push_back(test_pages({{"keys.html", page("", "keys", page_script)}}));
    handlers.on_shortcut = [seen](Shell&, const ShortcutEvent& event) {
        std::lock_guard lock(seen->mutex);
        seen->events.push_back(event);
    };
    return handlers;
}

// Registers the accelerator and types its keys: true once the press and its
// release were reported, the press exactly once (presses and releases are
// reported in the order the keyboard made them: none comes after the release).
bool fires_once(Shell& shell, Seen& seen, const std::string& accelerator, const std::string& keys) {
    if (auto registered = shell.shortcuts().register_shortcut(accelerator); !registered) {
        ADD_FAILURE() << accelerator << ": " << registered.error();
        return false;
    }
    run_output({"xdotool", "key", keys});
    if (!eventually([&] { return seen.count(accelerator, ShortcutState::Released) == 1; })) return false;
    return seen.count(accelerator, ShortcutState::Pressed) == 1;
}

TEST_F(ShellTest, AHeldShortcutFiresOnceAndReportsItsRelease) {
    AppConfig config;
    config.windows.push_back(window("main", "keys.html", {240, 120}, {40, 40}));
    auto seen = std::make_shared<Seen>();
    // The page counts the key events of a key nobody grabbed: proof that this
    // X server repeats a held key.
    auto handlers = recording(seen, R"JS(
        let downs = 0;
        window.addEventListener('keydown', e => { if (e.code === 'KeyQ' && ++downs === 4) report('q-repeated'); });
        window.addEventListener('keyup', e => { if (e.code === 'KeyQ') report('q', {downs}); });
        report('ready');
    )JS");

    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        auto main = x_window("test main");
        ASSERT_TRUE(main);
        run_output({"xdotool", "windowactivate", "--sync", std::to_string(main->id)});
        // Held until the page has had it four times.
        run_output({"xdotool", "keydown", "q"});
        const bool repeated = reports_->wait("main", "q-repeated").has_value();
        run_output({"xdotool", "keyup", "q"});
        ASSERT_TRUE(repeated) << "the X server does not repeat held keys; nothing to test";
        auto q = reports_->wait("main", "q");
        ASSERT_TRUE(q);
        ASSERT_GT((*q)["downs"].get<int>(), 3);

        // Each key is held until the grab has had it three times; presses and
        // releases are reported in the order the keyboard made them, so once
        // the release is reported every press before it is too.
        RootPresses root(shell);
        const auto hold_for_repeats = [&](const std::string& keys, int repeats) {
            const int before = root.seen();
            run_output({"xdotool", "keydown", keys});
            EXPECT_TRUE(eventually([&] { return root.seen() >= before + repeats; }))
                << keys << " held: the grab had " << root.seen() - before << " presses";
        };
        ASSERT_TRUE(shell.shortcuts().register_shortcut("F2"));
        ASSERT_TRUE(shell.shortcuts().register_shortcut("Ctrl+NumpadAdd"));
        for (const auto& [accelerator, keys] :
             std::vector<std::pair<std::string, std::string>>{{"F2", "F2"}, {"Ctrl+NumpadAdd", "ctrl+KP_Add"}}) {
            hold_for_repeats(keys, 3);
            run_output({"xdotool", "keyup", keys});
            EXPECT_TRUE(eventually([&, &name = accelerator] {
                return seen->count(name, ShortcutState::Released) == 1;
            })) << accelerator;
            EXPECT_EQ(seen->count(accelerator, ShortcutState::Pressed), 1u) << accelerator << " held and repeated";
        }

        // A new press after the release counts again.
        run_output({"xdotool", "key", "F2"});
        EXPECT_TRUE(eventually([&] { return seen->count("F2", ShortcutState::Released) == 2; }));
        EXPECT_EQ(seen->count("F2", ShortcutState::Pressed), 2u);

        // Held across a rebuild of the registrations: the grab of the held
        // key lasts until it comes up (its repeats still come), and the hold
        // still fires once.
        run_output({"xdotool", "keydown", "F2"});
        EXPECT_TRUE(eventually([&] { return seen->count("F2", ShortcutState::Pressed) == 3; }));
        ASSERT_TRUE(shell.shortcuts().unregister_all());
        ASSERT_TRUE(shell.shortcuts().register_shortcut("F2"));
        const int before_rebuilt = root.seen();
        EXPECT_TRUE(eventually([&] { return root.seen() >= before_rebuilt + 2; }))
            << "the held key's repeats stopped with the rebuild";
        run_output({"xdotool", "keyup", "F2"});
        EXPECT_TRUE(eventually([&] { return seen->count("F2", ShortcutState::Released) == 3; }));
        EXPECT_EQ(seen->count("F2", ShortcutState::Pressed), 3u);
    });
}

TEST_F(ShellTest, EveryKeyOfTheAcceleratorGrammarIsGrabbedAndTheNamedKeysFire) {
    AppConfig config;
    config.windows.push_back(window("main", "keys.html", {200, 100}, {20, 20}));
    auto seen = std::make_shared<Seen>();
    auto handlers = recording(seen, "report('ready');");

    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        std::vector<std::string> failures;
        size_t without_key = 0;
        for (int i = 0; i <= static_cast<int>(core::KeyCode::MediaTrackPrevious); ++i) {
            const auto key = static_cast<core::KeyCode>(i);
            // X has one play/pause key, which MediaPlayPause takes.
            if (key == core::KeyCode::MediaPlay) continue;
            // Three modifiers keep the window manager's combinations out of the way.
            const std::string accelerator = "Ctrl+Shift+Super+" + std::string(core::key_code_name(key));
            auto registered = shell.shortcuts().register_shortcut(accelerator);
            if (registered) continue;
            // A keyboard without the key (Xvfb's has no F13 to F24) is told apart.
            const std::string missing = "failed to register the global shortcut " + accelerator +
                                        ": no key of this keyboard gives " + std::string(x_keysym_name(key));
            if (key >= core::KeyCode::F13 && key <= core::KeyCode::F24 && registered.error() == missing) {
                ++without_key;
                continue;
            }
            failures.push_back(accelerator + ": " + registered.error());
        }
        std::string all;
        for (const auto& f : failures) all += f + "\n";
        EXPECT_TRUE(failures.empty()) << all;
        EXPECT_EQ(shell.shortcuts().registered().size() + without_key,
                  static_cast<size_t>(core::KeyCode::MediaTrackPrevious));
        // The same key under another spelling is the same grab.
        EXPECT_FALSE(shell.shortcuts().register_shortcut("control+shift+cmd+numplus"));
        ASSERT_TRUE(shell.shortcuts().unregister_all());

        // The keys the settings page offers beyond letters and F keys, pressed for real.
        const std::pair<const char*, const char*> named[] = {
            {"NumpadAdd", "KP_Add"},
            {"Num5", "KP_5"},
            {"NumpadEnter", "KP_Enter"},
            {"MediaPlayPause", "XF86AudioPlay"},
            {"VolumeUp", "XF86AudioRaiseVolume"},
            {"PauseBreak", "Pause"},
            {"Ctrl+NumpadSubtract", "ctrl+KP_Subtract"},
            {"Shift+PageUp", "shift+Prior"},
            {"Alt+Backquote", "alt+grave"},
            {"MediaTrackPrev", "XF86AudioPrev"},
        };
        for (const auto& [accelerator, keys] : named)
            EXPECT_TRUE(fires_once(shell, *seen, accelerator, keys)) << accelerator << " was not reported once";
    });
}

// A shortcut with Shift is read as its key's own keysym with Shift held, as
// the accelerator names it, not as the shifted keysym ("A", "?") it types.
TEST_F(ShellTest, ShortcutsWithShiftFireAsTheyAreNamed) {
    AppConfig config;
    config.windows.push_back(window("main", "keys.html", {200, 100}, {20, 20}));
    auto seen = std::make_shared<Seen>();
    auto handlers = recording(seen, "report('ready');");

    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        use_test_keyboard(shell);
        const std::pair<const char*, const char*> shortcuts[] = {
            {"Shift+A", "shift+a"},
            {"Alt+Shift+K", "alt+shift+k"},
            {"Ctrl+Shift+H", "ctrl+shift+h"},
            {"Shift+1", "shift+1"},
            {"Ctrl+Shift+Slash", "ctrl+shift+slash"},
            {"Shift+Space", "shift+space"},
            {"Super+Shift+Quote", "super+shift+apostrophe"},
            {"Shift+F9", "shift+F9"},
            {"Ctrl+Alt+A", "ctrl+alt+a"},
            {"Num5", "KP_5"},
        };
        for (const auto& [accelerator, keys] : shortcuts)
            EXPECT_TRUE(fires_once(shell, *seen, accelerator, keys)) << accelerator << " was not reported once";
        // Caps Lock on changes neither reading.
        run_output({"xdotool", "key", "Caps_Lock"});
        for (const auto& [accelerator, keys] :
             {std::pair{"Shift+A", "shift+a"}, std::pair{"Ctrl+Alt+A", "ctrl+alt+a"}}) {
            run_output({"xdotool", "key", keys});
            EXPECT_TRUE(eventually([&, accelerator = std::string(accelerator)] {
                return seen->count(accelerator, ShortcutState::Pressed) == 2;
            })) << accelerator
                << " with Caps Lock on";
        }
        run_output({"xdotool", "key", "Caps_Lock"});
        // A shortcut without Shift does not fire for its key with Shift: once
        // a key typed after them has fired, they had their turn.
        run_output({"xdotool", "key", "alt+shift+a"});
        run_output({"xdotool", "key", "ctrl+alt+shift+a"});
        run_output({"xdotool", "key", "KP_5"});
        EXPECT_TRUE(eventually([&] { return seen->count("Num5", ShortcutState::Released) == 2; }));
        EXPECT_EQ(seen->count("Ctrl+Alt+A", ShortcutState::Pressed), 2u);
    });
}

}  // namespace test_shortcut
}  // namespace lrpm::platform::gtk::test
