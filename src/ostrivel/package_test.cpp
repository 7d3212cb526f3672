// The shared library as a host program meets it: its exported symbols, a
// plain C99 program run against the real service on simulated glasses, and
// the stripped install found through CMake, through pkg-config and by a plain
// compiler command, and the README's example program run again and again.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ostrivel/service_test.h"

namespace {

using namespace std::chrono_literals;

// The command's standard output and its exit status.
std::pair<std::string, int> run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {"", -1};
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(SharedLibrary, ExportsTheCInterfaceAloneUnderItsSoname) {
    const auto [symbols, status] = run(std::string("nm -D --defined-only ") + OSTRIVEL_LIBRARY_FILE);
    ASSERT_EQ(status, 0);
    std::set<std::string> names;
    std::istringstream lines(symbols);
    for (std::string address, kind, name; lines >> address >> kind >> name;) names.insert(name);
    const std::set<std::string> expected{
        "init", "getConnectedDevices", "getBootloaderStatus", "bootBootloader", "setBootConfig", "getWands",
        "pairWand", "cancelPairWand", "flashWand", "queryHmdLock", "requestShowUi", "getIntegerSetting",
        "getFloatingSetting", "getStringSetting", "setIntegerSetting", "setFloatingSetting", "setStringSetting",
        "setServiceStateCallback", "setShowHideUiCallback", "setConnectedDevicesCallback",
        "setBootloaderStatusCallback", "setWandsCallback", "setHmdLocksCallback", "setIntegerSettingCallback",
        "setFloatingSettingCallback", "setStringSettingCallback"};
    EXPECT_EQ(names, expected);
    const auto [dynamic, readStatus] = run(std::string("readelf -d ") + OSTRIVEL_LIBRARY_FILE);
    ASSERT_EQ(readStatus, 0);
    EXPECT_NE(dynamic.find("Library soname: [libostrivel.so.1]"), std::string::npos) << dynamic;
}

class ConsumerOfRealService : public ::testing::Test {
protected:
    // Two paired wands and one waiting to be paired: one consumer run can pair it.
    void SetUp() override { service.start("glasses:QV0001:wands=2:pairable"); }

