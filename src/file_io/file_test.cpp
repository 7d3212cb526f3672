/*
 * Runs the file operations against real files in a folder made for each test. Tables drive the
 * open modes, both supported and refused, and the remaining tests follow one operation through its
 * edge cases: empty files, position after a size query, reads past the end, and a device that
 * rejects data. Content is checked through a separate standard stream, so a test must close or
 * flush its file before it looks.
 */
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_io/file.h"

namespace {

namespace fs = std::filesystem;
using file_io::Access;
using file_io::Disposition;

std::error_code generic(std::errc e) { return std::make_error_code(e); }

// The test body's local files are destroyed when the body returns, before TearDown removes the
// folder they live in.
class FileIoTest : public testing::Test {
protected:
    void SetUp() override {
        // The test's name keeps tests of one run apart. Runs with the same seed share a name,
        // which is why the folder is removed before it is created.
        dir_ = fs::temp_directory_path() /
               ("file_io_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    static void put(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string contents(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // ASSERT_TRUE returns from the function it is in, so this helper must return void, and a
    // failure here ends the helper but not the calling test.
    static void writeText(file_io::File& f, const std::string& text) {
        ASSERT_TRUE(file_io::write(f, text.data(), text.size()));
    }

    fs::path dir_;
};

// Each case starts with a file holding "old" or with none, opens it, writes "XY" if the access
// allows, and compares the text. The three old letters tell the modes apart: an update leaves
// "XYd", a truncation "XY" and an append "oldXY".
TEST_F(FileIoTest, OpenFollowsTheModeTable) {
    struct Case {
        Access access;
        Disposition disposition;
        bool exists;
        // Expected: empty error means success; then the file's text after writing "XY".
        std::error_code error;
        std::string after;
    };
    // A default error code has value 0 and tests false, which sends the case down the success path
    // below.
    const std::error_code ok;
    const Case cases[] = {
        {Access::Read, Disposition::OpenExisting, true, ok, "old"},
        {Access::Read, Disposition::OpenExisting, false, generic(std::errc::no_such_file_or_directory), ""},
        {Access::Write, Disposition::OpenExisting, true, ok, "XYd"},  // update, not truncate
        {Access::Write, Disposition::OpenExisting, false, generic(std::errc::no_such_file_or_directory), ""},
        {Access::Write, Disposition::CreateNew, false, ok, "XY"},
        {Access::Write, Disposition::CreateNew, true, generic(std::errc::file_exists), "old"},
        {Access::Write, Disposition::CreateAlways, true, ok, "XY"},
        {Access::Write, Disposition::CreateAlways, false, ok, "XY"},
        {Access::Write, Disposition::Append, true, ok, "oldXY"},
        {Access::Write, Disposition::Append, false, ok, "XY"},
        {Access::ReadWrite, Disposition::OpenExisting, true, ok, "XYd"},
        {Access::ReadWrite, Disposition::CreateNew, true, generic(std::errc::file_exists), "old"},
        {Access::ReadWrite, Disposition::CreateNew, false, ok, "XY"},
        {Access::ReadWrite, Disposition::CreateAlways, true, ok, "XY"},
        {Access::ReadWrite, Disposition::Append, true, ok, "oldXY"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n);
        // The counter goes up here, after the trace has used it, so case 0 works on file f0. A new
        // name per case keeps one case's file out of the next.
        const std::string p = path(("f" + std::to_string(n++)).c_str());
        if (c.exists) put(p, "old");
        auto opened = file_io::open(p, c.access, c.disposition);
        if (c.error) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), c.error);
            // A refused open must neither create a missing file nor remove an existing one; the
            // text check below shows it was not truncated either.
            EXPECT_EQ(fs::exists(p), c.exists);
            if (c.exists) {
                EXPECT_EQ(contents(p), c.after);
            }
            continue;
        }
        ASSERT_TRUE(opened) << opened.error().message();
        if (c.access != Access::Read) writeText(*opened, "XY");
        // Assigning an empty File destroys or replaces the old one and so closes the stream.
        // Without this, "XY" could still sit in the buffer when the text is read.
        opened = file_io::File();  // closes
        EXPECT_EQ(contents(p), c.after);
    }
}

