#include "velmora/shell/screens.h"

#include "velmora/home/home_screen.h"
#include "velmora/shell/app.h"

namespace velmora::shell {

void registerScreens() {
    App::registerRoute("/", home::registerScreen());
}

}  // namespace velmora::shell
