/*
 * Ties route paths to the screens: each screen's own registration runs first, and what it returns
 * is stored with App under the path.
 */
#include "velmora/shell/screens.h"

#include <QCoreApplication>

#include "core/paths.h"
#include "velmora/device_info/device_info_screen.h"
#include "velmora/home/home_screen.h"
#include "velmora/pair_wand/pair_wand_screen.h"
#include "velmora/release_notes/release_notes_screen.h"
#include "velmora/settings/settings_screen.h"
#include "velmora/shell/app.h"
#include "velmora/shell/logging.h"

namespace velmora::shell {

void registerScreens() {
    App::registerRoute("/", home::registerScreen());
    App::registerRoute("/deviceInfo", device_info::registerScreen());
    App::registerRoute("/releaseNotes", release_notes::registerScreen());
    App::registerRoute("/pairWand", pair_wand::PairWandScreen::registerType());
    // The settings screen gets a function, not values: the paths are worked out when it is called,
    // so applicationDirPath() needs the application object only by then. The log's file name must
    // match the one prepareLogging() opens.
    App::registerRoute("/settings", settings::SettingsScreen::registerType([] {
        // The application's output is not redirected here, and no tray
        // notifier is installed beside it.
        return settings::LogSources{
            logFolder(), core::paths::logsDir(),
            settings::installLogsFolder(QCoreApplication::applicationDirPath().toStdString()),
            logFolder() / "vlm_console.log", /*outputRedirected=*/false, /*trayNotifier=*/false};
    }));
}

}  // namespace velmora::shell