TEST_F(FileIoTest, UnsupportedModesFailWithoutTouchingTheFileSystem) {
    struct Case {
        Access access;
        Disposition disposition;
    };
    // The first three pairs are valid enumerators that do not go together; the last two hold
    // numbers just past the end of their enum, which the mode lookup must refuse too.
    const Case cases[] = {
        {Access::Read, Disposition::CreateNew},
        {Access::Read, Disposition::CreateAlways},
        {Access::Read, Disposition::Append},
        {static_cast<Access>(3), Disposition::OpenExisting},
        {Access::Write, static_cast<Disposition>(4)},
    };
    for (const auto& c : cases) {
        const auto opened = file_io::open(path("never"), c.access, c.disposition);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), generic(std::errc::invalid_argument));
        // One path serves all cases, since none of them may create it.
        EXPECT_FALSE(fs::exists(path("never")));
    }
}

TEST_F(FileIoTest, EveryOperationOnAnEmptyFileFailsWithInvalidArgument) {
    file_io::File none;
    const char byte = 0;
    EXPECT_EQ(file_io::write(none, &byte, 1).error(), generic(std::errc::invalid_argument));
    // Writing zero bytes still needs a stream, unlike reading zero bytes, which succeeds on an
    // empty File.
    EXPECT_EQ(file_io::write(none, &byte, 0).error(), generic(std::errc::invalid_argument));
    EXPECT_EQ(file_io::flush(none).error(), generic(std::errc::invalid_argument));
    EXPECT_EQ(file_io::size(none).error(), generic(std::errc::invalid_argument));

    // A moved-from file holds no stream either.
    auto opened = file_io::open(path("moved"), Access::Write, Disposition::CreateAlways);
    ASSERT_TRUE(opened);
    // Moves the File out of the result. The result itself still counts as holding a value, so it
    // can be dereferenced below to inspect the emptied File.
    file_io::File taken = std::move(*opened);
    EXPECT_FALSE(opened->isOpen());
    EXPECT_EQ(file_io::flush(*opened).error(), generic(std::errc::invalid_argument));
    EXPECT_TRUE(file_io::flush(taken));
}

TEST_F(FileIoTest, SizeKeepsThePosition) {
    auto opened = file_io::open(path("sized"), Access::ReadWrite, Disposition::CreateAlways);
    ASSERT_TRUE(opened);
    writeText(*opened, "abcdef");
    // Zero bytes written out of zero asked is not a short write, so this succeeds and leaves the
    // size at 6.
    ASSERT_TRUE(file_io::write(*opened, "", 0));
    auto size = file_io::size(*opened);
    ASSERT_TRUE(size);
    // The six bytes may still be buffered at this point; the seek inside size() makes them count.
    EXPECT_EQ(*size, 6u);
    // Shows that the position came back to 6: had it gone to the start, these letters would have
    // overwritten "ab".
    writeText(*opened, "gh");
    size = file_io::size(*opened);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 8u);
    // Pushes the data to the file, because the check reads it through another stream while this
    // one is open.
    ASSERT_TRUE(file_io::flush(*opened));
    EXPECT_EQ(contents(path("sized")), "abcdefgh");

    // In an existing file opened for update the position starts at 0.
    put(path("existing"), "12345");
    auto existing = file_io::open(path("existing"), Access::Write, Disposition::OpenExisting);
    ASSERT_TRUE(existing);
    size = file_io::size(*existing);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 5u);
    // The size query went to the end and back to 0, so "A" replaces the "1" and the other four
    // characters stay.
    writeText(*existing, "A");
    *existing = file_io::File();
    EXPECT_EQ(contents(path("existing")), "A2345");
}

