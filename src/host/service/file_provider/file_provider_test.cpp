/*
 * Checks the file provider against real files in a temporary folder. The fixture points the state
 * and logs folders below one root, so the tests can also look beside those folders for anything
 * that escaped. The cases cover the read-only domain, missing files, unknown domains, refused
 * names, and symbolic links in place of the file or of the folder.
 */
#include "host/service/file_provider/file_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/paths.h"
#include "logg/log_capture.h"

namespace host::service {
namespace {

namespace fs = std::filesystem;
using file_io::Access;
using file_io::Disposition;

class FileProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the folder, so different tests do not share files.
        root = fs::temp_directory_path() / ("qv-provider-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run that ended before TearDown may have left behind.
        fs::remove_all(root);
        core::paths::setStateDir(root / "state");
        core::paths::setLogsDir(root / "logs");
    }
    void TearDown() override {
        core::paths::setStateDir({});
        core::paths::setLogsDir({});
        fs::remove_all(root);
    }
    fs::path root;
    ServiceFileProvider provider;
};

TEST_F(FileProviderTest, FirmwareIsReadOnly) {
    auto written = provider.open("image.bin", FileDomain::Firmware, Access::Write, Disposition::CreateAlways);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::read_only_file_system);
    // The refusal has to come before any folder is made, even though CreateAlways would otherwise
    // create it.
    EXPECT_FALSE(fs::exists(root / "state" / "firmware"));

    fs::create_directories(root / "state" / "firmware");
    std::ofstream(root / "state" / "firmware" / "image.bin") << "x";
    EXPECT_TRUE(provider.open("image.bin", FileDomain::Firmware, Access::Read, Disposition::OpenExisting));
    EXPECT_EQ(provider.remove("image.bin", FileDomain::Firmware).error(), std::errc::read_only_file_system);
    EXPECT_EQ(provider.rename("image.bin", "b", FileDomain::Firmware).error(), std::errc::read_only_file_system);
}

TEST_F(FileProviderTest, AppendCreatesTheLogsFolder) {
    auto file = provider.open("drovel_A1_0.log", FileDomain::Logs, Access::Write, Disposition::Append);
    ASSERT_TRUE(file);
    EXPECT_TRUE(fs::exists(root / "logs" / "drovel_A1_0.log"));
}

TEST_F(FileProviderTest, RemoveAndRenameOfMissingFilesAreQuiet) {
    fs::create_directories(root / "logs");
    EXPECT_EQ(provider.remove("none.log", FileDomain::Logs).error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(provider.rename("none.log", "other.log", FileDomain::Logs).error(), std::errc::no_such_file_or_directory);

    std::ofstream(root / "logs" / "a.log") << "a";
    std::ofstream(root / "logs" / "b.log") << "b";
    // Both files exist, so this also checks that renaming replaces the target.
    ASSERT_TRUE(provider.rename("a.log", "b.log", FileDomain::Logs));
    EXPECT_FALSE(fs::exists(root / "logs" / "a.log"));
    auto removed = provider.remove("b.log", FileDomain::Logs);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
}

TEST_F(FileProviderTest, UnknownDomain) {
    // The enumerators are 0 and 1, so 2 is the first value without a folder. The enum has a fixed
    // underlying type, which makes the cast well defined.
    const auto other = static_cast<FileDomain>(2);
    EXPECT_EQ(provider.folder(other).error(), std::errc::invalid_argument);
    EXPECT_TRUE(provider.isReadOnly(other));
    // The read-only check runs before the folder lookup, so the error differs from the one that
    // folder gives.
    EXPECT_EQ(provider.remove("x", other).error(), std::errc::read_only_file_system);
}

TEST_F(FileProviderTest, NamesThatLeaveTheFolderAreRefused) {
    for (const char* name : {"", ".", "..", "../escape.log", "/tmp/abs.log", "a/b.log", "a\\b.log"}) {
        SCOPED_TRACE(name);
        auto file = provider.open(name, FileDomain::Logs, Access::Write, Disposition::CreateAlways);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), std::errc::invalid_argument);
    }
    // The explicit length keeps the NUL inside the name; from a plain literal the view would end
    // after "a", a valid name.
    EXPECT_FALSE(provider.open(std::string_view("a\0b", 3), FileDomain::Logs, Access::Write, Disposition::CreateAlways));
    // From root / "logs", the name "../escape.log" would have landed here.
    EXPECT_FALSE(fs::exists(root / "escape.log"));
}

TEST_F(FileProviderTest, SymbolicLinksAreNotFollowed) {
    fs::create_directories(root / "logs");
    const fs::path outside = root / "outside.txt";
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, root / "logs" / "link.log");
    // CreateAlways truncates, so following the link would empty the outside file even without a
    // write.
    EXPECT_FALSE(provider.open("link.log", FileDomain::Logs, Access::Write, Disposition::CreateAlways));
    std::ifstream in(outside);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}

// A file swapped for a link between any check and the open: the opens that
// succeed write into the folder, never through the link.
TEST_F(FileProviderTest, LinkSwappedInDuringOpensIsNeverWrittenThrough) {
    logg::testing::LogCapture quiet;
    fs::create_directories(root / "logs");
    const fs::path outside = root / "outside.txt";
    std::ofstream(outside) << "keep";
    const fs::path target = root / "logs" / "race.log";
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const fs::path link = root / "logs" / "link.tmp";
        const fs::path plain = root / "logs" / "plain.tmp";
        for (bool toLink = true; !done.load(); toLink = !toLink) {
            std::error_code ec;
            if (toLink) {
                fs::create_symlink(outside, link, ec);
                // Renaming puts the link or the plain file in place in one step, and replaces a
                // link itself rather than what it points to. After the first round race.log exists
                // at each moment as one or the other.
                fs::rename(link, target, ec);
            } else {
                std::ofstream(plain).put('p');
                fs::rename(plain, target, ec);
            }
        }
    });
    int opened = 0;
    for (int i = 0; i < 5000; ++i) {
        auto file = provider.open("race.log", FileDomain::Logs, Access::Write, Disposition::Append);
        // Failing is the expected outcome while the link is in place.
        if (!file) continue;
        ++opened;
        ASSERT_TRUE(file_io::write(*file, "xx", 2));
    }
    done.store(true);
    swapper.join();
    // Without one successful open the size check below would pass without having tested a write.
    EXPECT_GT(opened, 0);
    // "keep" is 4 bytes and each append adds 2, so a single write through the link would make it
    // at least 6.
    EXPECT_EQ(fs::file_size(outside), 4u);
}

TEST_F(FileProviderTest, FolderThatIsALinkIsNotEntered) {
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, root / "logs");
    // Append asks for missing folders to be created, yet the link standing at the logs folder must
    // be neither followed nor replaced.
    EXPECT_FALSE(provider.open("a.log", FileDomain::Logs, Access::Write, Disposition::Append));
    EXPECT_FALSE(fs::exists(elsewhere / "a.log"));
}

}  // namespace
}  // namespace host::service
