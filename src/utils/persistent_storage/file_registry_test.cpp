/*
 * Checks settings kept in a file by saving them, reading them back and damaging the bytes in
 * between. The fixture points the state folder into a temporary one, so defaultFile() and the
 * helpers work on the same test file. save() and load() each open a new key, so values pass from
 * one to the other only through the disk. The damage tests alter the saved bytes and give them to
 * settings_file::decode() or load them through PersistentStorage.
 */
#include "utils/persistent_storage/file_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/paths.h"
#include "core/temp_dir.h"
#include "logg/log_capture.h"
#include "utils/persistent_storage/durable_file.h"
#include "utils/persistent_storage/persistent_storage.h"
#include "utils/persistent_storage/settings_file.h"
#include "utils/persistent_storage/test_support.h"

namespace utils::persistent_storage {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::ElementsAre;

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Names ascend, so load(), which returns values in name order, can be compared with this list
// directly.
const std::vector<RegistryValue> kSample{
    {"a.text", RegistryType::String, bytesOf("hello")},
    {"b.empty", RegistryType::String, {}},
    {"c.int", RegistryType::Qword, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"d.double", RegistryType::Binary, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
};

class FileRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { core::paths::setStateDir(dir.path() / "state"); }
    void TearDown() override { core::paths::setStateDir({}); }

    std::vector<RegistryValue> load() {
        auto key = FileRegistry(file()).open();
        EXPECT_TRUE(key);
        std::vector<RegistryValue> out;
        if (!key) return out;
        auto count = (*key)->queryValueCount();
        for (std::uint32_t i = 0; count && i < *count; ++i) out.push_back(*(*key)->enumerateValue(i));
        // Nothing was changed, so this close() leaves the file as it is.
        EXPECT_TRUE((*key)->close());
        return out;
    }

    // Adds to or overwrites what the file already holds; values not named here stay.
    void save(const std::vector<RegistryValue>& values) {
        auto key = FileRegistry(file()).open();
        ASSERT_TRUE(key);
        for (const auto& v : values) ASSERT_TRUE((*key)->setValue(v.name, v.type, v.data));
        ASSERT_TRUE((*key)->close());
    }

    std::filesystem::path file() const { return FileRegistry::defaultFile(); }

    std::vector<std::uint8_t> fileBytes() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Writes directly, past replaceFile(); the folder must already exist.
    void writeBytes(const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    logg::testing::LogCapture logs;
    core::testing::TempDir dir;
};

TEST_F(FileRegistryTest, ValuesReadBackExactlyFromTheStateFolder) {
    EXPECT_EQ(file(), dir.path() / "state" / "settings");
    EXPECT_TRUE(load().empty());  // absent: an empty key, the folder made
    save(kSample);
    EXPECT_EQ(load(), kSample);

    auto key = FileRegistry(file()).open();
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->deleteValue("b.empty"));
    ASSERT_TRUE((*key)->deleteValue("not there"));
    // Changes the type as well as the data, from Qword to String.
    ASSERT_TRUE((*key)->setValue("c.int", RegistryType::String, bytesOf("replaced")));
    ASSERT_TRUE((*key)->close());
    EXPECT_EQ(load(), (std::vector<RegistryValue>{kSample[0], {"c.int", RegistryType::String, bytesOf("replaced")},
                                                  kSample[3]}));
    EXPECT_FALSE(logs.contains("Settings file"));
}

TEST_F(FileRegistryTest, SettingKeysNeverBecomePaths) {
    std::vector<RegistryValue> hostile;
    // The s suffix keeps the zero byte inside "x\0y", where a plain literal turned into a string
    // would end.
    for (const std::string& name : {"../escape"s, "/etc/absolute"s, "a/b/c"s, ".."s, ""s, "x\0y"s, "\xff\xfe"s}) {
        hostile.push_back({name, RegistryType::String, bytesOf(name)});
    }
    save(hostile);
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        entries.push_back(std::filesystem::relative(e.path(), dir.path()).string());
    }
    // A directory walk has no fixed order.
    std::sort(entries.begin(), entries.end());
    EXPECT_THAT(entries, ElementsAre("state", "state/settings"));
    EXPECT_EQ(load().size(), hostile.size());
}

