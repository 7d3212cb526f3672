// The device log against what the operating system can put in its way: a
// descriptor limit, and entries that are not regular files at its name.
#include "host/service/ctl/device_log.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/paths.h"
#include "core/temp_dir.h"
#include "logg/log_capture.h"

namespace host::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using core::testing::readFile;

// While it lives this process can open no further descriptor: its limit is the
// lowest free one.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        const int lowest = ::dup(0);
        EXPECT_GE(lowest, 0);
        ::close(lowest);
        rlimit limit = saved_;
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    rlimit saved_{};
};

class DeviceLogFolderTest : public ::testing::Test {
protected:
    void SetUp() override { core::paths::setLogsDir(dir.path()); }
    void TearDown() override { core::paths::setLogsDir({}); }

    fs::path at(std::uint64_t index) const { return dir.path() / logFileName("QV0001", index); }
    std::string file(std::uint64_t index) const { return readFile(at(index)); }

    logg::testing::LogCapture logs;
    core::testing::TempDir dir;
    std::shared_ptr<ServiceFileProvider> provider = std::make_shared<ServiceFileProvider>();
};

// Renames need no descriptor, the new index-0 file does: the rotation moves
// the files once, and only the open is tried again until it succeeds.
TEST_F(DeviceLogFolderTest, ANewFileThatCannotBeOpenedKeepsTheRotatedFiles) {
#if defined(QUORVANE_SANITIZE_ADDRESS)
    // UndefinedBehaviorSanitizer probes memory through a pipe of its own: with
    // no descriptor free it takes every error category for a bad object.
    GTEST_SKIP() << "needs descriptors that this build's sanitizer runtime takes";
#endif
    for (std::uint64_t i = 1; i <= 4; ++i) std::ofstream(at(i)) << "older " << i;
    auto made = TextLogProcessor::create(provider, "QV0001", false);
    ASSERT_TRUE(made);
    auto p = *made;
    const std::string line(1000, 'z');
    while (file(0).size() + 1100 <= kDeviceLogRotateSize) ASSERT_TRUE(p->writeEntry(line, 2));
    {
        NoFreeDescriptors limit;
        // The first of these rotates; the others find no file to write to.
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(p->writeEntry(line, 2));
    }
    EXPECT_EQ(logs.count("Failed to rotate logs"), 1u);
    EXPECT_EQ(logs.count("Failed to create current log : drovel_QV0001_0.log"), 1u);
    EXPECT_EQ(logs.count("Failed to open log"), 1u) << "the retries are quiet";

    ASSERT_TRUE(p->writeEntry("after", 2));
    EXPECT_THAT(file(0), HasSubstr("after"));
    EXPECT_GT(file(1).size(), kDeviceLogRotateSize);
    EXPECT_THAT(file(1), HasSubstr("Log file opened"));
    for (std::uint64_t i = 2; i <= 4; ++i) EXPECT_EQ(file(i), "older " + std::to_string(i - 1)) << i;
    EXPECT_FALSE(fs::exists(at(5)));
    EXPECT_EQ(logs.count("Rotated the device log of QV0001 after an earlier failure"), 1u);
}

// Whatever stands at the current file's name is moved aside under a name of
// its own, untouched, with one warning; the log is written as usual.
TEST_F(DeviceLogFolderTest, AnEntryThatIsNoFileAtTheLogNameIsSetAside) {
    const fs::path outside = dir.path() / "outside";
    fs::create_directory(outside);
    struct Case {
        const char* kind;
        std::function<void(const fs::path&)> make;
        fs::file_type type;
    };
    const Case cases[] = {
        {"link", [&](const fs::path& p) { fs::create_symlink(outside / "target", p); }, fs::file_type::symlink},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             std::ofstream(p / "inside") << "x";
         },
         fs::file_type::directory},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        logs.clear();
        fs::remove(at(0));
        c.make(at(0));
        auto made = TextLogProcessor::create(provider, "QV0001", false);
        ASSERT_TRUE(made);
        ASSERT_TRUE((*made)->writeEntry("written", 2));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at(0))));
        EXPECT_THAT(file(0), HasSubstr("written"));
        const fs::path aside = dir.path() / fmt::format("drovel_QV0001_0.log.aside-{}", ++n);
        EXPECT_EQ(fs::symlink_status(aside).type(), c.type);
        EXPECT_EQ(logs.count(fmt::format("A {} stood at the device log name drovel_QV0001_0.log; set aside as {}",
                                         c.kind, aside.filename().string())),
                  1u);
        EXPECT_EQ(logs.count("Failed"), 0u);
    }
    EXPECT_FALSE(fs::exists(outside / "target")) << "nothing was written through the link";
    EXPECT_EQ(readFile(dir.path() / "drovel_QV0001_0.log.aside-3" / "inside"), "x");
}

}  // namespace
}  // namespace host::service
