// The application's executable as the run script starts it: on a virtual
// display, over the real client library and service, saving its window once the
// glasses have booted, and ending cleanly on Ctrl-C.
#include <signal.h>

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

#include "core/temp_dir.h"
#include "ostrivel/service_test.h"
#include "velmora/testing/linux/virtual_display.h"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;
using core::testing::readFile;

bool waitForFile(const std::filesystem::path& file, const std::string& text, std::chrono::seconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (readFile(file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(VelmoraRun, SavesItsWindowOnceBootedGlassesShowAndEndsCleanlyOnSigint) {
    core::testing::TempDir dir;
    testing::VirtualDisplay display;
    auto name = display.start(dir.path(), 20s);
    ASSERT_TRUE(name.hasValue()) << name.error().message();
    ostrivel::testing::SimulatedService service{dir.path() / "service"};
    ASSERT_NO_FATAL_FAILURE(service.start("bootloader:QV000001:wands=2,movidius"));

    const auto shot = dir.path() / "velmora.png";
    const auto out = dir.path() / "app.out";
    host::service::test::ServiceChild app;
    ASSERT_EQ(app.spawn(VELMORA_EXE, {"--screenshot", shot.string()},
                        {{"DISPLAY", name.value()},
                         {"QT_QPA_PLATFORM", "xcb"},
                         {"WAYLAND_DISPLAY", ""},
                         {"QUORVANE_RUNTIME_DIR", service.runtime.string()},
                         {"XDG_STATE_HOME", (dir.path() / "state-home").string()},
                         // Qt's D-Bus library keeps its buffers until exit.
                         {"LSAN_OPTIONS", "detect_leaks=0"}},
                        out, dir.path() / "app.err"),
              0);
    // The glasses boot in about five seconds; a sanitized run on a loaded
    // machine takes longer.
    ASSERT_TRUE(waitForFile(out, "Saved a picture of the window to " + shot.string(), 90s))
        << readFile(out) << readFile(dir.path() / "app.err") << readFile(service.logs / "service.log");
    // The service writes its log behind its work.
    EXPECT_TRUE(waitForFile(service.logs / "service.log", "Boot succeeded : QV000001", 10s));

    // The home screen's card of the running glasses: a light card on the dark page.
    QImage image(QString::fromStdString(shot.string()));
    ASSERT_FALSE(image.isNull());
    ASSERT_GE(image.width(), 400);
    const QColor card = image.pixelColor(image.width() / 2, 100);
    const QColor page = image.pixelColor(image.width() / 2, image.height() - 20);
    EXPECT_GT(card.lightness(), 200) << card.name().toStdString();
    EXPECT_LT(page.lightness(), 80) << page.name().toStdString();

    ASSERT_TRUE(app.signal(SIGINT));
    EXPECT_EQ(app.waitExit(30s), 0) << readFile(dir.path() / "app.err");

    // A normal start says so once and reports no error on its way to the
    // connected window.
    const std::string printed = readFile(out) + readFile(dir.path() / "app.err");
    std::size_t banners = 0;
    for (auto at = printed.find("Velmora started"); at != std::string::npos; at = printed.find("Velmora started", at + 1))
        ++banners;
    EXPECT_EQ(banners, 1u) << printed;
    EXPECT_EQ(printed.find("Error"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("NotConnected"), std::string::npos) << printed;
    const auto console = readFile(dir.path() / "state-home" / "Quorvane" / "vlm_console.log");
    EXPECT_NE(console.find(" | I | ---=== Velmora started [1.0.0 - Ambrevo] ===---"), std::string::npos) << console;
    EXPECT_EQ(console.find(" | E | "), std::string::npos) << console;
    // The service is not the application's to stop.
    ASSERT_TRUE(service.child.signal(SIGTERM));
    EXPECT_EQ(service.child.waitExit(30s), 0);
}

}  // namespace
}  // namespace velmora::shell