TEST_F(FileRegistryTest, EveryCutOfTheFileLoadsAPrefixOfItsValues) {
    save(kSample);
    const auto whole = fileBytes();
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        // Whatever the cut, decode() may return only leading values of kSample, each of them
        // whole.
        const auto decoded = settings_file::decode({whole.data(), cut}, "cut");
        ASSERT_LE(decoded.values.size(), kSample.size());
        EXPECT_TRUE(std::equal(decoded.values.begin(), decoded.values.end(), kSample.begin())) << cut;
        EXPECT_EQ(decoded.intact, cut == 0) << cut;  // an empty file is a fresh one
    }
}

TEST_F(FileRegistryTest, ADamagedRecordCostsOnlyItsValue) {
    save(kSample);
    auto bytes = fileBytes();
    // In the data of the second-to-last record ("c.int"), well past the header.
    const std::size_t header = 16;
    std::size_t offset = header;
    // Skips two records of 12 + name + data + 4 bytes: 27 for "a.text" and 23 for "b.empty", so
    // "c.int" starts at 16 + 50 = 66.
    for (int i = 0; i < 2; ++i) offset += 12 + kSample[i].name.size() + kSample[i].data.size() + 4;
    // Flips one bit in the fourth data byte, at 66 + 12 + 5 + 3 = 86.
    bytes[offset + 12 + kSample[2].name.size() + 3] ^= 0x10;
    writeBytes(bytes);

    auto store = PersistentStorage::create({}, {std::make_shared<FileRegistry>(file()), 1h, 1ms});
    ASSERT_TRUE(store);  // damage never stops the service
    std::string s;
    double d = 0;
    std::uint64_t u = 0;
    EXPECT_TRUE((*store)->get("a.text", s));
    EXPECT_TRUE((*store)->get("b.empty", s));
    EXPECT_EQ((*store)->get("c.int", u).error(), Error::KeyNotFound);
    // This record follows the damaged one, so decoding must have gone on past the damage.
    EXPECT_TRUE((*store)->get("d.double", d));
    // The sample's eight bytes are 1.0 as a double, lowest byte first.
    EXPECT_EQ(d, 1.0);
    // Records count from 0, so "c.int" is record 2.
    EXPECT_EQ(logs.count("record 2 is damaged"), 1u);

    // The next writeback leaves a clean file.
    ASSERT_TRUE((*store)->set("e", "new", WriteMode::Immediate));
    EXPECT_TRUE(settings_file::decode(fileBytes(), "rewritten").intact);
}

TEST_F(FileRegistryTest, AForeignOrNewerFileIsSkippedWhole) {
    save(kSample);
    auto bytes = fileBytes();
    struct Case {
        std::size_t offset;
        const char* logged;
    };
    // Each case flips one bit of the 16-byte header and names the message it must cause.
    for (const Case& c : {Case{0, "not a settings file"}, Case{8, "unknown format version"},
                          Case{12, "holds 4 records of"}}) {
        auto changed = bytes;
        changed[c.offset] ^= 0x40;
        const auto decoded = settings_file::decode(changed, "x");
        EXPECT_FALSE(decoded.intact);
        // A wrong byte at 12 still yields all four values, while one at 0 or 8 yields none.
        EXPECT_EQ(decoded.values.size(), c.offset == 12 ? kSample.size() : 0u);
        EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
    }
}

// Taken for empty, a file that cannot be read would be replaced by a file of
// the dirty keys alone. (An entry that is no file at all is set aside: see the
// process tests.)
TEST_F(FileRegistryTest, AFileThatCannotBeReadIsAnErrorNotAnEmptyKey) {
    auto blocked = FileRegistry(file() / "below-a-folder-that-is-a-file" / "settings");
    // Needed because no open() has made the state folder yet.
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()).put('x');
    // The path runs through a regular file, so its folder cannot be made and open() returns an
    // error before reading.
    EXPECT_FALSE(blocked.open());
    EXPECT_FALSE(replaceFile(file() / "x", bytesOf("y")));
}

TEST_F(FileRegistryTest, AReplacementLeavesNoTemporaryFileBehind) {
    save(kSample);
    save({{"more", RegistryType::String, bytesOf("x")}});
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
    // The second save() keeps the four values already there and adds one: 4 + 1 = 5.
    EXPECT_EQ(load().size(), kSample.size() + 1);
}

}  // namespace
}  // namespace utils::persistent_storage
