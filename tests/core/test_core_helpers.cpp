/*
 * Checks the small helpers the rest of the program builds on: whole-file writes and copies, path
 * containment, UTF-8 handling, timestamps, base64 and thread names. The file tests work on real
 * files in a TempDir of their own and count folder entries afterwards, which is how a leftover
 * temporary file would be found. The text tests use spelled-out bytes, so the results do not
 * depend on the encoding of this source. Where a helper reads the current time, a manual clock is
 * put in place for the scope of the test.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/base64.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/thread_name.hpp"
#include "core/timestamp.hpp"
#include "core/unicode_case.hpp"
#include "temp_env.hpp"

namespace test_core_helpers {

namespace fs = std::filesystem;
using namespace lrpm;
using namespace std::chrono;

using lrpm::testing::TempDir;

// Writes directly, without the atomic helpers under test. The stream is a temporary, so the file
// is flushed and closed by the end of the statement.
void write_text_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// An unreadable file gives a marker text, so a comparison fails with a message instead of reading
// a missing value.
std::string read_text_file(const fs::path& path) { return core::read_file(path).value_or("<unreadable>"); }

// Builds a UTC time from calendar parts. The fraction is in nanoseconds so that each precision of
// the formatters can be tried.
core::UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
    return core::UtcTime(sys_days(year(y) / mo / d).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) + frac);
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    // The first text is longer than the second, so writing over it in place without cutting it
    // would leave a visible tail.
    ASSERT_TRUE(core::write_file_atomic(target, "first version, longer").ok());
    ASSERT_TRUE(core::write_file_atomic(target, "second").ok());
    EXPECT_EQ(*core::read_file(target), "second");
    // One entry means the target alone is left.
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
    // The error must carry the system's number as well as its text.
    EXPECT_NE(status.error().find("(os error "), std::string::npos) << status.error();
    // The two entries are registry.json and sub; a third would be the temporary of the failed
    // write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    // A missing folder fails before anything is written.
    EXPECT_FALSE(core::write_file_atomic(dir.path() / "missing" / "f.json", "x").ok());
    EXPECT_EQ(*core::read_file(target), "old");
}

// The mask also covers the set-id and sticky bits, so one of those set by mistake fails the
// comparison.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST(AtomicWrite, NewFilesAreTheOwnersAloneAndReplacedOnesKeepTheirMode) {
    TempDir dir;
    const fs::path created = dir.path() / "settings.json";
    ASSERT_TRUE(core::write_file_atomic(created, "{}").ok());
    // Mode 0600: a new file can be read and written by its owner and nobody else.
    EXPECT_EQ(mode_of(created), fs::perms::owner_read | fs::perms::owner_write);

    const fs::path shared = dir.path() / "plugin.cfg";
    ASSERT_TRUE(core::write_file_atomic(shared, "a").ok());
    fs::permissions(shared,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // The write puts a new file in the old one's place, so the old mode, 0644 here, has to be
    // carried over or the file would end up at 0600.
    ASSERT_TRUE(core::write_file_atomic(shared, "b").ok());
    EXPECT_EQ(mode_of(shared),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(AtomicCopy, ArrivesWholeOrNotAtAll) {
    TempDir dir;
    const fs::path source = dir.path() / "source.zip";
    write_text_file(source, std::string(100000, 'z'));
    // Mode 0640 differs from the 0600 that new files get from write_file_atomic, so the check
    // below shows that the copy took its mode from the source.
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::path copy = dir.path() / "out" / "copy.zip";
    fs::create_directories(copy.parent_path());

    // KeepExisting refuses only when the target is there; with a free name it copies as usual.
    ASSERT_TRUE(core::copy_file_atomic(source, copy, core::CopyMode::KeepExisting).ok());
    EXPECT_TRUE(core::same_file_contents(source, copy));
    EXPECT_EQ(mode_of(copy), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Keeping what is there: a file of that name is never replaced.
    write_text_file(dir.path() / "other.zip", "other");
    const auto kept = core::copy_file_atomic(dir.path() / "other.zip", copy, core::CopyMode::KeepExisting);
    // Error 17 is EEXIST, given as text in the same form as the other file errors.
    EXPECT_EQ(kept.error(), "File exists (os error 17)");
    EXPECT_TRUE(core::same_file_contents(source, copy));

    // Replacing keeps the replaced file's mode.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(core::copy_file_atomic(dir.path() / "other.zip", copy, core::CopyMode::ReplaceExisting).ok());
    EXPECT_EQ(read_text_file(copy), "other");
    // The mode stays that of the replaced file, not that of other.zip, whose content it now has.
    EXPECT_EQ(mode_of(copy), fs::perms::owner_read | fs::perms::owner_write);

    // A failure leaves neither a torn target nor a temporary behind.
    EXPECT_FALSE(core::copy_file_atomic(dir.path() / "missing.zip", copy, core::CopyMode::ReplaceExisting).ok());
    EXPECT_FALSE(core::copy_file_atomic(dir.path(), copy, core::CopyMode::ReplaceExisting).ok()) << "a folder";
    // The folder "out" holds only copy.zip, so neither failed copy left a temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(copy.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(read_text_file(copy), "other");
}

// A staged copy owns its temporary file. Leaving the inner scope without a commit destroys the
// object, and the temporary must go with it, leaving just a and b.
TEST(AtomicCopy, AStagedCopyThatIsNotCommittedLeavesNothing) {
    TempDir dir;
    write_text_file(dir.path() / "a", "new");
    write_text_file(dir.path() / "b", "old");
    {
        auto staged = core::StagedCopy::stage(dir.path() / "a", dir.path() / "b");
        ASSERT_TRUE(staged.ok()) << staged.error();
        EXPECT_TRUE(fs::exists(staged->temporary()));
        EXPECT_EQ(read_text_file(dir.path() / "b"), "old") << "nothing moves before commit";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(SameContents, ComparesEveryByte) {
    TempDir dir;
    // Large enough that the comparison needs more than one block, so a difference at byte 150000
    // is missed by code that stops after the first.
    std::string big(200000, 'q');
    write_text_file(dir.path() / "a", big);
    write_text_file(dir.path() / "b", big);
    EXPECT_TRUE(core::same_file_contents(dir.path() / "a", dir.path() / "b"));
    big[150000] = 'r';  // past the first block
    write_text_file(dir.path() / "b", big);
    EXPECT_FALSE(core::same_file_contents(dir.path() / "a", dir.path() / "b"));
    // A file that cannot be read counts as different instead of raising an error.
    EXPECT_FALSE(core::same_file_contents(dir.path() / "a", dir.path() / "missing"));
    EXPECT_FALSE(core::same_file_contents(dir.path(), dir.path())) << "a folder is not a file";
}

TEST(PathInside, ComponentsNotCharacters) {
    // A plain prefix test would accept /a/plugins-evil for /a/plugins. A folder counts as inside
    // itself, with or without a closing slash, and its parent does not.
    const struct {
        const char* path;
        const char* folder;
        bool inside;
    } cases[] = {
        {"/a/plugins/hud/x", "/a/plugins", true},
        {"/a/plugins", "/a/plugins", true},
        {"/a/plugins", "/a/plugins/", true},
        {"/a/plugins-evil/x", "/a/plugins", false},
        {"/a", "/a/plugins", false},
        {"/b/plugins/x", "/a/plugins", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::path_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;

    TempDir dir;
    fs::create_directories(dir.path() / "plugins");
    fs::create_directories(dir.path() / "outside");
    // The link makes plugins/hud lead to outside. path_inside judges the path as written and
    // accepts it, whereas resolves_inside follows the link and refuses.
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "plugins" / "hud");
    EXPECT_TRUE(core::path_inside(dir.path() / "plugins" / "hud" / "x", dir.path() / "plugins")) << "as written";
    EXPECT_FALSE(core::resolves_inside(dir.path() / "plugins" / "hud" / "x", dir.path() / "plugins")) << "resolved";
    EXPECT_FALSE(core::resolves_inside(dir.path() / "plugins" / ".." / "outside", dir.path() / "plugins"));
    // Neither "new" nor "file" exists, so a path can be checked before anything is created there.
    EXPECT_TRUE(core::resolves_inside(dir.path() / "plugins" / "new" / "file", dir.path() / "plugins"));
}

TEST(Text, AsciiDigitsAndUtf8Decoding) {
    EXPECT_TRUE(core::is_ascii_digits("0123456789"));
    // An empty text has no digits and is refused. The last sample is U+0661, a digit in Unicode
    // but not in ASCII.
    for (const char* text : {"", "12a", " 1", "\xD9\xA1"}) EXPECT_FALSE(core::is_ascii_digits(text)) << text;
    char32_t cp = 0;
    // The result is the number of bytes read from the given offset, with 0 for failure.
    EXPECT_EQ(core::decode_utf8_at("a\xC3\xA9", 1, cp), 2u);
    EXPECT_EQ(cp, U'\u00E9');
    EXPECT_EQ(core::decode_utf8_at("\xED\xA0\x80", 0, cp), 0u) << "a surrogate is not a character";
    EXPECT_EQ(core::decode_utf8_at("\xC0\xAF", 0, cp), 0u) << "overlong";
    EXPECT_EQ(core::decode_utf8_at("a", 1, cp), 0u) << "past the end";

    // Letters outside ASCII are lowered too: C3 84 becomes C3 A4, and CE A3 becomes CF 83.
    EXPECT_EQ(core::to_unicode_lower("Lumenreach \xC3\x84\xC3\x96 \xCE\xA3"), "lumenreach \xC3\xA4\xC3\xB6 \xCF\x83");
    EXPECT_EQ(core::to_unicode_lower("A\xFF"), "a\xEF\xBF\xBD") << "an invalid byte becomes U+FFFD";
}

TEST(Text, Utf8StepsAndTheTwoReplacements) {
    // One decoding step serves every reader: a character's length and value,
    // or the length of the maximal invalid prefix.
    struct Step {
        std::string_view text;
        std::optional<char32_t> code_point;
        std::size_t length;
    };
    // The length of a bad sequence covers the bytes that could still have begun a valid character.
    // E2 82 is the start of one, so it counts as 2. After E0 the byte 80 is not allowed, so the
    // lead stands alone and counts as 1; the same goes for ED A0 and F4 90.
    const Step steps[] = {
        {"a", U'a', 1},
        {"\xC3\xA9x", U'\u00E9', 2},
        {"\xE2\x82\xAC", U'\u20AC', 3},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
        {"\x80", std::nullopt, 1},              // a lone continuation byte
        {"\xC0\xAF", std::nullopt, 1},          // overlong lead
        {"\xE0\x80\x80", std::nullopt, 1},      // overlong three-byte form
        {"\xED\xA0\x80", std::nullopt, 1},      // surrogate
        {"\xF4\x90\x80\x80", std::nullopt, 1},  // above U+10FFFF
        {"\xF5\x80", std::nullopt, 1},
        {"\xE2\x82", std::nullopt, 2},  // cut short
        {"\xF0\x9F\x98", std::nullopt, 3},
        {"\xE2\x82x", std::nullopt, 2},  // broken by an ASCII byte
    };
    for (const Step& step : steps) {
        const core::Utf8Step got = core::next_utf8(step.text, 0);
        EXPECT_EQ(got.code_point, step.code_point) << ::testing::PrintToString(step.text);
        EXPECT_EQ(got.length, step.length) << ::testing::PrintToString(step.text);
    }

    // Network texts lose one U+FFFD per maximal invalid prefix; file names
    // and other local texts one per invalid byte.
    const std::string_view fffd = "\xEF\xBF\xBD";
    // Each pair holds the number of U+FFFD from utf8_lossy, then from to_valid_utf8. The cut-off
    // E2 82 gives 1 and 2. A surrogate gives 3 in both, because ED is refused by itself and the
    // two bytes after it are lone continuation bytes.
    const std::pair<std::string_view, std::pair<int, int>> replaced[] = {
        {"abc", {0, 0}},
        {"\xE2\x82", {1, 2}},
        {"a\xF0\x9F\x98"
         "b",
         {1, 3}},
        {"\xFF\xFE", {2, 2}},
        {"\xED\xA0\x80", {3, 3}},
        {"\xC3\xA9\x80", {1, 1}},
    };
    const auto count = [&](const std::string& text) {
        int n = 0;
        // Going on one byte after a match is enough, since the three bytes of U+FFFD cannot
        // overlap another copy of themselves.
        for (std::size_t at = text.find(fffd); at != std::string::npos; at = text.find(fffd, at + 1)) ++n;
        return n;
    };
    for (const auto& [text, counts] : replaced) {
        const std::string lossy = core::utf8_lossy(text);
        const std::string valid = core::to_valid_utf8(text);
        EXPECT_EQ(count(lossy), counts.first) << ::testing::PrintToString(text);
        EXPECT_EQ(count(valid), counts.second) << ::testing::PrintToString(text);
        EXPECT_TRUE(core::is_valid_utf8(lossy) && core::is_valid_utf8(valid));
    }
    // The literal is split because a hex escape takes in every hex digit that follows: the c after
    // \xA9 and the d after \x80 would become part of the escape.
    EXPECT_EQ(core::utf8_lossy("ab\xC3\xA9"
                               "c\x80"
                               "d"),
              "ab\xC3\xA9"
              "c\xEF\xBF\xBD"
              "d");
}

TEST(ReadFile, MissingFileGivesOsText) {
    TempDir dir;
    // Error 2 is ENOENT; the text is compared whole because it is the form users see.
    EXPECT_EQ(core::read_file(dir.path() / "nope").error(), "No such file or directory (os error 2)");
}

TEST(Timestamp, LogFormIsUtcWithMilliseconds) {
    // The extra 999 microseconds are cut off, not rounded up, so 42.999 ms prints as .042.
    EXPECT_EQ(core::format_log_timestamp(utc(2025, 3, 9, 9, 5, 1, milliseconds(42) + microseconds(999))),
              "2025-03-09T09:05:01.042Z");
    // The log form keeps its three decimals when the fraction is zero, so the stamps have one
    // width.
    EXPECT_EQ(core::format_log_timestamp(utc(1999, 12, 31, 23, 59, 59)), "1999-12-31T23:59:59.000Z");
    // Declared before the ScopedClock that refers to it, so it is destroyed after it.
    core::ManualClock manual(utc(2025, 3, 9, 7, 5, 1, milliseconds(42)));
    core::ScopedClock scoped(manual);
    EXPECT_EQ(core::log_timestamp_now(), "2025-03-09T07:05:01.042Z");
}

TEST(Timestamp, Rfc3339FractionDigits) {
    // This form prints no fraction, or three, six or nine digits, whichever is the shortest that
    // loses nothing: 120 ms gives .120, one microsecond .000001 and five nanoseconds all nine
    // digits.
    EXPECT_EQ(core::format_rfc3339_utc(utc(2025, 1, 2, 3, 4, 5)), "2025-01-02T03:04:05Z");
    EXPECT_EQ(core::format_rfc3339_utc(utc(2025, 1, 2, 3, 4, 5, milliseconds(120))), "2025-01-02T03:04:05.120Z");
    EXPECT_EQ(core::format_rfc3339_utc(utc(2025, 1, 2, 3, 4, 5, microseconds(1))), "2025-01-02T03:04:05.000001Z");
    EXPECT_EQ(core::format_rfc3339_utc(utc(2025, 1, 2, 3, 4, 5, nanoseconds(5))), "2025-01-02T03:04:05.000000005Z");
}

TEST(Base64, RoundTripsAndRejectsBadInput) {
    // The plain texts leave 0, 1 or 2 bytes over after groups of three, which gives no padding,
    // two signs or one. FF FE needs the slash of the standard alphabet.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(core::base64_encode(plain), encoded);
        auto decoded = core::base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
    // In turn: a length that is not a multiple of four, a single character that holds only 6 bits,
    // a sign outside the alphabet, padding before data, and data after padding.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="})
        EXPECT_FALSE(core::base64_decode(bad)) << bad;
}

TEST(Text, TrimUnicodeWhitespaceAndUtf8) {
    // C2 A0 is a no-break space and E3 80 80 an ideographic space. Both are trimmed at the ends,
    // while the blank between a and b stays.
    EXPECT_EQ(core::trim_unicode_whitespace("\xC2\xA0\t a b \xE3\x80\x80\n"), "a b");
    EXPECT_TRUE(core::is_blank(" \xE2\x80\xA8 "));
    EXPECT_FALSE(core::is_blank(" x "));
    // An invalid byte is not whitespace, and trimming does not replace it.
    EXPECT_EQ(core::trim_unicode_whitespace(" \xFF "), "\xFF");
    EXPECT_TRUE(core::is_valid_utf8("\xC3\xA9"));
    EXPECT_FALSE(core::is_valid_utf8("\xC3"));
    EXPECT_EQ(core::to_valid_utf8("a\xC3"), "a\xEF\xBF\xBD");
    EXPECT_TRUE(core::equals_ignore_ascii_case("HtTps://X", "https://x"));
}

// The system refuses a name of more than 15 bytes outright; such a name is
// cut, not lost.
TEST(ThreadName, ShortNamesAreKeptAndLongOnesCutToWhatTheSystemHolds) {
    // The limit is 16 bytes with the closing zero, which leaves 15 for the name. The second case
    // fits exactly, and the third is cut after its 15th byte, the t of "than".
    for (const auto& [given, kept] : {std::pair<std::string_view, std::string_view>{"capture", "capture"},
                                      {"exactly-fifteen", "exactly-fifteen"},
                                      {"a-name-longer-than-that", "a-name-longer-t"}}) {
        std::string seen;
        // A name belongs to one thread, so a fresh thread takes it and the test runner's own stays
        // as it was. The join makes it correct to read seen afterwards without a lock.
        std::thread([&, name = given] {
            core::name_this_thread(name);
            char text[16] = {};
            // If the name cannot be read, seen stays empty and the comparison below fails.
            if (pthread_getname_np(pthread_self(), text, sizeof text) == 0) seen = text;
        }).join();
        EXPECT_EQ(seen, kept);
    }
}

}  // namespace test_core_helpers
