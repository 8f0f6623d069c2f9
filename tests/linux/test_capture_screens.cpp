// The compiled-in page with the real back end, as a new user meets capture:
// the wizard's capture step and the Capture tab, run once as this process
// is (root in CI: with the capture right) and once in a child of this test
// program that lost CAP_NET_RAW and CAP_NET_ADMIN.
//
// Screenshots of both windows are kept for CI as artefacts in the build tree:
// build/artifacts/screenshots/{wizard-capture-step,capture-tab}-{with,without}-right.png
#include <fstream>

#include "capture/capture.hpp"
#include "shell/app_config.hpp"
#include "shell/run.hpp"
#include "shell_fixture.hpp"
#include "without_capture_right.hpp"

namespace lrpm::platform::gtk::test {
namespace test_capture_screens {

using nlohmann::json;

// Makes the folder on demand, so callers can write into it at once. The last test looks here for
// the pictures its child process wrote, so parent and child have to arrive at the same path.
std::filesystem::path artifact_dir() {
    auto dir = lrpm::testing::build_dir() / "artifacts" / "screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

// The window's client area, cut out of the whole screen.
void keep_artifact(const std::string& name, const ScreenRect& rect) {
    // ImageMagick wants width x height + x + y: a client area of 800 by 600 at screen position 10,
    // 20 becomes "800x600+10+20".
    const std::string geometry = std::to_string(rect.width) + "x" + std::to_string(rect.height) + "+" +
                                 std::to_string(rect.x) + "+" + std::to_string(rect.y);
    const auto file = artifact_dir() / (name + ".png");
    // A picture left by an earlier run would satisfy the existence check below even if this
    // capture failed, so it goes first.
    std::filesystem::remove(file);
    // The root window is what gets captured, so anything lying over the window is in the picture
    // too. Without +repage the PNG would keep the crop's offset within the full screen.
    run_output({"import", "-window", "root", "-crop", geometry, "+repage", file.string()});
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

// Drives the page: `mode` "wizard" goes to the wizard's capture step,
// "capture" opens the Capture tab; both report what they show once the
// capture state has settled, then follow the test's requests.
std::string driver_script(const std::string& mode) {
    // The helpers are spliced in ahead of the steps because the steps use names they do not
    // declare, such as report and until. `mode` lands unescaped in a quoted JavaScript string, so
    // it must be a plain word; anything but "wizard" takes the Capture tab branch. rectOf yields
    // an element's centre in page coordinates, not a rectangle. The strip's text is remembered in
    // the same turn that reports "shown", so a click made in answer cannot come before it, and
    // only the first change after that is reported as "status".
    return "const MODE = '" + mode + "';\nwindow.addEventListener('DOMContentLoaded', () => {" + kPageDriverHelpers +
           R"JS(
    const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const strip = () => $('status-message').textContent;
    const rectOf = (id) => {
      const r = $(id).getBoundingClientRect();
      return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
    };
    const fields = (prefix) => ({
      installed: $(prefix + 'installed').textContent,
      compatible: $(prefix + 'compatible').textContent,
      message: $(prefix + 'message').textContent,
      command: $(prefix + 'command').textContent,
      commandShown: !$(prefix + 'command').hidden,
    });
    B.listen('test-event', async (event) => {
      if (!event.payload || event.payload.do !== 'focus-search') return;
      // A text field the keyboard can reach: the search field, or, while the
      // wizard holds the page, the folder field of its first step.
      let search = $('mod-search');
      if ($('setup-wizard').hidden) {
        $('tab-plugins').click();
      } else {
        $('btn-wizard-back').click();
        search = $('wizard-game-path');
      }
      search.value = '';
      search.addEventListener('input', () => report('pasted', {value: search.value}), {once: true});
      search.focus();
      await painted();
      report('focused');
    });
    (async () => {
      // Start-up has run when the library was drawn and the capture state is known.
      await until(() => $('npcap-compatible').textContent !== 'Checking…' && !document.body.classList.contains('is-busy'));
      if (MODE === 'wizard') {
        await until(() => !$('setup-wizard').hidden && $('wizard-game-path').value !== '');
        $('btn-wizard-next').click();
        await until(() => $('setup-wizard-step').textContent === 'Step 2 of 4' &&
                          $('wizard-npcap-compatible').textContent !== 'Checking…');
        await painted();
        report('shown', Object.assign(fields('wizard-npcap-'), {
          title: $('setup-wizard-title').textContent,
          text: $('setup-wizard').textContent,
          nextDisabled: $('btn-wizard-next').disabled,
          copy: rectOf('btn-wizard-npcap-download'),
          copyShown: !$('btn-wizard-npcap-download').hidden,
        }));
      } else {
        $('tab-capture').click();
        // With the right the page starts capture by itself; wait for its outcome.
        await until(() => !strip().endsWith('…') && startedUp());
        await until(() => !strip().endsWith('…'));
        await painted();
        report('shown', Object.assign(fields('npcap-'), {
          status: strip(),
          statusKind: $('status-message').dataset.kind,
          running: $('capture-running').textContent,
          captureMessage: $('capture-message').textContent,
          startDisabled: $('btn-capture-start').disabled,
          text: $('panel-capture').textContent,
          copy: rectOf('btn-npcap-download'),
          copyShown: !$('btn-npcap-download').hidden,
        }));
      }
      const before = strip();
      await until(() => strip() !== before);
      report('status', {status: strip(), kind: $('status-message').dataset.kind});
    })();
  });
)JS";
}

// Gives each test its own settings folder and lets it start the program several times in a row
// through show(), which leaves capture stopped and the reports empty for the next start.
class CaptureScreensTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for here
        // before going on.
        if (IsSkipped()) return;
        app_data_ = session.home() / ("capture-screens-" + std::to_string(identifier_counter++));
        // The folder must exist before show() writes settings.json, since an ofstream creates no
        // directories.
        std::filesystem::create_directories(app_data_);
        ::setenv("LUMENREACH_PM_APPDATA", app_data_.c_str(), 1);
        ::setenv("APPDATA", app_data_.c_str(), 1);
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skipped SetUp as well, so this must not count on a
        // start having happened. Capture ends before the base fixture is taken down.
        stop_running_capture();
        ShellTest::TearDown();
    }

    // One start of the program's own configuration and page, driven by `mode`.
    void show(const std::string& mode, const json& settings, const std::string& artifact,
              const std::function<void(Shell&, const json&, const ScreenRect&)>& check) {
        // The temporary stream closes at the end of this statement, so the settings are complete
        // on disk before the program starts.
        std::ofstream(app_data_ / "settings.json") << settings.dump();
        auto config = shell::app_config();
        config.windows[0].webview.startup_scripts.push_back({driver_script(mode), true});
        auto handlers = program_handlers();
        // The callback keeps its own reference to this start's reports, apart from the member that
        // is replaced further down.
        auto reports = reports_;
        run(config, handlers, [&, reports](Shell& shell) {
            // A failed ASSERT in here leaves only the callback; show() still goes on to its
            // clean-up after run().
            auto shown = reports->wait("main", "shown");
            ASSERT_TRUE(shown) << "the page never reached the " << mode << " screen";
            auto window = x_window("Lumenreach Plugin Manager");
            ASSERT_TRUE(window && window->client_rect);
            // Taken before the check, which may click and paste and so change the screen, and kept
            // even when the check fails.
            keep_artifact(artifact, *window->client_rect);
            check(shell, *shown, *window->client_rect);
        });
        // With a new collection, the "shown" of this start cannot answer the wait of the next one.
        reports_ = std::make_shared<Reports>();
        stop_running_capture();  // the next start begins idle again
    }

    // Clicks the page's copy button for real, then pastes into the search field.
    void copy_and_paste(Shell& shell, const json& shown, const ScreenRect& client, const std::string& command) {
        // A button that is not displayed has an empty rectangle at 0, 0, and the click would land
        // in the window's corner instead.
        ASSERT_TRUE(shown["copyShown"].get<bool>());
        // Page coordinates become screen coordinates: a client area at x 100 with the button's
        // centre at 240 gives 340. This takes one CSS pixel to be one screen pixel.
        const int x = client.x + shown["copy"]["x"].get<int>();
        const int y = client.y + shown["copy"]["y"].get<int>();
        run_output({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        // The driver reports a status change once per start, so this helper can be used once
        // within a show().
        auto copied = reports_->wait("main", "status");
        ASSERT_TRUE(copied) << "the copy button changed no status";
        EXPECT_EQ((*copied)["status"], "Command copied. Run it in a terminal, then restart Plugin Manager.")
            << copied->dump();
        shell.events().emit_all("test-event", R"({"do":"focus-search"})");
        // The keys go to whatever has the focus, so the paste must wait until the page says its
        // field has it.
        ASSERT_TRUE(reports_->wait("main", "focused"));
        run_output({"xdotool", "key", "--clearmodifiers", "ctrl+v"});
        auto pasted = reports_->wait("main", "pasted");
        ASSERT_TRUE(pasted) << "nothing was pasted";
        // The driver emptied the field beforehand, so its value is exactly what the clipboard
        // held. That proves the copy itself, not just the message about it.
        EXPECT_EQ((*pasted)["value"], command);
    }

    std::filesystem::path app_data_;
};

TEST_F(CaptureScreensTest, TheWizardsCaptureStepAndTheCaptureTabTellWhetherCaptureCanStart) {
    const capture::NpcapStatus status = capture::npcap_status();
    // A skip here is not harmless in the child process: the test below fails when the child's
    // output mentions one.
    if (!status.installed) GTEST_SKIP() << "libpcap cannot list devices here: " << status.message;
    // Whatever the field's name suggests, it serves here as whether this process may capture, and
    // every expectation that differs between the two runs hangs on it.
    const bool held = status.winpcap_compatible;
    // Separate names keep the child's pictures from replacing those of its parent.
    const std::string suffix = held ? "-with-right" : "-without-right";
    const std::string command = capture::capture_right_command();

    // The driver waits for a visible wizard with a filled-in folder field, so both settings are
    // needed to get past the first step.
    json settings = {{"gamePath", "/games/Lumenreach"}, {"onboardingComplete", false}};
    show("wizard", settings, "wizard-capture-step" + suffix,
         [&](Shell& shell, const json& shown, const ScreenRect& client) {
             EXPECT_EQ(shown["title"], "Allow network capture");
             EXPECT_EQ(shown["text"].get<std::string>().find("Npcap"), std::string::npos) << shown["text"];
             EXPECT_EQ(shown["text"].get<std::string>().find("WinPcap"), std::string::npos);
             EXPECT_EQ(shown["installed"], "Yes");
             EXPECT_EQ(shown["compatible"], held ? "Ready" : "Not ready");
             EXPECT_EQ(shown["nextDisabled"], !held);
             EXPECT_EQ(shown["commandShown"], !held);
             if (!held) {
                 EXPECT_EQ(shown["command"], command);
                 EXPECT_NE(shown["message"].get<std::string>().find(command), std::string::npos) << shown["message"];
                 copy_and_paste(shell, shown, client, command);
             }
         });

    settings = {{"gamePath", "/games/Lumenreach"},
                {"onboardingComplete", true},
                {"acknowledgedAnnouncementId", "mods-overlays-policy-2026-08"}};
    show("capture", settings, "capture-tab" + suffix, [&](Shell&, const json& shown, const ScreenRect&) {
        EXPECT_EQ(shown["text"].get<std::string>().find("Npcap"), std::string::npos) << shown["text"];
        EXPECT_EQ(shown["compatible"], held ? "Ready" : "Not ready");
        EXPECT_EQ(shown["commandShown"], !held);
        EXPECT_EQ(shown["copyShown"], !held);
        const std::string strip = shown["status"];
        // The ellipsis takes three bytes in UTF-8, hence the last three: "Starting…" has 11 bytes
        // and is cut at 8. The size test keeps a shorter text from wrapping the unsigned
        // subtraction.
        EXPECT_NE(strip.substr(strip.size() >= 3 ? strip.size() - 3 : 0), "\u2026") << "in progress: " << strip;
        if (held) {
            // Started by the page; it either runs or ended with its error, and the strip says which.
            if (shown["running"] == "Running") {
                // The start's outcome, or the start-up's last line when that came after it.
                EXPECT_TRUE(strip.rfind("Capturing on ", 0) == 0 ||
                            strip == "Ready. Import zip files to build your plugin library.")
                    << strip;
            } else {
                EXPECT_EQ(shown["statusKind"], "error") << shown.dump();
            }
        } else {
            EXPECT_EQ(shown["command"], command);
            EXPECT_EQ(shown["running"], "Idle");
            EXPECT_TRUE(shown["startDisabled"].get<bool>());
            // Asks the back end rather than the page, and has to do so inside the callback,
            // because show() stops any capture once run() returns.
            EXPECT_FALSE(capture::capture_status(*capture::capture_state()).running) << "the page started no capture";
        }
    });
}

// The same screens without the capture right, in a child of this program
// that dropped it; needs the right to drop (root in CI) and setpriv.
TEST(CaptureScreensWithoutRight, AChildThatDroppedTheRightShowsThem) {
    if (lrpm::testing::kUnderSanitizer) GTEST_SKIP() << "GUI tests are not run under the sanitizers";
    // Keeps a child from starting another child should it ever be run with a wider filter.
    if (lrpm::testing::is_capture_right_dropped_child()) GTEST_SKIP() << "already the child";
    if (!capture::npcap_status().winpcap_compatible)
        GTEST_SKIP() << "no right to drop: the screens above are without it";
    const auto child = lrpm::testing::run_without_capture_right("CaptureScreensTest.*");
    if (!child.started) GTEST_SKIP() << child.output;
    EXPECT_EQ(child.exit_code, 0) << child.output;
    // Holds only while the filter matches a single test; a second one in the fixture would make
    // this line read "2 tests".
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
    // GoogleTest exits with 0 when tests are skipped, so the exit code alone would not show that
    // the screens were really checked.
    EXPECT_EQ(child.output.find("SKIPPED"), std::string::npos) << child.output;
    EXPECT_TRUE(std::filesystem::exists(artifact_dir() / "capture-tab-without-right.png"));
    EXPECT_TRUE(std::filesystem::exists(artifact_dir() / "wizard-capture-step-without-right.png"));
}

}  // namespace test_capture_screens
}  // namespace lrpm::platform::gtk::test
