/*
 * Drives the processor against a real temporary folder, then checks the files it leaves and the
 * log lines it reports. The fixture points the global logs folder there, clears that setting after
 * each test, and gives the processor a clock that stands still. A test can therefore call
 * logLinePrefix itself and get the very prefix that the written lines carry. Rotation is provoked
 * with 1000-character entries or an oversized file, and its progress is read from the sizes and
 * contents of the indexed files.
 */
#include "host/service/ctl/device_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/paths.h"
#include "core/temp_dir.h"
#include "logg/log_capture.h"

namespace host::service {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using core::testing::readFile;
using std::chrono::system_clock;

class DeviceLogTest : public ::testing::Test {
protected:
    void SetUp() override { core::paths::setLogsDir(dir.path()); }
    void TearDown() override { core::paths::setLogsDir({}); }

    std::shared_ptr<TextLogProcessor> processor(const std::string& serial = "QV0001", bool enhanced = false) {
        // The clock reads now through this, so a processor must not write after its fixture is
        // gone.
        auto made = TextLogProcessor::create(provider, serial, enhanced, [this] { return now; });
        EXPECT_TRUE(made);
        return made ? *made : nullptr;
    }
    std::string file(std::uint64_t index, const std::string& serial = "QV0001") {
        return readFile(dir.path() / logFileName(serial, index));
    }
    bool exists(std::uint64_t index) { return std::filesystem::exists(dir.path() / logFileName("QV0001", index)); }

    logg::testing::LogCapture logs;
    core::testing::TempDir dir;
    std::shared_ptr<ServiceFileProvider> provider = std::make_shared<ServiceFileProvider>();
    // 1714563907 leaves 7 when divided by 60, so the stamp ends in :07.123 in time zones whose
    // offset is a whole number of minutes.
    system_clock::time_point now = system_clock::from_time_t(1714563907) + std::chrono::milliseconds(123);
};

TEST_F(DeviceLogTest, LinesCarryTheLocalTimeTheLevelAndOnePieceOfText) {
    // Date, hour and minute stay open because they depend on the machine's time zone.
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:07\.123[+-]\d{4} \| W \| )");
    EXPECT_TRUE(std::regex_match(logLinePrefix(now, 3), stamp)) << logLinePrefix(now, 3);
    const std::regex whole(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:07[+-]\d{4} \| I \| )");
    const auto onTheSecond = system_clock::from_time_t(1714563907);
    EXPECT_TRUE(std::regex_match(logLinePrefix(onTheSecond, 2), whole)) << logLinePrefix(onTheSecond, 2);
    for (const auto& [level, letter] : {std::pair{0u, "?"}, std::pair{1u, "D"}, std::pair{2u, "I"},
                                        std::pair{3u, "W"}, std::pair{4u, "E"}, std::pair{7u, "?"}})
        EXPECT_THAT(logLinePrefix(now, level), HasSubstr(std::string(" | ") + letter + " | ")) << level;

    auto p = processor();
    const auto prefix = logLinePrefix(now, 3);
    const auto before = file(0);
    ASSERT_TRUE(p->writeEntry("a\nb", 3));
    ASSERT_TRUE(p->writeEntry("ends\n", 3));
    EXPECT_EQ(file(0).substr(before.size()), prefix + "a\n" + prefix + "b\n" + prefix + "ends\n" + prefix + "\n");
}

TEST_F(DeviceLogTest, BannersMarkTheOpeningAndTheStreamSwitch) {
    auto p = processor("QV0001", true);
    const auto i = logLinePrefix(now, 2);
    const std::string rule77 = "---" + std::string(71, '=') + "---";
    EXPECT_EQ(file(0), i + "\n" + i + rule77 + "\n" + i +
                           "---=== Log file opened [Serial: QV0001] [Log stream:  Enabled] ===---\n" + i + rule77 +
                           "\n");
    const std::string rule35 = "---" + std::string(29, '=') + "---";
    const auto opened = file(0).size();
    ASSERT_TRUE(p->writeLogStreamBanner(false));
    ASSERT_TRUE(p->writeLogStreamBanner(true));
    EXPECT_EQ(file(0).substr(opened), i + "\n" + i + rule35 + "\n" + i + "---=== Log stream : Disabled ===---\n" + i +
                                          rule35 + "\n" + i + "\n" + i + rule35 + "\n" + i +
                                          "---=== Log stream :  Enabled ===---\n" + i + rule35 + "\n");

    // The same glasses again: appended after a new banner.
    p.reset();
    auto again = processor();
    const auto text = file(0);
    // Searching from the old size skips the first banner, so a match shows that the file was kept
    // and a second banner appended.
    EXPECT_NE(text.find("Log file opened", opened), std::string::npos);
    EXPECT_NE(text.rfind("[Log stream: Disabled]"), std::string::npos);
}

