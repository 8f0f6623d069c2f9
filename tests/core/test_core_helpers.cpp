#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/base64.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"

namespace fs = std::filesystem;
using namespace lrpm;
using namespace std::chrono;

namespace {

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "lrpm-core-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

core::UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
    return core::UtcTime(sys_days(year(y) / mo / d).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) + frac);
}

}  // namespace

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    ASSERT_TRUE(core::write_file_atomic(target, "first version, longer").ok());
    ASSERT_TRUE(core::write_file_atomic(target, "second").ok());
    EXPECT_EQ(*core::read_file(target), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, FailureKeepsTheOldFile) {
    TempDir dir;
    const fs::path target = dir.path() / "registry.json";
    ASSERT_TRUE(core::write_file_atomic(target, "old").ok());
    // The target is a folder: the rename fails, the temporary goes away.
    const fs::path folder_target = dir.path() / "sub";
    fs::create_directory(folder_target);
    fs::create_directory(folder_target / "x");
    auto status = core::write_file_atomic(folder_target, "new");
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.error().find("(os error "), std::string::npos) << status.error();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    // A missing folder fails before anything is written.
    EXPECT_FALSE(core::write_file_atomic(dir.path() / "missing" / "f.json", "x").ok());
    EXPECT_EQ(*core::read_file(target), "old");
}

TEST(ReadFile, MissingFileGivesOsText) {
    TempDir dir;
    EXPECT_EQ(core::read_file(dir.path() / "nope").error(), "No such file or directory (os error 2)");
}

TEST(Timestamp, LogFormIsUtcWithMilliseconds) {
    EXPECT_EQ(core::format_log_timestamp(utc(2025, 3, 9, 9, 5, 1, milliseconds(42) + microseconds(999))),
              "2025-03-09T09:05:01.042Z");
    EXPECT_EQ(core::format_log_timestamp(utc(1999, 12, 31, 23, 59, 59)), "1999-12-31T23:59:59.000Z");
    core::ManualClock manual(utc(2025, 3, 9, 7, 5, 1, milliseconds(42)));
    core::ScopedClock scoped(manual);
    EXPECT_EQ(core::log_timestamp_now(), "2025-03-09T07:05:01.042Z");
}

TEST(Timestamp, Rfc3339FractionDigits) {
    EXPECT_EQ(core::format_rfc3339_utc(utc(2025, 1, 2, 3, 4, 5)), "2025-01-02T03:04:05Z");
    EXPECT_EQ(core::format_rfc3339_utc(utc(2025, 1, 2, 3, 4, 5, milliseconds(120))), "2025-01-02T03:04:05.120Z");
    EXPECT_EQ(core::format_rfc3339_utc(utc(2025, 1, 2, 3, 4, 5, microseconds(1))), "2025-01-02T03:04:05.000001Z");
    EXPECT_EQ(core::format_rfc3339_utc(utc(2025, 1, 2, 3, 4, 5, nanoseconds(5))), "2025-01-02T03:04:05.000000005Z");
}

TEST(Base64, RoundTripsAndRejectsBadInput) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(core::base64_encode(plain), encoded);
        auto decoded = core::base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) EXPECT_FALSE(core::base64_decode(bad)) << bad;
}

TEST(Text, TrimUnicodeWhitespaceAndUtf8) {
    EXPECT_EQ(core::trim_unicode_whitespace("\xC2\xA0\t a b \xE3\x80\x80\n"), "a b");
    EXPECT_TRUE(core::is_blank(" \xE2\x80\xA8 "));
    EXPECT_FALSE(core::is_blank(" x "));
    EXPECT_EQ(core::trim_unicode_whitespace(" \xFF "), "\xFF");
    EXPECT_TRUE(core::is_valid_utf8("\xC3\xA9"));
    EXPECT_FALSE(core::is_valid_utf8("\xC3"));
    EXPECT_EQ(core::to_valid_utf8("a\xC3"), "a\xEF\xBF\xBD");
    EXPECT_TRUE(core::equals_ignore_ascii_case("HtTps://X", "https://x"));
}