TEST_F(FileIoTest, ReadTakesExactlyTheBytesAskedFor) {
    put(path("five"), "12345");
    auto opened = file_io::open(path("five"), Access::Read, Disposition::OpenExisting);
    ASSERT_TRUE(opened);
    char bytes[8] = {};
    // Asking for 3 of the 5 bytes must leave the position at 3 for the next read.
    ASSERT_TRUE(file_io::read(*opened, bytes, 3));
    EXPECT_EQ(std::string(bytes, 3), "123");
    // Two bytes remain: asking for four ends in the file's end.
    EXPECT_EQ(file_io::read(*opened, bytes, 4).error(), file_io::Error::EndOfFile);
    // After the end was hit, a request for nothing still succeeds, as no stream call is made for
    // it.
    EXPECT_TRUE(file_io::read(*opened, bytes, 0));

    file_io::File none;
    // The check for a stream sits inside the read loop, so zero bytes pass even without one, while
    // a single byte does not.
    EXPECT_TRUE(file_io::read(none, bytes, 0));
    EXPECT_EQ(file_io::read(none, bytes, 1).error(), generic(std::errc::invalid_argument));
}

// A device that refuses every byte: the writes that reach it are short.
TEST_F(FileIoTest, FailedWritesAndFlushesReportTheSystemError) {
    // The device is a Linux feature, so the test is skipped where it is absent.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    auto full = file_io::open("/dev/full", Access::Write, Disposition::OpenExisting);
    ASSERT_TRUE(full);

    // Small enough to stay in the buffer: only the flush reaches the device.
    writeText(*full, "x");
    // The write of one byte was reported as a success; the refusal shows up when the buffer is
    // handed to the device.
    EXPECT_EQ(file_io::flush(*full).error(), generic(std::errc::no_space_on_device));

    // 1 << 20 is 1048576 bytes, far more than a usual stream buffer, so the write itself must
    // reach the device and come back short.
    const std::vector<char> big(1 << 20, 'x');
    const auto written = file_io::write(*full, big.data(), big.size());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), generic(std::errc::no_space_on_device));
    // Depends on errno still holding the write's number, so no call that changes errno may be put
    // in between.
    EXPECT_EQ(file_io::errorFromStream(full->stream()), generic(std::errc::no_space_on_device));
}

// Looks at the stream's state directly: first the end of the file, then a real error with and
// without an error number, and last the texts behind the codes.
TEST_F(FileIoTest, ErrorFromStreamAndTheCategory) {
    put(path("readonly"), "r");
    auto opened = file_io::open(path("readonly"), Access::Read, Disposition::OpenExisting);
    ASSERT_TRUE(opened);
    std::FILE* stream = opened->stream();
    char byte;
    EXPECT_EQ(std::fread(&byte, 1, 1, stream), 1u);
    EXPECT_EQ(std::fread(&byte, 1, 1, stream), 0u);  // end of file is not an error
    // Reaching the end sets the end-of-file indicator and not the error one, so the answer is
    // success.
    EXPECT_EQ(file_io::errorFromStream(stream), core::successCode());

    // Writing to a stream opened for reading sets its error indicator; the error
    // number is whatever the C runtime has at the time of asking.
    EXPECT_EQ(std::fwrite("w", 1, 1, stream), 0u);
    // Setting errno by hand fixes the expected code, whatever number the failed write left. With 0
    // the same stream must answer with the module's own unknown error.
    errno = EIO;
    EXPECT_EQ(file_io::errorFromStream(stream), generic(std::errc::io_error));
    errno = 0;
    EXPECT_EQ(file_io::errorFromStream(stream), std::error_code(file_io::Error::UnknownIoError));
    EXPECT_TRUE(std::ferror(stream)) << "the indicator stays set";

    const std::error_code unknown = file_io::Error::UnknownIoError;
    EXPECT_STREQ(unknown.category().name(), "file_io");
    struct Case {
        int value;
        const char* text;
    };
    // The last three values lie below, just above and on the negative side of the table's 1 and 2,
    // and share the default text.
    const Case texts[] = {
        {1, "end-of-file encountered"},
        {2, "an unknown i/o error occurred"},
        {0, "unrecognized file_io error"},
        {3, "unrecognized file_io error"},
        {-1, "unrecognized file_io error"},
    };
    for (const auto& c : texts) EXPECT_EQ(unknown.category().message(c.value), c.text) << c.value;
    // The public accessor and the conversion from an enumerator must lead to the same object, as
    // codes compare their categories by address.
    EXPECT_EQ(&file_io::errorCategory(), &unknown.category());
    // The number 2 alone does not make two codes equal; here the categories differ.
    EXPECT_NE(unknown, std::error_code(2, std::generic_category()));
}

}  // namespace
