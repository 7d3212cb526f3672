#include "velmora/shell/screens.h"

#include "velmora/device_info/device_info_screen.h"
#include "velmora/home/home_screen.h"
#include "velmora/release_notes/release_notes_screen.h"
#include "velmora/shell/app.h"

namespace velmora::shell {

void registerScreens() {
    App::registerRoute("/", home::registerScreen());
    App::registerRoute("/deviceInfo", device_info::registerScreen());
    App::registerRoute("/releaseNotes", release_notes::registerScreen());
}

}  // namespace velmora::shell
