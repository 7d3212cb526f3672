#include "velmora/shell/screens.h"

#include <QCoreApplication>

#include "core/paths.h"
#include "velmora/pair_wand/pair_wand_screen.h"
#include "velmora/settings/settings_screen.h"
#include "velmora/shell/app.h"
#include "velmora/shell/logging.h"

namespace velmora::shell {

void registerScreens() {
    App::registerRoute("/pairWand", pair_wand::PairWandScreen::registerType());
    App::registerRoute("/settings", settings::SettingsScreen::registerType([] {
        return settings::LogSources{
            logFolder(), core::paths::logsDir(),
            settings::installLogsFolder(QCoreApplication::applicationDirPath().toStdString()),
            logFolder() / "vlm_console.log"};
    }));
}

}  // namespace velmora::shell