TEST_F(DeviceLogTest, FilesRotateAboveTheirSizeOverFiveFiles) {
    auto p = processor();
    const std::string line(1000, 'x');
    // Each rotation starts index 0 afresh; five rotations fill indexes 1 to 4
    // and drop the oldest.
    std::vector<std::string> rotatedAway;
    // Six rotations for four older names: the last four, numbers 2 to 5, must survive, and 0 and 1
    // must be gone.
    for (int rotation = 0; rotation < 6; ++rotation) {
        std::uint64_t size = 0;
        int entries = 0;
        while (true) {
            // With a 35-character prefix an entry takes 35 + 1001 + 1 = 1037 bytes, so 49 of them
            // in an empty file make 50813 and the 50th, at 51850, rotates it.
            ASSERT_TRUE(p->writeEntry(line + std::to_string(rotation), 2));
            ++entries;
            const auto now0 = file(0);
            if (now0.size() < size) break;  // rotated: index 0 is new and empty
            size = now0.size();
            // Leaves room for one entry above the limit, and ends the test if no rotation comes,
            // where the loop would otherwise run on.
            ASSERT_LE(size, kDeviceLogRotateSize + 1100);
        }
        EXPECT_EQ(file(0), "") << "index 0 starts empty";
        EXPECT_GT(file(1).size(), kDeviceLogRotateSize);
        rotatedAway.push_back(file(1));
    }
    // Newest first: with six strings kept, index 1 is element 5 and index 4 is element 2.
    for (std::uint64_t i = 1; i <= 4; ++i) EXPECT_EQ(file(i), rotatedAway[rotatedAway.size() - i]) << i;
    EXPECT_FALSE(exists(5));
    // The early rotations meet older files that do not exist yet, and these must not be reported.
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front().text;
}

TEST_F(DeviceLogTest, AFileAlreadyTooLargeRotatesAtOnceAndSerialsStayInTheFolder) {
    {
        std::ofstream big(dir.path() / logFileName("QV0001", 0));
        big << std::string(kDeviceLogRotateSize + 1, 'o');
    }
    // The banner written by create is the entry that finds the file over the limit, so it moves to
    // index 1 behind the old content.
    auto p = processor();
    EXPECT_EQ(file(0), "");
    EXPECT_THAT(file(1), HasSubstr("Log file opened"));
    EXPECT_THAT(file(1), StartsWith(std::string(kDeviceLogRotateSize + 1, 'o')));

    for (const std::string serial : {"../../etc/x", "a/b", "..", "QV 1\n"}) {
        SCOPED_TRACE(serial);
        auto q = processor(serial);
        ASSERT_TRUE(q);
        ASSERT_TRUE(q->writeEntry("inside", 2));
        EXPECT_THAT(file(0, serial), HasSubstr("inside"));
        EXPECT_EQ(logFileName(serial, 0).find('/'), std::string::npos);
    }
    // Each of the six characters in ../../ becomes an underscore, as does the later slash.
    EXPECT_EQ(logFileName("../../etc/x", 0), "drovel_" "______etc_x" "_0.log");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().parent_path(), dir.path()) << entry.path();
}

// A rotation whose renames cannot go on is reported once and taken up again
// at every record, which goes on into the file that could not move; once the
// folder allows it, the rotation finishes and removes nothing more. An
// oldest entry that cannot be removed never moves on to a sixth name.
TEST_F(DeviceLogTest, AStuckRotationIsReportedOnceAndFinishedLater) {
    auto p = processor();
    // Folders where the older files belong: no file can be moved onto them,
    // and the oldest cannot be removed.
    for (std::uint64_t i = 1; i <= 4; ++i) {
        std::filesystem::create_directory(dir.path() / logFileName("QV0001", i));
        // The folder needs content: POSIX lets a folder be renamed onto an empty one, and the
        // rotation would then go on.
        std::ofstream(dir.path() / logFileName("QV0001", i) / "keep") << "x";
    }
    const std::string line(1000, 'y');
    while (file(0).size() <= kDeviceLogRotateSize) ASSERT_TRUE(p->writeEntry(line, 2));
    // Each of these first retries the rename from 3 to 4, fails quietly and is then appended to
    // index 0.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(p->writeEntry("kept while stuck", 2));
    EXPECT_EQ(logs.count("Failed to remove oldest log"), 1u);
    EXPECT_EQ(logs.count("Failed to rotate logs"), 1u);
    EXPECT_EQ(logs.count("Failed to rename log : 3 -> 4"), 1u);
    EXPECT_EQ(logs.count("Failed to rename file"), 1u) << "the retries are quiet";
    EXPECT_EQ(logs.count("Failed to determine current log length"), 0u);
    EXPECT_FALSE(exists(5));

    for (std::uint64_t i = 1; i <= 4; ++i) std::filesystem::remove_all(dir.path() / logFileName("QV0001", i));
    // With names 1 to 4 free, the retry finds 3, 2 and 1 missing and moves 0 to 1, so this entry
    // is the first in the new file.
    ASSERT_TRUE(p->writeEntry("after", 2));
    EXPECT_THAT(file(0), HasSubstr("after"));
    const auto held = file(1);
    EXPECT_GT(held.size(), kDeviceLogRotateSize);
    std::size_t kept = 0;
    for (auto at = held.find("kept while stuck"); at != std::string::npos; at = held.find("kept while stuck", at + 1))
        ++kept;
    EXPECT_EQ(kept, 5u) << "the records written while stuck are in the file that could not move";
    EXPECT_EQ(logs.count("Failed to rotate logs"), 1u);
    EXPECT_EQ(logs.count("Rotated the device log of QV0001 after an earlier failure"), 1u);
    EXPECT_FALSE(exists(5));
}

TEST_F(DeviceLogTest, WithoutAProviderOrAFolderThereIsNoCapture) {
    EXPECT_EQ(TextLogProcessor::create(nullptr, "QV0001", false).error(), std::errc::invalid_argument);
    EXPECT_TRUE(logs.contains("Invalid fileProvider"));
    // The parent of this folder becomes a regular file on the next line, so the folder cannot be
    // created.
    core::paths::setLogsDir(dir.path() / "missing-file" / "x");
    std::ofstream(dir.path() / "missing-file") << "a file where a folder should be";
    EXPECT_FALSE(TextLogProcessor::create(provider, "QV0001", false));
    EXPECT_TRUE(logs.contains("Failed to create current log : drovel_QV0001_0.log"));
}

}  // namespace
}  // namespace host::service
