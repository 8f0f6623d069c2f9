/*
 * Tests two process-wide services against real folders: the log file and the lookup of the
 * application data folder. The log tests freeze the clock where an exact timestamp counts, open
 * the log in a temporary folder and compare the file or captured standard error. The folder tests
 * steer the lookup through environment variables, each set by a scoped object so that one test
 * does not leak into the next. Both the open log and the environment are shared by the whole
 * process, so closing and restoring are part of each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/app_data.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/testing/log.hpp"
#include "temp_env.hpp"

namespace test_log_and_app_data {

namespace fs = std::filesystem;
using namespace lrpm;
using lrpm::testing::read_text_file;
using lrpm::testing::ScopedEnv;
using lrpm::testing::TempDir;

// A moment with one-digit hour, minute and second and a two-digit millisecond part, so missing
// zero padding would show: 42 ms has to print as .042.
core::UtcTime at_09_05_01_042() {
    using namespace std::chrono;
    return core::UtcTime(sys_days(year(2025) / 3 / 9).time_since_epoch() + hours(9) + minutes(5) + seconds(1) +
                         milliseconds(42));
}

class LogFileTest : public ::testing::Test {
protected:
    // The open log outlives a test unless it is closed. TearDown runs before the members are
    // destroyed, so the file is closed before its folder goes away.
    void TearDown() override { core::close_log_file(); }
    TempDir dir;
};

TEST_F(LogFileTest, EntryFormIsUtcWhateverTheLocalZone) {
    // This zone is 14 hours ahead of UTC, so an entry in local time would read 23:05 instead of
    // 09:05.
    ScopedEnv tz("TZ", "Pacific/Kiritimati");
    // Declared before the ScopedClock that is built on it, so it is destroyed after it.
    core::ManualClock manual(at_09_05_01_042());
    core::ScopedClock scoped(manual);
    EXPECT_EQ(core::format_log_entry(core::LogLevel::Info, "hello\nworld"),
              "2025-03-09T09:05:01.042Z [INFO] hello\nworld\n");
    EXPECT_EQ(core::format_log_entry(core::LogLevel::Warn, ""), "2025-03-09T09:05:01.042Z [WARN] \n");
    EXPECT_EQ(core::format_log_entry(core::LogLevel::Error, "x"), "2025-03-09T09:05:01.042Z [ERROR] x\n");
}

TEST_F(LogFileTest, OpensAppendsAndWritesTheOpenedEntry) {
    core::ManualClock manual(at_09_05_01_042());
    core::ScopedClock scoped(manual);
    const fs::path logs = dir.path() / "nested" / "logs";
    // Logged while no file is open; the expected content below shows that it is not added later.
    // Opening also creates both missing folder levels.
    core::log_info("before the file is open");
    core::open_log_file(logs);
    core::log_error("boom");
    core::log_info_owned(std::string("owned"));
    EXPECT_EQ(read_text_file(logs / "manager.log"),
              "2025-03-09T09:05:01.042Z [INFO] log file opened\n"
              "2025-03-09T09:05:01.042Z [ERROR] boom\n"
              "2025-03-09T09:05:01.042Z [INFO] owned\n");
}

// Rotation depends on the size found when the file is opened. 2 * 1024 * 1024 = 2,097,152 bytes
// rotates, one byte less appends.
TEST_F(LogFileTest, RotatesAtExactly2MiB) {
    struct Case {
        std::uintmax_t size;
        bool rotates;
    };
    for (const Case c : {Case{2'097'152, true}, Case{2'097'151, false}}) {
        // A new folder for each case, so that files from the rotating case cannot affect the other
        // one.
        TempDir logs;
        {
            // The stream is a temporary that closes at the end of the statement, so the full size
            // is on disk before the log is opened.
            std::ofstream(logs.path() / "manager.log") << std::string(c.size, 'x');
            std::ofstream(logs.path() / "manager.1.log") << "older generation";
        }
        core::open_log_file(logs.path());
        core::close_log_file();
        const std::string current = read_text_file(logs.path() / "manager.log");
        const std::string older = read_text_file(logs.path() / "manager.1.log");
        if (c.rotates) {
            // The old log has replaced the former manager.1.log, whose text was much shorter. The
            // new file holds just the opening entry of 48 bytes.
            EXPECT_EQ(older.size(), c.size);
            EXPECT_NE(current.find("[INFO] log file opened\n"), std::string::npos);
            EXPECT_LT(current.size(), 100u);
        } else {
            EXPECT_EQ(older, "older generation");
            // The real clock runs here, so only lengths are compared; the sample date has the same
            // width as any current timestamp.
            EXPECT_EQ(current.size(), c.size + std::string("2025-03-09T09:05:01.042Z [INFO] log file opened\n").size());
        }
    }
}

TEST_F(LogFileTest, UnopenableFileLeavesStandardErrorOnly) {
    fs::create_directories(dir.path() / "manager.log");  // a folder where the file should be
    ::testing::internal::CaptureStderr();
    core::open_log_file(dir.path());
    core::log_info("still logged");
    // Ends the capture as well as returning the text, so the checks below print to the normal
    // stream again.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Lumenreach] failed to open log file: Is a directory (os error 21)\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[INFO] still logged\n"), std::string::npos);
}

TEST_F(LogFileTest, PoisonedLockSendsEntriesToStandardErrorOnly) {
    // In a child process: the poison cannot be undone.
    const fs::path logs = dir.path();
    // The child reports through its exit code: 0 needs the opening entry in the file and the later
    // one absent from it. The last argument is matched against the child's standard error, which
    // shows that the entry was still printed there.
    EXPECT_EXIT(
        {
            core::open_log_file(logs);
            core::poison_log_lock_for_testing();
            core::log_info("after poison");
            const std::string text = read_text_file(logs / "manager.log");
            std::exit(text.find("after poison") == std::string::npos &&
                              text.find("log file opened") != std::string::npos
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "after poison");
}

TEST(AppDataDir, OverrideFolderIsCreatedAndUsedUnchanged) {
    TempDir dir;
    const fs::path root = dir.path() / "a" / "b" / "root";
    ScopedEnv over("LUMENREACH_PM_APPDATA", root.string());
    auto got = core::app_data_dir();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, root);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(*core::logs_dir(), root / "logs");
    // logs_dir only builds the path; the root is created, the folder below it is not.
    EXPECT_FALSE(fs::exists(root / "logs"));
}

TEST(AppDataDir, OverrideBelowAFileFailsWithoutTryingAppdata) {
    TempDir dir;
    lrpm::testing::write_text_file(dir.path() / "file", "x");
    // A regular file stands where a parent folder is needed, so creation must fail. APPDATA is
    // usable here, which proves that a broken override is reported and not passed over.
    ScopedEnv over("LUMENREACH_PM_APPDATA", (dir.path() / "file" / "root").string());
    ScopedEnv appdata("APPDATA", (dir.path() / "appdata").string());
    auto got = core::app_data_dir();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Failed to create LUMENREACH_PM_APPDATA dir: Not a directory (os error 20)");
    EXPECT_FALSE(fs::exists(dir.path() / "appdata"));
}

// Each block sets one variable, checks the result and lets it go; the line after the block then
// removes that variable for the rest of the test. This keeps a higher-ranked source from hiding
// the next one. Only HOME gets an added .config level, and with no source left the error names
// APPDATA.
TEST(AppDataDir, FallsBackThroughAppdataXdgAndHome) {
    TempDir dir;
    ScopedEnv over("LUMENREACH_PM_APPDATA", std::nullopt);
    {
        ScopedEnv appdata("APPDATA", (dir.path() / "appdata").string());
        EXPECT_EQ(*core::app_data_dir(), dir.path() / "appdata" / "LumenreachPluginManager");
    }
    ScopedEnv appdata("APPDATA", std::nullopt);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
        EXPECT_EQ(*core::app_data_dir(), dir.path() / "xdg" / "LumenreachPluginManager");
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    {
        ScopedEnv home("HOME", (dir.path() / "home").string());
        EXPECT_EQ(*core::app_data_dir(), dir.path() / "home" / ".config" / "LumenreachPluginManager");
        EXPECT_TRUE(fs::is_directory(dir.path() / "home" / ".config" / "LumenreachPluginManager"));
    }
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(core::app_data_dir().error(), "APPDATA is not set");
}

TEST(AppDataDir, UncreatableDefaultFolderGivesItsText) {
    TempDir dir;
    lrpm::testing::write_text_file(dir.path() / "file", "x");
    ScopedEnv over("LUMENREACH_PM_APPDATA", std::nullopt);
    ScopedEnv appdata("APPDATA", (dir.path() / "file").string());
    EXPECT_EQ(core::app_data_dir().error(), "Failed to create app data dir: Not a directory (os error 20)");
}

// With both variables set, the result comes from APPDATA, unlike app_data_dir, which prefers the
// override.
TEST(AppDataDir, UserFolderIgnoresTheOverride) {
    TempDir dir;
    ScopedEnv over("LUMENREACH_PM_APPDATA", (dir.path() / "over").string());
    ScopedEnv appdata("APPDATA", (dir.path() / "appdata").string());
    EXPECT_EQ(*core::user_app_data_dir(), dir.path() / "appdata" / "LumenreachPluginManager");
}

}  // namespace test_log_and_app_data