    // Runs a consumer build against the service and checks what it did; with
    // pairAndFlash it also pairs the waiting wand, following the pairing's
    // progress, and flashes it with the service's built-in image.
    void expectMainRoad(const std::string& program, bool pairAndFlash) {
#if defined(QUORVANE_SANITIZE_ADDRESS) || defined(QUORVANE_SANITIZE_THREAD)
        // The library's fixed request time-outs (500 ms for the flash) are shorter
        // than a sanitized service with streaming wands needs to flash; the
        // plain build walks that road.
        pairAndFlash = false;
#endif
        const std::string args = pairAndFlash ? " --pair --flash ''" : "";
        const auto [out, status] =
            run("QUORVANE_RUNTIME_DIR=" + service.runtime.string() + " " + program + args + " 2>/dev/null");
        EXPECT_EQ(status, 0) << out;
        // The wands and the setting are the simulated glasses' and the
        // service's own defaults.
        std::vector<const char*> lines{"before init 1\n", "init 0\n", "connected\n", "device 3 QV0001\n",
                                       "wands 0\n", " SIMWAND001 firmware 2.0.0 board 2\n",
                                       " SIMWAND002 firmware 2.0.0 board 3\n", "ipd 0.059\n", "long serial 4\n", "integer changed 0\n", "floating changed 0\n",
                                       "string changed 0\n", "values 7 0.5 seven\n", "done 0\n"};
        if (pairAndFlash) {
            lines.insert(lines.end(), {"pair 0\n", "pairing QV0001 status 5",
                                       "cancel pairing 0\n", "wands before flash 0\n", "flash 0\n"});
        }
        for (const char* line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    }

    core::testing::TempDir dir;
    ostrivel::testing::SimulatedService service{dir.path()};
};

TEST_F(ConsumerOfRealService, PlainC99Program) { expectMainRoad(OSTRIVEL_CONSUMER_EXE, true); }

// The install a client program's developer makes (stripped, under a prefix of
// their own), and consumer.c built outside the tree from it: through the CMake
// package, through pkg-config in CMake, and by a plain compiler command.
TEST_F(ConsumerOfRealService, StrippedInstallBuildsProgramsOutsideTheTree) {
    const auto prefix = dir.path() / "prefix";
    const auto project = dir.path() / "consumer";
    const auto build = dir.path() / "consumer-build";
    const std::string cmake = OSTRIVEL_CMAKE;
    ASSERT_EQ(run(cmake + " --install " + OSTRIVEL_BUILD_DIR + " --prefix " + prefix.string() + " --strip >/dev/null")
                  .second,
              0);
    for (const char* installed : {"include/ostrivel.h", "lib/libostrivel.so", "lib/pkgconfig/ostrivel.pc",
                                  "lib/cmake/Ostrivel/OstrivelConfig.cmake"}) {
        EXPECT_TRUE(std::filesystem::exists(prefix / installed)) << installed;
    }
    const auto [sections, readStatus] = run("readelf -S " + (prefix / "lib/libostrivel.so").string());
    ASSERT_EQ(readStatus, 0);
    EXPECT_EQ(sections.find(".symtab"), std::string::npos) << sections;
    EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << sections;

    std::filesystem::create_directories(project);
    const std::filesystem::path source = OSTRIVEL_CONSUMER_SOURCE;
    std::filesystem::copy_file(source / "project.cmake", project / "CMakeLists.txt");
    std::filesystem::copy_file(source / "consumer.c", project / "consumer.c");
    const std::string flags = OSTRIVEL_C_FLAGS;
    const std::string linkFlags = OSTRIVEL_LINK_FLAGS;
    // The compiler the library was built with: a sanitized library needs that
    // compiler's sanitizer runtime.
    const std::string compiler = OSTRIVEL_C_COMPILER;
    const std::string pkgConfigPath = "PKG_CONFIG_PATH=" + (prefix / "lib/pkgconfig").string() + " ";
    const auto configured = run(pkgConfigPath + cmake + " -S " + project.string() + " -B " + build.string() +
                                " -DCMAKE_C_COMPILER=" + compiler + " -DCMAKE_PREFIX_PATH=" + prefix.string() +
                                " \"-DCMAKE_C_FLAGS=" + flags +
                                "\" \"-DCMAKE_EXE_LINKER_FLAGS=" + linkFlags + "\" 2>&1");
    ASSERT_EQ(configured.second, 0) << configured.first;
    const auto built = run(cmake + " --build " + build.string() + " 2>&1");
    ASSERT_EQ(built.second, 0) << built.first;
    const auto plain = project / "consumer_cc";
    const auto compiled = run("export " + pkgConfigPath + "&& " + compiler + " -std=c99 -pedantic-errors -Wall -Wextra -Werror " + flags + " " +
                              (project / "consumer.c").string() + " -o " + plain.string() + " " + linkFlags +
                              " $(pkg-config --cflags --libs ostrivel) -pthread -Wl,-rpath," +
                              (prefix / "lib").string() + " 2>&1");
    ASSERT_EQ(compiled.second, 0) << compiled.first;
    // One wand waits to be paired: the program found through pkg-config pairs it.
    expectMainRoad((build / "consumer_package").string(), false);
    expectMainRoad((build / "consumer_pkgconfig").string(), true);
    expectMainRoad(plain.string(), false);
}

// The C example of the README's "Writing a client program": its indented
// lines from the first "#define" to the end of the block.
std::string readmeExample() {
    std::ifstream readme(OSTRIVEL_README);
    std::string program;
    bool inside = false;
    for (std::string line; std::getline(readme, line);) {
        if (!inside && line.rfind("    #define ", 0) != 0) continue;
        if (!line.empty() && line.rfind("    ", 0) != 0) break;
        inside = true;
        program += line.empty() ? "" : line.substr(4);
        program += '\n';
    }
    return program;
}

// A user who runs a short client program again and again is served every
// time: each run's connections give back their share of the user's limits
// when the program ends, broadcasts included, on a quiet service (no
// devices, no setting written).
TEST(ReadmeExample, IsServedEveryTimeItRunsOnAQuietService) {
    core::testing::TempDir dir;
    ostrivel::testing::SimulatedService service{dir.path()};
    service.start("");
    const auto prefix = dir.path() / "prefix";
    const std::string cmake = OSTRIVEL_CMAKE;
    ASSERT_EQ(run(cmake + " --install " + OSTRIVEL_BUILD_DIR + " --prefix " + prefix.string() + " --strip >/dev/null")
                  .second,
              0);
    const std::string example = readmeExample();
    ASSERT_NE(example.find("int main(void)"), std::string::npos) << example;
    std::ofstream(dir.path() / "prog.c") << example;
    const auto program = dir.path() / "prog";
    const std::string flags = OSTRIVEL_C_FLAGS;
    const std::string linkFlags = OSTRIVEL_LINK_FLAGS;
    // The README's command, with the flags a sanitized library needs.
    const auto compiled = run(std::string("export PKG_CONFIG_PATH=") + (prefix / "lib/pkgconfig").string() + " && " +
                              OSTRIVEL_C_COMPILER + " -std=c99 -pedantic -Wall -Werror " + flags + " " +
                              (dir.path() / "prog.c").string() + " -o " + program.string() + " " + linkFlags +
                              " $(pkg-config --cflags --libs ostrivel) -Wl,-rpath," + (prefix / "lib").string() +
                              " 2>&1");
    ASSERT_EQ(compiled.second, 0) << compiled.first;
    const std::string command = "QUORVANE_RUNTIME_DIR=" + service.runtime.string() + " " + program.string() + " 2>&1";
    for (int time = 1; time <= 101; ++time) {
        const auto [out, status] = run(command);
        ASSERT_EQ(status, 0) << "run " << time << ":\n" << out;
        ASSERT_NE(out.find("default IPD 0.059 m\n"), std::string::npos) << "run " << time << ":\n" << out;
    }
}

}  // namespace
