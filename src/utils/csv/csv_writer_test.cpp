/*
 * Runs CsvWriter against real files in a temporary folder and compares the bytes it leaves with
 * the expected text. The fixture gives each test its own folder and environment variable and
 * collects log messages in handler. Where a test reads the file back, the writer lives in an inner
 * block, so that it is destroyed before the contents are read.
 */
#include "utils/csv/csv_writer.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logg/log.h"

namespace utils::csv {
namespace {

namespace fs = std::filesystem;

// Collects message texts for the tests to count and search; locked because a writer shared by
// threads may log from any of them.
class CapturingHandler final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char* message, std::size_t) override {
        const std::lock_guard lock(mutex);
        lines.emplace_back(message);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

const std::vector<std::string> kColumns{"x0_IMG", "y0_IMG", "x1_IMG", "y1_IMG", "x2_IMG",
                                        "y2_IMG", "x3_IMG", "y3_IMG", "x4_IMG", "y4_IMG"};
// kColumns joined by commas, plus a line end; the two must change together.
constexpr const char* kHeader = "x0_IMG,y0_IMG,x1_IMG,y1_IMG,x2_IMG,y2_IMG,x3_IMG,y3_IMG,x4_IMG,y4_IMG\n";

// Each test uses a variable of its own: the writer reads it once per object,
// but the environment is the process's.
class CsvWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Unique per run: other builds on the machine may run the same test.
        dir = fs::temp_directory_path() / ("quorvane_csv_" + std::to_string(std::random_device{}()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        variable = std::string("QUORVANE_TEST_CSV_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ::unsetenv(variable.c_str());
        logg::setLogger(logg::unowned(handler));
    }
    void TearDown() override {
        // handler is a member of this fixture, so the logger lets go of it before it is destroyed.
        logg::setLogger(nullptr);
        ::unsetenv(variable.c_str());
        fs::remove_all(dir);
    }
    void setVariable(const fs::path& path) { ::setenv(variable.c_str(), path.c_str(), 1); }
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        // A missing or empty file gives an empty string.
        s << in.rdbuf();
        return s.str();
    }

    CapturingHandler handler;
    fs::path dir;
    std::string variable;
};

TEST_F(CsvWriterTest, UnsetAtFirstRowStaysOff) {
    const fs::path path = dir / "late.csv";
    {
        CsvWriter writer(variable, kColumns);
        const float row[10]{};
        writer.writeRow(row);
        // Set only after the first row has found it unset; the second row must not look again.
        setVariable(path);
        writer.writeRow(row);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(handler.lines.empty());
}

TEST_F(CsvWriterTest, UncreatableFileLogsOnceAndStaysOff) {
    // The folder "missing" is never made, so creating a file in it fails.
    setVariable(dir / "missing" / "out.csv");
    CsvWriter writer(variable, kColumns);
    const float row[10]{};
    writer.writeRow(row);
    writer.writeRow(row);
    // Two rows, one message: the second row does not try the file again.
    ASSERT_EQ(handler.lines.size(), 1u);
    EXPECT_NE(handler.lines[0].find("error creating CsvWriter for " + variable), std::string::npos)
        << handler.lines[0];
    EXPECT_EQ(handler.lines[0].find("missing"), std::string::npos) << "names the variable, not the path";
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(CsvWriterTest, TruncatesAndWritesHeaderAndShortestValues) {
    const fs::path path = dir / "out.csv";
    std::ofstream(path) << "old contents that must go\n";
    setVariable(path);
    {
        CsvWriter writer(variable, kColumns);
        // Values that strain the shortest form: 1e-7f prints with a two-digit exponent as 1e-07,
        // the largest float and the smallest normal one need many digits, and negative zero keeps
        // its sign.
        const float first[10]{0.5f, -2.0f, 1e-7f, 0.0f, 0.1f, 3.4028235e38f, -1.17549435e-38f, 123456.78f, 1.0f, -0.0f};
        const float second[10]{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        writer.writeRow(first);
        writer.writeRow(second);
    }
    EXPECT_EQ(contents(path), std::string(kHeader) +
                                  "0.5,-2,1e-07,0,0.1,3.4028235e+38,-1.1754944e-38,123456.78,1,-0\n"
                                  "1,2,3,4,5,6,7,8,9,10\n");
    EXPECT_TRUE(handler.lines.empty());
}

TEST_F(CsvWriterTest, RowsFromSeveralThreadsStayWhole) {
    const fs::path path = dir / "threads.csv";
    setVariable(path);
    constexpr int kThreads = 4, kRows = 200;
    {
        CsvWriter writer(variable, kColumns);
        // Declared after writer, so the threads are joined before it is destroyed.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&writer, t] {
                float row[10];
                // A thread's rows repeat one value, 2.5 for t = 2, so a line mixed from two
                // threads shows.
                std::fill(std::begin(row), std::end(row), static_cast<float>(t) + 0.5f);
                for (int r = 0; r < kRows; ++r) writer.writeRow(row);
            });
        }
    }
    std::istringstream in(contents(path));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line + "\n", kHeader);
    std::vector<int> rowsOf(kThreads);
    while (std::getline(in, line)) {
        // The first digit names the thread: "2.5,2.5,..." gives 2.
        const int t = line[0] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        std::string expected = std::to_string(t) + ".5";
        for (int i = 1; i < 10; ++i) expected += "," + std::to_string(t) + ".5";
        ASSERT_EQ(line, expected);
        ++rowsOf[t];
    }
    // Each count must be 200, so no row is lost or written twice.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(rowsOf[t], kRows);
}

}  // namespace
}  // namespace utils::csv
